// The window plumbing's pages: a dialog over a page, a snack bar, the rail (wide or compact
// by the asked size) and its open sheet.

#include "pages.h"

#include "async/scheduler.h"
#include "async/start.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/navigator.h"
#include "ui/network_quality.h"
#include "ui/rail.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qv::gallery {

namespace {

// Built on first use and kept until the program ends, so a page's navigator can go on using it
// after the page function has returned. The pages here share this one scheduler.
async::RealScheduler& scheduler() {
    static async::RealScheduler instance;
    return instance;
}

// Awaits the dialog's answer and drops it, which turns a task with a result into the plain one
// handed to async::start. Taking the task by value keeps it alive in the coroutine's own frame
// while it waits.
QCoro::Task<void> ignore(QCoro::Task<ui::PageResult> task) {
    co_await std::move(task);
}

// Finishes at once with an empty optional, so whoever awaits it gets no measured time.
QCoro::Task<std::optional<std::chrono::microseconds>> noAnswer() {
    co_return std::nullopt;
}

// A full screen as the workspace draws it: a page head, a few fields, and the rail.
ui::QvRail* screen(ui::QvNavigator* nav) {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* body = new QWidget(content);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new ui::QvPageHead(QStringLiteral("Patients"), QStringLiteral("42 registered")));
    auto* fields = new QWidget(body);
    auto* form = new QVBoxLayout(fields);
    form->setContentsMargins(24, 0, 24, 24);
    auto* search = new QLineEdit(fields);
    search->setPlaceholderText(QStringLiteral("Name, code or mobile number"));
    form->addWidget(search);
    form->addWidget(new ui::QvNotice(QStringLiteral("Type at least two letters of a name to search.")));
    form->addStretch(1);
    column->addWidget(fields, 1);
    // Stretch 1 gives the body whatever width the rail leaves over.
    row->addWidget(body, 1);
    auto* rail = new ui::QvRail(
        {{QStringLiteral("Consultation"), QStringLiteral("c"), ui::IconName::Home},
         {QStringLiteral("Patients"), QStringLiteral("p"), ui::IconName::Person},
         {QStringLiteral("Follow ups"), QStringLiteral("f"), ui::IconName::EventRepeat},
         {QStringLiteral("Users"), QStringLiteral("u"), ui::IconName::PersonAdd},
         {QStringLiteral("Settings"), QStringLiteral("s"), ui::IconName::Settings}},
        1, [](int) {}, [] { return new ui::QvMark(26); },
        {{ui::IconName::Refresh, QStringLiteral("Refresh"), [] {}},
         {ui::IconName::Logout, QStringLiteral("Sign out"), [] {}}},
        QStringLiteral("2.1.72"), content);
    row->addWidget(rail);
    // The content goes up once the rail is in its layout. The rail is returned so that a page can
    // act on it, as railSheetPage does.
    nav->setRoot(new ui::QvDesk(new ui::QvWindow(content)));
    return rail;
}

QWidget* dialogPanel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Remove this patient?"), panel);
    title->setFont(ui::qvFont(ui::TextStyle::HeadlineSmall));
    layout->addWidget(title);
    auto* body = new QLabel(QStringLiteral("Asha Verma (P-0042) and her visit history leave the patient list."), panel);
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), panel);
    cancel->setProperty("variant", QStringLiteral("text"));
    // The name sits on Cancel and not on Remove, so a lookup by kFocusName finds the button that
    // changes nothing.
    cancel->setObjectName(QString::fromLatin1(kFocusName));
    buttons->addWidget(cancel);
    buttons->addWidget(new QPushButton(QStringLiteral("Remove"), panel));
    layout->addLayout(buttons);
    return panel;
}

} // namespace

QWidget* dialogPage(const QString&) {
    auto* nav = new ui::QvNavigator(scheduler());
    screen(nav);
    // The dialog is asked for after screen has set the root, so there is a page beneath it. The
    // answer is never read, so the page function need not wait for one.
    async::start(ignore(nav->showDialog(dialogPanel())));
    return nav;
}

QWidget* snackBarPage(const QString&) {
    auto* nav = new ui::QvNavigator(scheduler());
    screen(nav);
    nav->showSnackBar(QStringLiteral("Asha Verma's details were saved."));
    return nav;
}

QWidget* railPage(const QString&) {
    auto* nav = new ui::QvNavigator(scheduler());
    screen(nav);
    return nav;
}

QWidget* railSheetPage(const QString&) {
    auto* nav = new ui::QvNavigator(scheduler());
    ui::QvRail* rail = screen(nav);
    // The zero timer puts the opening off until the event loop runs, after this function has
    // handed nav back. With rail as the context object, the call is dropped if the rail is
    // destroyed first.
    QTimer::singleShot(0, rail, [rail] { rail->openSheet(); });
    return nav;
}

QWidget* networkWarningPage(const QString&) {
    auto* nav = new ui::QvNavigator(scheduler());
    screen(nav);
    // A flag that is poor from the start: two bad samples of two.
    auto* quality = new ui::NetworkQuality(
        scheduler(), [] { return noAnswer(); }, nav);
    // Both samples go in before the overlay is made, so it starts from a flag that is already
    // poor.
    quality->record(true);
    quality->record(true);
    new ui::QvNetworkWarningOverlay(*quality, *nav);
    return nav;
}

} // namespace qv::gallery
