// A refused field keeps its message only until it is corrected, and is judged again at the
// next save; the checked form shows the messages under its fields.

#include "screens/form_correction.h"
#include "ui/form_inputs.h"

#include <QLineEdit>
#include <QTest>

using namespace qv::screens;

namespace {

// Refuses anything shorter than three characters, naming its length.
std::optional<QString> threeOrMore(const std::optional<QString>& value) {
    const QString text = value.value_or(QString());
    if (text.size() >= 3)
        return std::nullopt;
    return QStringLiteral("too short: ") + QString::number(text.size());
}

} // namespace

class TestFormCorrection : public QObject {
    Q_OBJECT

private slots:
    void untilCorrected_data() {
        // Steps: "s:value" a save's check (the record emptied first), "c:value" a re-check
        // while editing, "n" the value absent; the expected answers, "-" for none.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("answers");
        QTest::newRow("refused, then edited to another wrong value, then saved")
            << QStringList{"s:ab", "c:a", "c:x", "s:x"} << QStringList{"too short: 2", "-", "-", "too short: 1"};
        QTest::newRow("edited back to exactly the refused value")
            << QStringList{"s:ab", "c:abc", "c:ab"} << QStringList{"too short: 2", "-", "too short: 2"};
        QTest::newRow("a value that passed records nothing")
            << QStringList{"s:abcd", "c:ab", "c:abc", "c:ab"} << QStringList{"-", "too short: 2", "-", "too short: 2"};
        QTest::newRow("refused empty, any character quiets it")
            << QStringList{"s:", "c:a", "c:"} << QStringList{"too short: 0", "-", "too short: 0"};
        QTest::newRow("absent counts as empty")
            << QStringList{"s:n", "c:", "c:a"} << QStringList{"too short: 0", "too short: 0", "-"};
        QTest::newRow("a right value after a refusal is quiet until the save")
            << QStringList{"s:a", "c:abcdef", "s:abcdef"} << QStringList{"too short: 1", "-", "-"};
    }

    void untilCorrected() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, answers);
        ClearsRefusalOnCorrection refusals;
        const FieldCheck other = refusals.untilCorrected("other", threeOrMore);
        for (int i = 0; i < steps.size(); ++i) {
            const QString step = steps.at(i);
            if (step.startsWith("s:"))
                refusals.beforeRevalidating();
            const std::optional<QString> value =
                step.mid(2) == "n" ? std::nullopt : std::optional<QString>(step.mid(2));
            // Built anew on every redraw, as the screens do: the record is the object's.
            const std::optional<QString> answer = refusals.untilCorrected("name", threeOrMore)(value);
            QCOMPARE(answer.value_or("-"), answers.at(i));
        }
        // Keys are apart: another field's record is untouched.
        QCOMPARE(refusals.refusedValue("other"), std::nullopt);
        QCOMPARE(other("x"), std::optional<QString>("too short: 1"));
        QCOMPARE(refusals.refusedValue("other"), std::optional<QString>("x"));
    }

    void checkedFormShowsAndFadesMessages() {
        ClearsRefusalOnCorrection refusals;
        CheckedForm form;
        QWidget page;
        auto* edit = new QLineEdit(&page);
        auto* field = new qv::ui::QvField("Name", edit, QString(), QString(), &page);
        auto* quiet = new QLineEdit("fine", &page);
        auto* quietField = new qv::ui::QvField("Other", quiet, QString(), QString(), &page);
        form.add(field, edit, refusals.untilCorrected("name", threeOrMore));
        form.add(quietField, quiet, refusals.untilCorrected("other", threeOrMore));
        edit->setText("a"); // before any save: no message
        QCOMPARE(field->error(), std::nullopt);
        refusals.beforeRevalidating();
        QVERIFY(!form.validate());
        QCOMPARE(field->error(), std::optional<QString>("too short: 1"));
        QCOMPARE(quietField->error(), std::nullopt);
        edit->setText("ab");
        QCOMPARE(field->error(), std::nullopt);
        edit->setText("a");
        QCOMPARE(field->error(), std::optional<QString>("too short: 1"));
        quiet->setText("x"); // passed at the save: judged as typed
        QCOMPARE(quietField->error(), std::optional<QString>("too short: 1"));
        edit->setText("abc");
        quiet->setText("xyz");
        refusals.beforeRevalidating();
        QVERIFY(form.validate());
    }
};

QTEST_MAIN(TestFormCorrection)
#include "test_form_correction.moc"
