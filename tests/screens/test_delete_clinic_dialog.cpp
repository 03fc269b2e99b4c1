// The delete-clinic card and dialog over a real clinic deletion against the stand-in cloud:
// the e-mail button waits for the backup answer, the readiness of "Delete clinic", a failure
// that returns to the code with what was typed, Escape while deleting, "OK" closing every
// page before the clinic is opened again, and a picture of each step.

#include "async/start.h"
#include "screens/delete_clinic_dialog.h"
#include "support/fake_cloud.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include "screen_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <chrono>

using namespace qv::screens;
using namespace std::chrono_literals;
using qv::services::ClinicDeletion;

namespace {

// The stand-in cloud's own clinic code: it refuses a deletion confirmed with another.
const QString kClinicCode = QStringLiteral("QV1001");
const QString kActor = QStringLiteral("u1");

// The signed-in account that asks.
qv::services::AuditContext acting() {
    // Only the account is named here, with no device. sendCode and deleteClinic in DeleteFixture
    // both pass this same context, so the code is asked for and used by one account.
    return qv::services::AuditContext{.actorUserId = kActor, .device = std::nullopt};
}

// Searches the whole tree under root and gives null when nothing there has both the name and the
// type. Tests use that null to check that a widget is absent, or to wait under QTRY_VERIFY until
// it appears; leaving T out checks presence whatever the widget's class.
template <typename T = QWidget> T* find(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// Takes the path by value so the coroutine's own frame holds it; a reference could outlive the
// caller's string.
QCoro::Task<QString> folderTask(QString folder) {
    co_return folder;
}

// Stands for the wipe of this computer's data and just counts its runs. The pointer leads to
// DeleteFixture::wipes, which must outlive the task.
QCoro::Task<void> wipeTask(int* wipes) {
    ++*wipes;
    co_return;
}

// Asks the cloud only after the gate opens, so while it is shut no answer can arrive and the
// checking state holds for as long as a test looks at it. Both pointers are kept across the wait
// and must stay valid until the task ends.
QCoro::Task<bool> offeredAfter(qv::test::Gate* gate, ClinicDeletion* deletion) {
    co_await qv::test::Gate::Await{gate};
    co_return co_await deletion->backupOffered();
}

// The workspace: a root page, the settings page pushed over it holding the card.
struct DeleteFixture {
    // Members are initialised in the order they are declared, and deletion reads cloud, folder and
    // the address of wipes, so those stay above it. They are destroyed in reverse: window,
    // declared last, goes first, while what the dialog's actions reach through this is still
    // alive.
    qv::test::FakeCloud cloud;
    qv::test::TempFolder root;
    QString folder = root.file(QStringLiteral("Documents/Quorvanta backups"));
    int wipes = 0;
    // The folder callback holds a copy of the path, the wipe callback the address of the counter.
    // A change to folder after construction would therefore not reach the deletion.
    ClinicDeletion deletion{std::make_unique<qv::sync::ApiClient>(cloud.baseUrl()),
                            QStringLiteral("t1"),
                            QStringLiteral("device-token-1"),
                            kClinicCode,
                            [dir = folder] { return folderTask(dir); },
                            [w = &wipes] { return wipeTask(w); }};
    qv::test::Gate backupGate;
    // Read when the dialog asks about the backup, not when the actions are built, so a test sets
    // it before open().
    bool gateBackup = false;
    // Two layers tell three outcomes apart: empty means onDeleted has not run, holding an empty
    // value means the clinic was deleted with no backup saved, and holding a path means the backup
    // was saved there.
    std::optional<std::optional<QString>> deletedWith;
    // Starts at -1, which is no depth, so a 0 read later proves both that onDeleted ran and that
    // just the root page was left.
    int reopenedAtDepth = -1;
    std::unique_ptr<qv::test::NavigatorWindow> window;

    // The callbacks capture this, so the fixture must stay where it is and outlive the window that
    // holds the card.
    DeleteClinicActions actions(const QString& clinicName = QStringLiteral("Asha Family Clinic")) {
        Q_UNUSED(clinicName);
        DeleteClinicActions a;
        a.sendCode = [this] { return deletion.emailCode(acting()); };
        a.deleteClinic = [this](QString code, QString typed, bool keep) {
            return deletion.deleteClinic(acting(), std::move(code), std::move(typed), keep);
        };
        a.backupOffered = [this] {
            if (gateBackup)
                return offeredAfter(&backupGate, &deletion);
            return deletion.backupOffered();
        };
        // What the workspace does: every page closed, then the clinic opened again.
        a.onDeleted = [this](std::optional<QString> savedTo) {
            // savedTo arrives by value and is recorded before the pages close. The depth is read
            // after popToRoot, so it shows what the reopened clinic would find beneath it.
            deletedWith = savedTo;
            window->nav->popToRoot();
            reopenedAtDepth = window->nav->depth();
        };
        return a;
    }

    // Opens the dialog from the card on a page over the root.
    DeleteClinicDialog* open(const QString& clinicName = QStringLiteral("Asha Family Clinic"),
                             QSize size = QSize(1280, 800)) {
        // The window comes first because the page is pushed on its navigator and onDeleted uses it
        // later. Calling open() again on the same fixture would replace this window and destroy
        // the earlier one.
        window = std::make_unique<qv::test::NavigatorWindow>(new QWidget, size);
        auto* card = new DeleteClinicCard(clinicName, kClinicCode, actions(clinicName));
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(20, 20, 20, 20);
        column->addWidget(card);
        column->addStretch(1);
        // The task from push carries the page's result, which is of no use here. It is started and
        // left running, so the test goes on while the page is open.
        qv::async::start(discard(window->nav->push(page)));
        // click() runs the connected slots before it returns, so the dialog is looked up at once,
        // without waiting. The lookup may give null, which tests check before they use the dialog.
        find<QPushButton>(card, "delete-clinic")->click();
        auto* dialog = window->find<DeleteClinicDialog>("delete-clinic-dialog");
        return dialog;
    }
    // Turns a task with a result into one without. The task is moved into this coroutine's
    // parameter, which keeps it alive until the awaited page finishes.
    static QCoro::Task<void> discard(QCoro::Task<qv::ui::PageResult> page) { co_await std::move(page); }

    // Takes the dialog through its first step to the one where the code is typed. Gives null if
    // either wait runs out, five seconds each by default, so callers check the pointer before
    // going on.
    DeleteClinicDialog* toTypeCode(const QString& clinicName = QStringLiteral("Asha Family Clinic"),
                                   QSize size = QSize(1280, 800)) {
        DeleteClinicDialog* dialog = open(clinicName, size);
        // Waits for an answer of either kind: false has a value too, and frees the e-mail button
        // just as true does. Clicking earlier would do nothing, since a disabled button ignores
        // click().
        if (!QTest::qWaitFor([dialog] { return dialog->backupOffered().has_value(); }))
            return nullptr;
        find<QPushButton>(dialog, "delete-clinic-email")->click();
        if (!QTest::qWaitFor([dialog] { return dialog->step() == DeleteClinicDialog::Step::typeCode; }))
            return nullptr;
        return dialog;
    }
    // Takes the picture at the window's present size, so a test that opened a narrow window gets a
    // narrow picture. Tests check that the returned text is not empty.
    QString picture(const QString& name) {
        return qv::test::savePicture(window->window.get(), name, window->window->size());
    }
};

// Gathers the text of the labels not hidden within the dialog, one to a line. isVisibleTo asks
// about hiding, not scrolling, so a label scrolled out of view is still included. The line breaks
// keep the end of one label from joining the start of the next in a contains() check.
QString texts(QWidget* dialog) {
    QStringList shown;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        if (label->isVisibleTo(dialog) && !label->text().isEmpty())
            shown << label->text();
    return shown.join('\n');
}

} // namespace

// Each test builds its own DeleteFixture, so cloud answers, wipe counts and open pages do not
// carry over from one test or data row to the next.
class DeleteClinicDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once, before the first test, so the test paths and the theme are in place
    // before a dialog is built or a file saved.
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }

    void emailingWaitsUntilTheBackupIsDecided() {
        DeleteFixture f;
        f.gateBackup = true;
        DeleteClinicDialog* dialog = f.open();
        QVERIFY(dialog);
        QVERIFY(find(dialog, "delete-clinic-checking"));
        QVERIFY(!find<QPushButton>(dialog, "delete-clinic-email")->isEnabled());
        QCOMPARE(find<QLabel>(dialog, "delete-clinic-title")->text(), QString("Delete Asha Family Clinic?"));
        QVERIFY(f.picture("delete-explain-checking").size());

        // Until here the shut gate kept the answer away, so the checks above cannot race with it.
        // From here the real request runs and its reply comes through the event loop, hence the
        // waiting lookup.
        f.backupGate.open();
        QTRY_VERIFY(find<QCheckBox>(dialog, "delete-clinic-keep-backup"));
        // Keeping the backup is the choice the dialog starts with; withoutTheBackupNothingIsSaved
        // relies on it when a single click unticks the box.
        QVERIFY(find<QCheckBox>(dialog, "delete-clinic-keep-backup")->isChecked());
        QVERIFY(find<QPushButton>(dialog, "delete-clinic-email")->isEnabled());
        QVERIFY(f.picture("delete-explain-backup").size());
    }

    // While it asks and once answered, in a wide window and a narrow one, the text shows whole:
    // nothing is left to scroll to, and no scroll bar narrows it.
    void theTextShowsWholeAtEveryWidth_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("wide") << 1280;
        QTest::newRow("narrow") << 480;
    }
    void theTextShowsWholeAtEveryWidth() {
        QFETCH(int, width);
        DeleteFixture f;
        f.gateBackup = true;
        DeleteClinicDialog* dialog = f.open(QStringLiteral("Asha Family Clinic"), QSize(width, 700));
        QVERIFY(dialog);
        auto* body = dialog->findChild<QScrollArea*>();
        QVERIFY(body);
        // A maximum of 0 means the content is no taller than the space it is shown in. The bar's
        // visibility is checked on its own, because a bar that is shown with nothing to scroll
        // would still take width from the text.
        const auto whole = [body] {
            return body->verticalScrollBar()->maximum() == 0 && !body->verticalScrollBar()->isVisible();
        };
        QVERIFY(find(dialog, "delete-clinic-checking"));
        QTRY_VERIFY(whole());
        QVERIFY(f.picture(QStringLiteral("delete-explain-checking-%1").arg(width)).size());
        // Checked again after the picture, so the state that was pictured is also known to show
        // the text whole.
        QVERIFY(whole());
        f.backupGate.open();
        QTRY_VERIFY(find<QCheckBox>(dialog, "delete-clinic-keep-backup"));
        QTRY_VERIFY(whole());
        QVERIFY(f.picture(QStringLiteral("delete-explain-backup-%1").arg(width)).size());
        QVERIFY(whole());
    }

    // In a window narrower than the dialog's 488 px the dialog takes the window's width less
    // its margins: its buttons stay inside the window at every step.
    void aNarrowWindowKeepsTheButtonsInside() {
        DeleteFixture f;
        DeleteClinicDialog* dialog = f.open(QStringLiteral("Asha Family Clinic"), QSize(480, 700));
        QVERIFY(dialog);
        QTRY_VERIFY(find<QPushButton>(dialog, "delete-clinic-email")->isEnabled());
        // Looks the button up by name at each call, so it serves both steps. QRect::right() is
        // left plus width less one: in a 480 px window a button at 300 that is 180 wide ends at
        // 479 and passes, while one of 181 ends at 480 and fails. Only the sides are checked, not
        // top or bottom.
        const auto inside = [&f](const char* name) {
            auto* button = f.window->find<QPushButton>(name);
            const QRect at(button->mapTo(f.window->window.get(), QPoint(0, 0)), button->size());
            return button->isVisible() && at.left() >= 0 && at.right() < f.window->window->width();
        };
        // 480 less a margin of 24 on each side leaves at most 432 px.
        QVERIFY(dialog->width() <= 480 - 2 * 24);
        QVERIFY(inside("delete-clinic-email"));
        QVERIFY(inside("delete-clinic-keep"));
        QVERIFY(f.picture("delete-explain-480").size());
        find<QPushButton>(dialog, "delete-clinic-email")->click();
        QTRY_VERIFY(dialog->step() == DeleteClinicDialog::Step::typeCode);
        QTRY_VERIFY(inside("delete-clinic-go"));
        QVERIFY(f.picture("delete-code-480").size());
    }

    void noBackupOfferedSaysNothingIsKept() {
        DeleteFixture f;
        // An error from the cloud counts as an answer: backupOffered() becomes false rather than
        // staying empty. The e-mail button is therefore enabled, and a clinic can still be deleted
        // when no backup can be had.
        f.cloud.answer("POST", "/clinic/delete/options", qv::test::CloudAnswer::json(QJsonObject{{"x", 1}}, 500));
        // With an empty clinic name the title falls back to "this clinic" instead of leaving a gap
        // in the sentence.
        DeleteClinicDialog* dialog = f.open(QString());
        QTRY_VERIFY(find(dialog, "delete-clinic-no-backup"));
        QCOMPARE(dialog->backupOffered(), std::optional<bool>(false));
        QCOMPARE(find<QLabel>(dialog, "delete-clinic-title")->text(), QString("Delete this clinic?"));
        QVERIFY(find<QPushButton>(dialog, "delete-clinic-email")->isEnabled());
        QVERIFY(f.picture("delete-explain-no-backup").size());
    }

    void deleteClinicNeedsSixDigitsAndTheClinicCode_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("ready");
        QTest::newRow("both right") << "123456"
                                    << "QV1001" << true;
        QTest::newRow("five digits") << "12345"
                                     << "QV1001" << false;
        QTest::newRow("another clinic code") << "123456"
                                             << "QV1002" << false;
        // The clinic code is compared without regard to case or to spaces around it, so this entry
        // counts as QV1001.
        QTest::newRow("lower case with spaces") << "123456"
                                                << "  qv1001 " << true;
        // Typed key by key, the letter is not taken and the 7 comes after six digits are in, which
        // leaves 123456 and makes the button ready.
        QTest::newRow("letters and a seventh digit cannot be typed") << "12a34567"
                                                                     << "QV1001" << true;
        QTest::newRow("nothing typed") << ""
                                       << "" << false;
    }
    void deleteClinicNeedsSixDigitsAndTheClinicCode() {
        QFETCH(QString, code);
        QFETCH(QString, confirm);
        QFETCH(bool, ready);
        DeleteFixture f;
        DeleteClinicDialog* dialog = f.toTypeCode();
        QVERIFY(dialog);
        // Sends keys rather than calling setText, which does not pass through a validator as
        // typing does.
        QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-code"), code);
        QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-confirm"), confirm);
        QVERIFY(find<QLineEdit>(dialog, "delete-clinic-code")->text().size() <= 6);
        QCOMPARE(dialog->ready(), ready);
        QCOMPARE(find<QPushButton>(dialog, "delete-clinic-go")->isEnabled(), ready);
        QVERIFY(texts(dialog).contains("Vostrel sent a six-digit code to "));
    }

    // A failure of either step, in a laptop's window and a short one: the sentence at the foot of
    // the body comes into view with the button that tries again, which keeps the keyboard when
    // both are seen together; a refused deletion returns to the code with both entries as typed.
    void aFailureComesIntoViewWithWhatTriesAgain_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QString>("focused");
        QTest::newRow("Email me a code failing") << "/clinic/delete/email" << QSize(1280, 680) << "delete-clinic-email";
        QTest::newRow("Email me a code failing, 480 wide")
            << "/clinic/delete/email" << QSize(480, 680) << "delete-clinic-email";
        QTest::newRow("the deletion refused") << "/clinic/delete" << QSize(1280, 680) << "delete-clinic-go";
    }
    void aFailureComesIntoViewWithWhatTriesAgain() {
        QFETCH(QString, path);
        QFETCH(QSize, window);
        QFETCH(QString, focused);
        DeleteFixture f;
        // Tells the two kinds of row apart: the path ending in /email fails at the first step, the
        // other at the last. The sentence, the way in and the step expected afterwards all follow
        // from it.
        const bool emailing = path.endsWith("/email");
        const QString sentence = emailing ? QStringLiteral("Too many codes were asked for today. Try again tomorrow.")
                                          : QStringLiteral("That code has expired.");
        // Set before the dialog opens, and for one path alone: in the row where the deletion is
        // refused, toTypeCode still has its code e-mailed normally.
        f.cloud.answer("POST", path.toUtf8(), qv::test::CloudAnswer::json(QJsonObject{{"message", sentence}}, 400));
        DeleteClinicDialog* dialog = emailing ? f.open(QStringLiteral("Asha Family Clinic"), window)
                                              : f.toTypeCode(QStringLiteral("Asha Family Clinic"), window);
        QVERIFY(dialog);
        if (emailing) {
            QTRY_VERIFY(dialog->backupOffered().has_value());
            QTRY_VERIFY(find<QPushButton>(dialog, "delete-clinic-email"));
            auto* email = find<QPushButton>(dialog, "delete-clinic-email");
            // The button is worked from the keyboard here, so it holds the focus before the
            // failure, and the check below shows that the focus is on it again afterwards.
            email->setFocus();
            QTest::keyClick(email, Qt::Key_Space);
        } else {
            QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-code"), "123456");
            QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-confirm"), "qv1001");
            QTest::mouseClick(find<QPushButton>(dialog, "delete-clinic-go"), Qt::LeftButton);
            // Compared without waiting: the click moves the dialog to working at once, and the
            // cloud's refusal cannot be handled until the event loop runs.
            QCOMPARE(dialog->step(), DeleteClinicDialog::Step::working);
        }
        QTRY_VERIFY(find<QLabel>(dialog, "delete-clinic-problem") != nullptr);
        QCOMPARE(dialog->step(), emailing ? DeleteClinicDialog::Step::explain : DeleteClinicDialog::Step::typeCode);
        auto* problem = find<QLabel>(dialog, "delete-clinic-problem");
        QCOMPARE(problem->text(), sentence);
        // The button, built again, keeps the keyboard to try again, in view with the sentence.
        QTRY_COMPARE(qv::test::focusedName(), focused);
        QVERIFY2(qv::test::sentenceInView(QApplication::focusWidget(), problem, sentence),
                 qPrintable(qv::test::refusalOutOfView(QApplication::focusWidget(), problem, sentence)));
        QVERIFY(QApplication::focusWidget()->isEnabled());
        // A refused deletion must leave this computer's data alone, so the wipe callback has not
        // run.
        QCOMPARE(f.wipes, 0);
        if (emailing) {
            QVERIFY(
                f.picture(QStringLiteral("delete-explain-email-failed-%1x%2").arg(window.width()).arg(window.height()))
                    .size());
            return;
        }
        QCOMPARE(find<QLineEdit>(dialog, "delete-clinic-code")->text(), QString("123456"));
        // Still in lower case: the entry is compared loosely but not rewritten to QV1001.
        QCOMPARE(find<QLineEdit>(dialog, "delete-clinic-confirm")->text(), QString("qv1001"));
        QVERIFY(f.picture("delete-type-code-failed").size());
    }

    // Nothing closes the dialog while the clinic is being deleted; "OK" afterwards closes
    // every page before the clinic is opened again.
    void escapeWhileWorkingThenOkClosesEveryPage() {
        DeleteFixture f;
        // Held until the checks made while the clinic is being deleted are done.
        f.cloud.fault("POST", "/clinic/delete", qv::test::CloudFault::held());
        DeleteClinicDialog* dialog = f.toTypeCode();
        QVERIFY(dialog);
        QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-code"), "654321");
        QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-confirm"), "QV1001");
        find<QPushButton>(dialog, "delete-clinic-go")->click();
        QCOMPARE(dialog->step(), DeleteClinicDialog::Step::working);
        QVERIFY(texts(dialog).contains("Saving the backup on this computer, then deleting…"));
        QVERIFY(f.picture("delete-working").size());
        // Taken while the deletion is held, with the dialog open, as the depth that neither Escape
        // nor going back may change.
        const int depth = f.window->nav->depth();
        QTest::keyClick(find<QLineEdit>(dialog, "delete-clinic-code") ? static_cast<QWidget*>(dialog) : dialog,
                        Qt::Key_Escape);
        // false means the navigator was refused; the depth below confirms that no page went.
        QVERIFY(!f.window->nav->requestBack());
        QCOMPARE(f.window->nav->depth(), depth);

        f.cloud.releaseHeld();
        // Covers the cloud's reply, the saving of the backup and the wipe, so it allows ten
        // seconds rather than the default five.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->step(), DeleteClinicDialog::Step::done, 10000);
        QCOMPARE(f.wipes, 1);
        auto* savedTo = find<QLabel>(dialog, "delete-clinic-saved-to");
        QVERIFY(savedTo);
        // The label holds the full path of the saved file, so it can be checked both to lie in the
        // folder given to the deletion and to exist on disk.
        QVERIFY(savedTo->text().startsWith(f.folder));
        QVERIFY(QFileInfo::exists(savedTo->text()));
        QVERIFY(f.picture("delete-done-backup").size());
        // Copied before "OK" is clicked, because the click closes the pages and the label may go
        // with them.
        const QString path = savedTo->text();

        find<QPushButton>(dialog, "delete-clinic-done")->click();
        // Compared straight after the click, so onDeleted has to run within it. The outer optional
        // shows that it ran, the inner one carries the path.
        QCOMPARE(f.deletedWith, std::optional<std::optional<QString>>(path));
        QCOMPARE(f.reopenedAtDepth, 0);
    }

    void withoutTheBackupNothingIsSaved() {
        DeleteFixture f;
        DeleteClinicDialog* dialog = f.open(QString());
        QTRY_VERIFY(find<QCheckBox>(dialog, "delete-clinic-keep-backup"));
        find<QCheckBox>(dialog, "delete-clinic-keep-backup")->click();
        QTRY_VERIFY(texts(dialog).contains("Nothing is kept: Vostrel keeps no copy either. This cannot be undone."));
        find<QPushButton>(dialog, "delete-clinic-email")->click();
        QTRY_COMPARE(dialog->step(), DeleteClinicDialog::Step::typeCode);
        QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-code"), "111222");
        QTest::keyClicks(find<QLineEdit>(dialog, "delete-clinic-confirm"), "QV1001");
        find<QPushButton>(dialog, "delete-clinic-go")->click();
        // Nothing runs the event loop between the click and these two checks, so they see the
        // working step before the reply is handled.
        QVERIFY(texts(dialog).contains("Deleting this clinic"));
        QVERIFY(texts(dialog).contains("Deleting…"));
        QTRY_COMPARE(dialog->step(), DeleteClinicDialog::Step::done);
        // toBool() gives false for a missing value as well, so this holds whether keepBackup is
        // sent as false or left out.
        QVERIFY(!f.cloud.lastRequest("POST", "/clinic/delete")->json().value("keepBackup").toBool());
        QVERIFY(find(dialog, "delete-clinic-erased"));
        QVERIFY(!find(dialog, "delete-clinic-saved-to"));
        QVERIFY(f.picture("delete-done-erased").size());
        find<QPushButton>(dialog, "delete-clinic-done")->click();
        // The outer optional holds a value and the inner one is empty: the clinic was deleted and
        // no file was saved. A plain empty optional would mean that onDeleted never ran.
        QCOMPARE(f.deletedWith, std::optional<std::optional<QString>>(std::optional<QString>()));
    }

    void keepThisClinicCloses() {
        DeleteFixture f;
        DeleteClinicDialog* dialog = f.toTypeCode();
        QVERIFY(dialog);
        QVERIFY(f.picture("delete-type-code").size());
        const int depth = f.window->nav->depth();
        find<QPushButton>(dialog, "delete-clinic-keep")->click();
        // The dialog counts as one page on the navigator, so closing it takes the depth down by
        // exactly one and leaves the settings page open.
        QCOMPARE(f.window->nav->depth(), depth - 1);
        QVERIFY(!f.deletedWith);
    }
};

// Writes main() with the application object that widgets need. The moc file is included below
// because a class with Q_OBJECT is declared in this .cpp and its generated code needs to see that
// declaration.
QTEST_MAIN(DeleteClinicDialogTest)
#include "test_delete_clinic_dialog.moc"
