// The Consultation tab's host over real services: the current row, the follow-up line that
// only the newest visit can ask for, the awaiting-billing count after a signature and a
// payment, a new current patient's record replacing the old one's, and a new day's queue.

#include "workspace_fixture.h"

#include "app/consultation_home.h"
#include "domain/follow_up.h"
#include "screens/history_table.h"
#include "screens/home_dashboard.h"
#include "services/consultation_service.h"
#include "services/token_moves.h"
#include "ui/basic_components.h"
#include "ui/status_style.h"
#include "ui/theme.h"

#include <QLabel>
#include <QStandardPaths>
#include <QtTest>

using namespace qv;
using app::ConsultationHome;
using domain::TokenStatus;
using qv::test::WorkspaceFixture;
using services::QueueRow;

namespace {

// "3W 5C 7I": token numbers with a status letter each (W, C, I, D, S, X).
QList<QueueRow> rowsOf(const QString& description) {
    static const QHash<QChar, TokenStatus> letters{
        {'W', TokenStatus::waiting},   {'C', TokenStatus::called},  {'I', TokenStatus::inConsult},
        {'D', TokenStatus::completed}, {'S', TokenStatus::skipped}, {'X', TokenStatus::cancelled},
    };
    QList<QueueRow> rows;
    // Empty parts are skipped, so "" gives no rows, the case of an empty queue.
    for (const QString& item : description.split(u' ', Qt::SkipEmptyParts)) {
        QueueRow row;
        // The last character is the status and the rest the number: "12W" is token 12, waiting.
        row.number = item.chopped(1).toLongLong();
        row.status = letters.value(item.back());
        row.tokenId = QStringLiteral("t-") + item;
        rows.append(row);
    }
    return rows;
}

// The members are in the order they need: the day is read from the fixture's clock, and the home,
// declared after the fixture, is destroyed before the services it runs on.
struct Host {
    WorkspaceFixture fx;
    QString today = domain::sessionDateFor(fx.app.scheduler.now());
    std::unique_ptr<ConsultationHome> home;

    // Called once the queue is filled, so the tab finds its rows on its first read. It takes the
    // day as an argument because the tab can be moved to another day later.
    void build(const QString& day) {
        home = std::make_unique<ConsultationHome>(*fx.services, fx.user(), day, app::ConsultationHomeActions{});
        home->resize(1000, 800);
        home->show();
    }
    // A waiting token for a new patient in the doctor's queue of the day.
    void queue(const QString& patient, qint64 number, const QString& status = QStringLiteral("WAITING"),
               std::optional<QString> day = std::nullopt) {
        // One session for each day: "p-1" and "p-2" queued for the same day share it, and a
        // patient queued for another day gets a session of that day. The token is named after the
        // patient, as in "t-p-1", which the tests use to sign or move it.
        const QString session = QStringLiteral("s-") + day.value_or(today);
        if (!sessions.contains(session)) {
            fx.clinic.session(session, test::kDoctorId, day.value_or(today));
            sessions.append(session);
        }
        fx.clinic.patient(patient, patient.toUpper());
        fx.clinic.token(QStringLiteral("t-") + patient, session, number, patient, status);
    }
    QString dayFromToday(int days) const { return fx.followUpDayIn(days); }
    // Read from the same clock as the session date, so that the expected wording counts its days
    // from the day the tab itself is on.
    QString followUpToday() const {
        return domain::followUpToday(QDateTime::fromMSecsSinceEpoch(fx.app.scheduler.now()));
    }
    QStringList sessions;
};

} // namespace

class TestConsultationHome : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        // The theme belongs to the application, so one installation serves every test here.
        ui::qvInstallTheme(*qApp);
    }

    // Tokens in consultation and tokens called are taken in list order, while waiting ones go by
    // the lowest number. The rows are listed out of number order to tell the two rules apart: "7C
    // 3C 1W" gives 7, "8W 4W 6W" gives 4.
    void nextRow_data() {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<int>("next"); // 0: none
        QTest::newRow("nobody") << "" << 0;
        QTest::newRow("in consultation beats a lower waiting number") << "2W 5I" << 5;
        QTest::newRow("the first called in list order") << "7C 3C 1W" << 7;
        QTest::newRow("the lowest waiting, whatever the order") << "8W 4W 6W" << 4;
        QTest::newRow("skipped, completed and cancelled never") << "1S 2D 3X" << 0;
        QTest::newRow("the first in consultation in list order") << "9I 2I" << 9;
    }

    void nextRow() {
        QFETCH(QString, rows);
        QFETCH(int, next);
        const std::optional<QueueRow> row = ConsultationHome::nextRow(rowsOf(rows));
        // No row at all reads as 0, which no token in the table has.
        QCOMPARE(row ? int(row->number) : 0, next);
    }

    // The row that matters most is the one where only the older visit asks, for 5 days from today:
    // a search for the latest follow-up on any visit would show UPCOMING there, while the newest
    // visit asks for nothing.
    void theFollowUpLineComesOnlyFromTheNewestVisit_data() {
        QTest::addColumn<std::optional<int>>("older"); // days from today the older visit asks for
        QTest::addColumn<std::optional<int>>("newer");
        QTest::addColumn<QString>("state"); // "" for no line
        QTest::newRow("newest asks for a past day") << std::optional<int>() << std::optional<int>(-3) << "OVERDUE";
        QTest::newRow("newest asks for today") << std::optional<int>(9) << std::optional<int>(0) << "TODAY";
        QTest::newRow("newest asks for a later day") << std::optional<int>() << std::optional<int>(5) << "UPCOMING";
        QTest::newRow("only an older visit asks") << std::optional<int>(5) << std::optional<int>() << "";
        QTest::newRow("nobody asks") << std::optional<int>() << std::optional<int>() << "";
    }

    void theFollowUpLineComesOnlyFromTheNewestVisit() {
        QFETCH(std::optional<int>, older);
        QFETCH(std::optional<int>, newer);
        QFETCH(QString, state);
        Host host;
        host.queue(QStringLiteral("p-1"), 1);
        // Keeps "asks for nothing" apart from "asks for today": no value stays no value, while 0
        // becomes today's date.
        const auto day = [&host](std::optional<int> days) {
            return days ? std::optional<QString>(host.dayFromToday(*days)) : std::nullopt;
        };
        host.fx.signedVisit(QStringLiteral("v-old"), QStringLiteral("p-1"), 10, day(older));
        host.fx.signedVisit(QStringLiteral("v-new"), QStringLiteral("p-1"), 20, day(newer));
        host.build(host.today);
        QTRY_VERIFY(host.home->record().has_value());
        // A line that is expected can be waited for. One that must not appear cannot, so its
        // absence is looked at only after the reads have ended.
        if (!state.isEmpty())
            QTRY_VERIFY(host.home->findChild<QWidget*>(QStringLiteral("follow-up-line")) != nullptr);
        // The reads the record started have ended.
        qv::test::settleJobs(host.fx.clinic.db);
        QTest::qWait(10);
        auto* line = host.home->findChild<QWidget*>(QStringLiteral("follow-up-line"));
        if (state.isEmpty()) {
            QVERIFY(!host.home->followUpText());
            QVERIFY(line == nullptr);
        } else {
            // Each row with a state has a day for the newer visit, so day(newer) has a value here.
            // The wording comes from the same function the domain offers, and the test adds only
            // the words before it.
            const QString expected =
                QStringLiteral("Follow-up asked for ") + *domain::formatFollowUp(*day(newer), host.followUpToday());
            QCOMPARE(line->findChild<QLabel*>(QStringLiteral("follow-up-text"))->text(), expected);
            // The badge has to carry the label that the status styles give this state, so the text
            // is not written out a second time here.
            QCOMPARE(line->findChild<ui::QvBadge*>(QStringLiteral("follow-up-badge"))->shownLabel(),
                     ui::StatusStyle::of(state).label);
        }
        // The history of the patient is under the card either way.
        QVERIFY(host.home->findChild<screens::HistoryTable*>(QStringLiteral("below-history")) != nullptr);
    }

    void signingRaisesAwaitingBillingAtOnceAndPaymentLowersIt() {
        Host host;
        // The first patient is already in consultation and the second waits, so that the signature
        // has someone to hand over to.
        host.queue(QStringLiteral("p-1"), 1, QStringLiteral("IN_CONSULT"));
        host.queue(QStringLiteral("p-2"), 2);
        host.build(host.today);
        QTRY_COMPARE(host.home->rows().size(), 2);
        QCOMPARE(host.home->awaitingBilling(), 0);
        // Found once and read again after the signature and after the payment: the figure has to
        // change in this same widget, not in a new one put in its place.
        auto* stat = host.home->findChild<ui::QvStat*>(QStringLiteral("stat-awaiting-billing"));
        QCOMPARE(stat->value(), QStringLiteral("0"));

        services::ConsultationService* consultation = host.fx.services->consultation();
        services::AuditContext context;
        context.actorUserId = test::kDoctorId;
        // Opening the token gives the visit's id, which both the signature and the bill below have
        // to name.
        const services::OpenConsultation opened =
            qv::test::waitFor(consultation->open(context, QStringLiteral("t-p-1")));
        qv::test::waitFor(consultation->sign(context, opened.visitId, qint64(30000), QStringLiteral("t-p-1")));
        QTRY_COMPARE(host.home->awaitingBilling(), 1);
        // Compared at once, with no waiting: by the time the count is 1 the figure on screen must
        // say so too.
        QCOMPARE(stat->value(), QStringLiteral("1"));
        // The signed patient is done: the next one is current.
        QTRY_COMPARE(host.home->currentPatient(), std::optional<QString>(QStringLiteral("p-2")));

        // The bill is written straight into the database as paid, so the tab has to notice the
        // change by itself; nothing tells it to read again.
        host.fx.clinic.bill(QStringLiteral("b-1"), opened.visitId, QStringLiteral("PAID"));
        QTRY_COMPARE(host.home->awaitingBilling(), 0);
        QCOMPARE(stat->value(), QStringLiteral("0"));
    }

    void aNewCurrentPatientEndsTheOldRecordsView() {
        Host host;
        host.queue(QStringLiteral("p-1"), 1, QStringLiteral("IN_CONSULT"));
        host.queue(QStringLiteral("p-2"), 2);
        host.build(host.today);
        QTRY_VERIFY(host.home->record().has_value());
        QCOMPARE(host.home->record()->summary.id, QStringLiteral("p-1"));

        services::AuditContext context;
        // Completing token 1 leaves only the waiting p-2, who becomes current.
        qv::test::waitFor(
            host.fx.services->tokenMoves()->setTokenStatus(context, QStringLiteral("t-p-1"), TokenStatus::completed));
        QTRY_COMPARE(host.home->currentPatient(), std::optional<QString>(QStringLiteral("p-2")));
        // The current patient changes before the record is read, so the record is waited for
        // separately. It may be empty in between, which is why has_value() is asked before its id.
        QTRY_VERIFY(host.home->record().has_value() && host.home->record()->summary.id == QStringLiteral("p-2"));
        // A change to the old patient reaches nobody now: its notice and any read it would
        // start have ended before the record is looked at.
        host.fx.clinic.flag(QStringLiteral("f-1"), QStringLiteral("p-1"), QStringLiteral("Penicillin"));
        qv::test::settleJobs(host.fx.clinic.db);
        QTest::qWait(100);
        QCOMPARE(host.home->record()->summary.id, QStringLiteral("p-2"));
        // The penicillin flag is the old patient's: found here, it would be shown on the wrong
        // person's record.
        QVERIFY(host.home->record()->summary.flags.isEmpty());
        // The new patient's own flags show, read-only, under the history.
        host.fx.clinic.flag(QStringLiteral("f-2"), QStringLiteral("p-2"), QStringLiteral("Asthma"));
        // Exactly one flag, the asthma, which also shows that the tab is still listening for p-2
        // and did not merely stop hearing of changes.
        QTRY_COMPARE(host.home->record()->summary.flags.size(), 1);
        QTRY_VERIFY(host.home->findChild<QWidget*>(QStringLiteral("below-flags")) != nullptr);
    }

    void aNewDayWatchesThatDaysQueue() {
        Host host;
        // The day after the host's own today, so both queues are set from one clock and the second
        // session is a different one.
        const QString tomorrow = *domain::followUpAfter(host.today, 1);
        host.queue(QStringLiteral("p-1"), 1);
        host.queue(QStringLiteral("p-2"), 7, QStringLiteral("WAITING"), tomorrow);
        host.build(host.today);
        QTRY_COMPARE(host.home->rows().size(), 1);
        QCOMPARE(host.home->rows().first().number, 1);
        // The date changes at once, as the next line checks, but the rows arrive with a later read
        // and are waited for.
        host.home->setSessionDate(tomorrow);
        QCOMPARE(host.home->sessionDate(), tomorrow);
        // One row either day: the new day's is the one numbered 7.
        QTRY_VERIFY(host.home->rows().size() == 1 && host.home->rows().first().number == 7);
        QTRY_COMPARE(host.home->currentPatient(), std::optional<QString>(QStringLiteral("p-2")));
        // A change to the old day's queue no longer reaches the tab.
        host.queue(QStringLiteral("p-3"), 2);
        qv::test::settleJobs(host.fx.clinic.db);
        QTest::qWait(100);
        QCOMPARE(host.home->rows().size(), 1);
    }
};

QTEST_MAIN(TestConsultationHome)
#include "test_consultation_home.moc"
