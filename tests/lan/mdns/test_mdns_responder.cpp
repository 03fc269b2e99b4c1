// The responder's choices without a network: which addresses are announced, how the
// labels are formed, and what each query is answered with. No socket is opened here; the
// network behaviour is tested inside a private network namespace (tests/lan/netns).

#include "lan/mdns/mdns_responder.h"

#include "lan/mdns/dns_query.h"
#include "qv/build_info.h"

#include <QTest>

using namespace qv::lan;
using qv::test::dnsQuery;

namespace {

// The list is captured by value because callers pass temporaries, which are gone by the time the
// returned function is called.
InterfaceLister listing(const QList<LocalInterface>& interfaces) {
    return [interfaces] { return interfaces; };
}

// Two addresses, so that the A records show which one is answered.
ClinicAdvertisement sampleAdvertisement() {
    return advertisementFor({"192.168.1.20", "192.168.1.21"}, "AB_12", "Sunrise Clinic", 8443);
}

// This name and the two below are spelled out and not taken from the advertisement, so a change in
// how names are formed fails the tests instead of changing the expected values with it.
QStringList service() {
    return {"_quorvanta", "_tcp", "local"};
}
QStringList instance() {
    return {"Sunrise Clinic", "_quorvanta", "_tcp", "local"};
}
QStringList host() {
    return {"quorvanta-ab-12", "local"};
}

} // namespace

// buildsTheRecords compares the advertisement with records written out by hand, and answersQueries
// then picks its expected answers from that same list. When both fail, start with the first.
class MdnsResponderTest : public QObject {
    Q_OBJECT

private slots:
    // Addresses fall into three groups: private ones on ordinary interfaces, private ones on
    // virtual adapters, then link-local ones. The first group that is not empty is the whole
    // result, so groups are not mixed. Public addresses and loopback interfaces are left out.
    void choosesAddresses_data() {
        QTest::addColumn<QList<LocalInterface>>("interfaces");
        QTest::addColumn<QStringList>("addresses");
        const LocalInterface loopback{"lo", true, {"127.0.0.1"}};
        QTest::newRow("Wi-Fi before a virtual adapter")
            << QList<LocalInterface>{{"vEthernet (WSL)", false, {"172.20.0.1"}}, {"Wi-Fi", false, {"192.168.1.20"}}}
            << QStringList{"192.168.1.20"};
        QTest::newRow("virtual adapter alone")
            << QList<LocalInterface>{loopback, {"vEthernet (WSL)", false, {"172.20.0.1"}}} << QStringList{"172.20.0.1"};
        QTest::newRow("virtual before link-local")
            << QList<LocalInterface>{{"eth0", false, {"169.254.7.8"}}, {"docker0", false, {"172.17.0.1"}}}
            << QStringList{"172.17.0.1"};
        QTest::newRow("link-local only") << QList<LocalInterface>{loopback, {"Ethernet", false, {"169.254.10.20"}}}
                                         << QStringList{"169.254.10.20"};
        QTest::newRow("public and loopback only")
            << QList<LocalInterface>{loopback, {"eth0", false, {"8.8.8.8", "172.32.0.1"}}} << QStringList{};
        // The interface's loopback flag decides, even though the address itself is in a private
        // range.
        QTest::newRow("private address on a loopback interface")
            << QList<LocalInterface>{{"lo", true, {"10.1.1.1"}}} << QStringList{};
        // The ZeroTier address is private but sits on a virtual adapter, so it is dropped once an
        // ordinary interface has one. Within the group the order of the list is kept.
        QTest::newRow("every private address in the platform's order")
            << QList<LocalInterface>{{"eth0", false, {"10.0.0.5", "8.8.4.4", "10.0.0.6"}},
                                     {"wlan0", false, {"192.168.0.2"}},
                                     {"ZeroTier One", false, {"10.147.17.1"}}}
            << QStringList{"10.0.0.5", "10.0.0.6", "192.168.0.2"};
        QTest::newRow("every virtual word")
            << QList<LocalInterface>{{"WSL", false, {"10.1.0.1"}},
                                     {"Hyper-V Switch", false, {"10.2.0.1"}},
                                     {"VMware Network Adapter VMnet8", false, {"10.3.0.1"}},
                                     {"vmnet1", false, {"10.4.0.1"}},
                                     {"VirtualBox Host-Only", false, {"10.5.0.1"}},
                                     {"vboxnet0", false, {"10.6.0.1"}},
                                     {"Tailscale", false, {"100.64.0.1", "10.7.0.1"}},
                                     {"eth1", false, {"169.254.1.1"}}}
            << QStringList{"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1", "10.5.0.1", "10.6.0.1", "10.7.0.1"};
        QTest::newRow("no interfaces") << QList<LocalInterface>{} << QStringList{};
    }

    void choosesAddresses() {
        QFETCH(QList<LocalInterface>, interfaces);
        QFETCH(QStringList, addresses);
        QCOMPARE(localAddresses(listing(interfaces)), addresses);
    }

    // These fail before any socket is made, so they run outside a network namespace.
    void advertiseGivesNoneWithAReason() {
        // advertise reports failure through an empty responder and a reason and not through an
        // exception, so callers have to check `responder`.
        const MdnsStart nothingToAnnounce =
            advertise("AB_12", "Sunrise", 8443, listing({{"lo", true, {"127.0.0.1"}}, {"eth0", false, {"8.8.8.8"}}}));
        QVERIFY(!nothingToAnnounce.responder);
        QCOMPARE(nothingToAnnounce.reason, QStringLiteral("no private or link-local IPv4 address to announce"));

        // An exception from the lister is caught inside advertise, and its text is put after the
        // colon of the reason.
        const MdnsStart listingFails = advertise(
            "AB_12", "Sunrise", 8443, []() -> QList<LocalInterface> { throw std::runtime_error("permission denied"); });
        QVERIFY(!listingFails.responder);
        QCOMPARE(listingFails.reason, QStringLiteral("the network interfaces could not be listed: permission denied"));

        // A code long enough to push the host label over 63 bytes cannot be written.
        const MdnsStart tooLong =
            advertise(QString(60, u'x'), "Sunrise", 8443, listing({{"eth0", false, {"192.168.1.2"}}}));
        // "quorvanta-" has 10 bytes and the code 60, so the host label would take 70. Only the
        // start of the reason is compared, since the whole label follows in it.
        QVERIFY(!tooLong.responder);
        QVERIFY2(tooLong.reason.startsWith("the clinic cannot be announced: label too long for DNS: \"quorvanta-xxx"),
                 qPrintable(tooLong.reason));
    }

    // The rows stand on both sides of the edges of 172.16 to 172.31 and 192.168. Link-local
    // addresses are not private here, which lets localAddresses rank them behind the private ones.
    // Malformed text gives false and no error.
    void tellsPrivateAddresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPrivateAddress");
        QTest::newRow("10/8") << "10.255.0.1" << true;
        QTest::newRow("172.15") << "172.15.255.255" << false;
        QTest::newRow("172.16") << "172.16.0.0" << true;
        QTest::newRow("172.31") << "172.31.255.255" << true;
        QTest::newRow("172.32") << "172.32.0.0" << false;
        QTest::newRow("192.168") << "192.168.0.1" << true;
        QTest::newRow("192.169") << "192.169.0.1" << false;
        QTest::newRow("public") << "8.8.8.8" << false;
        QTest::newRow("link-local") << "169.254.1.1" << false;
        QTest::newRow("three parts") << "10.0.1" << false;
        QTest::newRow("five parts") << "10.0.0.1.5" << false;
        QTest::newRow("letters") << "ten.0.0.1" << false;
        QTest::newRow("second part not a number") << "172.x.0.1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("signed") << "+10.0.0.1" << false;
    }

    void tellsPrivateAddresses() {
        QFETCH(QString, address);
        QFETCH(bool, isPrivateAddress);
        QCOMPARE(isPrivate(address), isPrivateAddress);
    }

    // Letters are lowered, and a run of anything but ASCII letters and digits becomes one hyphen,
    // with none left at the ends of the code. "--A  b__C--" thus gives "a-b-c", and "Ärzte-1"
    // loses its first letter. When nothing remains, "clinic" stands in, so the label does not end
    // in a hyphen.
    void formsHostLabels_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("label");
        QTest::newRow("underscore") << "AB_12"
                                    << "quorvanta-ab-12";
        QTest::newRow("runs and ends") << "--A  b__C--"
                                       << "quorvanta-a-b-c";
        QTest::newRow("symbols only") << "_*&"
                                      << "quorvanta-clinic";
        QTest::newRow("empty") << ""
                               << "quorvanta-clinic";
        QTest::newRow("non-ASCII letters") << "Ärzte-1"
                                           << "quorvanta-rzte-1";
    }

    void formsHostLabels() {
        QFETCH(QString, code);
        QFETCH(QString, label);
        QCOMPARE(hostLabelFor(code), label);
    }

    // The name is trimmed and then cut to at most 63 bytes of UTF-8, the limit of a DNS label. A
    // blank name gets a fixed text, because an empty label cannot be written.
    void formsInstanceLabels_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        const QString sixtyThree = QString(63, u'a');
        QTest::newRow("trimmed") << "  Sunrise Clinic \t"
                                 << "Sunrise Clinic";
        QTest::newRow("blank") << " \n "
                               << "Quorvanta clinic";
        QTest::newRow("empty") << ""
                               << "Quorvanta clinic";
        QTest::newRow("63 bytes kept") << sixtyThree << sixtyThree;
        QTest::newRow("64 bytes cut") << sixtyThree + u'b' << sixtyThree;
        // 35 two-byte letters are 70 bytes: 31 of them fit.
        QTest::newRow("70 bytes of two-byte letters") << QString(35, u'ж') << QString(31, u'ж');
        // Four-byte characters (surrogate pairs in UTF-16) are never split.
        QTest::newRow("emoji") << QStringLiteral("😀").repeated(20) << QStringLiteral("😀").repeated(15);
        // An accent written as a combining mark stays with its letter.
        QTest::newRow("combining marks") << QString(62, u'a') + QStringLiteral("e\u0301") << QString(62, u'a');
        // The first 63 bytes end in the space, so the text has to be trimmed again after the cut.
        // Trimming before it would not be enough.
        QTest::newRow("space at the cut") << QString(62, u'a') + QStringLiteral(" bb") << QString(62, u'a');
    }

    void formsInstanceLabels() {
        QFETCH(QString, name);
        QFETCH(QString, label);
        QCOMPARE(instanceLabelFor(name), label);
        // Checks the expected value and not the function's result, so a row with a label over the
        // limit is caught as a mistake in the table.
        QVERIFY(label.toUtf8().size() <= 63);
        // The records of such an advertisement can always be written.
        buildResponse(advertisementFor({"10.0.0.1"}, "AB_12", name, 8443).all());
    }

    void buildsTheRecords() {
        const ClinicAdvertisement ad = sampleAdvertisement();
        QCOMPARE(ad.instance, QStringLiteral("Sunrise Clinic"));
        QCOMPARE(ad.hostLabel, QStringLiteral("quorvanta-ab-12"));
        // The order matters, since the entries are written to the TXT data as listed. The port is
        // text here and a binary number in the SRV record.
        const TxtEntries txt{{"code", "AB_12"}, {"version", qv::kAppVersion}, {"port", "8443"}, {"api", "/health"}};
        QCOMPARE(ad.txt, txt);
        // Ties the test to the current version text, so raising the application version means
        // changing this line too.
        QCOMPARE(QString::fromLatin1(qv::kAppVersion), QStringLiteral("2.1.72"));

        // Records that depend on the host, SRV and A, live 120 seconds, and PTR and TXT 4500. PTR
        // alone leaves the last field false: other clinics can hold a record under the same
        // service name, and the cache-flush bit would drop theirs.
        const QList<Record> expected{
            {service(), dns::kTypePtr, 4500, encodeName(instance()), false},
            {instance(), dns::kTypeSrv, 120, srvData(8443, host()), true},
            {instance(), dns::kTypeTxt, 4500, txtData(txt), true},
            {host(), dns::kTypeA, 120, aData("192.168.1.20"), true},
            {host(), dns::kTypeA, 120, aData("192.168.1.21"), true},
        };
        QCOMPARE(ad.all(), expected);
        // The service list record is not part of all(), so it is compared on its own.
        QCOMPARE(
            ad.serviceListPtr(),
            (Record{{"_services", "_dns-sd", "_udp", "local"}, dns::kTypePtr, 4500, encodeName(service()), false}));
    }

    void answersQueries_data() {
        const ClinicAdvertisement ad = sampleAdvertisement();
        const QList<Record> all = ad.all();
        // Picks by position and so relies on the order of all(): PTR, SRV, TXT, then one A record
        // per address.
        const Record ptr = all[0], srv = all[1], txt = all[2], a1 = all[3], a2 = all[4];

        QTest::addColumn<QList<Question>>("questions");
        QTest::addColumn<QList<Record>>("answers");
        QTest::addColumn<QList<Record>>("additional");
        QTest::addColumn<bool>("unicast");

        // The additional records are those of all() that are not answers, in the same order, so
        // one exchange gives a client the port, the text and the addresses.
        QTest::newRow("PTR for the service") << QList<Question>{{service(), dns::kTypePtr, false}} << QList<Record>{ptr}
                                             << QList<Record>{srv, txt, a1, a2} << false;
        QTest::newRow("TXT for the instance") << QList<Question>{{instance(), dns::kTypeTxt, false}}
                                              << QList<Record>{txt} << QList<Record>{ptr, srv, a1, a2} << false;
        // ANY gives the records stored under the instance name, SRV and TXT. The PTR belongs to
        // the service name and merely points to the instance, so it goes to the additional
        // records.
        QTest::newRow("ANY for the instance") << QList<Question>{{instance(), dns::kTypeAny, false}}
                                              << QList<Record>{srv, txt} << QList<Record>{ptr, a1, a2} << false;
        // The second address is missing from both lists: it is not an answer, and it is not added
        // behind the first one either.
        QTest::newRow("ANY for the host: first address only")
            << QList<Question>{{host(), dns::kTypeAny, false}} << QList<Record>{a1} << QList<Record>{ptr, srv, txt}
            << false;
        QTest::newRow("A for the host in other case")
            << QList<Question>{{{"QUORVANTA-AB-12", "Local"}, dns::kTypeA, false}} << QList<Record>{a1}
            << QList<Record>{ptr, srv, txt} << false;
        // The answer is not in all(), so nothing is taken out and all five records follow as
        // additional ones.
        QTest::newRow("service list") << QList<Question>{{{"_services", "_dns-sd", "_udp", "local"},
                                                          dns::kTypePtr,
                                                          false}}
                                      << QList<Record>{ad.serviceListPtr()} << all << false;
        // The second question asks for ANY but matches the same PTR, which must appear once in the
        // reply.
        QTest::newRow("the same question twice")
            << QList<Question>{{service(), dns::kTypePtr, false}, {service(), dns::kTypeAny, false}}
            << QList<Record>{ptr} << QList<Record>{srv, txt, a1, a2} << false;
        QTest::newRow("unicast-response bit") << QList<Question>{{service(), dns::kTypePtr, true}} << QList<Record>{ptr}
                                              << QList<Record>{srv, txt, a1, a2} << true;
        // The bit counts on a question that gets an answer. Here it stands on a name that is not
        // ours, so the reply stays multicast.
        QTest::newRow("unicast bit on an unanswered question only")
            << QList<Question>{{{"other", "local"}, dns::kTypeA, true}, {host(), dns::kTypeA, false}}
            << QList<Record>{a1} << QList<Record>{ptr, srv, txt} << false;
        // The name matches but there is no record of this type, and then no reply is sent at all,
        // not even an empty one.
        QTest::newRow("AAAA for the host")
            << QList<Question>{{host(), dns::kTypeAaaa, true}} << QList<Record>{} << QList<Record>{} << false;
        QTest::newRow("SRV for the service name")
            << QList<Question>{{service(), dns::kTypeSrv, false}} << QList<Record>{} << QList<Record>{} << false;
        QTest::newRow("another name") << QList<Question>{{{"printer", "local"}, dns::kTypeAny, false}}
                                      << QList<Record>{} << QList<Record>{} << false;
        // The whole instance name has to match. Sharing the service part at the end is not enough,
        // or one clinic would answer for another.
        QTest::newRow("another instance of the service")
            << QList<Question>{{{"Other Clinic", "_quorvanta", "_tcp", "local"}, dns::kTypeAny, false}}
            << QList<Record>{} << QList<Record>{} << false;
        QTest::newRow("no questions") << QList<Question>{} << QList<Record>{} << QList<Record>{} << false;
    }

    void answersQueries() {
        QFETCH(QList<Question>, questions);
        QFETCH(QList<Record>, answers);
        QFETCH(QList<Record>, additional);
        QFETCH(bool, unicast);
        const std::optional<MdnsReply> reply = replyTo(sampleAdvertisement(), dnsQuery(0x5a5a, questions));
        // A row without answers expects no reply, and its other two columns are then not compared.
        QCOMPARE(reply.has_value(), !answers.isEmpty());
        if (!reply)
            return;
        // Comparing the whole message also checks the order of the records and that the reply
        // repeats the query's id, 0x5a5a.
        QCOMPARE(reply->message, buildResponse(answers, additional, 0x5a5a));
        QCOMPARE(reply->unicast, unicast);
    }

    void ignoresResponsesAndGarbage() {
        const ClinicAdvertisement ad = sampleAdvertisement();
        // Its own announcement and goodbye come back on the socket.
        QVERIFY(!replyTo(ad, buildResponse(ad.all())));
        // A response carrying a question it would answer.
        QByteArray response = dnsQuery(7, {{service(), dns::kTypePtr, true}});
        // Sets the response bit in the high flags byte and leaves the question intact, so this bit
        // alone is the reason for silence. Answering responses could make two responders reply to
        // each other without end.
        response[2] = char(0x80);
        QVERIFY(!replyTo(ad, response));
        QVERIFY(!replyTo(ad, QByteArray()));
        // The last byte of the class is cut off. With it the question would be answered, so the
        // row shows that a query which does not decode gets no reply.
        QVERIFY(!replyTo(ad, dnsQuery(7, {{service(), dns::kTypePtr, true}}).chopped(1)));
    }
};

QTEST_GUILESS_MAIN(MdnsResponderTest)
#include "test_mdns_responder.moc"
