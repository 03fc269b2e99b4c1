// The workspace worked from the keyboard in the program's shown, active window, as a person
// would: typing at once after a page or dialog opens lands in its first field, Enter presses
// the focused button, Escape closes every pushed page through the back path; stored names
// with markup are shown as typed on every page that shows them; and the pages at the
// window's usual widths, saved for a person to look at.

#include "workspace_fixture.h"

#include "app/patient_actions.h"
#include "app/queue_actions.h"
#include "domain/queue.h"
#include "screens/consultation_screen.h"
#include "screens/history_table.h"
#include "screens/new_patient_screen.h"
#include "screens/patient_search_screen.h"
#include "screens/user_dialogs.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextDocument>
#include <QtTest>

using namespace qv;
using app::Workspace;
using qv::test::WorkspaceFixture;

namespace {

const QString kAsha = QStringLiteral("p-asha");

void typed(const QString& text) {
    QTest::keyClicks(nullptr, text);
}
void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), k, modifiers);
}
QString focusName() {
    return QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->objectName() : QString();
}

// A clinic with Asha, flagged, and the signed-in super administrator (also a doctor), in the
// program's window made active.
struct Keyboard {
    WorkspaceFixture fx;
    Workspace* ws = nullptr;

    explicit Keyboard(const QString& name = QStringLiteral("Asha Rao"), QSize size = QSize(1280, 800)) {
        fx.clinic.patient(kAsha, QStringLiteral("SUN-0001"),
                          {.name = name, .ageYears = 35, .ageMonths = 9, .gender = QStringLiteral("FEMALE")});
        fx.clinic.flag(QStringLiteral("f-1"), kAsha, QStringLiteral("Penicillin allergy — anaphylaxis in 2019"));
        fx.clinic.flag(QStringLiteral("f-2"), kAsha, QStringLiteral("Sulfa drugs"));
        ws = fx.show();
        fx.window->resize(size);
        QApplication::setActiveWindow(fx.window.get());
        [this] { QVERIFY(QTest::qWaitForWindowActive(fx.window.get())); }();
        QTRY_VERIFY(ws->index().has_value());
    }
    template <typename T = QWidget> T* shown(const QString& name) const { return fx.shown<T>(name); }
    QWidget* top() const { return fx.nav().topPage(); }
};

// What a person reads of a tooltip.
QString readTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// Every label and tooltip in the window that carries the name shows it as typed; the number
// of labels that carry it (the kit's one-line labels paint their text as it is).
int labelsShowingAsTyped(QWidget* window, const QString& name) {
    int labels = 0;
    for (ui::QvElidedLabel* label : window->findChildren<ui::QvElidedLabel*>())
        if (label->isVisible() && label->text().contains(name))
            ++labels;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || !label->text().contains(name))
            continue;
        ++labels;
        if (label->textFormat() != Qt::PlainText)
            qWarning("read as markup: %s", qPrintable(label->objectName() + QStringLiteral(" ") + label->text()));
        if (label->textFormat() != Qt::PlainText)
            return -1;
    }
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QString tip = widget->toolTip();
        if (tip.contains(name) || tip.contains(name.toHtmlEscaped())) {
            if (!readTip(tip).contains(name)) {
                qWarning("tooltip read as markup: %s", qPrintable(tip));
                return -1;
            }
        }
    }
    return labels;
}

} // namespace

class TestWorkspaceKeyboard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
    }

    // Typed at once after the page or dialog opens, every character lands in its first field
    // and Tab (or Enter where the field moves on) reaches the next.
    void typingAtOnceAfterAPageOpens_data() {
        QTest::addColumn<QString>("page");
        QTest::newRow("new patient") << "new patient";
        QTest::newRow("consultation") << "consultation";
        QTest::newRow("add user") << "add user";
    }
    void typingAtOnceAfterAPageOpens() {
        QFETCH(QString, page);
        Keyboard k;
        if (page == "new patient") {
            k.ws->patientActions().addPatient(std::nullopt);
            QTRY_VERIFY(k.shown<screens::NewPatientScreen>("new-patient-screen") != nullptr);
            typed("9876543210");
            key(Qt::Key_Return);
            typed("Ravi Kumar");
            auto* screen = k.shown<screens::NewPatientScreen>("new-patient-screen");
            QString digits = screen->findChild<QLineEdit*>("patient-mobile")->text();
            digits.remove(' ');
            QCOMPARE(digits, QString("9876543210"));
            QCOMPARE(screen->findChild<QLineEdit*>("patient-name")->text(), QString("Ravi Kumar"));
        } else if (page == "consultation") {
            k.ws->queueActions().consultPatient(kAsha);
            QTRY_VERIFY(qobject_cast<screens::ConsultationScreen*>(k.top()) != nullptr);
            typed("Fever for two days");
            key(Qt::Key_Tab);
            typed("BP 120/80");
            QCOMPARE(k.top()->findChild<QPlainTextEdit*>("field-symptoms")->toPlainText(),
                     QString("Fever for two days"));
            QCOMPARE(k.top()->findChild<QPlainTextEdit*>("field-test-results")->toPlainText(), QString("BP 120/80"));
        } else {
            k.ws->goToTab(Workspace::usersTab);
            QTRY_VERIFY(k.shown<QPushButton>("add-user") != nullptr);
            k.shown<QPushButton>("add-user")->setFocus();
            key(Qt::Key_Return);
            QTRY_VERIFY(k.shown<screens::AddUserDialog>("add-user-dialog") != nullptr);
            typed("ravi kumar");
            key(Qt::Key_Tab);
            typed("ravik");
            auto* dialog = k.shown<screens::AddUserDialog>("add-user-dialog");
            QCOMPARE(dialog->findChild<QLineEdit*>("user-name")->text(), QString("Ravi Kumar"));
            QCOMPARE(dialog->findChild<QLineEdit*>("user-username")->text(), QString("ravik"));
        }
    }

    // Escape closes every page pushed over the workspace through the back path.
    void escapeClosesEveryPushedPage_data() {
        QTest::addColumn<QString>("page");
        QTest::newRow("history") << "history";
        QTest::newRow("new patient") << "new patient";
        QTest::newRow("audit log") << "audit log";
        QTest::newRow("WhatsApp") << "whatsapp";
    }
    void escapeClosesEveryPushedPage() {
        QFETCH(QString, page);
        Keyboard k;
        if (page == "history") {
            k.ws->patientActions().openHistoryOf(kAsha);
        } else if (page == "new patient") {
            k.ws->patientActions().addPatient(std::nullopt);
        } else {
            k.ws->goToTab(Workspace::settingsTab);
            const QString button = page == "audit log" ? "open-audit-log" : "open-whatsapp";
            QTRY_VERIFY(k.shown<QPushButton>(button) != nullptr);
            k.shown<QPushButton>(button)->setFocus();
            key(Qt::Key_Return);
        }
        QTRY_COMPARE(k.fx.nav().depth(), 1);
        QVERIFY(QApplication::focusWidget() != nullptr);
        QVERIFY(k.top()->isAncestorOf(QApplication::focusWidget()) || k.top() == QApplication::focusWidget());
        if (page == "whatsapp") {
            // Titled as the page is named.
            bool titled = false;
            for (QLabel* label : k.top()->findChildren<QLabel*>())
                titled = titled || label->text() == QStringLiteral("WhatsApp");
            for (ui::QvElidedLabel* label : k.top()->findChildren<ui::QvElidedLabel*>())
                titled = titled || label->text() == QStringLiteral("WhatsApp");
            QVERIFY(titled);
        }
        key(Qt::Key_Escape);
        QTRY_COMPARE(k.fx.nav().depth(), 0);
    }

    // Leaving a begun consultation asks first: Enter presses the focused "Stay", Tab reaches
    // "Leave" and Enter presses it.
    void enterPressesTheFocusedButtonOfADialog() {
        Keyboard k;
        k.ws->queueActions().consultPatient(kAsha);
        QTRY_VERIFY(qobject_cast<screens::ConsultationScreen*>(k.top()) != nullptr);
        typed("Fever");
        key(Qt::Key_Escape);
        QTRY_VERIFY(k.shown("leave-dialog") != nullptr);
        QCOMPARE(focusName(), QString("leave-dialog-back"));
        key(Qt::Key_Return);
        QTRY_COMPARE(k.shown("leave-dialog"), nullptr);
        QVERIFY(qobject_cast<screens::ConsultationScreen*>(k.top()) != nullptr);
        key(Qt::Key_Escape);
        QTRY_VERIFY(k.shown("leave-dialog") != nullptr);
        key(Qt::Key_Tab);
        QCOMPARE(focusName(), QString("leave-dialog-confirm"));
        key(Qt::Key_Return);
        QTRY_COMPARE(k.fx.nav().depth(), 0);
    }

    // A stored name with markup is shown as typed, tooltips included, on every page that
    // shows names.
    void storedNamesWithMarkupShowAsTyped_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("bold") << "<b>x</b> Rao";
        QTest::newRow("image") << "<img src=\"x.png\"> Rao";
    }
    void storedNamesWithMarkupShowAsTyped() {
        QFETCH(QString, name);
        Keyboard k(name);
        const QString today = domain::sessionDateFor(k.fx.app.scheduler.now());
        k.fx.clinic.session(QStringLiteral("s-1"), test::kDoctorId, today);
        k.fx.clinic.token(QStringLiteral("t-1"), QStringLiteral("s-1"), 1, kAsha, QStringLiteral("WAITING"), name);
        db::User other = k.fx.user(QStringLiteral("u-2"), test::kDoctorRoles);
        other.name = k.fx.clinic.seal(name);
        other.username = QStringLiteral("other");
        test::waitFor(k.fx.clinic.db.insert(k.fx.clinic.db.users(), other));
        for (int tab : {int(Workspace::consultationTab), int(Workspace::patientsTab), int(Workspace::followUpsTab),
                        int(Workspace::usersTab)}) {
            k.ws->goToTab(tab);
            // The tab's reads have ended: its names are on screen.
            test::settleJobs(k.fx.clinic.db);
            QTest::qWait(100);
            QVERIFY2(labelsShowingAsTyped(k.fx.window.get(), name) >= 0, qPrintable(Workspace::tabLabel(tab)));
        }
        k.ws->goToTab(Workspace::usersTab);
        QTRY_VERIFY(labelsShowingAsTyped(k.fx.window.get(), name) > 0);
        k.ws->patientActions().openHistoryOf(kAsha);
        QTRY_COMPARE(k.fx.nav().depth(), 1);
        QTRY_VERIFY(labelsShowingAsTyped(k.fx.window.get(), name) > 0);
        k.fx.nav().pop();
        k.ws->queueActions().consultPatient(kAsha);
        QTRY_VERIFY(qobject_cast<screens::ConsultationScreen*>(k.top()) != nullptr);
        QTRY_VERIFY(labelsShowingAsTyped(k.fx.window.get(), name) > 0);
    }

    // The Patients tab, the patient's file and the consultation's header at the widths a
    // clinic's screens have, for a person to look at: every chip whole.
    void pictures_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("600") << 600;
        QTest::newRow("800") << 800;
        QTest::newRow("1024") << 1024;
        QTest::newRow("1920") << 1920;
    }
    void pictures() {
        QFETCH(int, width);
        const QSize size(width, width >= 1920 ? 1080 : 700);
        Keyboard k(QStringLiteral("Lakshmi Venkataraghavan Subramaniam"), size);
        k.ws->goToTab(Workspace::patientsTab);
        QTRY_VERIFY(k.ws->findChild<screens::PatientSearchScreen*>() != nullptr);
        const QString w = QString::number(width);
        test::savePicture(k.fx.window.get(), "keyboard-patients-" + w, size);
        k.ws->patientActions().openHistoryOf(kAsha);
        QTRY_COMPARE(k.fx.nav().depth(), 1);
        test::settleJobs(k.fx.clinic.db);
        QTest::qWait(100);
        test::savePicture(k.fx.window.get(), "keyboard-patient-file-" + w, size);
        k.fx.nav().pop();
        k.ws->queueActions().consultPatient(kAsha);
        QTRY_VERIFY(qobject_cast<screens::ConsultationScreen*>(k.top()) != nullptr);
        test::settleJobs(k.fx.clinic.db);
        QTest::qWait(100);
        test::savePicture(k.fx.window.get(), "keyboard-consultation-" + w, size);
    }
};

QTEST_MAIN(TestWorkspaceKeyboard)
#include "test_workspace_keyboard.moc"
