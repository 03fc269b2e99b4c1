// Audit action labels, the problem and diagnostic action sets, and this computer's device
// label.

#include "qv/build_info.h"
#include "services/audit_context.h"
#include "services/audit_labels.h"

#include <QTest>

using namespace qv::services;

// Pins the label shown for an audit action, the sets of problem and diagnostic actions, and the
// text that names this computer. The table-driven slots take their rows from the slot of the same
// name ending in _data, which Qt Test runs first. The last slot sets a static default device and
// reads it back through contexts, and it leaves that default set when it ends.
class AuditLabelsTest : public QObject {
    Q_OBJECT

private slots:
    void labels_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("label");
        // From the table: first, last and a few between.
        QTest::newRow("first") << "app.launched"
                               << "App opened";
        QTest::newRow("flag added") << "patient.flag_added"
                                    << "Patient flag added";
        QTest::newRow("whatsapp") << "whatsapp.failed"
                                  << "WhatsApp message could not be sent";
        QTest::newRow("wifi") << "pharmacy.lan_adopted"
                              << "Pharmacy joined the clinic Wi-Fi";
        QTest::newRow("last") << "counter.request_failed"
                              << "Counter request failed";
        // Built from the words of an action the table does not know.
        QTest::newRow("recovered") << "sync.recovered"
                                   << "Sync Recovered";
        // The text splits at dots and underscores into empty, empty, bill, empty, re, opened,
        // empty. The empty pieces drop out, so the label has no doubled or outer spaces.
        QTest::newRow("underscores and empty pieces") << "._bill..re_opened_"
                                                      << "Bill Re Opened";
        // Only the first letter of a word is raised and the rest is not lowered, so the capital E
        // stays.
        QTest::newRow("rest of a word kept") << "user.mfaEnabled"
                                             << "User MfaEnabled";
        QTest::newRow("non-ASCII word") << "über.änderung"
                                        << "Über Änderung";
        // U+10428 takes two UTF-16 units in a QString, so its capital U+10400 comes out only if
        // the whole first code point is upper-cased, not the first QChar.
        QTest::newRow("surrogate pair first") << "sync.\U00010428x"
                                              << "Sync \U00010400x";
        // This misses the table's app.launched, whose label is "App opened", and so gets a label
        // built from its words.
        QTest::newRow("case matters for the table") << "App.Launched"
                                                    << "App Launched";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("only separators") << "._."
                                         << "";
    }
    void labels() {
        QFETCH(QString, action);
        QFETCH(QString, label);
        QCOMPARE(auditLabel(action), label);
    }

    void problemActionsAreTheFiveFailures() {
        const QStringList problems{"sync.refused", "sync.failed", "sync.held", "counter.request_failed",
                                   "pharmacy.request_failed"};
        for (const QString& action : problems)
            QVERIFY2(isProblemAction(action), qPrintable(action));
        // The near misses matter: sync.recovered shares its prefix with three problem actions, and
        // SYNC.FAILED shows that the comparison keeps case.
        for (const char* action : {"sync.uploaded", "app.launched", "sync.recovered", "", "SYNC.FAILED"})
            QVERIFY2(!isProblemAction(action), action);
    }

    void diagnosticActionsAreTheTenPrunedOnes() {
        QStringList actions = diagnosticAuditActions();
        // Both lists are sorted before comparing, so their order is free, while a missing, extra
        // or repeated action still fails.
        actions.sort();
        QStringList expected{"app.launched",
                             "pharmacy.app_launched",
                             "sync.uploaded",
                             "sync.downloaded",
                             "sync.held",
                             "sync.failed",
                             "pharmacy.reach_changed",
                             "pharmacy.request_failed",
                             "counter.request_failed",
                             "sync.recovered"};
        expected.sort();
        QCOMPARE(actions, expected);
    }

    void deviceLabel_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("label");
        const QString version = QString::fromLatin1(qv::kAppVersion);
        QTest::newRow("with host") << "front-desk"
                                   << "Doctor · windows · front-desk · " + version;
        // An empty host takes its separator with it, leaving three parts.
        QTest::newRow("without host") << ""
                                      << "Doctor · windows · " + version;
    }
    void deviceLabel() {
        QFETCH(QString, host);
        QFETCH(QString, label);
        QCOMPARE(auditDeviceLabel(host), label);
    }

    void contextDeviceFallsBackToThisComputer() {
        // The default has to be set before the empty context is asked, as that context has no
        // device of its own to return.
        AuditContext::setDefaultDevice("Doctor · windows · test-host · 1");
        QCOMPARE(AuditContext{}.currentDevice(), QString("Doctor · windows · test-host · 1"));
        QCOMPARE(AuditContext{}.currentActor(), std::optional<QString>());
        const AuditContext tablet{QString("u1"), QString("Pharmacy · Tab · via LAN")};
        QCOMPARE(tablet.currentDevice(), QString("Pharmacy · Tab · via LAN"));
        QCOMPARE(tablet.currentActor(), std::optional<QString>("u1"));
    }
};

QTEST_GUILESS_MAIN(AuditLabelsTest)
#include "test_audit_labels.moc"
