// The home dashboard: who is current and which controls it gets, what the queue lists and
// counts, the details line, stored texts kept plain, the callbacks, updates in place, the
// width at which the two columns appear, and the gallery at tab widths 759 and 760.

#include "screens/home_dashboard.h"

#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace qv;
using domain::TokenStatus;
using screens::ConsultationHomeScreen;
using services::QueueRow;

namespace {

// The letters used in the row descriptions, capitals only. An unlisted letter would silently
// become a default TokenStatus in rowsOf, so a new status needs its entry here first.
const QHash<QChar, TokenStatus> kStatusLetters{
    {'W', TokenStatus::waiting},   {'C', TokenStatus::called},  {'I', TokenStatus::inConsult},
    {'D', TokenStatus::completed}, {'S', TokenStatus::skipped}, {'X', TokenStatus::cancelled},
};

// The order matters: row() picks a name by token number and the tables below refer to names by
// index. With ten names, tokens 0 to 9 get different ones and 13 shares the name of 3.
const QStringList kNames{"Asha Rao",     "Ravi Kumar",   "Meena Pillai", "Joseph Mathew", "Farah Khan",
                         "Vikram Singh", "Lakshmi Iyer", "Arun Das",     "Nisha Menon",   "Sanjay Patel"};

// Derives the whole row from its number, so a test can predict every text: 3 gives "t-3", "p-3",
// "SUN-0003" and Joseph Mathew. Age, gender and flags stay unset until a test fills them in.
QueueRow row(qint64 number, TokenStatus status, std::optional<QString> complaint = std::nullopt) {
    QueueRow r;
    r.tokenId = QStringLiteral("t-%1").arg(number);
    r.number = number;
    r.status = status;
    r.name = kNames.at(static_cast<int>(number % kNames.size()));
    // Padded with zeros to four digits in base ten; the expected details lines rely on this form.
    r.patientCode = QStringLiteral("SUN-%1").arg(number, 4, 10, QLatin1Char('0'));
    r.patientId = QStringLiteral("p-%1").arg(number);
    r.complaint = std::move(complaint);
    return r;
}

// "3W 5W 7I": token numbers with a status letter each.
QList<QueueRow> rowsOf(const QString& description) {
    // The last character is the status and what precedes it the number, so "12W" works as well as
    // "3W". The order of the text is kept, which the out-of-order cases need, and an empty text
    // gives no rows.
    QList<QueueRow> rows;
    for (const QString& item : description.split(u' ', Qt::SkipEmptyParts))
        rows.append(row(item.chopped(1).toLongLong(), kStatusLetters.value(item.back())));
    return rows;
}

// Gives the visible tiles as text, such as "5 7", in the order findChildren returns them. The
// anchored pattern admits only names ending in a number, and replaced tiles that are merely hidden
// are left out.
QString tilesOf(const QWidget* screen) {
    QStringList numbers;
    for (QWidget* tile : screen->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^queue-tile-\\d+$"))))
        if (tile->isVisibleTo(screen))
            numbers.append(tile->objectName().mid(QStringLiteral("queue-tile-").size()));
    return numbers.join(u' ');
}

// The shown one: what a redraw replaced lingers hidden until the event loop deletes it.
template <typename T> T* shownChild(const QWidget* screen, const char* key) {
    for (T* found : screen->findChildren<T*>(QLatin1String(key)))
        if (found->isVisibleTo(screen))
            return found;
    // Null means that no visible widget has this name; callers use that to check that a control is
    // absent.
    return nullptr;
}

QPushButton* button(const QWidget* screen, const char* key) {
    return shownChild<QPushButton>(screen, key);
}

// A missing label and an empty one both read as "", which lets the tables write "" for a text that
// should not be there.
QString labelText(const QWidget* screen, const char* key) {
    auto* label = shownChild<QLabel>(screen, key);
    return label != nullptr ? label->text() : QString();
}

// Collects the callbacks of all controls in one list, so their order can be checked too. The
// recorded actions point back here, so a Calls must outlive the screen that uses it.
struct Calls {
    QStringList log;
    screens::QueueAction record(const QString& what) {
        // An entry is the action and the token number, for example "skip 3", which shows that the
        // callback received the right row.
        return [this, what](const QueueRow& r) { log.append(what + u' ' + QString::number(r.number)); };
    }
};

// The constructor takes its actions in the order pause, open, call, skip. Four share one type, so
// a swap would compile and only show up in the log. Without a Calls, each does nothing.
std::unique_ptr<ConsultationHomeScreen> dashboard(const QList<QueueRow>& rows, Calls* calls = nullptr,
                                                  QWidget* below = nullptr, qint64 awaiting = 0) {
    auto noop = [](const QueueRow&) {};
    return std::make_unique<ConsultationHomeScreen>(
        rows, calls ? calls->record("pause") : noop, calls ? calls->record("open") : noop,
        calls ? calls->record("call") : noop, calls ? calls->record("skip") : noop, below, awaiting, [calls] {
            // The pointer is captured as it is, possibly null, so the check is made when the
            // figure is clicked.
            if (calls)
                calls->log.append(QStringLiteral("awaiting billing"));
        });
}

// Created without a parent: the screen takes it in as a child, so the tests do not delete it. The
// object name is how they find it again.
QWidget* belowFixture() {
    auto* below = new QLabel(QStringLiteral("History of the patient"));
    below->setObjectName(QStringLiteral("below-fixture"));
    return below;
}

} // namespace

class TestHomeDashboard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ui::qvInstallTheme(*qApp); }

    // Each row gives a queue and all that the screen should derive from it. The expected name is
    // kNames at the current token's number, which works because all tokens here are below ten.
    void whoIsCurrentAndWhatTheQueueShows_data() {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("current"); // its name, "" for nobody
        QTest::addColumn<QString>("call");    // the main button's text, "" for none
        QTest::addColumn<bool>("pause");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<QString>("tiles");
        QTest::addColumn<QString>("inQueue");

        QTest::newRow("no rows") << ""
                                 << ""
                                 << "" << false << false << ""
                                 << "0";
        // The current patient has no tile but is still counted: 3 is current, 5 and 7 have tiles,
        // and the figure is 3.
        QTest::newRow("waiting 3, 5, 7: the lowest is next")
            << "3W 5W 7W" << kNames[3] << "Call patient" << false << true << "5 7"
            << "3";
        QTest::newRow("waiting out of order: still the lowest")
            << "9W 4W" << kNames[4] << "Call patient" << false << true << "9"
            << "2";
        // Token 4 is current because it is in consultation. The called token 2 gets no tile yet is
        // counted, so one tile goes with a figure of 3. Pause replaces skip here.
        QTest::newRow("in consultation beats called and a lower waiting number")
            << "2C 3W 4I" << kNames[4] << "Resume consultation" << true << false << "3"
            << "3";
        // With nobody waiting or in consultation, list order decides and not the number; the next
        // case reverses the list to prove it. The other called token counts but has no tile, and
        // skip is not offered.
        QTest::newRow("only called: the first in list order")
            << "2C 6C" << kNames[2] << "Call patient" << false << false << ""
            << "2";
        QTest::newRow("only called, listed the other way round")
            << "6C 2C" << kNames[6] << "Call patient" << false << false << ""
            << "2";
        // Of five rows only 4 and 5 remain: 4 is current, 5 has the tile, and the figure is 2.
        QTest::newRow("skipped, completed and cancelled are neither listed nor counted")
            << "1S 2D 3X 4W 5W" << kNames[4] << "Call patient" << false << true << "5"
            << "2";
        QTest::newRow("nobody left but the finished") << "1S 2D 3X"
                                                      << ""
                                                      << "" << false << false << ""
                                                      << "0";
    }

    void whoIsCurrentAndWhatTheQueueShows() {
        QFETCH(QString, rows);
        QFETCH(QString, current);
        QFETCH(QString, call);
        QFETCH(bool, pause);
        QFETCH(bool, skip);
        QFETCH(QString, tiles);
        QFETCH(QString, inQueue);

        auto screen = dashboard(rowsOf(rows), nullptr, belowFixture());
        screen->resize(1000, 800);
        QCOMPARE(labelText(screen.get(), "current-name"), current);
        QCOMPARE(labelText(screen.get(), "nobody-waiting"),
                 current.isEmpty() ? QStringLiteral("Nobody is waiting for consultation") : QString());
        // No button is read as "", so one comparison covers both the absence of the button and its
        // text.
        QCOMPARE(button(screen.get(), "call-patient") ? button(screen.get(), "call-patient")->text() : QString(), call);
        QCOMPARE(button(screen.get(), "pause-consultation") != nullptr, pause);
        QCOMPARE(button(screen.get(), "skip-patient") != nullptr, skip);
        QCOMPARE(tilesOf(screen.get()), tiles);
        // The placeholder depends on the tiles and not on the figure: with "2C 6C" two are
        // counted, yet the placeholder shows.
        QCOMPARE(screen->findChild<QWidget*>(QStringLiteral("queue-empty")) != nullptr, tiles.isEmpty());
        QCOMPARE(screen->findChild<ui::QvStat*>(QStringLiteral("stat-in-queue"))->value(), inQueue);
        // What the host puts under the patient shows only with a patient.
        QCOMPARE(screen->findChild<QWidget*>(QStringLiteral("below-fixture"))->isVisibleTo(screen.get()),
                 !current.isEmpty());
    }

    // The line runs code, age, gender, and a missing part leaves no separator behind. An age text
    // wins over the years, so "2y 3m" shows and not "2y"; gender gets one leading capital however
    // it was stored.
    void theDetailsLine_data() {
        QTest::addColumn<std::optional<QString>>("gender");
        QTest::addColumn<std::optional<QString>>("ageText");
        QTest::addColumn<std::optional<qint64>>("ageYears");
        QTest::addColumn<QString>("details");
        QTest::newRow("gender in capitals") << std::optional<QString>("MALE") << std::optional<QString>()
                                            << std::optional<qint64>(41) << "SUN-0003 · 41y · Male";
        QTest::newRow("empty gender adds nothing") << std::optional<QString>("") << std::optional<QString>("2y 3m")
                                                   << std::optional<qint64>(2) << "SUN-0003 · 2y 3m";
        QTest::newRow("no age, mixed-case gender") << std::optional<QString>("fEMALE") << std::optional<QString>()
                                                   << std::optional<qint64>() << "SUN-0003 · Female";
        QTest::newRow("code alone") << std::optional<QString>() << std::optional<QString>() << std::optional<qint64>()
                                    << "SUN-0003";
    }

    void theDetailsLine() {
        QFETCH(std::optional<QString>, gender);
        QFETCH(std::optional<QString>, ageText);
        QFETCH(std::optional<qint64>, ageYears);
        QFETCH(QString, details);
        QueueRow r = row(3, TokenStatus::waiting);
        r.gender = gender;
        r.ageText = ageText;
        r.ageYears = ageYears;
        // The function is checked alone and then through the screen, so a failure tells whether
        // the text or its display is wrong.
        QCOMPARE(screens::queueRowDetails(r), details);
        auto screen = dashboard({r});
        QCOMPARE(labelText(screen.get(), "current-details"), details);
    }

    void storedTextsStayPlainAndBlankComplaintsVanish() {
        // The blanks at both ends must go while the tags stay: the expected label is the trimmed
        // text inside curly quotes.
        QueueRow current = row(1, TokenStatus::called, QStringLiteral("  <b>Fever</b> & cough "));
        current.name = QStringLiteral("<i>Asha</i>");
        current.flagLabels = {QStringLiteral("<u>Penicillin</u>"), QStringLiteral("Diabetes")};
        QueueRow next = row(2, TokenStatus::waiting, QStringLiteral("   "));
        next.flagLabels = {QStringLiteral("Asthma")};
        auto screen = dashboard({current, next});
        auto* name = shownChild<QLabel>(screen.get(), "current-name");
        QCOMPARE(name->text(), QStringLiteral("<i>Asha</i>"));
        QCOMPARE(name->textFormat(), Qt::PlainText);
        auto* complaint = shownChild<QLabel>(screen.get(), "current-complaint");
        QCOMPARE(complaint->text(), QStringLiteral("“<b>Fever</b> & cough”"));
        QCOMPARE(complaint->textFormat(), Qt::PlainText);
        QVERIFY(complaint->font().italic());
        const QList<ui::QvFlagChip*> chips = screen->findChildren<ui::QvFlagChip*>();
        // The whole screen is searched, so two chips means that both belong to the current patient
        // and the waiting row's flag added none.
        QCOMPARE(chips.size(), 2);
        // flagLabels holds bare texts without a severity, and both are expected to show as severe.
        QVERIFY(chips.at(0)->severe() && chips.at(1)->severe());
        // The waiting tile: no complaint line for a blank one, a warning for its flag.
        QWidget* tile = screen->findChild<QWidget*>(QStringLiteral("queue-tile-2"));
        QVERIFY(tile->findChild<QWidget*>(QStringLiteral("tile-complaint")) == nullptr);
        QVERIFY(tile->findChild<QWidget*>(QStringLiteral("tile-flagged")) != nullptr);
    }

    // Clicks each control once and reads the log, then does so again after new rows, because the
    // controls must then pass on the new current row.
    void eachControlCallsBackWithItsRow() {
        Calls calls;
        auto screen = dashboard(rowsOf("3W 5W 7W"), &calls, nullptr, 4);
        screen->resize(1000, 800);
        // Tiles are clicked at the centre of their rectangle, so the screen gets its size and is
        // shown before positions are taken.
        screen->show();
        QTest::mouseClick(button(screen.get(), "call-patient"), Qt::LeftButton);
        QTest::mouseClick(button(screen.get(), "skip-patient"), Qt::LeftButton);
        QWidget* tile = screen->findChild<QWidget*>(QStringLiteral("queue-tile-7"));
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        QWidget* awaiting = screen->findChild<QWidget*>(QStringLiteral("awaiting-billing-tap"));
        QTest::mouseClick(awaiting, Qt::LeftButton, Qt::NoModifier, awaiting->rect().center());
        // The "In the queue" figure reacts to nothing.
        QWidget* inQueue = screen->findChild<QWidget*>(QStringLiteral("stat-in-queue"));
        QTest::mouseClick(inQueue, Qt::LeftButton, Qt::NoModifier, inQueue->rect().center());
        // Five clicks give four entries, in click order. Opening reports tile 7, while call and
        // skip report the current token 3.
        QCOMPARE(calls.log, (QStringList{"call 3", "skip 3", "open 7", "awaiting billing"}));

        calls.log.clear();
        screen->setRows(rowsOf("3W 4I"));
        // Lets the event loop delete the widgets that the new rows replaced before the next
        // clicks.
        QTest::qWait(10);
        // Resuming uses the same button and the same action as calling, so token 4, already in
        // consultation, is logged as "call 4".
        QTest::mouseClick(button(screen.get(), "call-patient"), Qt::LeftButton);
        QTest::mouseClick(button(screen.get(), "pause-consultation"), Qt::LeftButton);
        QCOMPARE(calls.log, (QStringList{"call 4", "pause 4"}));
    }

    // The action calls setRows while the clicked widget is still handling its own mouse event.
    // Deleting that widget at once would leave the handler running on freed memory, so removal has
    // to wait for the event loop.
    void aTileRedrawnFromItsOwnClickDoesNotCrash() {
        std::unique_ptr<ConsultationHomeScreen> screen;
        // The screen does not exist yet when this is made. It is captured by reference and read
        // only on a click, after the assignment below.
        auto redraw = [&screen](const QueueRow&) { screen->setRows(rowsOf("3W")); };
        screen = std::make_unique<ConsultationHomeScreen>(rowsOf("3W 5W"), redraw, redraw, redraw, redraw, nullptr, 0,
                                                          [] {});
        screen->resize(1000, 800);
        screen->show();
        QWidget* tile = screen->findChild<QWidget*>(QStringLiteral("queue-tile-5"));
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        // Deferred deletions run here, so a fault in them would surface inside this test.
        QTest::qWait(10);
        QTest::mouseClick(button(screen.get(), "call-patient"), Qt::LeftButton);
        QTest::qWait(10);
        // Only token 3 is left and it is the current patient, so there are no tiles.
        QCOMPARE(tilesOf(screen.get()), QString());
    }

    void updatesInPlace() {
        auto screen = dashboard(rowsOf("3W 5W"), nullptr, belowFixture(), 2);
        screen->resize(1000, 800);
        screen->show();
        QCOMPARE(screen->findChild<ui::QvStat*>(QStringLiteral("stat-awaiting-billing"))->value(), QStringLiteral("2"));
        // Changes the figure without passing any rows.
        screen->setAwaitingBillingCount(3);
        QCOMPARE(screen->findChild<ui::QvStat*>(QStringLiteral("stat-awaiting-billing"))->value(), QStringLiteral("3"));
        // The same queue read again leaves the controls, and the focus, where they are.
        QApplication::setActiveWindow(screen.get());
        QPushButton* call = button(screen.get(), "call-patient");
        // hasFocus is true only in the active window, which is why the screen was activated first.
        call->setFocus();
        // This is a newly built list with equal contents, so the screen has to compare values to
        // see that nothing changed. A rebuild would replace the button and drop the keyboard
        // focus.
        screen->setRows(rowsOf("3W 5W"));
        QTest::qWait(10);
        QCOMPARE(button(screen.get(), "call-patient"), call);
        QVERIFY(call->hasFocus());
        // With nobody current the view below is hidden but not deleted: the same fixture must
        // reappear when token 8 arrives.
        screen->setRows({});
        QTest::qWait(10);
        QCOMPARE(labelText(screen.get(), "nobody-waiting"), QStringLiteral("Nobody is waiting for consultation"));
        QVERIFY(!screen->findChild<QWidget*>(QStringLiteral("below-fixture"))->isVisibleTo(screen.get()));
        screen->setRows(rowsOf("8W"));
        QTest::qWait(10);
        QVERIFY(screen->findChild<QWidget*>(QStringLiteral("below-fixture"))->isVisibleTo(screen.get()));
        // A new view under the patient replaces the old one.
        QPointer<QWidget> old = screen->findChild<QWidget*>(QStringLiteral("below-fixture"));
        auto* replacement = new QLabel(QStringLiteral("Another"));
        screen->setBelowPatient(replacement);
        QTest::qWait(10);
        // A QPointer turns null when its object is destroyed, so this proves that the old view was
        // deleted and not just hidden. The wait before it leaves time for a deferred deletion.
        QVERIFY(old.isNull());
        QCOMPARE(screen->belowPatient(), replacement);
        QVERIFY(replacement->isVisibleTo(screen.get()));
    }

    void twoColumnsFrom760PixelsOfItsOwnWidth() {
        auto screen = dashboard(rowsOf("3W 5W"));
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(screen.get());
        // The stretch takes up the rest of the 1400 pixels, leaving the dashboard at its fixed
        // width.
        layout->addStretch(1);
        window.resize(1400, 800);
        window.show();
        // The window is wide either way: only the dashboard's own width counts.
        screen->setFixedWidth(759);
        // A new width reaches the screen through layout and resize events, so the check is
        // repeated until they have been handled.
        QTRY_VERIFY(!screen->twoColumns());
        auto* patient = screen->findChild<QWidget*>(QStringLiteral("patient-column"));
        auto* queue = screen->findChild<QWidget*>(QStringLiteral("queue-column"));
        // In one column the patient comes first, above the queue. In two columns the queue moves
        // to the left and both start at the same height, as checked below.
        QTRY_VERIFY(patient->mapTo(screen.get(), QPoint()).y() < queue->mapTo(screen.get(), QPoint()).y());
        screen->setFixedWidth(760);
        QTRY_VERIFY(screen->twoColumns());
        QTRY_VERIFY(queue->mapTo(screen.get(), QPoint()).x() < patient->mapTo(screen.get(), QPoint()).x());
        QCOMPARE(queue->mapTo(screen.get(), QPoint()).y(), patient->mapTo(screen.get(), QPoint()).y());
        layout->removeWidget(screen.get());
        // addWidget made the window the parent, and the window is destroyed before the unique_ptr.
        // Without this the window would delete the screen and the unique_ptr would delete it a
        // second time.
        screen->setParent(nullptr);
    }

    // The row names become part of the picture names, so "called" yields dashboard-called-759 and
    // dashboard-called-760.
    void gallery_data() {
        QTest::addColumn<QString>("rows");
        QTest::newRow("empty") << "";
        QTest::newRow("waiting-only") << "3W 5W 7W 8W";
        QTest::newRow("called") << "2C 3W 5W";
        QTest::newRow("in-consultation") << "1D 2I 3W 4C 6W";
    }

    void gallery() {
        QFETCH(QString, rows);
        QList<QueueRow> queue = rowsOf(rows);
        for (QueueRow& r : queue) {
            // Even tokens get the long complaint and FEMALE, odd ones the short complaint and
            // MALE, so a picture with several patients shows both.
            r.complaint = r.number % 2 == 0 ? std::optional<QString>(QStringLiteral("Fever and body ache since Monday"))
                                            : std::optional<QString>(QStringLiteral("Cough"));
            // Follows the token number, so token 3 is 23 years old.
            r.ageYears = 20 + r.number;
            r.gender = r.number % 2 == 0 ? QStringLiteral("FEMALE") : QStringLiteral("MALE");
            // Token 3 is current in "waiting-only" and a tile in "called" and "in-consultation",
            // so the pictures show flags in both places.
            if (r.number == 3)
                r.flagLabels = {QStringLiteral("Penicillin allergy"), QStringLiteral("Type 2 diabetes")};
        }
        for (int width : {759, 760}) {
            auto screen = dashboard(queue, nullptr, belowFixture(), 2);
            test::savePicture(screen.get(), QStringLiteral("dashboard-%1-%2").arg(QTest::currentDataTag()).arg(width),
                              QSize(width, 800));
            // The width is handed to savePicture and not set here, so this check has to come after
            // it. 759 must give one column and 760 two.
            QCOMPARE(screen->twoColumns(), width == 760);
        }
    }
};

QTEST_MAIN(TestHomeDashboard)
#include "test_home_dashboard.moc"
