// The clinic settings value: reading the stored object strictly, writing it back, and
// changing the two switches.

#include "domain/clinic_settings.h"

#include <QJsonDocument>
#include <QTest>

using qv::domain::ClinicSettings;
using qv::domain::kDefaultClinicSettings;

namespace {

// Malformed text or a top-level value other than an object comes out as an empty object, which
// fromJson reads as the defaults. A row's JSON must therefore be well formed, or it tests
// something other than what it says.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Leaves the other fields at their defaults, so comparing whole values also shows that reading one
// key did not disturb the rest.
ClinicSettings withEditWindow(int minutes) {
    ClinicSettings s;
    s.editWindowMinutes = minutes;
    return s;
}

} // namespace

class ClinicSettingsTest : public QObject {
    Q_OBJECT

private slots:
    // An empty optional in the expected column means that the whole object is refused: one field
    // of the wrong type or range is enough, and no partly read settings come back.
    void fromJson_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<ClinicSettings>>("expected");
        QTest::newRow("empty object") << QByteArray("{}") << std::optional(kDefaultClinicSettings);
        // An explicit null counts as a missing key, for numbers, switches and texts alike.
        QTest::newRow("null fields") << QByteArray(R"({"editWindowMinutes":null,"averageConsultSeconds":null,)"
                                                   R"("doctorMayEnterAmount":null,"address":null,"phone":null,)"
                                                   R"("email":null,"whatsappEnabled":null})")
                                     << std::optional(kDefaultClinicSettings);
        QTest::newRow("fraction truncated")
            << QByteArray(R"({"editWindowMinutes":90.7})") << std::optional(withEditWindow(90));
        // Truncation drops the fraction, so -5.9 becomes -5 and not -6. Reading also lets a
        // negative window through.
        QTest::newRow("negative fraction toward zero")
            << QByteArray(R"({"editWindowMinutes":-5.9})") << std::optional(withEditWindow(-5));
        QTest::newRow("quoted number") << QByteArray(R"({"editWindowMinutes":"90"})")
                                       << std::optional<ClinicSettings>();
        QTest::newRow("1e300") << QByteArray(R"({"editWindowMinutes":1e300})") << std::optional<ClinicSettings>();
        // 2147483648 is one more than the largest 32-bit int. Converting a double that does not
        // fit an int is undefined in C++, so the range has to be checked before the conversion.
        QTest::newRow("just above the int range")
            << QByteArray(R"({"averageConsultSeconds":2147483648})") << std::optional<ClinicSettings>();
        QTest::newRow("number as address") << QByteArray(R"({"address":12})") << std::optional<ClinicSettings>();
        QTest::newRow("text as switch") << QByteArray(R"({"whatsappEnabled":"yes"})")
                                        << std::optional<ClinicSettings>();
        // Switches take JSON booleans and nothing else: 0 is refused, not read as false.
        QTest::newRow("number as switch")
            << QByteArray(R"({"doctorMayEnterAmount":0})") << std::optional<ClinicSettings>();

        // Numbers and switches here differ from the defaults (60, 380, true and false), so a field
        // that reading skipped would show. The 0 must survive as a real value, and the unknown key
        // in the row must be ignored.
        ClinicSettings full;
        full.whatsappEnabled = true;
        full.editWindowMinutes = 0;
        full.averageConsultSeconds = 600;
        full.doctorMayEnterAmount = false;
        full.address = "12 Hill Road";
        full.phone = "0471 222";
        full.email = "desk@clinic.in";
        QTest::newRow("every field") << QByteArray(R"({"editWindowMinutes":0,"averageConsultSeconds":600,)"
                                                   R"("doctorMayEnterAmount":false,"address":"12 Hill Road",)"
                                                   R"("phone":"0471 222","email":"desk@clinic.in",)"
                                                   R"("whatsappEnabled":true,"unknown":[1]})")
                                     << std::optional(full);
    }
    void fromJson() {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<ClinicSettings>, expected);
        QCOMPARE(ClinicSettings::fromJson(parse(json.constData())), expected);
    }

    // The address is set to an empty text while phone and email are left untouched, and all three
    // keys must be missing. Numbers and switches are written even at their defaults.
    void toJsonLeavesOutEmptyTextsAndWritesIntegers() {
        ClinicSettings s;
        s.address = "";
        const QJsonObject json = s.toJson();
        // QJsonObject keeps its keys sorted, so both expectations are in alphabetical order and
        // not in the order of the fields.
        QCOMPARE(json.keys(), (QStringList{"averageConsultSeconds", "doctorMayEnterAmount", "editWindowMinutes",
                                           "whatsappEnabled"}));
        QCOMPARE(QJsonDocument(json).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"averageConsultSeconds":380,"doctorMayEnterAmount":true,"editWindowMinutes":60,)"
                            R"("whatsappEnabled":false})"));
    }

    void toJsonRoundTrips() {
        ClinicSettings s;
        s.whatsappEnabled = true;
        s.editWindowMinutes = 1440;
        s.averageConsultSeconds = 3600;
        // Text outside ASCII must come back unchanged from the JSON values.
        s.address = QString::fromUtf8("कोच्चि");
        s.phone = "98";
        s.email = "a@b.in";
        QCOMPARE(ClinicSettings::fromJson(s.toJson()), std::optional(s));
    }

    // A switch that is not named in the argument keeps its current value. The numbers and texts
    // are moved off their defaults first, so a copy that started from fresh settings would be
    // noticed.
    void copyWithChangesOnlyTheGivenSwitches() {
        ClinicSettings s;
        s.editWindowMinutes = 15;
        s.averageConsultSeconds = 200;
        s.address = "addr";
        s.phone = "ph";
        s.email = "e@x.in";
        ClinicSettings expected = s;
        expected.whatsappEnabled = true;
        QCOMPARE(s.copyWith({.whatsappEnabled = true}), expected);

        // Starts again from s, which the first copyWith must have left unchanged. Here false is a
        // given value and must not be mistaken for a switch left out.
        expected = s;
        expected.doctorMayEnterAmount = false;
        QCOMPARE(s.copyWith({.doctorMayEnterAmount = false}), expected);
        QCOMPARE(s.copyWith({}), s);
    }
};

// Supplies a main with a QCoreApplication, so no display is needed. The moc include must follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ClinicSettingsTest)
#include "test_clinic_settings.moc"
