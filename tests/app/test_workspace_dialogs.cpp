// The workspace's questions and its awaiting-billing list: which answer goes ahead, what
// each consultation's line says, and that only the doctor's own consultations with a
// known token can be changed from the list.

#include "app/workspace_dialogs.h"
#include "async/scheduler.h"
#include "async/start.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace qv;
using services::AwaitingConsultation;

namespace {

const QString kMe = QStringLiteral("u-me");

template <typename T> T* findIn(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// Runs a task to its end while the test drives the widgets, then gives its result.
template <typename T> struct Running {
    std::optional<T> result;
    bool done = false;
};

template <typename T> QCoro::Task<void> keep(QCoro::Task<T> task, std::shared_ptr<Running<T>> into) {
    into->result = co_await std::move(task);
    into->done = true;
}

} // namespace

Q_DECLARE_METATYPE(AwaitingConsultation)

class WorkspaceDialogsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<async::FakeScheduler> m_scheduler;
    std::unique_ptr<ui::QvNavigator> m_nav;

    QWidget* dialog(const QString& name) { return m_nav->findChild<QWidget*>(name); }

private slots:
    void initTestCase() {
        test::useTestPaths();
        ui::qvInstallTheme(*qApp);
    }
    void init() {
        m_scheduler = std::make_unique<async::FakeScheduler>();
        m_nav = std::make_unique<ui::QvNavigator>(*m_scheduler);
        m_nav->setRoot(new QWidget);
        m_nav->resize(1000, 700);
        m_nav->show();
    }
    void cleanup() {
        m_nav.reset();
        m_scheduler.reset();
    }

    void onlyTheAnswerThatGoesAheadIsYes_data() {
        QTest::addColumn<QString>("press"); // a button's suffix, or "escape"
        QTest::addColumn<bool>("answer");
        QTest::newRow("go ahead") << "-confirm" << true;
        QTest::newRow("way back") << "-back" << false;
        QTest::newRow("escape") << "escape" << false;
    }
    void onlyTheAnswerThatGoesAheadIsYes() {
        QFETCH(QString, press);
        QFETCH(bool, answer);
        auto running = std::make_shared<Running<bool>>();
        app::Question question{"skip-dialog", "Skip this patient?", "Token 4 · <b>Asha</b> will be taken out.",
                               "Go back",     "Skip patient",       true};
        async::start(keep(app::ask(*m_nav, question), running));
        QWidget* shown = dialog("skip-dialog");
        QVERIFY(shown);
        // A stored name is never read as markup.
        bool plain = false;
        for (QLabel* label : shown->findChildren<QLabel*>())
            plain |= label->text().contains("<b>Asha</b>") && label->textFormat() == Qt::PlainText;
        QVERIFY(plain);
        if (press == "escape")
            QVERIFY(m_nav->requestBack());
        else
            findIn<QPushButton>(shown, "skip-dialog" + press)->click();
        QTRY_VERIFY(running->done);
        QCOMPARE(*running->result, answer);
    }

    void eachConsultationsLine_data() {
        QTest::addColumn<AwaitingConsultation>("item");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("editable");
        const AwaitingConsultation mine{"tok-1", kMe, "Asha Rao", "SUN-000001", 7, 45000};
        QTest::newRow("mine, everything known") << mine << "Token 7 · SUN-000001 · ₹450.00" << true;
        AwaitingConsultation named = mine;
        named.doctorUserId = "u-other";
        QTest::newRow("another doctor, named") << named << "Token 7 · SUN-000001 · ₹450.00 · Dr Mehta" << false;
        AwaitingConsultation unnamed = mine;
        unnamed.doctorUserId = "u-gone";
        QTest::newRow("another doctor, not known")
            << unnamed << "Token 7 · SUN-000001 · ₹450.00 · Another doctor" << false;
        AwaitingConsultation noToken = mine;
        noToken.tokenId.reset();
        noToken.tokenNumber.reset();
        QTest::newRow("no token: no number and no edit") << noToken << "SUN-000001 · ₹450.00" << false;
        AwaitingConsultation numberUnknown = mine;
        numberUnknown.tokenNumber.reset();
        QTest::newRow("token without its number") << numberUnknown << "SUN-000001 · ₹450.00" << true;
        const AwaitingConsultation bare{"tok-2", kMe, "Patient record still arriving", "", std::nullopt, std::nullopt};
        QTest::newRow("nothing to say") << bare << "" << true;
    }
    void eachConsultationsLine() {
        QFETCH(AwaitingConsultation, item);
        QFETCH(QString, line);
        QFETCH(bool, editable);
        const QHash<QString, QString> names{{"u-other", "Dr Mehta"}, {kMe, "Dr Me"}};
        QCOMPARE(app::awaitingSubtitle(item, kMe, names), line);

        auto running = std::make_shared<Running<std::optional<AwaitingConsultation>>>();
        async::start(keep(app::showAwaitingBilling(*m_nav, {item}, kMe, names), running));
        QWidget* shown = dialog("awaiting-billing-dialog");
        QVERIFY(shown);
        QCOMPARE(findIn<QLabel>(shown, "awaiting-name")->text(), item.patientName);
        QLabel* below = findIn<QLabel>(shown, "awaiting-line");
        QCOMPARE(below ? below->text() : QString(), line);
        QPushButton* edit = findIn<QPushButton>(shown, "awaiting-edit-0");
        QCOMPARE(edit != nullptr, editable);
        if (edit)
            edit->click();
        else
            findIn<QPushButton>(shown, "awaiting-close")->click();
        QTRY_VERIFY(running->done);
        QCOMPARE(running->result->has_value(), editable);
        if (editable)
            QCOMPARE(**running->result, item);
    }

    // Thousands of unbilled visits: tiles only for the rows in sight and a screen around them,
    // at the top and again once scrolled to the end, where "Edit" gives that row's consultation.
    void aLongListMakesTilesOnlyForTheRowsInSight() {
        QList<AwaitingConsultation> items;
        for (int i = 0; i < 5000; ++i)
            items << AwaitingConsultation{QStringLiteral("tok-%1").arg(i),
                                          i % 2 ? kMe : QStringLiteral("u-other"),
                                          QStringLiteral("Patient %1").arg(i),
                                          QStringLiteral("SUN-%1").arg(i),
                                          i + 1,
                                          100 * i};
        auto running = std::make_shared<Running<std::optional<AwaitingConsultation>>>();
        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, {}), running));
        QWidget* shown = dialog("awaiting-billing-dialog");
        QVERIFY(shown);
        const QRegularExpression tileName(QStringLiteral("^awaiting-item-\\d+$"));
        const auto tiles = [shown, &tileName] { return shown->findChildren<QWidget*>(tileName).size(); };
        QTRY_VERIFY(findIn<QWidget>(shown, "awaiting-item-0"));
        QVERIFY2(tiles() < 100, qPrintable(QString::number(tiles())));
        QCOMPARE(findIn<QWidget>(shown, "awaiting-item-0")->findChild<QLabel*>("awaiting-name")->text(),
                 QStringLiteral("Patient 0"));
        test::savePicture(m_nav.get(), "awaiting_billing_long_top", QSize(1000, 700));

        QScrollArea* area = shown->findChild<QScrollArea*>();
        QVERIFY(area);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        QTRY_VERIFY(findIn<QWidget>(shown, "awaiting-item-4999"));
        QTRY_VERIFY(!findIn<QWidget>(shown, "awaiting-item-0"));
        QVERIFY2(tiles() < 100, qPrintable(QString::number(tiles())));
        // The last row is in sight: its tile lies within the area's viewport.
        QWidget* last = findIn<QWidget>(shown, "awaiting-item-4999");
        const QRect inViewport(last->mapTo(area->viewport(), QPoint(0, 0)), last->size());
        QVERIFY(area->viewport()->rect().contains(inViewport));
        test::savePicture(m_nav.get(), "awaiting_billing_long_end", QSize(1000, 700));
        findIn<QPushButton>(shown, "awaiting-edit-4999")->click();
        QTRY_VERIFY(running->done);
        QCOMPARE(**running->result, items[4999]);
    }

    void pictures() {
        const QHash<QString, QString> names{{"u-other", "Dr Mehta"}};
        const QList<AwaitingConsultation> items{
            {"tok-1", kMe, "Asha Rao", "SUN-000001", 7, 45000},
            {"tok-2", "u-other", "Bhavesh Kumar Subramanian Iyer", "SUN-000002", 12, 120050},
            {std::nullopt, kMe, "Patient record still arriving", "", std::nullopt, std::nullopt},
            {"tok-4", "u-gone", "Chitra", "SUN-000004", 3, std::nullopt},
        };
        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, names),
                          std::make_shared<Running<std::optional<AwaitingConsultation>>>()));
        test::savePicture(m_nav.get(), "awaiting_billing_1000", QSize(1000, 700));
        test::savePicture(m_nav.get(), "awaiting_billing_420", QSize(420, 700));
        m_nav->popToRoot();

        async::start(keep(app::showAwaitingBilling(*m_nav, {}, kMe, names),
                          std::make_shared<Running<std::optional<AwaitingConsultation>>>()));
        test::savePicture(m_nav.get(), "awaiting_billing_empty", QSize(1000, 700));
        m_nav->popToRoot();

        app::Question question{"leave-dialog",
                               "Leave this consultation?",
                               "What you have typed is saved as a draft and will be here when you come back. The "
                               "patient goes back into the queue, so they can be called again — or seen by somebody "
                               "else.",
                               "Stay",
                               "Leave",
                               false};
        async::start(keep(app::ask(*m_nav, question), std::make_shared<Running<bool>>()));
        test::savePicture(m_nav.get(), "leave_question", QSize(1000, 700));
        m_nav->popToRoot();
        app::Question skip{"skip-dialog",
                           "Skip this patient?",
                           "Token 4 · Asha Rao will be taken out of the queue as a no-show. If they arrive later, "
                           "find them in Patients and start their consultation from there.",
                           "Go back",
                           "Skip patient",
                           true};
        async::start(keep(app::ask(*m_nav, skip), std::make_shared<Running<bool>>()));
        test::savePicture(m_nav.get(), "skip_question", QSize(1000, 700));
        m_nav->popToRoot();
    }
};

QTEST_MAIN(WorkspaceDialogsTest)
#include "test_workspace_dialogs.moc"
