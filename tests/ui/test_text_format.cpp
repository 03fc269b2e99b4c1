// Screen titles, moments and clock times under a zone far from UTC and under UTC,
// initials, and text widths.

#include "support/test_support.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QTextDocument>
#include <QtTest>

using namespace qv::ui;

// Checks the text helpers against tables of input and expected text, with one function for the
// data and one for the check. The time tests pin the process's time zone through TimeZoneScope and
// the locale test swaps the default QLocale, so both put global state back before the next test.
// The width test measures real glyphs and therefore needs the fonts that initTestCase() loads.
class TestTextFormat : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qvLoadFonts(); }

    // A tooltip is read as written: one that looks like markup is escaped, one that does not
    // is left as it is.
    void plainToolTip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("bold") << "Edit <b>x</b>";
        QTest::newRow("image") << "More for <img src=\"x.png\">";
        // HTML folds a run of blanks into one, so escaping the angle brackets alone would lose the
        // double blanks here.
        QTest::newRow("blanks kept") << "Edit <i>a</i>  and  b";
        QTest::newRow("plain") << "Edit Asha Rao";
    }
    void plainToolTip() {
        QFETCH(QString, text);
        const QString tip = qvPlainToolTip(text);
        // Qt's own test decides which promise applies. "Edit Asha Rao" is not taken for markup and
        // must come back unchanged; escaping it would put the escapes on screen.
        if (!Qt::mightBeRichText(text)) {
            QCOMPARE(tip, text);
            return;
        }
        QTextDocument shown;
        shown.setHtml(tip);
        // The tip is read the way a tooltip reads rich text. toPlainText() turns non-breaking
        // blanks into ordinary ones, so a tip may use them to keep its spacing.
        QCOMPARE(shown.toPlainText(), text);
    }

    void screenTitle_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no info") << "History" << QString() << "Doctor - History";
        // The info is a blank, a tab, a no-break space and an ideographic space. It must count as
        // no info, or the title would end in a bare colon.
        QTest::newRow("blank info") << "History"
                                    << " \t\u00a0\u3000"
                                    << "Doctor - History";
        QTest::newRow("trimmed info") << "Consultation"
                                      << "  Asha Rao "
                                      << "Doctor - Consultation : Asha Rao";
    }

    void screenTitle() {
        QFETCH(QString, title);
        QFETCH(QString, info);
        QFETCH(QString, expected);
        QCOMPARE(qvScreenTitle(title, info), expected);
    }

    // Each moment is built from local wall-clock values, so the text must give them back
    // whatever the zone's offset (Kiritimati is UTC+14, Pago Pago UTC-11).
    void when_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<QString>("expected");
        // Four moments in three zones make twelve rows, and the zone's name in front keeps the row
        // names distinct.
        for (const QByteArray& zone :
             {QByteArray("Pacific/Kiritimati"), QByteArray("Pacific/Pago_Pago"), QByteArray("UTC")}) {
            const auto row = [&](const char* name, QDate day, QTime time, const char* text) {
                QTest::newRow(zone + " " + name) << zone << QDateTime(day, time) << QString::fromUtf8(text);
            };
            row("afternoon", QDate(2025, 3, 5), QTime(14, 7), "5 Mar 2025, 2:07 pm");
            // Hour 0 is written as 12 am. On the last day of the year, a slip of zone would change
            // the day, the month and the year together.
            row("just after midnight", QDate(2024, 12, 31), QTime(0, 5), "31 Dec 2024, 12:05 am");
            // Noon is 12 pm: taking 12 from every hour past 11 would give 0:00 pm.
            row("noon", QDate(2026, 1, 1), QTime(12, 0), "1 Jan 2026, 12:00 pm");
            row("last minute", QDate(2025, 10, 19), QTime(23, 59), "19 Oct 2025, 11:59 pm");
        }
    }

    void when() {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, local);
        QFETCH(QString, expected);
        // Must come before the moment is built, because Qt::LocalTime is resolved in the process's
        // zone at that point.
        qv::test::TimeZoneScope pinned(zone);
        // The row was made under whatever zone the process had then, so just its wall-clock date
        // and time are used. 2:07 pm on 5 March is 00:07 UTC that day in Kiritimati and 01:07 UTC
        // on 6 March in Pago Pago, yet both must read 2:07 pm on the 5th.
        const QDateTime moment(local.date(), local.time(), Qt::LocalTime);
        QCOMPARE(qvWhen(moment.toMSecsSinceEpoch()), expected);
        // The expected text has one ", ", so it splits into the clock, "2:07 pm", and on the next
        // line the day, "5 Mar 2025".
        QCOMPARE(qvClock(local.time()), expected.section(", ", 1));
        QCOMPARE(qvShortDay(moment.toMSecsSinceEpoch()), expected.section(", ", 0, 0));
    }

    // The month names stay English whatever the computer's language.
    void whenIgnoresTheLocale() {
        qv::test::TimeZoneScope pinned("UTC");
        // A default-constructed QLocale copies the current default, which is kept here to be put
        // back.
        const QLocale previous;
        // In German this month is "Mai", so a name taken from the default locale would show.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString text = qvWhen(QDateTime(QDate(2025, 5, 3), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch());
        // Restored before the comparison, since a failing QCOMPARE returns at once and would leave
        // German set for the tests that follow.
        QLocale::setDefault(previous);
        QCOMPARE(text, QString("3 May 2025, 9:30 am"));
    }

    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("honorific, first and last") << "Dr. Asha Rao"
                                                   << "AR";
        QTest::newRow("honorific in capitals") << "DR asha  k. rao"
                                               << "AR";
        // The honorific is dropped, then the first and the last word count: K and Rao give KR, and
        // the middle L is passed over.
        QTest::newRow("honorific with initials") << "Mrs. K. L. Rao"
                                                 << "KR";
        // A single name gives its first two letters.
        QTest::newRow("one name") << "asha"
                                  << "AS";
        QTest::newRow("one letter") << "q"
                                    << "Q";
        // With no name after it the honorific stands in for one, but gives one letter, not the two
        // that "asha" gives.
        QTest::newRow("honorific alone with a full stop") << "Prof."
                                                          << "P";
        QTest::newRow("honorific alone, padded") << "  dr  "
                                                 << "D";
        QTest::newRow("blank") << " \t\u2003"
                               << "?";
        QTest::newRow("empty") << ""
                               << "?";
        // Full stops are not blank, so this gives the first character and not the question mark.
        QTest::newRow("only full stops") << "..."
                                         << ".";
        QTest::newRow("unicode white space splits") << "Anil\u3000Kumar"
                                                    << "AK";
        // "é" as e + combining acute: the mark stays with its letter.
        QTest::newRow("combining mark kept whole") << "e\u0301lodie Martin"
                                                   << "E\u0301M";
        // Two letters are taken, not two code units: the e with its accent, then the m.
        QTest::newRow("combining mark in one name") << "e\u0301mile"
                                                    << "E\u0301M";
        // A vowel sign is part of its letter: a Tamil reader writes these, not the bare consonants.
        QTest::newRow("Tamil")
            << "Dr. \u0BAE\u0BC1\u0BB0\u0BC1\u0B95\u0BA9\u0BCD \u0B9A\u0BC6\u0BB2\u0BCD\u0BB5\u0BAE\u0BCD"
            << "\u0BAE\u0BC1\u0B9A\u0BC6";
        // Five code units come in and four come out, as each of the first two consonants brings
        // its vowel sign along.
        QTest::newRow("Malayalam, one name") << "\u0D15\u0D41\u0D2E\u0D3E\u0D7C"
                                             << "\u0D15\u0D41\u0D2E\u0D3E";
    }

    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(qvInitials(name), expected);
    }

    void textButtonWidth() {
        const QFont label = qvFont(TextStyle::LabelLarge);
        // A short label gets the least width, 64, since "W" with its 24 px of padding would come
        // out narrower.
        QCOMPARE(qvTextButtonWidth("W", label), 64.0);
        const QString longLabel = "Cancel consultation (no-show)";
        const double width = qvTextWidth(longLabel, label);
        QVERIFY(width > 100);
        // Past the minimum, the width is the text plus 24. The check above makes sure this label
        // is long enough to get there.
        QCOMPARE(qvTextButtonWidth(longLabel, label), width + 24);
        // The third argument scales the measured width, so doubling it gives exactly twice the
        // result.
        QCOMPARE(qvTextWidth(longLabel, label, 2.0), 2 * width);
        QCOMPARE(qvTextWidth(QString(), label), 0.0);
        // Letter spacing counts: the section heading style is wider than the same text unspaced.
        QFont unspaced = qvFont(TextStyle::LabelSmall);
        unspaced.setLetterSpacing(QFont::AbsoluteSpacing, 0);
        // Seven letters at about 0.7 px each add close to 4.9 px. Asking for more than 3 leaves
        // room for rounding but still fails if the spacing is ignored.
        QVERIFY(qvTextWidth("HISTORY", qvFont(TextStyle::LabelSmall)) > qvTextWidth("HISTORY", unspaced) + 3);
    }
};

QTEST_MAIN(TestTextFormat)
#include "test_text_format.moc"
