// The page stack of the main window: results of pushed pages and dialogs, going back, the
// dialog's barrier and Escape, views that vanish while they wait, the snack bars, a page's
// first show, and where the keyboard goes in a page or dialog whose content changes.

#include "async/start.h"
#include "support/pictures.h"
#include "support/posted_turns.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/focus_mark.h"
#include "ui/focus_order.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QCoroTask>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace qv::ui;

namespace {

struct Outcome {
    bool done = false;
    PageResult result;
};

QCoro::Task<void> record(QCoro::Task<PageResult> task, std::shared_ptr<Outcome> out) {
    out->result = co_await std::move(task);
    out->done = true;
}

std::shared_ptr<Outcome> watch(QCoro::Task<PageResult> task) {
    auto out = std::make_shared<Outcome>();
    qv::async::start(record(std::move(task), out));
    return out;
}

// A screen that opens a detail page and writes its answer into its own label afterwards,
// but only while it is still shown.
class Screen : public QLabel {
public:
    using QLabel::QLabel;
    static QCoro::Task<void> openDetail(Screen* self, QWidget* detail, std::shared_ptr<bool> resumed) {
        QvStillShown shown(self);
        QvNavigator* nav = QvNavigator::of(self);
        const PageResult result = co_await nav->push(detail);
        *resumed = true;
        if (!shown)
            co_return;
        self->setText(result ? result->toString() : QStringLiteral("none"));
    }
    // The same work written as an operation the page owns while it is shown.
    static qv::async::OwnedTask<void> waitThenWrite(Shown<Screen> self, qv::async::Scheduler* scheduler,
                                                    std::shared_ptr<int> resumed) {
        co_await scheduler->delay(10);
        ++*resumed;
        self->setText(QStringLiteral("written"));
    }
};

QLineEdit* fieldPanel(QWidget** panel) {
    *panel = new QWidget;
    auto* layout = new QVBoxLayout(*panel);
    auto* edit = new QLineEdit(*panel);
    layout->addWidget(edit);
    (*panel)->resize(200, 80);
    return edit;
}

void sendMouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button) {
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A page as the screens build theirs: a back arrow first, then a scroll area holding two
// fields; it chooses its first field in one of three ways, or not at all.
enum class Chooses { onShow, whileBuilt, byProxy, nothing };

class FormPage : public QWidget {
public:
    explicit FormPage(Chooses how)
        : m_how(how) {
        auto* column = new QVBoxLayout(this);
        auto* back = new QToolButton(this);
        back->setObjectName("back");
        back->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(back);
        auto* scroll = new QScrollArea(this);
        auto* body = new QWidget;
        auto* fields = new QVBoxLayout(body);
        name = new QLineEdit(body);
        name->setObjectName("name");
        username = new QLineEdit(body);
        username->setObjectName("username");
        fields->addWidget(name);
        fields->addWidget(username);
        scroll->setWidget(body);
        scroll->setWidgetResizable(true);
        column->addWidget(scroll);
        if (how == Chooses::whileBuilt)
            name->setFocus();
        if (how == Chooses::byProxy)
            setFocusProxy(name);
    }
    QLineEdit* name;
    QLineEdit* username;

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (m_how == Chooses::onShow)
            name->setFocus(Qt::OtherFocusReason);
    }

private:
    Chooses m_how;
};

// Counts the focus arriving at and leaving every widget the test names as beneath the dialog,
// those made while the dialog shows among them: it listens to the whole application.
class FocusBeneath : public QObject {
public:
    explicit FocusBeneath(std::function<bool(const QWidget*)> beneath)
        : m_beneath(std::move(beneath)) {
        qApp->installEventFilter(this);
    }
    ~FocusBeneath() override { qApp->removeEventFilter(this); }
    QStringList seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) && watched->isWidgetType() &&
            m_beneath(static_cast<QWidget*>(watched)))
            seen << QStringLiteral("%1 %2").arg(event->type() == QEvent::FocusIn ? "in" : "out", watched->objectName());
        return false;
    }

private:
    std::function<bool(const QWidget*)> m_beneath;
};

// A button of that name and text placed in the layout's widget (at its end, or at `at`), shown.
QPushButton* namedButton(QBoxLayout* layout, const QString& name, int at = -1) {
    auto* made = new QPushButton(name, layout->parentWidget());
    made->setObjectName(name);
    layout->insertWidget(at, made);
    made->show();
    return made;
}

bool inside(const QWidget* outer, const QWidget* inner) {
    return outer != nullptr && inner != nullptr && (outer == inner || outer->isAncestorOf(inner));
}

// Pixels that differ between two pictures of the same size, as "x,y" (at most a few).
QStringList differences(const QImage& a, const QImage& b) {
    QStringList found;
    if (a.size() != b.size())
        return {QStringLiteral("sizes differ")};
    for (int y = 0; y < a.height() && found.size() < 5; ++y)
        for (int x = 0; x < a.width() && found.size() < 5; ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                found << QStringLiteral("%1,%2").arg(x).arg(y);
    return found;
}

} // namespace

class TestNavigator : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::async::FakeScheduler> m_scheduler;
    std::unique_ptr<QWidget> m_window;
    QvNavigator* m_nav = nullptr;
    QLineEdit* m_rootField = nullptr;

private slots:
    void init() {
        m_scheduler = std::make_unique<qv::async::FakeScheduler>();
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_nav = new QvNavigator(*m_scheduler, m_window.get());
        layout->addWidget(m_nav);
        auto* root = new QWidget;
        m_rootField = new QLineEdit(root);
        m_nav->setRoot(root);
        m_window->resize(800, 600);
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_rootField->setFocus();
    }
    void cleanup() {
        m_window.reset();
        m_scheduler.reset();
    }

    void pushAndPopCarryTheResult() {
        auto* page = new QWidget;
        auto out = watch(m_nav->push(page));
        QVERIFY(!out->done);
        QVERIFY(m_nav->isCurrent(page));
        QVERIFY(!m_nav->isCurrent(m_rootField));
        QVERIFY(page->isVisible());
        QVERIFY(!m_rootField->isVisible());
        m_nav->pop(QVariant(42));
        QVERIFY(out->done);
        QCOMPARE(out->result, PageResult(QVariant(42)));
        QVERIFY(m_nav->isCurrent(m_rootField));
        QVERIFY(m_rootField->isVisible());
        // The root is never popped.
        m_nav->pop(QVariant(1));
        QCOMPARE(m_nav->depth(), 0);
        QVERIFY(m_rootField->isVisible());
    }

    // A page closed with the window may still call what the root owns as it goes.
    void theWindowClosesThePagesBeforeTheRoot() {
        auto order = std::make_shared<QStringList>();
        const auto note = [order](QObject* object, const QString& name) {
            QObject::connect(object, &QObject::destroyed, [order, name] { order->append(name); });
        };
        auto* root = new QWidget;
        note(root, "root");
        m_nav->setRoot(root);
        auto* first = new QWidget;
        auto* second = new QWidget;
        auto* panel = new QLabel("Sure?");
        note(first, "first page");
        note(second, "second page");
        note(panel, "dialog");
        auto pages = {watch(m_nav->push(first)), watch(m_nav->push(second)), watch(m_nav->showDialog(panel))};
        m_window.reset();
        QCOMPARE(*order, QStringList({"dialog", "second page", "first page", "root"}));
        for (const auto& out : pages)
            QVERIFY(out->done);
    }

    void popToRootEndsEveryAwaitWithNone() {
        auto first = watch(m_nav->push(new QWidget));
        auto second = watch(m_nav->push(new QWidget));
        auto dialog = watch(m_nav->showDialog(new QLabel("Sure?"), false));
        QCOMPARE(m_nav->depth(), 3);
        m_nav->popToRoot();
        QCOMPARE(m_nav->depth(), 0);
        for (const auto& out : {first, second, dialog}) {
            QVERIFY(out->done);
            QCOMPARE(out->result, PageResult());
        }
        QVERIFY(m_rootField->isVisible());
    }

    // A root swapped out from inside itself is handed back whole, hidden and out of the
    // stack, so that what still runs in it finds itself no longer shown.
    void anExchangedRootIsHandedBackOutOfTheStack() {
        QPointer<QWidget> old(m_nav->topPage());
        const QvStillShown shown(m_rootField);
        QVERIFY(shown);
        auto* next = new QWidget;
        QWidget* handedBack = m_nav->exchangeRoot(next);
        QCOMPARE(handedBack, old.data());
        QVERIFY(old);
        QVERIFY(!old->isVisible());
        QCOMPARE(old->parentWidget(), nullptr);
        QVERIFY(!m_nav->contains(m_rootField));
        QVERIFY(!shown);
        QCOMPARE(m_nav->topPage(), next);
        QVERIFY(next->isVisible());
        QCOMPARE(m_nav->exchangeRoot(next), nullptr);
        delete handedBack;
    }

    void backAsksThePage() {
        auto* page = new QWidget;
        bool allow = false;
        int asked = 0;
        QvNavigator::setBackHook(page, [&] {
            ++asked;
            return allow;
        });
        auto out = watch(m_nav->push(page));
        QVERIFY(!m_nav->requestBack());
        QCOMPARE(asked, 1);
        QVERIFY(!out->done);
        QVERIFY(m_nav->isCurrent(page));
        // The mouse's Back button asks the same way.
        sendMouse(page, QEvent::MouseButtonPress, QPoint(5, 5), Qt::BackButton);
        QCOMPARE(asked, 2);
        QVERIFY(!out->done);
        allow = true;
        sendMouse(page, QEvent::MouseButtonPress, QPoint(5, 5), Qt::BackButton);
        QVERIFY(out->done);
        QCOMPARE(out->result, PageResult());
        QVERIFY(!m_nav->requestBack()); // nothing above the root
    }

    void dialogBarrierAndEscape_data() {
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("barrier click closes a dismissible dialog") << true << false;
        QTest::newRow("Escape closes a dismissible dialog") << true << true;
        QTest::newRow("barrier click leaves another") << false << false;
        QTest::newRow("Escape leaves another") << false << true;
    }
    void dialogBarrierAndEscape() {
        QFETCH(bool, dismissible);
        QFETCH(bool, byEscape);
        QWidget* panel = nullptr;
        QLineEdit* field = fieldPanel(&panel);
        auto out = watch(m_nav->showDialog(panel, dismissible));
        // The focus moved into the panel; the page below still shows under the barrier.
        QCOMPARE(QApplication::focusWidget(), field);
        QVERIFY(m_rootField->isVisible());
        QVERIFY(m_nav->isCurrent(field));
        QVERIFY(!m_nav->isCurrent(m_rootField));
        auto* barrier = m_nav->findChild<QWidget*>("qv-dialog-barrier");
        QVERIFY(barrier);
        if (byEscape) {
            QTest::keyClick(field, Qt::Key_Escape);
        } else {
            // A click inside the panel never closes it.
            QTest::mouseClick(field, Qt::LeftButton);
            QVERIFY(!out->done);
            QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(3, 3));
        }
        QCOMPARE(out->done, dismissible);
        if (dismissible) {
            QCOMPARE(out->result, PageResult());
            // The focus is back where it was.
            QCOMPARE(QApplication::focusWidget(), m_rootField);
        } else {
            m_nav->closeDialog(field, QVariant("yes"));
            QVERIFY(out->done);
            QCOMPARE(out->result, PageResult(QVariant("yes")));
        }
        QCOMPARE(m_nav->depth(), 0);
    }

    void aDialogsBackHookHoldsItOpen() {
        QWidget* panel = nullptr;
        QLineEdit* field = fieldPanel(&panel);
        bool busy = true;
        QvNavigator::setBackHook(panel, [&] { return !busy; });
        auto out = watch(m_nav->showDialog(panel));
        auto* barrier = m_nav->findChild<QWidget*>("qv-dialog-barrier");
        QTest::keyClick(field, Qt::Key_Escape);
        QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(3, 3));
        QVERIFY(!m_nav->requestBack());
        QVERIFY(!out->done);
        // Once the hook allows it, Escape closes the dialog with none.
        busy = false;
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(out->done);
        QCOMPARE(out->result, PageResult());
    }

    void aWaiterWhoseScreenWentAwayStopsQuietly() {
        auto* screen = new Screen("start");
        auto screenOut = watch(m_nav->push(screen));
        auto resumed = std::make_shared<bool>(false);
        qv::async::start(Screen::openDetail(screen, new QWidget, resumed));
        QCOMPARE(m_nav->depth(), 2);
        // Both leave at once: the screen's code resumes after its page closed.
        m_nav->popToRoot();
        QVERIFY(*resumed);
        QVERIFY(screenOut->done);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        // The screen destroyed outright while its detail page is open.
        auto* other = new Screen("other");
        watch(m_nav->push(other));
        auto resumedAgain = std::make_shared<bool>(false);
        qv::async::start(Screen::openDetail(other, new QWidget, resumedAgain));
        delete other;
        m_nav->pop(QVariant("answer"));
        QVERIFY(*resumedAgain);
    }

    // A page's operation resumes only while the page is in the navigator, asked when the wait
    // ends: work started before the page was placed goes on; a page closed or destroyed
    // meanwhile is not touched.
    void aShownPageOwnsItsWork_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("resumed");
        QTest::newRow("placed after the start") << "place" << 1;
        QTest::newRow("closed") << "close" << 0;
        QTest::newRow("destroyed") << "destroy" << 0;
    }
    void aShownPageOwnsItsWork() {
        QFETCH(QString, meanwhile);
        QFETCH(int, resumed);
        auto* screen = new Screen("start");
        QPointer<Screen> alive(screen);
        if (meanwhile != "place")
            watch(m_nav->push(screen));
        auto count = std::make_shared<int>(0);
        qv::async::start(Screen::waitThenWrite(screen, m_scheduler.get(), count));
        if (meanwhile == "place")
            watch(m_nav->push(screen));
        else if (meanwhile == "close")
            m_nav->popToRoot();
        else
            delete screen;
        m_scheduler->advance(10);
        QCOMPARE(*count, resumed);
        if (resumed)
            QCOMPARE(alive->text(), QString("written"));
        else if (alive)
            QCOMPARE(alive->text(), QString("start"));
    }

    void aResumedScreenStillShownIsUpdated() {
        auto* screen = new Screen("start");
        watch(m_nav->push(screen));
        auto resumed = std::make_shared<bool>(false);
        qv::async::start(Screen::openDetail(screen, new QWidget, resumed));
        m_nav->pop(QVariant("saved"));
        QVERIFY(*resumed);
        QCOMPARE(screen->text(), QString("saved"));
    }

    // Typing at once after a page or dialog opens lands in the field it chose, and Tab goes
    // on to the next; a page that chose nothing gets its first widget that Tab reaches.
    void typingAtOnceLandsInTheChosenField_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<QString>("focused");
        for (bool dialog : {false, true}) {
            const char* kind = dialog ? "dialog" : "page";
            QTest::addRow("%s focusing its field as it shows", kind) << int(Chooses::onShow) << dialog << "name";
            QTest::addRow("%s focusing its field while built", kind) << int(Chooses::whileBuilt) << dialog << "name";
            QTest::addRow("%s with a focus proxy", kind) << int(Chooses::byProxy) << dialog << "name";
            QTest::addRow("%s choosing nothing", kind) << int(Chooses::nothing) << dialog << "back";
        }
    }
    void typingAtOnceLandsInTheChosenField() {
        QFETCH(int, how);
        QFETCH(bool, dialog);
        QFETCH(QString, focused);
        auto* page = new FormPage(Chooses(how));
        auto out = watch(dialog ? m_nav->showDialog(page) : m_nav->push(page));
        QVERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), focused);
        if (focused != "name")
            return;
        // Typed as a person would: each key to whatever holds the focus then.
        QTest::keyClicks(nullptr, "Ravi Kumar");
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QTest::keyClicks(nullptr, "ravik");
        QCOMPARE(page->name->text(), QString("Ravi Kumar"));
        QCOMPARE(page->username->text(), QString("ravik"));
        m_nav->pop();
        QVERIFY(out->done);
    }

    void aFirstShowRunsOnceAndOnlyThen() {
        int runs = 0;
        auto* page = new QLabel(QStringLiteral("later"));
        qv::ui::qvOnFirstShow(page, [&runs] { ++runs; });
        QCOMPARE(runs, 0);
        watch(m_nav->push(page));
        QTRY_COMPARE(runs, 1);
        page->hide();
        page->show();
        QCOMPARE(runs, 1);
    }

    void snackBarsTakeTurns() {
        QCOMPARE(m_nav->currentSnackBar(), QString());
        m_nav->showSnackBar("Saved.", 1000);
        m_nav->showSnackBar("Sync finished.");
        QCOMPARE(m_nav->currentSnackBar(), QString("Saved."));
        auto* bar = m_nav->findChild<QLabel*>("qv-snack-bar");
        QVERIFY(bar && bar->isVisible());
        QVERIFY(bar->geometry().bottom() < m_nav->height());
        QVERIFY(bar->geometry().top() > m_nav->height() / 2);
        m_scheduler->advance(999);
        QCOMPARE(m_nav->currentSnackBar(), QString("Saved."));
        m_scheduler->advance(1);
        QCOMPARE(m_nav->currentSnackBar(), QString("Sync finished."));
        m_scheduler->advance(3999);
        QCOMPARE(m_nav->currentSnackBar(), QString("Sync finished."));
        m_scheduler->advance(1);
        QCOMPARE(m_nav->currentSnackBar(), QString());
        QVERIFY(!bar->isVisible());
    }

    void overlaysStayAboveNewPages() {
        auto* overlay = new QWidget;
        m_nav->addOverlay(overlay);
        QCOMPARE(overlay->geometry(), m_nav->rect());
        watch(m_nav->push(new QWidget));
        const QObjectList children = m_nav->children();
        QVERIFY(children.indexOf(overlay) > children.indexOf(m_nav->topPage()));
        // Overlays are not routes.
        QVERIFY(!m_nav->contains(overlay));
        m_window->resize(500, 400);
        QTRY_COMPARE(overlay->geometry(), m_nav->rect());
        m_nav->removeOverlay(overlay);
    }

    // A dialog that grows (its next step) is placed again: its panel never overlaps or
    // cuts what was added.
    void aGrowingDialogIsPlacedAgain() {
        auto* panel = new QWidget;
        auto* column = new QVBoxLayout(panel);
        column->addWidget(new QLabel("Step one"));
        auto dialog = watch(m_nav->showDialog(panel, false));
        QWidget* frame = m_nav->findChild<QWidget*>("qv-dialog");
        QVERIFY(frame);
        const int before = frame->height();
        auto* tall = new QWidget;
        tall->setMinimumHeight(200);
        column->addWidget(tall);
        QTRY_VERIFY(frame->height() >= before + 200);
        QVERIFY(frame->geometry().top() >= 0 && frame->geometry().bottom() < m_nav->height());
        m_nav->pop();
        QVERIFY(dialog->done);
    }

    void dialogsCoverTheWindowsOverlaysOnly() {
        auto* windowEntry = new QWidget;
        auto* warning = new QWidget;
        m_nav->addOverlay(windowEntry);
        m_nav->addOverlay(warning, true, QvNavigator::OverlayLayer::AboveDialogs);
        auto dialog = watch(m_nav->showDialog(new QLabel("Sure?")));
        auto* barrier = m_nav->findChild<QWidget*>("qv-dialog-barrier");
        QVERIFY(barrier);
        // An entry added while the dialog shows goes under it as well.
        auto* late = new QWidget;
        m_nav->addOverlay(late);
        m_nav->showSnackBar("Saved.");
        const QObjectList order = m_nav->children();
        QVERIFY(order.indexOf(windowEntry) < order.indexOf(barrier));
        QVERIFY(order.indexOf(late) < order.indexOf(barrier));
        QVERIFY(order.indexOf(barrier) < order.indexOf(warning));
        QVERIFY(order.indexOf(warning) < order.indexOf(m_nav->findChild<QLabel*>("qv-snack-bar")));
        m_nav->pop();
        QVERIFY(dialog->done);
    }

    // While a dialog is on top, nothing beneath it takes the keyboard, however it is asked:
    // not a focus event reaches the page, the dialog below, or the window's overlay entries,
    // and the focus stays in the dialog. A warning above dialogs still takes it. Closing the
    // dialog gives the focus back to what opened it, and a control disabled on its own stays
    // disabled.
    void nothingBeneathADialogTakesTheKeyboard_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("nested");
        QTest::addColumn<QString>("lands"); // where the focus is afterwards: "dialog" or "warning"
        QTest::newRow("Tab round the dialog") << "tab" << false << "dialog";
        QTest::newRow("Shift+Tab round the dialog") << "backtab" << false << "dialog";
        QTest::newRow("the page focuses its field") << "page field" << false << "dialog";
        QTest::newRow("the page shows a field it had focused hidden") << "hidden field" << false << "dialog";
        QTest::newRow("the page makes a field and focuses it") << "new field" << false << "dialog";
        QTest::newRow("the page focuses its field while the window is inactive")
            << "inactive window" << false << "dialog";
        QTest::newRow("a window overlay focuses its button") << "overlay" << false << "dialog";
        QTest::newRow("the dialog below focuses its field") << "dialog below" << true << "dialog";
        QTest::newRow("Tab round the top dialog of two") << "tab" << true << "dialog";
        QTest::newRow("the warning above dialogs takes the focus") << "warning" << false << "warning";
    }
    void nothingBeneathADialogTakesTheKeyboard() {
        QFETCH(QString, how);
        QFETCH(bool, nested);
        QFETCH(QString, lands);
        m_rootField->setObjectName("root-field");
        QWidget* root = m_nav->topPage();
        auto* own = new QPushButton("Off on its own", root);
        own->setObjectName("own-off");
        own->setEnabled(false);
        own->move(0, 60);
        auto* later = new QLineEdit(root);
        later->setObjectName("hidden-field");
        later->move(0, 100);
        later->hide();
        auto* overlay = new QWidget;
        overlay->setObjectName("overlay");
        auto* overlayButton = new QPushButton("Sheet", overlay);
        overlayButton->setObjectName("overlay-button");
        m_nav->addOverlay(overlay, false);
        overlay->setGeometry(600, 0, 120, 40);
        auto* warning = new QWidget;
        warning->setObjectName("warning");
        auto* warningButton = new QPushButton("Hide", warning);
        warningButton->setObjectName("warning-button");
        m_nav->addOverlay(warning, false, QvNavigator::OverlayLayer::AboveDialogs);
        warning->setGeometry(600, 500, 120, 40);
        m_rootField->setFocus();

        const auto panelWith = [](const QString& name, int fields) {
            auto* panel = new QWidget;
            auto* column = new QVBoxLayout(panel);
            for (int i = 0; i < fields; ++i) {
                auto* field = new QLineEdit(panel);
                field->setObjectName(QStringLiteral("%1-%2").arg(name).arg(i));
                column->addWidget(field);
            }
            return panel;
        };
        QWidget* below = nested ? panelWith("below", 2) : nullptr;
        auto belowOut = nested ? watch(m_nav->showDialog(below)) : nullptr;
        QWidget* belowFocus = QApplication::focusWidget();
        QWidget* panel = panelWith("top", 3);
        auto out = watch(m_nav->showDialog(panel));
        QVERIFY(inside(panel, QApplication::focusWidget()));
        QWidget* barrier = panel->parentWidget()->parentWidget();

        FocusBeneath spy(
            [&](const QWidget* w) { return inside(m_nav, w) && !inside(barrier, w) && !inside(warning, w); });
        QSet<QWidget*> reached;
        if (how == "tab" || how == "backtab") {
            for (int i = 0; i < 8; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                                how == "tab" ? Qt::NoModifier : Qt::ShiftModifier);
                reached.insert(QApplication::focusWidget());
            }
            QCOMPARE(reached.size(), 3);
        } else if (how == "page field") {
            m_rootField->setFocus(Qt::OtherFocusReason);
        } else if (how == "hidden field") {
            later->setFocus(Qt::OtherFocusReason);
            later->show();
        } else if (how == "new field") {
            auto* made = new QLineEdit(root);
            made->setObjectName("made-field");
            made->show();
            made->setFocus(Qt::OtherFocusReason);
        } else if (how == "inactive window") {
            QWidget other;
            other.show();
            QApplication::setActiveWindow(&other);
            QVERIFY(QTest::qWaitForWindowActive(&other));
            m_rootField->setFocus(Qt::OtherFocusReason);
            other.hide();
            QApplication::setActiveWindow(m_window.get());
            QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        } else if (how == "overlay") {
            overlayButton->setFocus(Qt::OtherFocusReason);
        } else if (how == "dialog below") {
            belowFocus->setFocus(Qt::OtherFocusReason);
        } else if (how == "warning") {
            warningButton->setFocus(Qt::OtherFocusReason);
        }
        QCOMPARE(spy.seen, QStringList());
        if (lands == "warning")
            QCOMPARE(QApplication::focusWidget(), warningButton);
        else
            QVERIFY2(inside(panel, QApplication::focusWidget()), qPrintable(QApplication::focusWidget()->objectName()));
        // What is typed now goes into the dialog, if anywhere; nothing beneath changes.
        QTest::keyClicks(nullptr, "ab");
        QCOMPARE(m_rootField->text(), QString());
        QCOMPARE(later->text(), QString());

        m_nav->closeDialog(panel);
        QVERIFY(out->done);
        if (nested) {
            QCOMPARE(QApplication::focusWidget(), belowFocus);
            m_nav->closeDialog(below);
            QVERIFY(belowOut->done);
        }
        QCOMPARE(QApplication::focusWidget(), m_rootField);
        QVERIFY(!own->isEnabled());
        for (QWidget* w : std::initializer_list<QWidget*>{root, m_rootField, overlay, overlayButton})
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
        // The page takes the focus again as it asks.
        later->show();
        later->setFocus(Qt::OtherFocusReason);
        QCOMPARE(QApplication::focusWidget(), later);
    }

    // The page beneath a dialog looks as it did before, only dimmed by the barrier: its
    // buttons, fields, list and labels are not greyed as disabled ones are, and a button
    // disabled on its own still looks disabled.
    void thePageBeneathADialogKeepsItsLook() {
        // The program's fonts, palette and style sheet, as it installs them, for this test only.
        struct ProgramLook {
            QFont font = QApplication::font();
            QPalette palette = QApplication::palette();
            QString styleSheet = qApp->styleSheet();
            ProgramLook() {
                const Theme theme = qvTheme();
                QApplication::setFont(theme.font);
                QApplication::setPalette(theme.palette);
                qApp->setStyleSheet(theme.styleSheet);
            }
            ~ProgramLook() {
                qApp->setStyleSheet(styleSheet);
                QApplication::setPalette(palette);
                QApplication::setFont(font);
            }
        } look;
        auto* page = new QWidget;
        page->setObjectName("themed-page");
        page->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(page);
        auto* field = new QLineEdit("Kavya Nair", page);
        column->addWidget(field);
        for (const char* variant : {"", "outlined", "text"}) {
            auto* button = new QPushButton(QStringLiteral("Edit %1").arg(variant), page);
            if (*variant != 0)
                button->setProperty("variant", variant);
            column->addWidget(button);
        }
        auto* off = new QPushButton("Collect payment", page);
        off->setEnabled(false);
        column->addWidget(off);
        auto* list = new QListWidget(page);
        list->addItems({"Token 1 Kavya Nair", "Token 2 Ravi Kumar"});
        list->setCurrentRow(0);
        column->addWidget(list);
        column->addWidget(new QCheckBox("Send a reminder", page));
        column->addWidget(new QLabel("Awaiting billing", page));
        column->addWidget(new QvPersonChip(
            "Kavya Nair", QString("Reception"), [] {}, page));
        auto* overlay = new QWidget;
        auto* sheet = new QPushButton("Sheet", overlay);
        sheet->setGeometry(8, 8, 100, 44);
        m_nav->setRoot(page);
        m_nav->addOverlay(overlay, false);
        overlay->setGeometry(672, 0, 116, 60);
        QApplication::processEvents();
        // Nothing focused beneath: a focused control's look is not what this compares.
        if (QApplication::focusWidget() != nullptr)
            QApplication::focusWidget()->clearFocus();
        const QImage before = page->grab().toImage();
        const QImage overlayBefore = overlay->grab().toImage();
        const QString folder = qv::test::picturesFolder();
        QVERIFY(m_window->grab().save(QDir(folder).filePath("navigator-page-before-dialog.png")));

        auto* panel = new QWidget;
        auto* panelColumn = new QVBoxLayout(panel);
        panelColumn->addWidget(new QLabel("Collect the payment for token 1?", panel));
        panelColumn->addWidget(new QPushButton("Collect", panel));
        auto out = watch(m_nav->showDialog(panel));
        QVERIFY(!page->isEnabled());
        QCOMPARE(differences(page->grab().toImage(), before), QStringList());
        QCOMPARE(differences(overlay->grab().toImage(), overlayBefore), QStringList());
        QVERIFY(m_window->grab().save(QDir(folder).filePath("navigator-page-beneath-dialog.png")));

        m_nav->closeDialog(panel);
        QVERIFY(out->done);
        QVERIFY(page->isEnabled());
        QVERIFY(!off->isEnabled());
        if (QApplication::focusWidget() != nullptr)
            QApplication::focusWidget()->clearFocus();
        QCOMPARE(differences(page->grab().toImage(), before), QStringList());
    }

    // A text taller than its body, with no control in it, stays in reach of the keyboard: the
    // page opens on its button all the same, Tab reaches the body and the arrow keys scroll
    // it. Once the whole text fits (shortened, or the window made taller), the body is no stop
    // any more and the keyboard on it moves on to the button.
    void aLongTextIsAStopOnlyWhileItScrolls_data() {
        QTest::addColumn<bool>("shortened");
        QTest::newRow("text shortened") << true;
        QTest::newRow("window made taller") << false;
    }
    void aLongTextIsAStopOnlyWhileItScrolls() {
        QFETCH(bool, shortened);
        qvKeepFocusOnControls(*qApp);
        qvMarkFocus(*qApp);
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        auto* scroll = new QScrollArea(page);
        scroll->setObjectName("body");
        scroll->setWidgetResizable(true);
        QStringList lines;
        for (int i = 1; i <= 40; ++i)
            lines << QStringLiteral("Line %1 of what happens to the clinic's records.").arg(i);
        auto* text = new QLabel(lines.join('\n'));
        scroll->setWidget(text);
        column->addWidget(scroll, 1);
        auto* ok = new QPushButton("OK", page);
        ok->setObjectName("ok");
        column->addWidget(ok);
        watch(m_nav->push(page));
        QTRY_COMPARE(QApplication::focusWidget(), ok);
        QScrollBar* bar = scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), scroll);
        // Ringed round the part in view, as any control is.
        QWidget* mark = nullptr;
        for (QWidget* w : m_window->findChildren<QWidget*>("qv-focus-mark", Qt::FindDirectChildrenOnly))
            if (w->isVisible())
                mark = w;
        QVERIFY(mark);
        QCOMPARE(mark->geometry(), QRect(scroll->mapTo(m_window.get(), QPoint(0, 0)), scroll->size())
                                       .adjusted(-kFocusMarkReach, -kFocusMarkReach, kFocusMarkReach, kFocusMarkReach));
        QVERIFY(m_window->grab().save(qv::test::picturesFolder() + "/long-text-body.png"));
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Down);
        QVERIFY(bar->value() > 0);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_PageDown);
        const int scrolled = bar->value();
        QVERIFY(scrolled > bar->singleStep());
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), ok);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), scroll);
        if (shortened)
            text->setText(QStringLiteral("Nothing more to read."));
        else
            m_window->resize(800, 3000);
        QTRY_COMPARE(bar->maximum(), 0);
        QTRY_COMPARE(QApplication::focusWidget(), ok);
        QCOMPARE(qvTabStops(page), QList<QWidget*>{ok});
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), ok);
    }

    // A dialog that takes its content down and builds it anew (a check with the cloud has
    // answered, a box was ticked) keeps the keyboard on the control of the same name that took
    // the place of the one that had it, even when a control now comes before it; with none of
    // that name, on its first control; never on its text.
    void aRebuiltDialogKeepsTheKeyboardOnItsAction_data() {
        QTest::addColumn<QString>("focused");
        QTest::addColumn<bool>("keptInRebuild");
        QTest::addColumn<QString>("after");
        QTest::newRow("its action rebuilt") << "go" << true << "go";
        QTest::newRow("its other action rebuilt") << "keep" << true << "keep";
        QTest::newRow("its action gone") << "go" << false << "tick";
    }
    void aRebuiltDialogKeepsTheKeyboardOnItsAction() {
        QFETCH(QString, focused);
        QFETCH(bool, keptInRebuild);
        QFETCH(QString, after);
        qvKeepFocusOnControls(*qApp);
        auto* panel = new QWidget;
        auto* column = new QVBoxLayout(panel);
        auto* scroll = new QScrollArea(panel);
        scroll->setWidgetResizable(true);
        auto* content = new QWidget;
        auto* contentColumn = new QVBoxLayout(content);
        contentColumn->addWidget(new QLabel("Every record of this clinic is deleted."));
        scroll->setWidget(content);
        column->addWidget(scroll);
        auto* actions = new QWidget(panel);
        auto* row = new QHBoxLayout(actions);
        column->addWidget(actions);
        const auto build = [&](const QStringList& names) {
            for (QWidget* old : actions->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                old->hide();
                old->deleteLater();
            }
            for (const QString& name : names) {
                auto* button = new QPushButton(name, actions);
                button->setObjectName(name);
                row->addWidget(button);
                button->show();
            }
        };
        build({"keep", "go"});
        watch(m_nav->showDialog(panel));
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), QString("keep"));
        panel->findChild<QPushButton*>(focused)->setFocus(Qt::TabFocusReason);
        // The answer comes: a box to tick above the actions, and the actions anew.
        auto* tick = new QCheckBox("Save a backup first", content);
        tick->setObjectName("tick");
        contentColumn->addWidget(tick);
        tick->show();
        build(keptInRebuild ? QStringList{"keep", "go"} : QStringList{"keep", "send"});
        QTRY_VERIFY(panel->findChildren<QPushButton*>().size() == 2);
        QVERIFY(qv::test::runPostedTurns(2));
        QVERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), after);
        QVERIFY(QApplication::focusWidget()->isVisible());
    }

    // A page that takes a row of buttons down and places a new row in its layout, as a page
    // redrawn from new rows does (Qt shows the new buttons a turn later), keeps the keyboard on
    // the successor of the focused button's name, and no other control hears it meanwhile. With
    // none of that name, the keyboard goes to the stop that followed within the landing area,
    // never to the rail beside it, also when the area lies in a host inside the page.
    void aRowBuiltAnewKeepsTheKeyboard_data() {
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QStringList>("rebuilt");
        QTest::addColumn<bool>("hosted");
        QTest::addColumn<QString>("after");
        QTest::newRow("its successor shown a turn later") << "b" << QStringList{"a", "b", "c"} << false << "b";
        QTest::newRow("its successor, in a host") << "b" << QStringList{"a", "b", "c"} << true << "b";
        QTest::newRow("its successor placed first") << "c" << QStringList{"c", "a", "b"} << true << "c";
        QTest::newRow("gone, in a host") << "c" << QStringList{"a", "b"} << true << "a";
        QTest::newRow("gone, the stop that followed rebuilt too") << "b" << QStringList{"a", "c"} << true << "c";
    }
    void aRowBuiltAnewKeepsTheKeyboard() {
        QFETCH(QString, focused);
        QFETCH(QStringList, rebuilt);
        QFETCH(bool, hosted);
        QFETCH(QString, after);
        qvKeepFocusOnControls(*qApp);
        // A frame shaped like the workspace: a body with the row, and a rail beside it.
        auto* frame = new QWidget;
        auto* sides = new QHBoxLayout(frame);
        auto* body = new QWidget(frame);
        auto* row = new QHBoxLayout(body);
        sides->addWidget(body, 1);
        auto* rail = new QWidget(frame);
        sides->addWidget(rail);
        namedButton(new QVBoxLayout(rail), "rail");
        qvSetLandingArea(frame, body);
        for (const char* name : {"a", "b", "c"})
            namedButton(row, QString::fromLatin1(name));
        QWidget* page = frame;
        if (hosted) {
            page = new QWidget;
            (new QVBoxLayout(page))->addWidget(frame);
        }
        watch(m_nav->push(page));
        QPushButton* old = body->findChild<QPushButton*>(focused);
        old->setFocus(Qt::TabFocusReason);
        FocusBeneath others(
            [old](const QWidget* w) { return qobject_cast<const QPushButton*>(w) != nullptr && w != old; });
        for (QPushButton* button : body->findChildren<QPushButton*>()) {
            button->hide();
            button->deleteLater();
        }
        for (const QString& name : rebuilt) {
            auto* button = new QPushButton(name);
            button->setObjectName(name);
            row->addWidget(button);
        }
        // The page holds the keyboard until the successor shows.
        QTRY_COMPARE(QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->objectName() : QString(),
                     after);
        QVERIFY(QApplication::focusWidget()->isVisible());
        QCOMPARE(others.seen, QStringList{"in " + after});
    }

    // A button holding the keyboard that is made inactive while its work runs keeps it: no other
    // control takes it meanwhile, Space and Enter start nothing else, and once its work is over
    // it has the keyboard still, or its successor of the same name does when it was rebuilt.
    void aControlAtWorkKeepsTheKeyboard_data() {
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("made active again") << false;
        QTest::newRow("rebuilt during its work") << true;
    }
    void aControlAtWorkKeepsTheKeyboard() {
        QFETCH(bool, rebuilt);
        qvKeepFocusOnControls(*qApp);
        auto* page = new QWidget;
        auto* row = new QHBoxLayout(page);
        int pressed = 0;
        const auto button = [&](const QString& name, int at = -1) {
            QPushButton* made = namedButton(row, name, at);
            QObject::connect(made, &QPushButton::clicked, page, [&pressed] { ++pressed; });
            return made;
        };
        button("before");
        QPushButton* check = button("check");
        button("after");
        watch(m_nav->push(page));
        check->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), check);
        // Any other control, that is; the page may hold the keyboard for a rebuilt button still at
        // work.
        FocusBeneath others([page](const QWidget* w) { return w != page && w->objectName() != "check"; });
        check->setEnabled(false);
        QCOMPARE(QApplication::focusWidget(), check);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
        QPointer<QPushButton> back = check;
        if (rebuilt) {
            check->hide();
            check->deleteLater();
            back = button("check", 1);
            back->setEnabled(false);
            QVERIFY(qv::test::runPostedTurns(2));
        }
        back->setEnabled(true);
        QVERIFY(qv::test::runPostedTurns(2));
        QCOMPARE(QApplication::focusWidget(), back.data());
        QCOMPARE(others.seen, QStringList());
        QCOMPARE(pressed, 0);
        // Once free, it does its work again; and a Tab from it while it works moves on.
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
        QCOMPARE(pressed, 1);
        back->setEnabled(false);
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString("after"));
    }

    // A dialog opened from a page's button closes after that button has gone: the keyboard goes
    // to the button of the same name that took its place; with none, to the page's first control,
    // never to another control that had the keyboard before; when the button is still at work
    // (inactive), the page holds the keyboard for it until it is active again, and if the page
    // then takes the button away for good, it goes to the stop that followed the button.
    void aClosingDialogGivesTheKeyboardBackToThePage_data() {
        // What became of the opener; the control with the keyboard in the end.
        QTest::addColumn<QString>("after");
        QTest::newRow("removed") << "first";
        QTest::newRow("rebuilt") << "open";
        QTest::newRow("at work") << "open";
        QTest::newRow("gone after its work") << "other";
    }
    void aClosingDialogGivesTheKeyboardBackToThePage() {
        const QString opener = QString::fromLatin1(QTest::currentDataTag());
        QFETCH(QString, after);
        qvKeepFocusOnControls(*qApp);
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        const auto button = [column](const QString& name) { return namedButton(column, name); };
        button("first");
        QPointer<QPushButton> open = button("open");
        QPushButton* other = button("other");
        watch(m_nav->push(page));
        // Another control had the keyboard before the button that opens the dialog; the button
        // is inactive while its work (the dialog) runs, as the screens' buttons are.
        other->setFocus(Qt::TabFocusReason);
        open->setFocus(Qt::TabFocusReason);
        open->setEnabled(false);
        QWidget* panel = nullptr;
        fieldPanel(&panel);
        watch(m_nav->showDialog(panel));
        QTRY_VERIFY(inside(panel, QApplication::focusWidget()));
        if (opener == "removed" || opener == "rebuilt") {
            open->hide();
            open->deleteLater();
            if (opener == "rebuilt")
                open = button("open");
        }
        QVERIFY(qv::test::runPostedTurns(2));
        m_nav->closeDialog(panel);
        if (opener == "at work" || opener == "gone after its work") {
            // Held by the page for the button at work: nothing else has it meanwhile.
            QCOMPARE(QApplication::focusWidget(), page);
            QVERIFY(qv::test::runPostedTurns(2));
            QCOMPARE(QApplication::focusWidget(), page);
            if (opener == "at work") {
                open->setEnabled(true);
            } else {
                open->hide();
                open->deleteLater();
            }
            QVERIFY(qv::test::runPostedTurns(2));
        }
        QVERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), after);
    }
};

QTEST_MAIN(TestNavigator)
#include "test_navigator.moc"
