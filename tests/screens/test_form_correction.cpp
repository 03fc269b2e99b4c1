// A refused field stays quiet while it is corrected and is judged again at the next save.

#include "screens/form_correction.h"

#include <QtTest>

using qv::screens::ClearsRefusalOnCorrection;
using qv::screens::FieldCheck;

namespace {

// Empty is one refusal, fewer than three characters another.
std::optional<QString> lengthCheck(const std::optional<QString>& value) {
    const QString text = value.value_or(QString());
    if (text.isEmpty())
        return QStringLiteral("empty");
    if (text.size() < 3)
        return QStringLiteral("short");
    return std::nullopt;
}

} // namespace

class TestFormCorrection : public QObject {
    Q_OBJECT

private slots:
    // Each step is "save:<text>" (a save: the refusals forgotten, then the field checked) or
    // "edit:<text>" (a re-check while typing); each gives the message shown ("-" for none).
    void messagesFollowTheRefusedText_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("refused then changed: quiet even while still wrong, judged at the next save")
            << QStringList{"save:ab", "edit:abc", "edit:x", "save:x"} << QStringList{"short", "-", "-", "short"};
        QTest::newRow("typed back to the refused text")
            << QStringList{"save:ab", "edit:abz", "edit:ab"} << QStringList{"short", "-", "short"};
        QTest::newRow("refused empty, then one character")
            << QStringList{"save:", "edit:a", "edit:", "save:a"} << QStringList{"empty", "-", "empty", "short"};
        QTest::newRow("passing at the save records nothing; a failing re-check records")
            << QStringList{"save:abcd", "edit:a", "edit:ab", "edit:a"} << QStringList{"-", "short", "-", "short"};
        QTest::newRow("a save that passes clears the old refusal")
            << QStringList{"save:ab", "save:abc", "edit:ab"} << QStringList{"short", "-", "short"};
    }
    void messagesFollowTheRefusedText() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, shown);
        ClearsRefusalOnCorrection form;
        for (int i = 0; i < steps.size(); ++i) {
            const QString step = steps[i];
            const qsizetype colon = step.indexOf(QLatin1Char(':'));
            const QString text = step.mid(colon + 1);
            if (step.left(colon) == QLatin1String("save"))
                form.beforeRevalidating();
            // The screen builds the check anew on every redraw; the key ties it to the record.
            const FieldCheck check = form.untilCorrected(QStringLiteral("name"), lengthCheck);
            const std::optional<QString> message = check(text);
            QCOMPARE(message.value_or(QStringLiteral("-")), shown[i]);
        }
    }

    // Refusals are kept per field: correcting one leaves the other's refusal standing.
    void eachFieldKeepsItsOwnRefusal() {
        ClearsRefusalOnCorrection form;
        form.beforeRevalidating();
        QCOMPARE(form.untilCorrected("name", lengthCheck)(QStringLiteral("ab")), QStringLiteral("short"));
        QCOMPARE(form.untilCorrected("mobile", lengthCheck)(QStringLiteral("")), QStringLiteral("empty"));
        QCOMPARE(form.untilCorrected("name", lengthCheck)(QStringLiteral("a")), std::nullopt);
        QCOMPARE(form.untilCorrected("mobile", lengthCheck)(QStringLiteral("")), QStringLiteral("empty"));
        // An absent value has the empty text as its key form.
        QCOMPARE(form.untilCorrected("mobile", lengthCheck)(std::nullopt), QStringLiteral("empty"));
    }
};

QTEST_GUILESS_MAIN(TestFormCorrection)
#include "test_form_correction.moc"
