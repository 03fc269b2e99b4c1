// The follow-ups tab over the follow-ups' live view of a clinic written by the real services,
// marks stored by the counter.

#include "screens/patient_file_host.h"
#include "screens/patient_file_seed.h"
#include "screens/upcoming_visits_screen.h"
#include "services/visit_rows.h"
#include "support/gates.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/follow_up_list.h"
#include "ui/human_error.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <coroutine>
#include <map>

using namespace qv;
using namespace qv::screens;
using domain::FollowUpMark;

namespace {

// Finds a button anywhere below the widget by its object name, which for row buttons is a prefix
// plus the visit id. The answer is null while that row is not drawn, so tests wait for a row
// before they click it.
QAbstractButton* buttonOf(QWidget* in, const QString& key) {
    return in->findChild<QAbstractButton*>(key);
}

// A door a coroutine waits at until the test opens it.
struct Gate {
    // Stays true once set, so a mark that reaches its gate after the release passes without
    // suspending.
    bool open = false;
    // Room for one handle, so just one mark per visit may wait at a time. It is empty when nobody
    // waits.
    std::coroutine_handle<> waiting;
};
// The awaiter for a gate. An open gate skips the suspension; a closed one keeps the coroutine's
// handle and hands control back to the screen, which then sees a mark still in progress.
struct GateAwait {
    Gate* gate;
    bool await_ready() const noexcept { return gate->open; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { gate->waiting = handle; }
    void await_resume() const noexcept {}
};

// Marks that wait until the test lets each one go, then store through the counter or fail.
struct HeldMarks {
    // Read only after a mark has passed its gate and is not set to fail, so tests that never press
    // a mark button may leave it null.
    test::PatientFileSeed* seed = nullptr;
    // Waiting coroutines hold a raw pointer to their gate, so a gate is never removed while this
    // object lives.
    std::map<QString, std::unique_ptr<Gate>> gates;
    // Looked up after the gate opens, so an id counts if it is added any time before its release.
    QSet<QString> failing;

    // Makes the gate on first request, whichever side asks first, so the clicked mark and the
    // test's release meet at the same one.
    Gate* gateFor(const QString& visitId) {
        auto& gate = gates[visitId];
        // The map's subscript inserts a null pointer for a new visit id, which is filled here.
        if (!gate)
            gate = std::make_unique<Gate>();
        return gate.get();
    }
    // Resumes the waiting mark from the event loop, as a finished write would.
    void release(const QString& visitId) {
        // The gate is opened before the handle is taken, so a release with nobody waiting still
        // lets a later mark through.
        Gate* gate = gateFor(visitId);
        gate->open = true;
        // The exchange empties the handle, so a second release cannot resume the same coroutine
        // twice.
        if (std::coroutine_handle<> waiting = std::exchange(gate->waiting, {}))
            QTimer::singleShot(0, [waiting] { waiting.resume(); });
    }

    // The lambda keeps a pointer to this object, so the marks must outlive any use the screen
    // makes of the action.
    UpcomingVisitsScreen::MarkAction action() {
        return [this](QString visitId, FollowUpMark mark) { return run(this, std::move(visitId), mark); };
    }
    // Static with everything passed by value: the parameters are moved into the coroutine's frame,
    // so the visit id survives the wait even after the calling lambda has returned.
    static QCoro::Task<void> run(HeldMarks* self, QString visitId, FollowUpMark mark) {
        co_await GateAwait{self->gateFor(visitId)};
        // The exception leaves through the task to whoever awaits it. Its technical wording is
        // deliberately unlike anything a user should read, and failedMarkShowsTheSentence checks
        // that a plain sentence appears instead.
        if (self->failing.contains(visitId))
            throw std::runtime_error("mark refused: follow_up_marks row 17 held by the worker");
        co_await self->seed->counter.followUps.markFollowUp(self->seed->context, visitId, mark);
    }
};

} // namespace

// Qt Test calls init before and cleanup after each test function, and again for each data row, so
// every one starts with a fresh clinic of four follow-ups.
class TestUpcomingVisits : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TimeZoneScope> m_zone;
    // The screen's source and clock keep a raw pointer to this, so it must stay in place for as
    // long as a screen may call them.
    std::unique_ptr<test::PatientFileSeed> m_seed;
    QString m_tomorrow; // visit ids
    QString m_later;
    QString m_nine;
    QString m_past;
    // This list and the two below record what the screen asked to open, in click order, instead of
    // opening anything.
    QStringList m_calls;
    QStringList m_chats;
    QStringList m_histories;

    // A patient as stored (the mobile exactly as written) with one signed visit asking for
    // the day; gives the visit's id.
    QString followUp(const QString& id, const QString& name, const QString& mobile, const QString& day,
                     const QString& diagnosis) {
        // The qualified call picks the base fixture's patient function even if the seed has one of
        // the same name. The code shown for patient p1 becomes SUN-p1.
        m_seed->ClinicFixture::patient(id, QStringLiteral("SUN-") + id,
                                       test::PatientShape{.name = name, .mobile = mobile});
        return m_seed->visit(id, test::VisitShape{.diagnosis = diagnosis, .followUpDate = day});
    }

    // Builds the screen as the tests need it: a live source, recording callbacks and a clock fixed
    // by the seed. Passing a null mark action gives a screen without marking. Callers release the
    // pointer and hand it to a NavigatorHost.
    std::unique_ptr<UpcomingVisitsScreen> screen(UpcomingVisitsScreen::MarkAction onMark) {
        // A plain pointer is copied into the lambdas, so they do not go through the test object's
        // member to reach the clinic.
        test::PatientFileSeed* seed = m_seed.get();
        return std::make_unique<UpcomingVisitsScreen>(
            [seed] { return services::watchUpcoming(seed->db, seed->keys); },
            [this](const QString& id) { m_histories << id; }, std::move(onMark),
            [this](const QString& address) { m_calls << address; },
            [this](const QString& address) { m_chats << address; },
            QHash<QString, QString>{{test::kDoctor, QStringLiteral("Dr. Kavya Rao")}}, [seed] { return seed->now; });
    }

private slots:
    void initTestCase() {
        test::useTestPaths();
        // Held until cleanupTestCase, so days are worked out in one zone wherever the tests run.
        m_zone = std::make_unique<test::TimeZoneScope>("Asia/Kolkata");
        test::installTheme();
    }
    void init() {
        m_seed = std::make_unique<test::PatientFileSeed>(); // today is 7 Mar 2026
        // Due on 8 March, one day after today, so this row alone should carry the due-tomorrow
        // reminder. The mobile has a country code and blanks.
        m_tomorrow = followUp(QStringLiteral("p1"), QStringLiteral("Anita Desai"), QStringLiteral("+91 98765 43210"),
                              QStringLiteral("2026-03-08"), QStringLiteral("Dengue, platelets to recheck"));
        // Due five days ahead, with a trunk zero before the ten digits.
        m_later = followUp(QStringLiteral("p2"), QStringLiteral("Bharat Shah"), QStringLiteral("098765 43211"),
                           QStringLiteral("2026-03-12"), QStringLiteral("Hypertension review"));
        // One digit short on purpose, so its row must offer neither call nor chat.
        m_nine = followUp(QStringLiteral("p3"), QStringLiteral("Chitra Nair"), QStringLiteral("987654321"),
                          QStringLiteral("2026-03-20"), QStringLiteral("Thyroid"));
        // Six days before today and marked done below, which gives the past view something to
        // show.
        m_past = followUp(QStringLiteral("p4"), QStringLiteral("Deepak Menon"), QStringLiteral("9123456780"),
                          QStringLiteral("2026-03-01"), QStringLiteral("Sprain"));
        m_seed->mark(m_past, FollowUpMark::done);
        m_calls.clear();
        m_chats.clear();
        m_histories.clear();
    }
    // Runs after the test function has returned, when its local host and marks are already gone.
    void cleanup() { m_seed.reset(); }
    void cleanupTestCase() { m_zone.reset(); }

    // An empty expected text stands for no address at all, since the test turns a missing value
    // into an empty string.
    void addresses_data() {
        QTest::addColumn<QString>("mobile");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("chat");
        QTest::newRow("nine digits") << "987654321"
                                     << ""
                                     << "";
        // The blanks go, and the chat address carries the country code without the plus sign.
        QTest::newRow("+91 and blanks") << "+91 98765 43210"
                                        << "tel:+919876543210"
                                        << "https://wa.me/919876543210";
        // The leading zero is replaced by the country code, not kept in front of it: 098765 43210
        // gives +919876543210.
        QTest::newRow("trunk zero") << "098765 43210"
                                    << "tel:+919876543210"
                                    << "https://wa.me/919876543210";
        QTest::newRow("blanks around") << "  9876543210 "
                                       << "tel:+919876543210"
                                       << "https://wa.me/919876543210";
        // Ten digits are not enough: a number that starts with 5 is refused.
        QTest::newRow("starts with 5") << "5876543210"
                                       << ""
                                       << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }
    void addresses() {
        QFETCH(QString, mobile);
        QFETCH(QString, call);
        QFETCH(QString, chat);
        // A missing address becomes a null string, which Qt compares as equal to the row's empty
        // text.
        QCOMPARE(callAddressFor(mobile).value_or(QString()), call);
        QCOMPARE(chatAddressFor(mobile).value_or(QString()), chat);
    }

    void beforeTheFirstListOnlyHeadingAndSpinner() {
        HeldMarks marks;
        auto* raw = screen(marks.action()).release();
        // The live view's first read has not come back yet.
        QVERIFY(!raw->findChild<QWidget*>(QStringLiteral("follow-ups-head"))->isHidden());
        // The screen is not in a window yet, so isVisible would be false for every child. isHidden
        // tells whether the screen itself has hidden a part.
        QVERIFY(!raw->findChild<QWidget*>(QStringLiteral("progress"))->isHidden());
        QVERIFY(raw->list() == nullptr);
        QVERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-ups-error"))->isHidden());
        test::NavigatorHost host(raw);
        // Only now does the event loop run and let the first read come back, which replaces the
        // spinner with the list.
        QTRY_VERIFY(raw->list() != nullptr);
        QVERIFY(!raw->findChild<QWidget*>(QStringLiteral("progress"))->isVisible());
    }

    void rowActions() {
        HeldMarks marks;
        marks.seed = m_seed.get();
        auto* raw = screen(marks.action()).release();
        test::NavigatorHost host(raw, QSize(900, 800));
        QTRY_VERIFY(raw->list() != nullptr);
        // The list can exist before this row does, so both are awaited before any button is looked
        // up.
        QTRY_VERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-up-") + m_tomorrow) != nullptr);

        // A nine-digit number gets neither call nor chat.
        QVERIFY(!buttonOf(raw, QStringLiteral("follow-up-call-") + m_nine)->isEnabled());
        QVERIFY(!buttonOf(raw, QStringLiteral("follow-up-whatsapp-") + m_nine)->isEnabled());
        // "+91 98…" and "098…" call +91 and the ten digits.
        buttonOf(raw, QStringLiteral("follow-up-call-") + m_tomorrow)->click();
        buttonOf(raw, QStringLiteral("follow-up-call-") + m_later)->click();
        buttonOf(raw, QStringLiteral("follow-up-whatsapp-") + m_tomorrow)->click();
        // The second address comes from 098765 43211, so both ways of writing a number end in the
        // same form, in the order of the clicks.
        QCOMPARE(m_calls, (QStringList{"tel:+919876543210", "tel:+919876543211"}));
        QCOMPARE(m_chats, QStringList{"https://wa.me/919876543210"});
        // History works without a usable phone number, and it is given the patient's id, not the
        // visit's.
        buttonOf(raw, QStringLiteral("follow-up-history-") + m_nine)->click();
        QCOMPARE(m_histories, QStringList{"p3"});
        // The due-tomorrow reminder, the doctor's name and the diagnosis come through.
        QVERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-up-tomorrow-") + m_tomorrow) != nullptr);
        // 12 March is five days away, so this row has no reminder.
        QVERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-up-tomorrow-") + m_later) == nullptr);
    }

    void twoRowsBusyEachClearingOnItsOwn() {
        HeldMarks marks;
        marks.seed = m_seed.get();
        auto* raw = screen(marks.action()).release();
        test::NavigatorHost host(raw, QSize(900, 800));
        QTRY_VERIFY(buttonOf(raw, QStringLiteral("follow-up-done-") + m_tomorrow) != nullptr);
        // Each click runs its mark up to the closed gate and returns, so both rows are busy at
        // once, without waiting for the event loop.
        buttonOf(raw, QStringLiteral("follow-up-done-") + m_tomorrow)->click();
        buttonOf(raw, QStringLiteral("follow-up-not_done-") + m_later)->click();
        QCOMPARE(raw->busy(), (QSet<QString>{m_tomorrow, m_later}));
        // Both mark buttons of a busy row are disabled, whichever one was pressed, so a second
        // mark cannot start over the first.
        for (const QString& id : {m_tomorrow, m_later}) {
            QVERIFY(!buttonOf(raw, QStringLiteral("follow-up-done-") + id)->isEnabled());
            QVERIFY(!buttonOf(raw, QStringLiteral("follow-up-not_done-") + id)->isEnabled());
        }
        // A row that is not being marked stays usable.
        QVERIFY(buttonOf(raw, QStringLiteral("follow-up-done-") + m_nine)->isEnabled());
        test::savePicture(host.window.get(), QStringLiteral("follow-ups-900-busy"), QSize(900, 800));
        test::savePicture(host.window.get(), QStringLiteral("follow-ups-500-busy"), QSize(500, 900));
        // Back to the starting size after the narrow picture.
        host.window->resize(900, 800);

        // Released in the reverse order of the clicks, to show that a row clears when its own mark
        // finishes and not in turn.
        marks.release(m_later);
        QTRY_COMPARE(raw->busy(), QSet<QString>{m_tomorrow});
        QVERIFY(buttonOf(raw, QStringLiteral("follow-up-done-") + m_later)->isEnabled());
        QVERIFY(!buttonOf(raw, QStringLiteral("follow-up-done-") + m_tomorrow)->isEnabled());
        marks.release(m_tomorrow);
        QTRY_VERIFY(raw->busy().isEmpty());
        QVERIFY(buttonOf(raw, QStringLiteral("follow-up-done-") + m_tomorrow)->isEnabled());
        // The stored marks come back through the live view.
        const QList<services::UpcomingVisit> stored =
            qv::test::waitFor(services::readUpcoming(m_seed->db, m_seed->keys));
        // The first row was pressed as done and the second as not done; each must have stored its
        // own choice. Other visits in the list are passed over.
        for (const services::UpcomingVisit& visit : stored) {
            if (visit.visitId == m_tomorrow)
                QCOMPARE(visit.mark, std::optional<FollowUpMark>(FollowUpMark::done));
            if (visit.visitId == m_later)
                QCOMPARE(visit.mark, std::optional<FollowUpMark>(FollowUpMark::notDone));
        }
        // Marks that succeed are silent.
        QVERIFY(host.nav->currentSnackBar().isEmpty());
    }

    void failedMarkShowsTheSentence() {
        HeldMarks marks;
        marks.seed = m_seed.get();
        marks.failing.insert(m_later);
        auto* raw = screen(marks.action()).release();
        test::NavigatorHost host(raw, QSize(900, 800));
        QTRY_VERIFY(buttonOf(raw, QStringLiteral("follow-up-done-") + m_later) != nullptr);
        buttonOf(raw, QStringLiteral("follow-up-done-") + m_later)->click();
        marks.release(m_later);
        // A failure must clear the busy row too, or its buttons would stay disabled.
        QTRY_VERIFY(raw->busy().isEmpty());
        // The user reads this fixed sentence; the text of the thrown error does not appear.
        QTRY_COMPARE(host.nav->currentSnackBar(),
                     QStringLiteral("Could not save this mark. Nothing has been lost \u2014 try again."));
        // The button works again, so the user can do what the sentence says and try once more.
        QVERIFY(buttonOf(raw, QStringLiteral("follow-up-done-") + m_later)->isEnabled());
    }

    void noMarkButtonsWithoutMarking() {
        auto* raw = screen(nullptr).release();
        test::NavigatorHost host(raw, QSize(900, 800));
        // Waiting for the call button proves that the row is drawn; without it, missing mark
        // buttons would prove nothing.
        QTRY_VERIFY(buttonOf(raw, QStringLiteral("follow-up-call-") + m_tomorrow) != nullptr);
        for (const char* key : {"follow-up-done-", "follow-up-not_done-"}) {
            QAbstractButton* mark = buttonOf(raw, QLatin1String(key) + m_tomorrow);
            // Either form is accepted: buttons never made, or made and not shown.
            QVERIFY(mark == nullptr || !mark->isVisible());
        }
    }

    // A value the view cannot open is an error event: its sentence stands in for the list
    // until the next list arrives.
    void readErrorShowsTheSentence() {
        // This patient is sealed under other keys than the ones the view reads with, so opening
        // the record fails.
        m_seed->ClinicFixture::patient(QStringLiteral("p-sealed"), QStringLiteral("SUN-9"),
                                       test::PatientShape{.sealedUnder = test::otherKeys()});
        db::Visit visit =
            test::visitRow(QStringLiteral("v-sealed"), QStringLiteral("p-sealed"), QStringLiteral("SIGNED"), 5, 6);
        // A day within the follow-ups the view reads, so the sealed patient is met together with
        // the four good ones.
        visit.followUpDate = QStringLiteral("2026-03-09");
        qv::test::waitFor(m_seed->db.insert(m_seed->db.visits(), visit));
        auto* raw = screen(nullptr).release();
        test::NavigatorHost host(raw, QSize(900, 800));
        auto* notice = raw->findChild<ui::QvNotice*>(QStringLiteral("follow-ups-error"));
        QTRY_VERIFY(notice->isVisible());
        QVERIFY(!raw->findChild<QWidget*>(QStringLiteral("progress"))->isVisible());
        // One value that cannot be opened fails the whole read: the good rows are not shown as a
        // partial list.
        QVERIFY(raw->list() == nullptr);
        QCOMPARE(notice->message(),
                 QStringLiteral("Could not read the follow-ups. Nothing has been lost \u2014 try again."));
        test::savePicture(host.window.get(), QStringLiteral("follow-ups-read-error"), QSize(900, 400));
        // The range starts on 10 March, after the sealed visit's 9 March, so this read succeeds
        // and its list takes the notice's place.
        raw->showUpcoming(qv::test::waitFor(services::readUpcoming(
            m_seed->db, m_seed->keys, QStringLiteral("2026-03-10"), QStringLiteral("2026-03-12"))));
        // Checked without waiting, as a list this short is shown before showUpcoming returns.
        QVERIFY(!notice->isVisible());
        QVERIFY(raw->list()->isVisible());
    }

    // A list of many years is made into items on the pool: the screen shows only the newest
    // list delivered, each row's actions reach its own entry, and a read error that comes
    // while a list is being made stays in its place.
    void aLongListIsMadeAsideAndOnlyTheNewestShows() {
        // Makes entries whose ids and names carry the tag, so a row on the screen tells which
        // delivered list it came from.
        const auto entries = [](int count, const QString& tag) {
            QList<services::UpcomingVisit> list;
            for (int i = 0; i < count; ++i) {
                services::UpcomingVisit entry;
                entry.visitId = tag + QStringLiteral("-v%1").arg(i);
                entry.patientId = tag + QStringLiteral("-p%1").arg(i);
                entry.patientCode = QStringLiteral("SUN-%1").arg(i);
                entry.patientName = tag + QStringLiteral(" patient %1").arg(i);
                // The index is padded to five digits to make a valid ten-digit mobile: entry 40
                // gets 9876500040.
                entry.patientMobile = QStringLiteral("98765%1").arg(i, 5, 10, QLatin1Char('0'));
                entry.doctorUserId = test::kDoctor;
                // The days run from 8 to 27 March and start again at every twentieth entry, so all
                // are after today and many share a day.
                entry.followUpDate = QStringLiteral("2026-03-%1").arg(8 + i % 20, 2, 10, QLatin1Char('0'));
                entry.dob = QStringLiteral("1990-01-01");
                list << entry;
            }
            return list;
        };
        // waitForDone blocks without handling events, so the results the pool has posted to this
        // thread need the turns of the event loop after it.
        const auto settled = [] {
            QThreadPool::globalInstance()->waitForDone();
            for (int turn = 0; turn < 5; ++turn)
                QCoreApplication::processEvents();
        };
        test::PatientFileSeed* seed = m_seed.get();
        // With no source, lists and errors reach this screen only through the direct calls below.
        auto* raw = new UpcomingVisitsScreen(
            nullptr, [this](const QString& id) { m_histories << id; }, nullptr,
            [this](const QString& address) { m_calls << address; },
            [this](const QString& address) { m_chats << address; },
            QHash<QString, QString>{{test::kDoctor, QStringLiteral("Dr. Kavya Rao")}}, [seed] { return seed->now; });
        test::NavigatorHost host(raw, QSize(1100, 800));
        {
            // The pool held, both lists wait to be made however fast it would make them.
            test::ThreadHolds holds;
            // Nothing on the pool may run until the block ends and the holds are destroyed.
            holds.holdPool();
            raw->showUpcoming(entries(2500, QStringLiteral("old")));
            raw->showUpcoming(entries(2501, QStringLiteral("new")));
            // Not drawn in place: the spinner stays until the items are made.
            QVERIFY(raw->list() == nullptr);
            QVERIFY(raw->findChild<QWidget*>(QStringLiteral("progress"))->isVisible());
        }
        QTRY_VERIFY(raw->list() != nullptr);
        // The older list's result must also have had its chance to arrive; otherwise its absence
        // below would prove nothing.
        settled();
        QVERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-up-new-v0")) != nullptr);
        // Searches every descendant, since a single leftover row of the older list would carry its
        // tag in the object name.
        for (const QWidget* row : raw->findChildren<QWidget*>())
            QVERIFY2(!row->objectName().startsWith(QStringLiteral("follow-up-old-")), qPrintable(row->objectName()));
        // Born on 1 January 1990 and read on 7 March 2026: 36 full years and 2 full months.
        QCOMPARE(raw->findChild<QLabel*>(QStringLiteral("follow-up-age-new-v0"))->text(), QStringLiteral("36y 2m"));
        // Entries 0, 20 and 40 all fall on 8 March, so a mix-up between rows of the same day would
        // show in the ids and numbers recorded.
        buttonOf(raw, QStringLiteral("follow-up-history-new-v20"))->click();
        buttonOf(raw, QStringLiteral("follow-up-call-new-v40"))->click();
        buttonOf(raw, QStringLiteral("follow-up-whatsapp-new-v0"))->click();
        QCOMPARE(m_histories, QStringList{"new-p20"});
        QCOMPARE(m_calls, QStringList{"tel:+919876500040"});
        QCOMPARE(m_chats, QStringList{"https://wa.me/919876500000"});

        {
            // The read error comes while the late list is still being made.
            test::ThreadHolds holds;
            holds.holdPool();
            raw->showUpcoming(entries(2502, QStringLiteral("late")));
            // The error is newer than the list still being made, so that list must be dropped when
            // the pool is let go.
            raw->showReadError(QStringLiteral("patients row 12 cannot be opened"));
        }
        settled();
        QVERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-ups-error"))->isVisible());
        // The list drawn earlier still exists but is hidden behind the error, so list() is not
        // null here as it was before the first list.
        QVERIFY(!raw->list()->isVisible());
        QVERIFY(raw->findChild<QWidget*>(QStringLiteral("follow-up-late-v0")) == nullptr);
    }

    // No mark is pressed here, so the held marks need no seed.
    void pictures() {
        HeldMarks marks;
        auto* raw = screen(marks.action()).release();
        test::NavigatorHost host(raw, QSize(900, 800));
        QTRY_VERIFY(raw->list() != nullptr);
        test::savePicture(host.window.get(), QStringLiteral("follow-ups-900"), QSize(900, 800));
        test::savePicture(host.window.get(), QStringLiteral("follow-ups-500"), QSize(500, 1000));
        // Switches to the past view, the place for the visit of 1 March.
        raw->list()->setView(ui::QvFollowUpView::past);
        test::savePicture(host.window.get(), QStringLiteral("follow-ups-900-past"), QSize(900, 500));
    }
};

// Supplies main with an application object, which widgets need. The generated moc file is included
// below because the test class is declared in this source file.
QTEST_MAIN(TestUpcomingVisits)
#include "test_upcoming_visits.moc"
