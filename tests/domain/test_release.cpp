/*
 * Checks how a release, three 64-bit numbers, is read from loose text and from an installer's file
 * name, and how it is ordered, hashed and offered as an update. Qt Test runs a slot ending in
 * _data first, then its partner once for each row. Results pass through shown, so an absent
 * release is compared as the text kNothing. Text without a version gives nothing, while a part too
 * large for 64 bits throws ReleaseFormatError. The update rows are built from the running build's
 * number, so they differ from build to build.
 */
#include "domain/release.h"

#include "domain/shown.h"
#include "qv/build_info.h"

#include <QSet>
#include <QTest>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

namespace {

// Dereferencing an empty optional is undefined, so a version constant that does not parse ends the
// whole test program through qFatal before the return is reached.
Release running() {
    const auto release = Release::parse(QString::fromLatin1(qv::kAppVersion));
    if (!release)
        qFatal("the running version does not read as a release");
    return *release;
}

} // namespace

class TestRelease : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void parseTooLarge_data();
    void parseTooLarge();

    void fromArtefact_data();
    void fromArtefact();

    void compare_data();
    void compare();

    void updateAvailable_data();
    void updateAvailable();
    void updateAvailableTooLarge();

    void valueForms();
};

void TestRelease::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "2.1.72"
                           << "2.1.72";
    QTest::newRow("a letter before, spaces around") << "  v2.1.73 "
                                                    << "2.1.73";
    QTest::newRow("two parts") << "2.1" << kNothing;
    QTest::newRow("four parts") << "10.2.3.4"
                                << "10.2.3";
    QTest::newRow("a suffix") << "2.1.73-beta"
                              << "2.1.73";
    QTest::newRow("first of two versions") << "from 1.2.3 to 4.5.6"
                                           << "1.2.3";
    // Parts become decimal numbers, so 010 is ten, not octal eight, and the zeros do not come back
    // in the text.
    QTest::newRow("leading zeros") << "02.010.007"
                                   << "2.10.7";
    QTest::newRow("largest 64-bit part") << "9223372036854775807.0.0"
                                         << "9223372036854775807.0.0";
    // More digits than the largest 64-bit number has, yet the value is 1: the limit is on the
    // value, not on the length of the run.
    QTest::newRow("a longer run of zeros") << "0000000000000000000000001.0.0"
                                           << "1.0.0";
    QTest::newRow("empty") << "" << kNothing;
    QTest::newRow("no digits") << "latest" << kNothing;
    QTest::newRow("Devanagari digits are not a version") << QString::fromUtf8("२.१.७३") << kNothing;
    QTest::newRow("Arabic-Indic digits are not a version") << QString::fromUtf8("٢.١.٧٣") << kNothing;
    // The 1 is followed by an empty part, so the search must go on to the 2 instead of giving up.
    QTest::newRow("digit runs tried whole") << "1..2.3.4"
                                            << "2.3.4";
    // A malformed character elsewhere in the text must not hide the version.
    QTest::newRow("stray surrogate after") << QStringLiteral("v2.1.73 ") + QChar(0xD800) << "2.1.73";
    QTest::newRow("stray surrogate before") << QChar(0xDC00) + QStringLiteral("2.1.73") << "2.1.73";
}

void TestRelease::parse() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(shown(Release::parse(text)), expected);
    QCOMPARE(shown(Release::parse(std::nullopt)), kNothing);
}

void TestRelease::parseTooLarge_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("major one past 64 bits") << "9223372036854775808.0.0";
    QTest::newRow("patch far past 64 bits") << "1.2.99999999999999999999999";
    // Wraps round to a small number if the overflow goes unnoticed.
    QTest::newRow("2^64 + 3") << "1.18446744073709551619.0";
}

// An overflowing part must throw, not come back as nothing, which would look the same as text with
// no version. If parse returns, QFAIL reports what was read: 2^64 + 3 wrapped to 64 bits would
// show as 1.3.0.
void TestRelease::parseTooLarge() {
    QFETCH(QString, text);
    try {
        const auto release = Release::parse(text);
        QFAIL(qPrintable(QStringLiteral("read as ") + shown(release)));
    } catch (const ReleaseFormatError& error) {
        QVERIFY2(error.message().endsWith(text), qPrintable(error.message()));
    }
}

void TestRelease::fromArtefact_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("between hyphens") << "quorvanta-2.1.73-setup.exe"
                                     << "2.1.73";
    QTest::newRow("followed by .exe") << "quorvanta-2.1.73.exe" << kNothing;
    QTest::newRow("no hyphen before") << "quorvanta_2.1.73-setup.exe" << kNothing;
    // The number must have a hyphen on both sides. Here 2.1.73 is followed by a dot, so nothing is
    // read, where parse would drop the fourth part.
    QTest::newRow("four parts") << "quorvanta-2.1.73.1-setup.exe" << kNothing;
    QTest::newRow("first of two") << "quorvanta-2.1.73-from-2.1.70-patch.exe"
                                  << "2.1.73";
    QTest::newRow("not trimmed") << " -2.1.73- "
                                 << "2.1.73";
    QTest::newRow("no version") << "quorvanta-setup.exe" << kNothing;
    QTest::newRow("first hyphen that fits") << "quorvanta--2.1.73-x"
                                            << "2.1.73";
    QTest::newRow("stray surrogate in the name")
        << QStringLiteral("quorvanta-2.1.73-setup") + QChar(0xD800) + QStringLiteral(".exe") << "2.1.73";
}

void TestRelease::fromArtefact() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(shown(Release::fromArtefact(name)), expected);
}

void TestRelease::compare_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");

    QTest::newRow("same") << "2.1.72"
                          << "2.1.72" << 0;
    QTest::newRow("patch") << "2.1.73"
                           << "2.1.72" << 1;
    // Compared as text, 2.9.9 would come out newer, because 9 sorts after 1.
    QTest::newRow("minor as numbers") << "2.10.0"
                                      << "2.9.9" << 1;
    QTest::newRow("major beats minor and patch") << "3.0.0"
                                                 << "2.99.99" << 1;
    QTest::newRow("older minor, newer patch") << "2.0.99"
                                              << "2.1.72" << -1;
    // As doubles both majors would round to 2^63, and 9.9 would then decide for the wrong side.
    QTest::newRow("huge parts") << "9223372036854775807.0.0"
                                << "9223372036854775806.9.9" << 1;
}

void TestRelease::compare() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const Release first = *Release::parse(a);
    const Release second = *Release::parse(b);
    // compareTo is held to its sign, not its size: a result of 5 becomes 1 - 0 = 1, and -5 becomes
    // 0 - 1 = -1. The swapped call must give the opposite sign.
    QCOMPARE((first.compareTo(second) > 0) - (first.compareTo(second) < 0), sign);
    QCOMPARE((second.compareTo(first) > 0) - (second.compareTo(first) < 0), -sign);
    QCOMPARE(first.isNewerThan(second), sign > 0);
    QCOMPARE(second.isNewerThan(first), sign < 0);
    QCOMPARE(first == second, sign == 0);
}

// Relative to the running version, so the cases hold whatever the build's number.
void TestRelease::updateAvailable_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    const Release now = running();
    const auto version = [](qint64 major, qint64 minor, qint64 patch) {
        return Release(major, minor, patch).toString();
    };
    const QString nextPatch = version(now.major(), now.minor(), now.patch() + 1);
    // This minor has more digits than the running one: 0 gives 10, 1 gives 20, 9 gives 100.
    const QString longerMinor = version(now.major(), now.minor() * 10 + 10, 0);
    QTest::newRow("next patch") << "quorvanta-" + nextPatch + "-setup.exe" << nextPatch;
    QTest::newRow("minor with more digits") << "quorvanta-" + longerMinor + "-setup.exe" << longerMinor;
    QTest::newRow("next major") << "quorvanta-" + version(now.major() + 1, 0, 0) + "-x64.msi"
                                << version(now.major() + 1, 0, 0);
    QTest::newRow("same version") << "quorvanta-" + now.toString() + "-setup.exe" << kNothing;
    // With a minor of 0 there is no older minor to build, as it would be -1, so the row is left
    // out.
    if (now.minor() > 0)
        QTest::newRow("older minor, larger patch")
            << "quorvanta-" + version(now.major(), now.minor() - 1, now.patch() + 100) + "-setup.exe" << kNothing;
    QTest::newRow("newer but not between hyphens") << "quorvanta-" + nextPatch + ".exe" << kNothing;
    QTest::newRow("no version") << "quorvanta-setup.exe" << kNothing;
    QTest::newRow("stray surrogate in the name")
        << "quorvanta-" + nextPatch + "-setup" + QChar(0xD800) + ".exe" << nextPatch;
}

// The slot has the same name as the function it tests and hides it inside the class, so the call
// needs the full qv::domain name.
void TestRelease::updateAvailable() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(shown(qv::domain::updateAvailable(name)), expected);
}

void TestRelease::updateAvailableTooLarge() {
    QVERIFY_THROWS_EXCEPTION(ReleaseFormatError, qv::domain::updateAvailable(
                                                     QStringLiteral("quorvanta-99999999999999999999.0.0-setup.exe")));
}

void TestRelease::valueForms() {
    QCOMPARE(Release(2, 10, 0).toString(), QStringLiteral("2.10.0"));
    QVERIFY(Release(2, 1, 72) == Release(2, 1, 72));
    QVERIFY(Release(2, 1, 72) != Release(2, 1, 73));
    QVERIFY(Release(1, 2, 3) != Release(3, 2, 1));
    QCOMPARE(qHash(Release(2, 1, 72)), qHash(*Release::parse(QStringLiteral("2.1.72"))));
    // The same three numbers in another order: a hash that just added or XORed the parts would
    // give equal values.
    QVERIFY(qHash(Release(1, 2, 3)) != qHash(Release(3, 2, 1)));
    // The repeated 1.2.3 is merged, so three entries leave two. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    QCOMPARE((QSet<Release>{Release(1, 2, 3), Release(3, 2, 1), Release(1, 2, 3)}).size(), 2);
}

QTEST_GUILESS_MAIN(TestRelease)
#include "test_release.moc"
