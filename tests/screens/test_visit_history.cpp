// The visit-history table and its full page over a clinic file written by the real services.

#include "domain/follow_up.h"
#include "screens/history_table.h"
#include "screens/patient_file_host.h"
#include "screens/patient_file_seed.h"
#include "support/pictures.h"
#include "ui/basic_components.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace qv;
using namespace qv::screens;
using services::PatientRecord;
using services::VisitEntry;

namespace {

// An en dash, U+2013. range() joins the expected texts with it and paging() splits them on it
// again, so both sides must go on using this one constant.
const QString kRangeDash = QString(QChar(0x2013));

// Builds the text expected from rangeText(): range(11, 20, 23) gives "11–20 of 23". paging() takes
// such a text apart again at " of " and at the dash, so the form must stay in step with that
// parsing.
QString range(int first, int last, int of) {
    return QString::number(first) + kRangeDash + QString::number(last) + QStringLiteral(" of ") + QString::number(of);
}

// Lines are numbered from 1 and joined without a trailing newline, so symptomsOfLines(25) holds 24
// line breaks. The clamping test counts line breaks and depends on this.
QString symptomsOfLines(int lines) {
    QStringList parts;
    for (int i = 1; i <= lines; ++i)
        parts << QStringLiteral("Symptom line %1").arg(i);
    return parts.join(QLatin1Char('\n'));
}

// The record with only its `keep` newest signed visits.
PatientRecord newestSigned(PatientRecord record, int keep) {
    // Takes the first signed visits in list order, which are the newest because the record lists
    // visits newest first. Drafts are skipped and don't use up the count, and a keep of 0 leaves a
    // record that has been read but has no visits.
    QList<VisitEntry> kept;
    for (const VisitEntry& visit : record.visits)
        if (visit.isSigned() && kept.size() < keep)
            kept << visit;
    // The record came in by value, so the caller's record keeps its visits. Everything else in the
    // copy, such as the patient's summary, stays as it was.
    record.visits = kept;
    return record;
}

// The search goes through all descendants by object name and gives null when there is no match.
// The callers use the result without a check, so a renamed button crashes the test rather than
// failing a comparison.
QToolButton* button(QWidget* in, const char* key) {
    return in->findChild<QToolButton*>(QLatin1String(key));
}

} // namespace

// Checks the table and the full page against one clinic that initTestCase fills once. Most tests
// read the shared m_manyRecord, or a copy cut down by newestSigned, and build their own widget, so
// they don't depend on each other's paging. The standing, next-visit and unreadable-patient tests
// add patients of their own to the seed and leave the shared patient alone. Expected values follow
// from the numbering: visit 23 is the newest signed one, so it comes first.
class TestVisitHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TimeZoneScope> m_zone;
    // Declared after m_zone, so even implicit destruction, which runs in reverse order, drops the
    // clinic before the time zone.
    std::unique_ptr<test::PatientFileSeed> m_seed;
    // The id of the shared patient, not the record. m_manyRecord below is what was read for this
    // id once all the visits were written.
    QString m_many;         // 23 signed visits and a draft
    QString m_changedVisit; // its paid visit with a substitution
    QString m_longVisit;    // its visit with 25 lines of symptoms
    PatientRecord m_manyRecord;

private slots:
    // Runs once before the tests. The paths and the time zone come before the seed, so the clinic
    // file is created and dated under them.
    void initTestCase() {
        test::useTestPaths();
        // The expected texts name calendar days such as 7 Mar 2026, which depend on the zone. A
        // fixed zone gives the same days on every machine.
        m_zone = std::make_unique<test::TimeZoneScope>("Asia/Kolkata");
        test::installTheme();
        m_seed = std::make_unique<test::PatientFileSeed>();
        m_many = m_seed->patient(QStringLiteral("Ravi Kumar"));
        // Visits are written oldest first and carry their number in the diagnosis, so a cell
        // reading "Visit 13" tells which visit a row shows. That text is how paging() checks the
        // order.
        for (int i = 1; i <= 23; ++i) {
            // Notes go to every third visit. Visits 22 and 23 have none, which is why cells()
            // expects a dash for both, and the suggested 30000 paise is the ₹300.00 it expects for
            // visit 23.
            test::VisitShape shape{
                .diagnosis = QStringLiteral("Visit %1").arg(i),
                .vitals = QStringLiteral("BP 12%1/80").arg(i % 10),
                .notes = i % 3 == 0 ? std::optional<QString>(QStringLiteral("Review in a week")) : std::nullopt,
                .suggestedPaise = 30000,
                .lines = {test::medicine(QStringLiteral("Paracetamol 650"), QStringLiteral("1-0-1"))}};
            // The long text replaces "Visit 21" as the diagnosis, so this row can't be recognised
            // by number. That does no harm in paging(), which reads the first row of a page: with
            // its steps those are visits 23, 13 and 3.
            if (i == 21) {
                shape.diagnosis = symptomsOfLines(25);
            }
            if (i == 22) {
                // Two medicines, of which just the second is replaced at payment, so the cell has
                // to show one untouched name and one substitution.
                shape.lines = {test::medicine(QStringLiteral("Crocin")), test::medicine(QStringLiteral("Cough syrup"))};
                // Differs from the 120 rupees paid later, so cells() can tell whether the amount
                // shown is the paid or the suggested one.
                shape.suggestedPaise = 50000;
            }
            const QString visit = m_seed->visit(m_many, shape);
            if (i == 21)
                m_longVisit = visit;
            if (i == 22)
                m_changedVisit = visit;
        }
        // The prescribed name is given in another case than on the visit, so the match has to
        // ignore case. At 6000 paise for each of the two medicines the paid total is 12000, shown
        // as ₹120.00.
        m_seed->payWithSubstitution(m_changedVisit, QStringLiteral("cough SYRUP"), QStringLiteral("Benadryl"), 6000,
                                    QStringLiteral("Syrup out of stock"));
        // Written last and left unsigned, so it is newer than visit 23. The expected totals stay
        // at 23, which proves that the history leaves drafts out.
        m_seed->visit(m_many, test::VisitShape{.diagnosis = QStringLiteral("Today's draft"), .sign = false});
        // Read after the payment and the draft, so the record holds both. Visits added to this
        // patient later would not appear in it.
        m_manyRecord = m_seed->record(m_many);
    }
    void cleanupTestCase() {
        // The seed goes first, while the time zone it was created under is still in force.
        m_seed.reset();
        m_zone.reset();
    }

    // Steps: O older, N newer, 5 page size 5, R12 a new record with only 12 signed visits.
    void paging_data() {
        // Each row gives the steps to take and the state they must end in. The heading and the
        // first visit shown aren't columns because paging() derives them from the range.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("range");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("older");
        QTest::newRow("first page") << "" << range(1, 10, 23) << false << true;
        QTest::newRow("second page") << "O" << range(11, 20, 23) << true << true;
        QTest::newRow("last page") << "O O" << range(21, 23, 23) << true << false;
        // The third press finds the button disabled, and a click on a disabled button does
        // nothing, so the table stays on the last page.
        QTest::newRow("older disabled at the end") << "O O O" << range(21, 23, 23) << true << false;
        QTest::newRow("back to newer") << "O O N" << range(11, 20, 23) << true << true;
        // Page 3 would start at visit 21, which a record of 12 doesn't have. The table must fall
        // back to its last page, 11–12, rather than show an empty one.
        QTest::newRow("fewer visits on page 3") << "O O R12" << range(11, 12, 12) << true << false;
        // Shows that the fall-back changed the page itself and not just the text: one step newer
        // from page 2 leads to page 1.
        QTest::newRow("newer after the shorter record") << "O O R12 N" << range(1, 10, 12) << false << true;
        // A new page size returns to the newest visits, so 11–20 becomes 1–5 and not the page of
        // five that holds visit 11.
        QTest::newRow("size 5 on page 2") << "O 5" << range(1, 5, 23) << false << true;
    }
    void paging() {
        QFETCH(QString, steps);
        QFETCH(QString, range);
        QFETCH(bool, newer);
        QFETCH(bool, older);
        HistoryTable table(m_manyRecord, nullptr, 10);
        table.resize(1280, 900);
        table.show();
        // Skipping empty parts matters for the first row: splitting "" would otherwise give one
        // empty step.
        for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (step == QLatin1String("O"))
                button(&table, "history-older")->click();
            else if (step == QLatin1String("N"))
                button(&table, "history-newer")->click();
            else if (step == QLatin1String("5"))
                table.findChild<QComboBox*>(QStringLiteral("history-page-size"))->activated(0);
            else if (step == QLatin1String("R12"))
                table.setRecord(newestSigned(m_manyRecord, 12));
        }
        QCOMPARE(table.rangeText(), range);
        QCOMPARE(button(&table, "history-newer")->isEnabled(), newer);
        QCOMPARE(button(&table, "history-older")->isEnabled(), older);
        // "21–23 of 23" becomes "21" and "23", the positions of the first and last visit on the
        // page.
        const QStringList bounds = range.split(QStringLiteral(" of ")).first().split(kRangeDash);
        // shownRows() starts with the header row, so one is taken off. For 21–23 that leaves 23 -
        // 21 + 1 = 3 visits.
        QCOMPARE(table.shownRows().size() - 1, bounds[1].toInt() - bounds[0].toInt() + 1);
        // The heading counts the visits of the whole record, the part after " of ", and not those
        // on the page.
        QCOMPARE(table.headingText(),
                 QStringLiteral("HISTORY \u00B7 %1 VISITS").arg(range.section(QStringLiteral(" of "), 1)));
        // Newest first: the first row shown is the visit at that position.
        QCOMPARE(table.shownRows().at(1).at(2), QStringLiteral("Visit %1").arg(24 - bounds[0].toInt()));
    }

    // A single visit is both the first and the last page, so neither button may be enabled. The
    // heading keeps its plural for one visit.
    void oneVisit() {
        HistoryTable table(newestSigned(m_manyRecord, 1), nullptr, 10);
        table.show();
        QCOMPARE(table.headingText(), QStringLiteral("HISTORY \u00B7 1 VISITS"));
        QCOMPARE(table.rangeText(), range(1, 1, 1));
        QVERIFY(!button(&table, "history-newer")->isEnabled());
        QVERIFY(!button(&table, "history-older")->isEnabled());
    }

    void nothingOrFirstVisit() {
        // No record means that it is still being read, which must not look like a patient without
        // visits. The first-visit widget has to exist even now, just not be visible.
        HistoryTable reading(std::nullopt, nullptr, 10);
        reading.show();
        QVERIFY(!reading.findChild<QWidget*>(QStringLiteral("history-first-visit"))->isVisible());
        QVERIFY(reading.findChild<QWidget*>(QStringLiteral("history-head"))->isHidden() ||
                !reading.findChild<QWidget*>(QStringLiteral("history-head"))->isVisible());
        // A record that was read and has no signed visits is the case in which the first-visit
        // message belongs on screen.
        HistoryTable first(newestSigned(m_manyRecord, 0), nullptr, 10);
        first.show();
        QVERIFY(first.findChild<QWidget*>(QStringLiteral("history-first-visit"))->isVisible());
    }

    // The button exists only when a callback is passed. Without one it is left out altogether, not
    // disabled, so the second table is searched for null.
    void fullScreenButton() {
        int asked = 0;
        HistoryTable with(
            m_manyRecord, [&asked] { ++asked; }, 5);
        with.show();
        with.findChild<QPushButton*>(QStringLiteral("history-full-screen"))->click();
        QCOMPARE(asked, 1);
        QCOMPARE(with.rangeText(), range(1, 5, 23));
        HistoryTable without(m_manyRecord, nullptr, 5);
        QVERIFY(without.findChild<QPushButton*>(QStringLiteral("history-full-screen")) == nullptr);
    }

    // The row of the paid visit with a substitution, and of an unpaid one.
    void cells() {
        HistoryTable table(m_manyRecord, nullptr, 5);
        table.resize(1280, 900);
        table.show();
        // Row 0 is the header, so visit 23 is rows[1] and visit 22 is rows[2]. table.cell() counts
        // differently: its row 0 is the first visit.
        const QList<QStringList> rows = table.shownRows();
        QCOMPARE(rows[0], (QStringList{"Date", "Visit", "Symptoms", "Test results", "Prescription", "Doctor's notes",
                                       "Pharmacy note", "Amount"}));
        const QStringList changed = rows[2]; // visit 22
        QCOMPARE(changed[0], QStringLiteral("7 Mar 2026"));
        QCOMPARE(changed[1], QStringLiteral("#22"));
        QCOMPARE(changed[2], QStringLiteral("Visit 22"));
        // Both names appear as their own entries spell them: the prescribed one as on the visit,
        // although the payment wrote it in another case.
        QCOMPARE(changed[4], QStringLiteral("Crocin, Benadryl (instead of Cough syrup)"));
        QCOMPARE(changed[5], QStringLiteral("\u2014"));
        QCOMPARE(changed[6], QStringLiteral("Syrup out of stock"));
        QCOMPARE(changed[7], QStringLiteral("\u20B9120.00")); // paid 2 x 60, not the suggested 500
        const QStringList unpaid = rows[1];                   // visit 23
        // Nothing was paid for visit 23, so the suggested 30000 paise stands in for the total.
        QCOMPARE(unpaid[7], QStringLiteral("\u20B9300.00"));
        QCOMPARE(unpaid[4], QStringLiteral("Paracetamol 650"));
        QCOMPARE(unpaid[5], QStringLiteral("\u2014"));
    }

    void dispensed_data() {
        QTest::addColumn<QStringList>("medicines");
        QTest::addColumn<QStringList>("substitutions"); // prescribed, dispensed, ...
        QTest::addColumn<QString>("expected");
        // Text is built from the prescribed lines, so substitutions without any line add nothing
        // and the dash stands alone.
        QTest::newRow("no lines") << QStringList{} << QStringList{"A", "B"} << "\u2014";
        QTest::newRow("second replaced, other case")
            << QStringList{"Crocin", "Cough syrup"} << QStringList{"COUGH SYRUP", "Benadryl"}
            << "Crocin, Benadryl (instead of Cough syrup)";
        // Both pairs match Dolo when case is ignored. The second pair is matched against the
        // prescribed name, not against "A", and replaces the first.
        QTest::newRow("later substitution wins")
            << QStringList{"Dolo"} << QStringList{"dolo", "A", "DOLO", "B"} << "B (instead of Dolo)";
        QTest::newRow("unmatched substitution") << QStringList{"Dolo"} << QStringList{"Crocin", "Calpol"} << "Dolo";
    }
    void dispensed() {
        QFETCH(QStringList, medicines);
        QFETCH(QStringList, substitutions);
        QFETCH(QString, expected);
        // dispensedText() needs just the visit, so it is built by hand here without the clinic
        // file.
        VisitEntry visit;
        for (const QString& name : medicines)
            visit.lines << test::medicine(name);
        // Names come in pairs, prescribed and then dispensed: four names give the pairs at 0 and
        // 2. A last name without a partner would be left out.
        for (int i = 0; i + 1 < substitutions.size(); i += 2)
            visit.substitutions << services::Substitution{substitutions[i], substitutions[i + 1]};
        QCOMPARE(dispensedText(visit), expected);
    }

    void amountWithNeither() {
        // newestSigned returns a copy, so clearing its fields doesn't touch the record that the
        // other tests share.
        PatientRecord record = newestSigned(m_manyRecord, 1);
        record.visits[0].suggestedAmountPaise.reset();
        record.visits[0].paidTotalPaise.reset();
        record.visits[0].tokenNumber.reset();
        HistoryTable table(record, nullptr, 5);
        // Rows can be read without showing the table. With neither a paid nor a suggested amount
        // the cell shows a dash, not ₹0.00, and a missing token number gives a dash as well.
        QCOMPARE(table.shownRows().at(1).at(7), QStringLiteral("\u2014"));
        QCOMPARE(table.shownRows().at(1).at(1), QStringLiteral("\u2014"));
    }

    void longSymptomsAreClamped() {
        HistoryTable table(m_manyRecord, nullptr, 5);
        table.resize(1280, 900);
        table.show();
        // Lets the layouts settle before cells are read.
        QApplication::processEvents();
        QLabel* cell = table.cell(2, 2); // visit 21
        QVERIFY(cell != nullptr);
        QCOMPARE(cell->toolTip(), symptomsOfLines(25));
        // The 25 lines are cut to 20, which have 19 line breaks between them. The ellipsis closes
        // the last one, and the tooltip still holds the whole text.
        QCOMPARE(cell->text().count(QLatin1Char('\n')), 19);
        QVERIFY(cell->text().startsWith(QStringLiteral("Symptom line 1\n")));
        QVERIFY(cell->text().endsWith(QChar(0x2026)));
        QVERIFY(cell->textInteractionFlags() & Qt::TextSelectableByMouse);
        // A short cell has no tooltip.
        QCOMPARE(table.cell(0, 2)->toolTip(), QString());
    }

    void scrollsSidewaysBelow1040() {
        HistoryTable table(m_manyRecord, nullptr, 5);
        table.resize(1280, 900);
        table.show();
        QApplication::processEvents();
        QScrollArea* scroll = table.tableScroll();
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        // With room to spare the table fills the viewport exactly and doesn't stop at its minimum
        // width.
        QCOMPARE(scroll->widget()->width(), scroll->viewport()->width());
        table.resize(1040 + 2, 900);
        QApplication::processEvents();
        // Measured before the window shrinks, as the reference for the narrow case below.
        const int symptomsAt1040 = table.cell(0, 2)->width();
        table.resize(800, 900);
        QApplication::processEvents();
        QVERIFY(scroll->horizontalScrollBar()->isVisible());
        // Below its minimum the table stops shrinking and scrolls instead, so the symptoms column
        // must keep the width just measured, give or take two pixels.
        QCOMPARE(scroll->widget()->width(), HistoryTable::kTableWidth);
        QVERIFY(qAbs(table.cell(0, 2)->width() - symptomsAt1040) <= 2);
        // The table is never cut at the bottom: the scroller is as tall as the rows and the bar.
        QVERIFY(scroll->height() >= scroll->widget()->height());
    }

    // The page opens while the record is still being read: the rows that come with it are
    // inside the table's scroller, not cut off under the header.
    void rowsOfARecordReadAfterThePageOpensAreShown_data() {
        QTest::addColumn<int>("visits");
        QTest::newRow("one visit") << 1;
        QTest::newRow("three visits") << 3;
    }
    void rowsOfARecordReadAfterThePageOpensAreShown() {
        QFETCH(int, visits);
        // Starts without a record, so the table is laid out empty before setRecord brings the
        // rows.
        HistoryFullScreen page(std::nullopt);
        page.resize(1280, 800);
        page.show();
        QApplication::processEvents();
        page.setRecord(newestSigned(m_manyRecord, visits));
        // The layouts the rows set off are redone by requests posted in turn.
        auto* table = page.findChild<HistoryTable*>();
        QVERIFY(table != nullptr);
        QScrollArea* scroll = table->tableScroll();
        // Checks the last row, the one that would be cut off first if the scroller kept its empty
        // height. The macro keeps running the event loop until the condition holds.
        QTRY_VERIFY(table->cell(visits - 1, 0) != nullptr && table->cell(visits - 1, 0)->isVisible());
        QTRY_VERIFY2(scroll->height() >= scroll->widget()->height(),
                     qPrintable(QStringLiteral("%1 < %2").arg(scroll->height()).arg(scroll->widget()->height())));
    }

    void consentText_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("withdrawn");
        QTest::addColumn<QString>("expected");
        QTest::newRow("QR page") << "PATIENT_QR" << false << "Consent given on the QR page on 7 Mar 2026";
        QTest::newRow("counter") << "COUNTER" << false << "Consent given at the pharmacy counter on 7 Mar 2026";
        QTest::newRow("desk") << "RECEPTION" << false << "Consent given at the desk on 7 Mar 2026";
        // A method word that the page doesn't know falls back to the desk wording instead of
        // showing the raw word.
        QTest::newRow("unknown word") << "KIOSK" << false << "Consent given at the desk on 7 Mar 2026";
        QTest::newRow("withdrawn") << "RECEPTION" << true << "Consent withdrawn on 8 Mar 2026";
    }
    void consentText() {
        QFETCH(QString, method);
        QFETCH(bool, withdrawn);
        QFETCH(QString, expected);
        services::ConsentEntry entry{method, m_seed->now, std::nullopt};
        if (withdrawn)
            entry.withdrawnAt = m_seed->now + 24 * 3600 * 1000;
        // The qualifier is needed: inside this class the plain name means the test method, which
        // hides the function under test.
        QCOMPARE(screens::consentText(entry), expected);
        QCOMPARE(screens::consentText(std::nullopt), QStringLiteral("Consent: not recorded"));
    }

    // The standing line per consent state, through the services.
    void standing_data() {
        QTest::addColumn<int>("state"); // 0 none, 1 desk, 2 counter, 3 withdrawn
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("button");
        QTest::addColumn<bool>("red");
        QTest::newRow("not recorded") << 0 << "Consent: not recorded" << false << false;
        QTest::newRow("at the desk") << 1 << "Consent given at the desk on 7 Mar 2026" << true << false;
        QTest::newRow("at the counter") << 2 << "Consent given at the pharmacy counter on 7 Mar 2026" << true << false;
        // A withdrawn consent can't be withdrawn again, so the button is gone, and this is the one
        // state written in red.
        QTest::newRow("withdrawn") << 3 << "Consent withdrawn on 7 Mar 2026" << false << true;
    }
    void standing() {
        QFETCH(int, state);
        QFETCH(QString, text);
        // This local hides the helper function button() for the rest of the method.
        QFETCH(bool, button);
        QFETCH(bool, red);
        std::optional<domain::ConsentMethod> method;
        // A consent has to be given before it can be withdrawn, so state 3 starts like state 1.
        // State 0 leaves the method empty.
        if (state == 1 || state == 3)
            method = domain::ConsentMethod::reception;
        if (state == 2)
            method = domain::ConsentMethod::counter;
        const QString patient = m_seed->patient(QStringLiteral("Consent %1").arg(state), "9876500000", method);
        if (state == 3)
            qv::test::waitFor(m_seed->counter.patients.withdrawConsent(m_seed->context, patient));
        m_seed->visit(patient, test::VisitShape{.diagnosis = QStringLiteral("Check-up")});
        QList<services::PatientSummary> withdrawing;
        auto* page = new HistoryFullScreen(
            m_seed->record(patient), [](const services::PatientSummary&) {},
            [&withdrawing](const services::PatientSummary& p) { withdrawing << p; });
        test::NavigatorHost host(page, QSize(1280, 800));
        auto* group = page->findChild<QWidget*>(QStringLiteral("record-consent"));
        QVERIFY(group != nullptr);
        auto* label = group->findChild<QLabel*>();
        QCOMPARE(label->text(), text);
        // Compares two yes-or-no answers, so the test also fails when a state that should be plain
        // turns red.
        QCOMPARE(label->palette().color(QPalette::WindowText) == ui::qvColour(ui::Colour::Red), red);
        auto* withdraw = page->findChild<QPushButton*>(QStringLiteral("withdraw-consent"));
        // The button must be absent, not just disabled, when there is no consent to withdraw.
        QCOMPARE(withdraw != nullptr, button);
        if (withdraw != nullptr) {
            withdraw->click();
            QCOMPARE(withdrawing.size(), 1);
            QCOMPARE(withdrawing[0].id, patient);
        }
        test::savePicture(host.window.get(), QStringLiteral("full-page-consent-%1").arg(state), QSize(1280, 800));
    }

    void nextVisit_data() {
        QTest::addColumn<bool>("askedAtOlderVisit");
        QTest::addColumn<QString>("state");
        QTest::newRow("asked at the newest visit") << false << "UPCOMING";
        QTest::newRow("asked at an older visit") << true << "ATTENDED";
    }
    void nextVisit() {
        QFETCH(bool, askedAtOlderVisit);
        QFETCH(QString, state);
        const QString patient = m_seed->patient(QStringLiteral("Next Visit"));
        // Counted from today, three days ahead, so the date is still to come whenever the test
        // runs.
        const QString day = *domain::followUpAfter(domain::followUpToday(), 3);
        m_seed->visit(patient, test::VisitShape{.diagnosis = QStringLiteral("First"), .followUpDate = day});
        // A signed visit after the one that asked for the return makes the patient count as having
        // come, although the date still lies ahead.
        if (askedAtOlderVisit)
            m_seed->visit(patient, test::VisitShape{.diagnosis = QStringLiteral("Second")});
        auto* page = new HistoryFullScreen(m_seed->record(patient));
        test::NavigatorHost host(page, QSize(1280, 800));
        auto* group = page->findChild<QWidget*>(QStringLiteral("record-next-visit"));
        QVERIFY(group != nullptr);
        QCOMPARE(group->findChildren<QLabel*>().at(0)->text(), QStringLiteral("Next visit: "));
        // The expected text comes from the same formatter and the same today, so the test checks
        // that the page shows this date and not how dates are worded.
        QCOMPARE(group->findChildren<QLabel*>().at(1)->text(), *domain::formatFollowUp(day, domain::followUpToday()));
        auto* badge = group->findChild<ui::QvBadge*>();
        QVERIFY(badge != nullptr);
        // Compared with a badge made from the raw state, so a new wording of the labels doesn't
        // break the test.
        QCOMPARE(badge->shownLabel(), ui::QvBadge(state).shownLabel());
    }

    void titleEditAndEscape() {
        QList<QString> edited;
        // An empty page at the bottom of the navigator. The history page pushed over it gives
        // depth 1, and closing it gives depth 0.
        auto* root = new QWidget;
        test::NavigatorHost host(root, QSize(1280, 800));
        auto* page =
            new HistoryFullScreen(m_manyRecord, [&edited](const services::PatientSummary& p) { edited << p.id; });
        QCoro::Task<ui::PageResult> pushed = host.nav->push(page);
        QApplication::processEvents();
        QCOMPARE(page->title(), QStringLiteral("Doctor - History : Ravi Kumar"));
        // None of this patient's visits asks for a return, so the group is left out.
        QVERIFY(page->findChild<QWidget*>(QStringLiteral("record-next-visit")) == nullptr);
        page->findChild<QPushButton*>(QStringLiteral("edit-details"))->click();
        QCOMPARE(edited, QList<QString>{m_many});
        // The full page starts with 20 visits, not the 5 or 10 that the other tests pass to the
        // table.
        QCOMPARE(page->table()->rangeText(), range(1, 20, 23));
        QVERIFY(page->table()->findChild<QPushButton*>(QStringLiteral("history-full-screen")) == nullptr);
        QCOMPARE(host.nav->depth(), 1);
        // Without an active window the list can't hold the keyboard focus, and the Escape check
        // below would prove nothing.
        QApplication::setActiveWindow(host.window.get());
        QVERIFY(QTest::qWaitForWindowActive(host.window.get()));
        auto* sizes = page->table()->findChild<QComboBox*>(QStringLiteral("history-page-size"));
        // The focus sits in a control inside the page, so Escape has to reach the page past that
        // control.
        sizes->setFocus();
        QTest::keyClick(sizes, Qt::Key_Escape, Qt::ShiftModifier); // not this page's key
        QCOMPARE(host.nav->depth(), 1);
        QTest::keyClick(sizes, Qt::Key_Escape);
        QCOMPARE(host.nav->depth(), 0);
    }

    void unreadablePatientIsNotEdited() {
        // The qualifier picks the fixture's own patient(), which the seed's method of the same
        // name hides. Sealing under other keys makes the name unreadable here.
        m_seed->ClinicFixture::patient(QStringLiteral("p-sealed"), QStringLiteral("SUN-000999"),
                                       test::PatientShape{.sealedUnder = test::otherKeys()});
        const PatientRecord record = m_seed->record(QStringLiteral("p-sealed"));
        QVERIFY(!record.summary.readable);
        // An edit callback is passed, so the missing button comes from the unreadable record and
        // not from a missing callback.
        HistoryFullScreen page(record, [](const services::PatientSummary&) {});
        QVERIFY(page.findChild<QPushButton*>(QStringLiteral("edit-details")) == nullptr);
        QCOMPARE(page.title(), QStringLiteral("Doctor - History : ") + services::kCannotBeReadHere);
    }

    void pictures() {
        // One width above the table's minimum and one below it, so the pictures show it both
        // filled out and scrolling sideways.
        for (int width : {1280, 800}) {
            auto* card = new QWidget;
            auto* layout = new QVBoxLayout(card);
            layout->setContentsMargins(16, 16, 16, 16);
            layout->addWidget(new HistoryTable(
                m_manyRecord, [] {}, 5));
            layout->addStretch(1);
            test::NavigatorHost host(card, QSize(width, 1000));
            test::savePicture(host.window.get(), QStringLiteral("history-%1").arg(width), QSize(width, 1000));
        }
        auto* page = new HistoryFullScreen(
            m_manyRecord, [](const services::PatientSummary&) {}, [](const services::PatientSummary&) {});
        test::NavigatorHost host(page, QSize(1280, 900));
        test::savePicture(host.window.get(), QStringLiteral("full-page-1280"), QSize(1280, 900));
        test::savePicture(host.window.get(), QStringLiteral("full-page-800"), QSize(800, 900));
    }
};

// Makes the application object and runs the private slots. A slot whose name ends in _data
// supplies the rows for the test it is named after and isn't a test itself.
QTEST_MAIN(TestVisitHistory)
#include "test_visit_history.moc"
