// The patient brief, the flag dialog and the patient file drawer over a clinic file written
// by the real services.

#include "screens/patient_brief.h"
#include "screens/patient_file_host.h"
#include "screens/patient_file_panel.h"
#include "screens/patient_file_seed.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/form_inputs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace qv;
using namespace qv::screens;
using domain::FlagSeverity;
using domain::PatientFlagKind;
using services::PatientFlagSummary;

namespace {

// Finds a chip by its exact object name, "flag-" plus the flag's id, at any depth below the given
// widget. The result is null when the flag has no chip, and the removal test waits for just that.
QAbstractButton* chipOf(QWidget* in, const QString& flagId) {
    return in->findChild<QAbstractButton*>(QStringLiteral("flag-") + flagId);
}

// Flags added through the service get an id the tests do not choose, so they are found again by
// label. The match is exact and the first one wins. An empty id means that no flag has the label,
// which callers test with isEmpty.
QString flagIdByLabel(const QList<PatientFlagSummary>& flags, const QString& label) {
    for (const PatientFlagSummary& flag : flags)
        if (flag.label == label)
            return flag.id;
    return QString();
}

// The brief's sections hold the chips; the section a chip lies in.
QString sectionOf(QWidget* chip) {
    // The walk starts at the chip itself and climbs until an ancestor carries the section prefix.
    // The rest of that name is the answer, so "flag-section-allergy" gives "allergy". A null chip,
    // or one outside any section, gives an empty string.
    for (QWidget* w = chip; w != nullptr; w = w->parentWidget())
        if (w->objectName().startsWith(QStringLiteral("flag-section-")))
            return w->objectName().mid(QStringLiteral("flag-section-").size());
    return QString();
}

// Null while no flag dialog is open under the navigator, so the same lookup serves both to reach
// the dialog and to show that none was opened.
QWidget* dialogPanel(ui::QvNavigator* nav) {
    return nav->findChild<QWidget*>(QStringLiteral("flag-dialog"));
}

// The brief following the patient's live record, as its owner does.
struct LiveBrief {
    // Held here so that the view lasts as long as this struct. Tests declare it after the
    // navigator host, so it is destroyed first and the brief is still there while the view goes
    // away.
    std::unique_ptr<services::LiveView<std::optional<services::PatientRecord>>> view;
    LiveBrief(test::PatientFileSeed& seed, const QString& patientId, PatientBrief* brief) {
        view = services::watchPatientRecord(seed.db, seed.keys, patientId);
        view->subscribe(
            brief,
            [brief](const std::optional<services::PatientRecord>& record) {
                // An empty record leaves the brief's flags as they are instead of clearing them.
                // Errors are dropped by the second callback, so a failed read shows up as a test
                // that times out waiting for its change.
                if (record)
                    brief->setFlags(record->summary.flags);
            },
            [](const QString&) {});
    }
};

// Flag callbacks that go to the real flag service of the seed.
FlagCallbacks serviceCallbacks(test::PatientFileSeed& seed, const QString& patientId, QStringList* added = nullptr) {
    // The callbacks hold the seed by reference and "added" as a bare pointer, so both must outlive
    // every use of them. The patient's id is copied.
    FlagCallbacks callbacks;
    // The arguments are taken by value on purpose. A coroutine copies its parameters into its own
    // frame, so kind, label and severity stay valid after the first suspension, when references to
    // the dialog's values might not.
    callbacks.onAdd = [&seed, patientId, added](PatientFlagKind kind, QString label,
                                                FlagSeverity severity) -> QCoro::Task<void> {
        // Recorded before the write is awaited. A QCoro task starts running when it is called, so
        // a test can check what the dialog handed over straight after the click, without waiting
        // for the service.
        if (added != nullptr)
            *added << label;
        co_await seed.flags.add(seed.context, patientId, kind, label, severity);
    };
    callbacks.onEdit = [&seed](QString id, QString label, FlagSeverity severity) -> QCoro::Task<void> {
        co_await seed.flags.edit(seed.context, id, label, severity);
    };
    callbacks.onRemove = [&seed](QString id) -> QCoro::Task<void> { co_await seed.flags.remove(seed.context, id); };
    return callbacks;
}

// Stands in for a save that breaks. Its raw wording, "disk I/O", is what the dialog test later
// looks for to make sure that it does not reach the person.
QCoro::Task<void> failingAdd(PatientFlagKind, QString, FlagSeverity) {
    throw std::runtime_error("disk I/O error while writing patient_flags");
    // Never reached, yet needed: co_return makes this function a coroutine. The exception is then
    // kept in the task and thrown where the task is awaited, as with a real failed write, and not
    // out of the call itself.
    co_return;
}

} // namespace

// Every test, and every data row, runs against its own clinic file. init builds the seed and its
// flags, the test makes widgets over them, and cleanup waits for pending writes before it drops
// the seed. Rows may therefore remove or edit flags freely without disturbing one another.
class TestPatientFile : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TimeZoneScope> m_zone;
    std::unique_ptr<test::PatientFileSeed> m_seed;
    // The id of the patient that seedFlags creates; it changes with each new seed.
    QString m_patient;

    // A patient with a flag in every section: a kind word in lower case with blanks, an
    // unknown kind, the older word "HIGH", a note, and a label sealed under other keys.
    void seedFlags() {
        // The raw rows have fixed ids so that tests can name their chips directly. They also carry
        // stored words that are not in the standard form, such as " allergy " with blanks or
        // "HIGH", to exercise how old or odd rows are read.
        m_patient = m_seed->patient(QStringLiteral("Meera Iyer"));
        m_seed->rawFlag(QStringLiteral("f-allergy"), m_patient, QStringLiteral(" allergy "),
                        QStringLiteral("Penicillin"), QStringLiteral("WARNING"));
        m_seed->rawFlag(QStringLiteral("f-xyz"), m_patient, QStringLiteral("XYZ"),
                        QStringLiteral("Faints at the sight of needles"), QStringLiteral("WARNING"));
        m_seed->rawFlag(QStringLiteral("f-high"), m_patient, QStringLiteral("CHRONIC"), QStringLiteral("Asthma"),
                        QStringLiteral("HIGH"));
        // This one goes in by the ordinary route and its id is not kept, so tests that need it
        // look it up by the label "Smoker".
        m_seed->addFlag(m_patient, PatientFlagKind::other, QStringLiteral("Smoker"), FlagSeverity::info);
        // The closing false is what seals this label under other keys. The row is read back, but
        // its label cannot be.
        m_seed->rawFlag(QStringLiteral("f-sealed"), m_patient, QStringLiteral("OTHER"), QStringLiteral("Secret"),
                        QStringLiteral("WARNING"), false);
    }

private slots:
    void initTestCase() {
        test::useTestPaths();
        // Visit tiles print a local date, and one test expects "7 Mar 2026". Fixing the zone keeps
        // that text the same on every machine.
        m_zone = std::make_unique<test::TimeZoneScope>("Asia/Kolkata");
        test::installTheme();
    }
    // QtTest calls this before each test function and again before each data row, so the ids and
    // audit counts a test relies on start afresh.
    void init() {
        m_seed = std::make_unique<test::PatientFileSeed>();
        seedFlags();
    }
    void cleanup() {
        // A flag's audit row is written after the screen has its answer.
        test::settleJobs(m_seed->db);
        // Dropped only after the jobs have settled, since those still write to this seed's
        // database. The test function has returned by now, so its local hosts and live views,
        // which refer to the seed, are gone too.
        m_seed.reset();
    }
    void cleanupTestCase() { m_zone.reset(); }

    void texts_data() {
        // The kind travels as a plain int because a test column needs a type that Qt's meta-type
        // system knows; texts() turns it back into a kind.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("noun");
        QTest::addColumn<QString>("add");
        QTest::newRow("chronic") << int(PatientFlagKind::chronic) << "chronic condition"
                                 << "Add a chronic condition";
        QTest::newRow("allergy") << int(PatientFlagKind::allergy) << "allergy"
                                 << "Add an allergy";
        QTest::newRow("alert") << int(PatientFlagKind::alert) << "alert"
                               << "Add an alert";
        // The kind "other" is called a tag on screen, so neither text can be derived from the
        // kind's own word. The article varies as well: "an allergy" but "a tag".
        QTest::newRow("other") << int(PatientFlagKind::other) << "tag"
                               << "Add a tag";
    }
    void texts() {
        QFETCH(int, kind);
        QFETCH(QString, noun);
        QFETCH(QString, add);
        const PatientFlagKind k(static_cast<PatientFlagKind::Value>(kind));
        QCOMPARE(flagNounFor(k), noun);
        QCOMPARE(addLabelFor(k), add);
    }

    // Where each flag goes and how it is coloured, read-only and editable.
    void briefPlacesAndColoursFlags_data() {
        QTest::addColumn<QString>("flagId");
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("critical");
        // The stored kind " allergy " must still land in the allergy section, so blanks and letter
        // case do not count when a kind is read.
        QTest::newRow("kind in lower case with blanks") << "f-allergy"
                                                        << "allergy" << false;
        // A kind the program does not know is shown under alerts, where it is seen, and is not
        // dropped.
        QTest::newRow("unknown kind") << "f-xyz"
                                      << "alert" << false;
        QTest::newRow("HIGH is critical") << "f-high"
                                          << "chronic" << true;
        // An empty id stands for the "Smoker" flag, whose id exists only once the seed has been
        // made; the test fills it in from the record.
        QTest::newRow("info is amber") << ""
                                       << "other" << false;
    }
    void briefPlacesAndColoursFlags() {
        QFETCH(QString, flagId);
        QFETCH(QString, section);
        QFETCH(bool, critical);
        const services::PatientRecord record = m_seed->record(m_patient);
        if (flagId.isEmpty())
            flagId = flagIdByLabel(record.summary.flags, QStringLiteral("Smoker"));
        // The same flag is checked twice: first with empty callbacks, which make the brief
        // read-only, then with the service's callbacks, which make it editable. Section and colour
        // must agree in both, and only the buttons may differ.
        for (bool editable : {false, true}) {
            PatientBrief brief(record.summary.flags, editable ? serviceCallbacks(*m_seed, m_patient) : FlagCallbacks{});
            brief.resize(900, 400);
            brief.show();
            auto* chip = chipOf(&brief, flagId);
            QVERIFY2(chip != nullptr, qPrintable(flagId));
            QCOMPARE(sectionOf(chip), section);
            const QList<QLabel*> labels = chip->findChildren<QLabel*>();
            QVERIFY(!labels.isEmpty());
            // The last label in a chip holds the flag's text, so this is the colour of the words.
            // Critical must be red; warning and info share amber.
            const QColor ink = labels.last()->palette().color(QPalette::WindowText);
            QCOMPARE(ink, ui::qvColour(critical ? ui::Colour::Red : ui::Colour::Amber));
            // Alerts show because a flag falls under them.
            QVERIFY(brief.findChild<QWidget*>(QStringLiteral("flag-section-alert"))->isVisible());
            auto* cross = brief.findChild<QToolButton*>(QStringLiteral("flag-remove-") + flagId);
            // For a read-only brief the cross may be either missing or hidden. The add button on
            // the next line is held to more: it must not exist at all.
            QCOMPARE(cross != nullptr && cross->isVisible(), editable);
            QCOMPARE(brief.findChild<QToolButton*>(QStringLiteral("flag-add-chronic")) != nullptr, editable);
        }
    }

    // A label is shown as written, never read as markup, in the chip and in its tooltip.
    void storedTextsArePlain() {
        // The label holds both a tag and an ampersand, so a place that reads it as markup, or that
        // escapes it by halves, gives a different text.
        const QString label = QStringLiteral("<b>Latex</b> & dust");
        const QString id = m_seed->addFlag(m_patient, PatientFlagKind::allergy, label, FlagSeverity::warning);
        auto* brief = new PatientBrief(m_seed->record(m_patient).summary.flags, serviceCallbacks(*m_seed, m_patient));
        test::NavigatorHost host(brief);
        auto* text = chipOf(brief, id)->findChildren<QLabel*>().last();
        QCOMPARE(text->text(), label);
        QCOMPARE(text->textFormat(), Qt::PlainText);
        const QString tip = brief->findChild<QToolButton*>(QStringLiteral("flag-remove-") + id)->toolTip();
        // Qt tooltips turn into rich text when the string looks like markup, and they have no
        // plain format to set. The label therefore has to arrive escaped, whereas the chip's label
        // gets the raw text together with Qt::PlainText.
        QVERIFY(tip.contains(QStringLiteral("&lt;b&gt;Latex&lt;/b&gt; &amp; dust")));
        QCOMPARE(brief->findChild<QToolButton*>(QStringLiteral("flag-remove-f-allergy"))->toolTip(),
                 QStringLiteral("Remove Penicillin"));
    }

    // Only the alert section hides when it is empty; the allergy section stays. The second check
    // also proves that the brief really is on screen, because isVisible is false for every child
    // of a window that is not shown.
    void alertsHiddenWithoutAlerts() {
        PatientBrief brief({}, {});
        brief.show();
        QVERIFY(!brief.findChild<QWidget*>(QStringLiteral("flag-section-alert"))->isVisible());
        QVERIFY(brief.findChild<QWidget*>(QStringLiteral("flag-section-allergy"))->isVisible());
    }

    void changingAFlagStartsFromIt() {
        const services::PatientRecord record = m_seed->record(m_patient);
        auto* brief = new PatientBrief(record.summary.flags, serviceCallbacks(*m_seed, m_patient));
        test::NavigatorHost host(brief);
        chipOf(brief, QStringLiteral("f-high"))->click();
        QWidget* panel = dialogPanel(host.nav);
        QVERIFY(panel != nullptr);
        QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("flag-dialog-title"))->text(), QStringLiteral("Change this"));
        QCOMPARE(panel->findChild<QLineEdit*>(QStringLiteral("flag-label"))->text(), QStringLiteral("Asthma"));
        auto* bar = panel->findChild<ui::QvFilterBar*>(QStringLiteral("flag-severity"));
        // The row was stored with the older word "HIGH", so the dialog must open on critical and
        // not on the default severity.
        QCOMPARE(bar->selected().toInt(), int(FlagSeverity::critical));
        QCOMPARE(panel->findChild<QPushButton*>(QStringLiteral("flag-submit"))->text(), QStringLiteral("Save"));

        // Saved at another severity: the edit reaches the service and comes back live.
        LiveBrief live(*m_seed, m_patient, brief);
        // Picks the chip by the severity's numeric value, which relies on the bar listing its
        // chips in the order of the enum.
        bar->chips().at(int(FlagSeverity::info))->click();
        panel->findChild<QPushButton*>(QStringLiteral("flag-submit"))->click();
        // The chip is looked up anew on each try, because a fresh record may replace its widgets.
        // Checking for an empty list comes first, since last() on an empty list is not allowed.
        // Critical was red, so amber shows that info was stored and read back.
        QTRY_VERIFY(!chipOf(brief, QStringLiteral("f-high"))->findChildren<QLabel*>().isEmpty() &&
                    chipOf(brief, QStringLiteral("f-high"))
                            ->findChildren<QLabel*>()
                            .last()
                            ->palette()
                            .color(QPalette::WindowText) == ui::qvColour(ui::Colour::Amber));
        QTRY_COMPARE(host.nav->depth(), 0);
    }

    void addingRefusesABlankAndTrimsTheLabel() {
        const services::PatientRecord record = m_seed->record(m_patient);
        QStringList added;
        auto* brief = new PatientBrief(record.summary.flags, serviceCallbacks(*m_seed, m_patient, &added));
        test::NavigatorHost host(brief);
        LiveBrief live(*m_seed, m_patient, brief);
        brief->findChild<QToolButton*>(QStringLiteral("flag-add-chronic"))->click();
        QWidget* panel = dialogPanel(host.nav);
        QVERIFY(panel != nullptr);
        QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("flag-dialog-title"))->text(),
                 QStringLiteral("Add a chronic condition"));
        auto* bar = panel->findChild<ui::QvFilterBar*>(QStringLiteral("flag-severity"));
        // A new flag starts at warning, whereas a changed flag starts at its own severity.
        QCOMPARE(bar->selected().toInt(), int(FlagSeverity::warning));
        auto* edit = panel->findChild<QLineEdit*>(QStringLiteral("flag-label"));
        auto* field = panel->findChild<ui::QvField*>();
        // Three blanks are not empty text, so this checks that the dialog trims before it decides.
        // The refusal must leave the dialog open at depth 1 and must not reach the callback.
        QTest::keyClicks(edit, QStringLiteral("   "));
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(field->message(), QStringLiteral("Type the chronic condition"));
        QCOMPARE(host.nav->depth(), 1);
        QVERIFY(added.isEmpty());
        // Any edit clears the error.
        QTest::keyClicks(edit, QStringLiteral("  Hypertension  "));
        QCOMPARE(field->message(), QString());
        panel->findChild<QPushButton*>(QStringLiteral("flag-submit"))->click();
        QCOMPARE(added, QStringList{QStringLiteral("Hypertension")});
        // Closed once the flag is stored.
        QTRY_COMPARE(host.nav->depth(), 0);
        // The brief is not told of the new flag by the dialog; it learns of it through the live
        // view, hence the wait. The section is then the one whose add button was pressed.
        QTRY_VERIFY(!flagIdByLabel(brief->flags(), QStringLiteral("Hypertension")).isEmpty());
        QCOMPARE(sectionOf(chipOf(brief, flagIdByLabel(brief->flags(), QStringLiteral("Hypertension")))),
                 QStringLiteral("chronic"));
    }

    void cancelCallsNothing() {
        QStringList added;
        auto* brief = new PatientBrief({}, serviceCallbacks(*m_seed, m_patient, &added));
        test::NavigatorHost host(brief);
        brief->findChild<QToolButton*>(QStringLiteral("flag-add-allergy"))->click();
        QWidget* panel = dialogPanel(host.nav);
        QTest::keyClicks(panel->findChild<QLineEdit*>(QStringLiteral("flag-label")), QStringLiteral("Dust"));
        panel->findChild<QPushButton*>(QStringLiteral("flag-cancel"))->click();
        QCOMPARE(host.nav->depth(), 0);
        // Lets the event loop run for a moment, so that a call made late, after the dialog has
        // closed, would still be caught.
        QTest::qWait(20);
        QVERIFY(added.isEmpty());
    }

    void crossRemovesAtOnce() {
        const services::PatientRecord record = m_seed->record(m_patient);
        auto* brief = new PatientBrief(record.summary.flags, serviceCallbacks(*m_seed, m_patient));
        test::NavigatorHost host(brief);
        LiveBrief live(*m_seed, m_patient, brief);
        brief->findChild<QToolButton*>(QStringLiteral("flag-remove-f-allergy"))->click();
        QCOMPARE(host.nav->depth(), 0); // nothing asked
        QTRY_VERIFY(chipOf(brief, QStringLiteral("f-allergy")) == nullptr);
        // Read afresh from the clinic file, so this proves that the row itself is gone and not
        // only the chip.
        QVERIFY(flagIdByLabel(m_seed->record(m_patient).summary.flags, QStringLiteral("Penicillin")).isEmpty());
        // The chip goes with the row; the removal's audit event is written after it, and the
        // clinic file must outlive that write.
        const auto& logs = m_seed->db.clinicalAuditLogs();
        // Counts the removal events on file at the time of the call. waitFor blocks until the
        // query answers, and the QTRY below repeats the count until the event is written. The seed
        // is new for this test, so exactly one is expected.
        const auto removals = [&] {
            return qv::test::waitFor(m_seed->db.count(logs, logs.action.eq(QStringLiteral("patient.flag_removed"))));
        };
        QTRY_COMPARE(removals(), qint64(1));
    }

    void unreadableLabelIsNotEdited() {
        const services::PatientRecord record = m_seed->record(m_patient);
        auto* brief = new PatientBrief(record.summary.flags, serviceCallbacks(*m_seed, m_patient));
        test::NavigatorHost host(brief);
        auto* chip = chipOf(brief, QStringLiteral("f-sealed"));
        QVERIFY(chip != nullptr);
        // The chip shows a fixed sentence in place of the label. Opening the dialog would offer
        // that sentence for editing as if it were the flag's text, so a click must do nothing.
        QCOMPARE(chip->findChildren<QLabel*>().last()->text(), services::kCannotBeReadHere);
        chip->click();
        QCOMPARE(host.nav->depth(), 0);
        QVERIFY(dialogPanel(host.nav) == nullptr);
        // It can still be removed: removing writes no label.
        QVERIFY(brief->findChild<QToolButton*>(QStringLiteral("flag-remove-f-sealed"))->isVisible());
    }

    // A refused label keeps the dialog with all that was typed, the keyboard in the label and
    // the sentence under it, whether the dialog refused it (blank, past a line's bound) or the
    // save did; wherever the person left the keyboard, Enter or a click on Add.
    void aRefusedLabelKeepsTheDialog_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("saveFails");
        QTest::addColumn<bool>("byTheButton");
        QTest::addColumn<QString>("sentence"); // empty: the staff sentence of a failure
        // One character past the limit, the smallest length that must be refused.
        const QString tooLong = QString(domain::kMostLineChars + 1, QLatin1Char('x'));
        // The expected sentence is built by the same function from the length typed and the limit,
        // so the row keeps its meaning if the limit changes.
        const QString count = ui::QvTextBound::countText(domain::kMostLineChars + 1, domain::kMostLineChars);
        QTest::newRow("blank, Enter") << QStringLiteral("   ") << false << false << "Type the tag";
        QTest::newRow("blank, Add") << QString() << false << true << "Type the tag";
        QTest::newRow("past its bound, Enter") << tooLong << false << false << count;
        QTest::newRow("past its bound, Add") << tooLong << false << true << count;
        // "Smoker" passes the dialog's own checks, so only the failing callback can refuse it. The
        // expected sentence stays empty because the test reads it from the field.
        QTest::newRow("the save fails, Enter") << QStringLiteral("Smoker") << true << false << QString();
    }
    void aRefusedLabelKeepsTheDialog() {
        QFETCH(QString, typed);
        QFETCH(bool, saveFails);
        QFETCH(bool, byTheButton);
        QFETCH(QString, sentence);
        QStringList added;
        FlagCallbacks callbacks = serviceCallbacks(*m_seed, m_patient, &added);
        // Replaces only the add callback. The label is still noted first, which later proves that
        // the dialog did try to save and did so once.
        if (saveFails)
            callbacks.onAdd = [&added](PatientFlagKind kind, QString label, FlagSeverity severity) {
                added << label;
                return failingAdd(kind, label, severity);
            };
        auto* brief = new PatientBrief({}, callbacks);
        test::NavigatorHost host(brief, QSize(900, 600));
        // QApplication::focusWidget is null unless a window of the program is active, so the focus
        // checks below would fail without this.
        QApplication::setActiveWindow(host.window.get());
        QVERIFY(QTest::qWaitForWindowActive(host.window.get()));
        auto* add = brief->findChild<QToolButton*>(QStringLiteral("flag-add-other"));
        // Opened from the keyboard with the focus on the add button, so the dialog has to bring
        // the focus to the label by itself.
        add->setFocus(Qt::TabFocusReason);
        QTest::keyClick(add, Qt::Key_Space);
        QWidget* panel = dialogPanel(host.nav);
        QVERIFY(panel != nullptr);
        auto* edit = panel->findChild<QLineEdit*>(QStringLiteral("flag-label"));
        auto* field = panel->findChild<ui::QvField*>();
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        // Typed as a paste would give it, all at once.
        edit->insert(typed);
        // A click can move the focus to the button, so this path checks that a refusal brings it
        // back to the label; Enter never takes it away.
        if (byTheButton)
            QTest::mouseClick(panel->findChild<QPushButton*>(QStringLiteral("flag-submit")), Qt::LeftButton);
        else
            QTest::keyClick(edit, Qt::Key_Return);
        if (saveFails) {
            // A failed save comes back through the task, so the error has to be waited for, while
            // the dialog's own refusals are there as soon as the key or click is handled. The
            // sentence must not repeat the exception's text.
            QTRY_VERIFY(field->error().has_value());
            QVERIFY(!field->error()->contains(QStringLiteral("disk I/O")));
            sentence = *field->error();
            QCOMPARE(added, QStringList{QStringLiteral("Smoker")});
        } else {
            QCOMPARE(field->error(), sentence);
            QVERIFY(added.isEmpty());
        }
        QCOMPARE(host.nav->depth(), 1);
        // The same panel as before, not a second one opened in its place, which would have lost
        // the typed text and the chosen severity.
        QCOMPARE(dialogPanel(host.nav), panel);
        // Also shows that the overlong text is kept whole: the field refuses it but does not cut
        // it to the limit.
        QCOMPARE(edit->text(), typed);
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        QVERIFY2(test::sentenceInView(edit, field, sentence),
                 qPrintable(test::refusalOutOfView(edit, field, sentence)));
        // The button must work again after a refusal, or the person could not retry. The next
        // check makes sure the failure is told once, under the field, and not in a snack bar as
        // well.
        QVERIFY(panel->findChild<QPushButton*>(QStringLiteral("flag-submit"))->isEnabled());
        QVERIFY(host.nav->currentSnackBar().isEmpty());
        if (QString(QTest::currentDataTag()) == QStringLiteral("past its bound, Add"))
            test::savePicture(host.window.get(), QStringLiteral("flag-dialog-too-long"), QSize(900, 600));
        if (saveFails)
            test::savePicture(host.window.get(), QStringLiteral("flag-dialog-save-failed"), QSize(900, 600));
    }

    // ---- the file drawer

    void firstConsultationShowsNoVisits() {
        // The patient does have a visit, but an unsigned one. It must not count as a previous
        // visit, so the heading says 0 and the first-visit note shows.
        m_seed->visit(m_patient, test::VisitShape{.diagnosis = QStringLiteral("Cold"), .sign = false});
        PatientFilePanel panel(m_seed->record(m_patient), {});
        panel.resize(420, 700);
        panel.show();
        QCOMPARE(panel.findChild<ui::QvSectionHead*>(QStringLiteral("file-visits-head"))->shownTitle(),
                 QStringLiteral("PREVIOUS VISITS (0)"));
        QVERIFY(panel.findChild<QWidget*>(QStringLiteral("file-first-visit"))->isVisible());
        QVERIFY(panel.tiles().isEmpty());
        QCOMPARE(panel.findChild<QLabel*>(QStringLiteral("file-name"))->text(), QStringLiteral("Meera Iyer"));
    }

    void busyWhileTheRecordIsRead() {
        // No record at all means that it is still being read, which differs from a record without
        // visits: progress shows and the name stays out of sight.
        PatientFilePanel panel(std::nullopt, {});
        panel.show();
        QVERIFY(panel.findChild<QWidget*>(QStringLiteral("progress"))->isVisible());
        QVERIFY(panel.findChild<QWidget*>(QStringLiteral("file-name"))->isHidden() ||
                !panel.findChild<QWidget*>(QStringLiteral("file-name"))->isVisible());
    }

    void visitTilesSumUpEachVisit() {
        // Visits are made oldest first: "one", "none", "changed" and an unsigned draft. The panel
        // lists the newest first and leaves out the draft, so the tiles are changed, none, one.
        const QString one = m_seed->visit(
            m_patient,
            test::VisitShape{.complaint = QStringLiteral("Fever for 3 days"),
                             .diagnosis = QStringLiteral("  Viral fever "),
                             .vitals = QStringLiteral("Temp 101F"),
                             .lines = {test::medicine(QStringLiteral("Paracetamol 650"), QStringLiteral("1-0-1"), 5,
                                                      QStringLiteral("AFTER_FOOD"))}});
        const QString none = m_seed->visit(m_patient, test::VisitShape{.diagnosis = QStringLiteral("Follow-up")});
        m_seed->amend(none, 20000);
        m_seed->amend(none, 25000);
        const QString changed =
            m_seed->visit(m_patient, test::VisitShape{.lines = {test::medicine(QStringLiteral("Crocin")),
                                                                test::medicine(QStringLiteral("Cough syrup"))}});
        // The medicine is named in capitals here but was prescribed as "Cough syrup". The two must
        // still be matched, and the tile must show the prescribed spelling.
        m_seed->payWithSubstitution(changed, QStringLiteral("COUGH SYRUP"), QStringLiteral("Benadryl"), 5000);
        m_seed->visit(m_patient, test::VisitShape{.diagnosis = QStringLiteral("Draft"), .sign = false});

        PatientFilePanel panel(m_seed->record(m_patient), {{test::kDoctor, QStringLiteral("Dr. Rao")}});
        panel.resize(420, 900);
        panel.show();
        QCOMPARE(panel.findChild<ui::QvSectionHead*>(QStringLiteral("file-visits-head"))->shownTitle(),
                 QStringLiteral("PREVIOUS VISITS (3)"));
        QVERIFY(!panel.findChild<QWidget*>(QStringLiteral("file-first-visit"))->isVisible());
        const QList<VisitTile*> tiles = panel.tiles();
        QCOMPARE(tiles.size(), 3);
        QCOMPARE(tiles[0]->visitId(), changed); // newest first
        QCOMPARE(tiles[0]->title(), QStringLiteral("No diagnosis recorded"));
        // Only the end of the subtitle is compared, because it opens with the visit's date and
        // time. The wording also checks the plural: "2 medicines" beside "1 medicine changed".
        QVERIFY(tiles[0]->subtitle().endsWith(
            QStringLiteral("Dr. Rao \u00B7 2 medicines \u00B7 1 medicine changed at the counter")));
        QCOMPARE(tiles[1]->title(), QStringLiteral("Follow-up"));
        QVERIFY(tiles[1]->subtitle().endsWith(QStringLiteral(" \u00B7 0 medicines \u00B7 amended 2\u00D7")));
        // The diagnosis was stored with blanks around it, and the title must come out trimmed.
        QCOMPARE(tiles[2]->title(), QStringLiteral("Viral fever"));
        QVERIFY(tiles[2]->subtitle().endsWith(QStringLiteral("Dr. Rao \u00B7 Temp 101F \u00B7 1 medicine")));
        QVERIFY(tiles[2]->subtitle().contains(QStringLiteral("7 Mar 2026, ")));
        QVERIFY(!tiles[2]->subtitle().contains(QStringLiteral("amended")));

        for (VisitTile* tile : tiles)
            QVERIFY(!tile->expanded());
        // The tiles are all closed at this point, so their contents can be read without opening
        // them.
        QVERIFY(tiles[1]->contentTexts().contains(QStringLiteral("No medicines were prescribed.")));
        QVERIFY(tiles[0]->contentTexts().contains(QStringLiteral("Pharmacy gave Benadryl instead of Cough syrup")));
        const QStringList opened = tiles[2]->contentTexts();
        QVERIFY(opened.contains(QStringLiteral("Fever for 3 days")));
        QVERIFY(opened.contains(QStringLiteral("Paracetamol 650")));
        // On a string list, contains wants a whole entry, while filter also finds a part of one.
        // The length of the course may stand inside a longer line, so filter is used.
        QVERIFY(!opened.filter(QStringLiteral("5 days")).isEmpty());

        // An open tile stays open in the next record, and keeps its widget.
        tiles[2]->findChild<QAbstractButton*>(QStringLiteral("visit-header"))->click();
        QVERIFY(tiles[2]->expanded());
        m_seed->visit(m_patient, test::VisitShape{.diagnosis = QStringLiteral("Newest")});
        panel.setRecord(m_seed->record(m_patient));
        QCOMPARE(panel.tiles().size(), 4);
        // The new visit goes in front, so the opened tile moves from index 2 to 3. Comparing
        // pointers proves that setRecord kept the widget and did not build another; the new tile
        // at the front starts closed.
        QCOMPARE(panel.tiles()[3], tiles[2]);
        QVERIFY(panel.tiles()[3]->expanded());
        QVERIFY(!panel.tiles()[0]->expanded());
    }

    void drawerWidth_data() {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("expected");
        QTest::newRow("500: whole window") << 500 << 500;
        // 519 and 520 are the two sides of the switch: below 520 the drawer takes the whole
        // window, from there on it is 420 wide.
        QTest::newRow("519: whole window") << 519 << 519;
        QTest::newRow("520: 420") << 520 << 420;
        QTest::newRow("900: 420") << 900 << 420;
    }
    void drawerWidth() {
        QFETCH(int, window);
        QFETCH(int, expected);
        QCOMPARE(PatientFilePanel::widthFor(window), expected);
        QWidget host;
        host.resize(window, 700);
        host.show();
        auto* panel = new PatientFilePanel(m_seed->record(m_patient), {});
        panel->openOver(&host);
        QCOMPARE(panel->width(), expected);
        // QRect::right is left + width - 1, so a drawer flush with the right edge ends at window -
        // 1. At 900 it spans 480 to 899.
        QCOMPARE(panel->geometry().right(), window - 1);
        QVERIFY(panel->isOpen());
        // The spy has to be in place before the click, because the panel is already shut, and the
        // signal counted, right after it.
        QSignalSpy closed(panel, &PatientFilePanel::closed);
        panel->findChild<QToolButton*>(QStringLiteral("file-close"))->click();
        QVERIFY(!panel->isOpen());
        QCOMPARE(closed.size(), 1);
    }

    // ---- pictures

    void pictures() {
        // These pictures are for a person to look at; the test itself compares nothing. This visit
        // fills every part of a tile: complaint, diagnosis, vitals, notes and two medicines, one
        // of them then changed at the counter.
        const QString first = m_seed->visit(
            m_patient, test::VisitShape{.complaint = QStringLiteral("Wheezing at night"),
                                        .diagnosis = QStringLiteral("Asthma, mild persistent"),
                                        .vitals = QStringLiteral("SpO2 96%, PEFR 310"),
                                        .notes = QStringLiteral("Review inhaler technique next time."),
                                        .lines = {test::medicine(QStringLiteral("Budecort 200 inhaler"),
                                                                 QStringLiteral("1-0-1"), 30),
                                                  test::medicine(QStringLiteral("Montair LC"), QStringLiteral("0-0-1"),
                                                                 14, QStringLiteral("AFTER_FOOD"))}});
        m_seed->payWithSubstitution(first, QStringLiteral("Montair LC"), QStringLiteral("Montek LC"), 21000);
        const QString second =
            m_seed->visit(m_patient, test::VisitShape{.diagnosis = QStringLiteral("Allergic rhinitis"),
                                                      .vitals = QStringLiteral("BP 118/76")});
        m_seed->amend(second, 30000);
        m_seed->amend(second, 35000);
        // Read once, after all visits, payments and amendments are in, so the brief and both
        // panels show the same state.
        const services::PatientRecord record = m_seed->record(m_patient);
        const QHash<QString, QString> doctors{{test::kDoctor, QStringLiteral("Dr. Kavya Rao")}};

        {
            auto* brief = new PatientBrief(record.summary.flags, serviceCallbacks(*m_seed, m_patient));
            auto* page = new QWidget;
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(16, 16, 16, 16);
            layout->addWidget(brief);
            layout->addStretch(1);
            test::NavigatorHost host(page);
            test::savePicture(host.window.get(), QStringLiteral("brief-900"), QSize(900, 420));
            test::savePicture(host.window.get(), QStringLiteral("brief-500"), QSize(500, 600));
            brief->findChild<QToolButton*>(QStringLiteral("flag-add-chronic"))->click();
            QWidget* panel = dialogPanel(host.nav);
            // Enter on an empty label brings up the refusal, which is what this picture is meant
            // to show.
            QTest::keyClick(panel->findChild<QLineEdit*>(QStringLiteral("flag-label")), Qt::Key_Return);
            test::savePicture(host.window.get(), QStringLiteral("flag-dialog-error"), QSize(900, 600));
            // The dialog is cancelled before the next one opens, so that the change dialog is
            // pictured on its own.
            panel->findChild<QPushButton*>(QStringLiteral("flag-cancel"))->click();
            chipOf(brief, QStringLiteral("f-high"))->click();
            test::savePicture(host.window.get(), QStringLiteral("flag-dialog-change"), QSize(900, 600));
        }
        // One width on each side of the drawer's switch: at 500 it fills the window, at 900 it is
        // 420 wide over the page.
        for (int width : {500, 900}) {
            QWidget host;
            host.setStyleSheet(QStringLiteral("background: #F2F2F2;"));
            auto* panel = new PatientFilePanel(record, doctors, serviceCallbacks(*m_seed, m_patient));
            host.resize(width, 900);
            panel->openOver(&host);
            // The last tile is the oldest visit, the one seeded with notes and a changed medicine,
            // so opening it shows the most.
            panel->tiles().last()->setExpanded(true);
            test::savePicture(&host, QStringLiteral("file-panel-%1").arg(width), QSize(width, 900));
        }
        {
            QWidget host;
            auto* panel = new PatientFilePanel(std::nullopt, doctors);
            host.resize(900, 400);
            panel->openOver(&host);
            test::savePicture(&host, QStringLiteral("file-panel-reading"), QSize(900, 400));
        }
    }
};

// Supplies main with the application object the widgets need and runs the private slots. The moc
// include after it is required because a Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(TestPatientFile)
#include "test_patient_file.moc"
