#include "app/doctor_app.h"

#include "app/doctor_services.h"
#include "app/network_probe.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QVBoxLayout>

namespace qv::app {

namespace {

QLabel* textLabel(const QString& text, ui::TextStyle style, const QString& key, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    // Clinic names are stored texts: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(ui::qvFont(style));
    return label;
}

// A page with an optional heading and one line of text, centred in a column of readable
// width.
QWidget* messagePage(const QString& heading, const QString& text) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("start-page"));
    auto* column = new QWidget(page);
    column->setMaximumWidth(560);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(12);
    if (!heading.isEmpty())
        columnLayout->addWidget(
            textLabel(heading, ui::TextStyle::HeadlineSmall, QStringLiteral("start-heading"), column));
    columnLayout->addWidget(textLabel(text, ui::TextStyle::BodyLarge, QStringLiteral("start-text"), column));

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column, 100);
    row->addStretch(1);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    return page;
}

} // namespace

QString outcomeLine(const DoctorServices& services) {
    if (const std::optional<NotReady> notReady = services.notReady())
        return notReadyText(*notReady);
    return QStringLiteral("ready: ") + (services.identity() ? services.identity()->name : QString());
}

DoctorApp::DoctorApp(DoctorServices& services, RootOptions options, QWidget* parent)
    : QWidget(parent) {
    m_root = new RootScreen(services, std::move(options));
    build(services.scheduler(), m_root);
}

DoctorApp::DoctorApp(async::Scheduler& scheduler, const QString& failure, QWidget* parent)
    : QWidget(parent) {
    build(scheduler, messagePage(QString(), failure));
}

void DoctorApp::build(async::Scheduler& scheduler, QWidget* root) {
    setObjectName(QStringLiteral("doctor-app"));
    setWindowTitle(QStringLiteral("Quorvanta"));
    // The only locale the program supports.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_navigator = new ui::QvNavigator(scheduler, this);
    layout->addWidget(m_navigator);
    m_navigator->setRoot(root);
    setMinimumSize(kMinimumSize);
    const QScreen* screen = QGuiApplication::primaryScreen();
    resize(firstSize(screen != nullptr ? screen->availableGeometry().size() : kPreferredSize));
}

QSize DoctorApp::firstSize(QSize available) {
    if (available.isEmpty())
        return kPreferredSize;
    const QSize room(available.width(), available.height() - kTitleBarAllowance);
    return kPreferredSize.boundedTo(room).expandedTo(kMinimumSize);
}

void DoctorApp::startNetworkProbe(async::Scheduler& scheduler, QNetworkAccessManager* network, const QString& cloudUrl) {
    if (m_quality == nullptr)
        m_quality = startNetworkWarning(*m_navigator, scheduler, network, cloudUrl);
}

} // namespace qv::app
