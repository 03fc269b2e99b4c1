// The validators and the three input masks, as pure functions and typed into a real line
// edit, and the form field's help and error line.

#include "ui/form_inputs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace qv::ui;

namespace {

using Step = QString; // "+c" types c at the end, "-" deletes the last character, "=text" pastes over all

// Runs the steps through a mask as a line edit would: each edit starts from what is shown.
QString runSteps(const QvMask& mask, const QStringList& steps) {
    // The field starts empty, so the first step is judged against an empty previous text. A mask
    // takes two texts, what was shown and what the edit would make of it, and returns what to
    // show.
    QString shown;
    for (const QString& step : steps) {
        QString next = shown;
        if (step.startsWith('+'))
            next += step.mid(1);
        else if (step == "-")
            next.chop(1);
        else if (step.startsWith('='))
            next = step.mid(1);
        // The mask's answer becomes the previous text of the next step, so a refused character
        // leaves no trace. For the steps of "37", the second call gets "3" and "37" and gives back
        // "3".
        shown = mask(shown, next);
    }
    return shown;
}

// Makes one step for each character, so the mask judges every keystroke on its own. That is not
// the same as a paste: "1.2.3" ends as "1.23" when typed and as "1.2" when pasted in one step.
QStringList typed(const QString& chars) {
    QStringList steps;
    for (const QChar c : chars)
        steps << QStringLiteral("+") + c;
    return steps;
}

// Both masks_data and typedIntoALineEdit_data build their rows here, so a new row has to hold for
// the bare function and for a real line edit. The column names must match the QFETCH names in both
// tests.
void addMaskRows() {
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("shown");
    QTest::newRow("date typed whole") << "dob" << typed("15061985") << "15/06/1985";
    // No day starts with 4, so the digit is taken as a whole day: it gets a leading zero and the
    // slash at once.
    QTest::newRow("date first digit 4") << "dob" << typed("4") << "04/";
    // 37 is not a day, so the 7 is dropped and the 3 stays, still waiting for a 0 or a 1.
    QTest::newRow("date 3 then 7 refused") << "dob" << typed("37") << "3";
    QTest::newRow("date day 00 refused") << "dob" << typed("00") << "0";
    QTest::newRow("date month 1 then 3 refused") << "dob" << typed("1213") << "12/1";
    // A month cannot start with 2, so it is padded to "02" as a day of 4 is. A 1 has to wait,
    // since 10, 11 and 12 are still possible.
    QTest::newRow("date month 2 becomes 02") << "dob" << typed("122") << "12/02/";
    QTest::newRow("date month 00 refused") << "dob" << typed("1200") << "12/0";
    // The first digit of the year must be 1 or 2. The refused 9 leaves the slash after the month
    // in place.
    QTest::newRow("date year 9 refused") << "dob" << typed("12059") << "12/05/";
    QTest::newRow("date year 1 kept") << "dob" << typed("12051") << "12/05/1";
    QTest::newRow("date year 2 kept") << "dob" << typed("12052") << "12/05/2";
    // Typing "15" shows "15/", and deleting the slash must leave "15". A mask that looked only at
    // the new text would put the slash straight back and Backspace would be stuck there, which is
    // why masks are given the previous text too.
    QTest::newRow("date slash deleted stays away") << "dob" << (typed("15") << "-") << "15";
    // The slash returns only when the next digit needs it: "15" and then 0 gives "15/0".
    QTest::newRow("date slash back with a digit") << "dob"
                                                  << (typed("15") << "-"
                                                                  << "+0")
                                                  << "15/0";
    QTest::newRow("date month slash deleted") << "dob" << (typed("1506") << "-") << "15/06";
    QTest::newRow("date pasted with dashes") << "dob" << QStringList{"=31-12-2000"} << "31/12/2000";
    QTest::newRow("date twelve digits pasted") << "dob" << QStringList{"=150619851234"} << "15/06/1985";
    // Refused digits are skipped and the rest move up. 3 is kept, 9 and 7 would make 39 and 37 and
    // go, 1 completes 31, 3 becomes month 03, 1990 fills the year, and the last 123 has no place
    // left.
    QTest::newRow("date twelve digits, refused ones skipped") << "dob" << QStringList{"=397131990123"} << "31/03/1990";
    QTest::newRow("date ninth digit refused") << "dob" << typed("150619851") << "15/06/1985";
    QTest::newRow("amount eight whole digits") << "amount" << typed("12345678") << "12345678";
    QTest::newRow("amount ninth whole digit") << "amount" << typed("123456789") << "12345678";
    QTest::newRow("amount third decimal") << "amount" << typed("12.345") << "12.34";
    // The second point is refused at its own keystroke, so the 3 typed after it simply joins the
    // decimals.
    QTest::newRow("amount two points") << "amount" << typed("1.2.3") << "1.23";
    // Pasted in one edit, the text is cut at the second point, and the 3 behind it goes too.
    QTest::newRow("amount two points pasted") << "amount" << QStringList{"=1.2.3"} << "1.2";
    // A paste is cut at the first character that does not belong, so "12a3" leaves "12". The "123"
    // shown before is not brought back.
    QTest::newRow("amount letter in the middle") << "amount" << QStringList{"=123", "=12a3"} << "12";
    QTest::newRow("amount point first") << "amount" << typed(".5") << ".5";
    QTest::newRow("mobile 91 prefix whole") << "mobile" << typed("919876543210") << "919876543210";
    QTest::newRow("mobile eleventh subscriber digit") << "mobile" << typed("98765432101") << "9876543210";
    // A number that starts with 91 may have twelve digits, the prefix and ten more. Without the
    // prefix the eleventh digit is already refused, as in the row above.
    QTest::newRow("mobile 91 prefix, a thirteenth digit") << "mobile" << typed("9198765432101") << "919876543210";
    QTest::newRow("mobile 91 prefix pasted") << "mobile" << QStringList{"=919876543210"} << "919876543210";
    // A leading 0 also makes room for one more digit, eleven in all.
    QTest::newRow("mobile leading 0") << "mobile" << typed("09876543210") << "09876543210";
    QTest::newRow("mobile spaces and plus kept") << "mobile" << typed("+91 98765 43210") << "+91 98765 43210";
    // Twelve digits that do not start with 91 are two too many. Characters go from the end until
    // ten digits are left, and the space between the groups stays.
    QTest::newRow("mobile long paste cut from the end") << "mobile" << QStringList{"=98765 432109 9"} << "98765 43210";
}

// The rows carry a mask's name and not the mask, so they remain plain strings. Names other than
// "dob" and "amount" get the mobile mask.
QvMask maskNamed(const QString& name) {
    if (name == "dob")
        return qvDobInput();
    // The 8 is the number of whole digits allowed, which the rows with eight and nine digits rely
    // on.
    if (name == "amount")
        return qvAmountInput(8);
    return qvMobileInput();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the slot it is named after.
class TestFormInputs : public QObject {
    Q_OBJECT

private slots:
    // The meaning of "other" depends on the validator: for notEmpty it is the field's label, for
    // matches the second password. The remaining validators ignore it.
    void validators_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("sentence"); // empty: acceptable
        QTest::newRow("email empty") << "email"
                                     << "  "
                                     << ""
                                     << "Enter the clinic email address.";
        QTest::newRow("email without @") << "email"
                                         << "clinic.example"
                                         << ""
                                         << "That does not look like an email address.";
        // The outer space is trimmed first, which makes the @ the first character. An address
        // needs something on both sides of it, and "a@b" below is enough.
        QTest::newRow("email starting with @") << "email"
                                               << " @clinic"
                                               << ""
                                               << "That does not look like an email address.";
        QTest::newRow("email ending with @") << "email"
                                             << "clinic@ "
                                             << ""
                                             << "That does not look like an email address.";
        QTest::newRow("email with an inner @") << "email"
                                               << "a@b"
                                               << ""
                                               << "";
        QTest::newRow("password empty") << "password"
                                        << ""
                                        << ""
                                        << "Choose a password.";
        QTest::newRow("password of four") << "password"
                                          << "abcd"
                                          << ""
                                          << "Use at least 5 characters. That has 4.";
        // A password is not trimmed, unlike an email address: five spaces are five characters.
        QTest::newRow("password of five spaces") << "password"
                                                 << "     "
                                                 << ""
                                                 << "";
        // The bytes are two emoji outside the BMP. Each takes a surrogate pair in a QString, so
        // the length is 4 and falls short of 5.
        QTest::newRow("password counts code units")
            << "password" << QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80") << ""
            << "Use at least 5 characters. That has 4.";
        // A lone space counts as empty, and the label is put into the sentence in lower case.
        QTest::newRow("not empty") << "notEmpty"
                                   << " "
                                   << "Username"
                                   << "Enter the username.";
        QTest::newRow("not empty given") << "notEmpty"
                                         << "asha"
                                         << "Username"
                                         << "";
        QTest::newRow("matches") << "matches"
                                 << "secret"
                                 << "secret"
                                 << "";
        QTest::newRow("does not match") << "matches"
                                        << "secret"
                                        << "Secret"
                                        << "The two passwords do not match.";
        // This name matches none of the branches in validators(), so it reaches the last one,
        // which passes true as the second argument and so lets an empty number through.
        QTest::newRow("mobile optional empty") << "mobileOptional"
                                               << ""
                                               << ""
                                               << "";
        QTest::newRow("mobile with +91") << "mobile"
                                         << "+91 98765 43210"
                                         << ""
                                         << "";
        // The mask lets these eleven digits through on the way to a twelve-digit +91 number;
        // a form left at them is refused.
        QTest::newRow("mobile of eleven digits from 91") << "mobile"
                                                         << "91987654321"
                                                         << ""
                                                         << "A mobile number needs 10 digits. That has 11.";
    }
    void validators() {
        QFETCH(QString, which);
        QFETCH(QString, value);
        QFETCH(QString, other);
        QFETCH(QString, sentence);
        std::optional<QString> got;
        if (which == "email")
            got = QvValidate::email(value);
        else if (which == "password")
            got = QvValidate::password(value);
        else if (which == "notEmpty")
            got = QvValidate::notEmpty(value, other);
        else if (which == "matches")
            got = QvValidate::matches(value, other);
        else if (which == "mobile")
            got = QvValidate::mobile(value);
        else
            got = QvValidate::mobile(value, true);
        // value_or turns "no error" into an empty string, so this line alone could not tell an
        // acceptable value from an error with an empty sentence. The next check does.
        QCOMPARE(got.value_or(QString()), sentence);
        QCOMPARE(got.has_value(), !sentence.isEmpty());
    }

    // Without the second argument an empty number is an error. Spaces are not counted as digits.
    void mobileValidatorIsTheDomainRule() {
        QVERIFY(QvValidate::mobile("").has_value());
        QVERIFY(!QvValidate::mobile("98765 43210").has_value());
        QVERIFY(QvValidate::mobile("12345").has_value());
    }

    void masks_data() { addMaskRows(); }
    void masks() {
        QFETCH(QString, mask);
        QFETCH(QStringList, steps);
        QFETCH(QString, shown);
        QCOMPARE(runSteps(maskNamed(mask), steps), shown);
    }

    // The same sequences typed into a real line edit.
    void typedIntoALineEdit_data() { addMaskRows(); }
    // Does what runSteps does, but with key presses and the clipboard, so it also covers how
    // QvInputMask learns the previous text and where it leaves the caret.
    void typedIntoALineEdit() {
        QFETCH(QString, mask);
        QFETCH(QStringList, steps);
        QFETCH(QString, shown);
        QLineEdit edit;
        new QvInputMask(&edit, maskNamed(mask));
        edit.show();
        QApplication::setActiveWindow(&edit);
        edit.setFocus();
        for (const QString& step : steps) {
            if (step.startsWith('+')) {
                QTest::keyClicks(&edit, step.mid(1));
            } else if (step == "-") {
                // The caret goes to the end without selecting, so Backspace removes the last
                // character just as chop(1) does in runSteps.
                edit.end(false);
                QTest::keyClick(&edit, Qt::Key_Backspace);
            } else {
                // With everything selected, the paste replaces the whole text, as the "=" step
                // does.
                edit.selectAll();
                // A paste replaces the selection in one edit.
                QApplication::clipboard()->setText(step.mid(1));
                edit.paste();
            }
        }
        QCOMPARE(edit.text(), shown);
        // The mask may add characters, such as a slash, or drop some. The caret must still end up
        // behind the last one, or the next key would land in the middle. QString::size() is wider
        // than int, hence the cast.
        QCOMPARE(edit.cursorPosition(), static_cast<int>(shown.size()));
    }

    void pastedThroughTheClipboardWithCtrlV() {
        QLineEdit edit;
        new QvInputMask(&edit, qvDobInput());
        edit.show();
        QApplication::setActiveWindow(&edit);
        edit.setFocus();
        QApplication::clipboard()->setText("31-12-2000");
        // Goes through the keyboard shortcut, where the table test calls paste() directly.
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit.text(), QString("31/12/2000"));
    }

    void programmaticTextIsThePreviousText() {
        QLineEdit edit;
        new QvInputMask(&edit, qvDobInput());
        edit.show();
        edit.setFocus();
        // Set by the program, not masked, but the next edit starts from it.
        edit.setText("15/");
        // "15/" must come through setText untouched.
        QCOMPARE(edit.text(), QString("15/"));
        edit.end(false);
        QTest::keyClick(&edit, Qt::Key_Backspace);
        // The slash stays away only if the mask compares with the "15/" set by the program and so
        // sees a deletion.
        QCOMPARE(edit.text(), QString("15"));
    }

    void requiredFieldIsOutlinedInBlue() {
        qvInstallTheme(*qApp);
        QWidget window;
        auto* plain = new QLineEdit(&window);
        auto* required = new QLineEdit(&window);
        auto* focus = new QLineEdit(&window);
        // The fields are 44 high and 60 apart, so the middle row of each is its top plus 22. The
        // left edge is at x = 0 in the window, which is where the pixels are read.
        plain->setGeometry(0, 0, 200, 44);
        required->setGeometry(0, 60, 200, 44);
        focus->setGeometry(0, 120, 200, 44);
        qvRequiredField(required);
        window.show();
        // A focused field is outlined in blue as well, so the focus is parked on a third field,
        // away from the two being compared.
        focus->setFocus();
        const QImage image = window.grab().toImage();
        const QColor primary = qvColour(Colour::Primary);
        // Both pixels of the 2-px outline are blue on the required field; the plain field has a
        // 1-px hairline and white inside it.
        QCOMPARE(image.pixelColor(0, 60 + 22).rgb(), primary.rgb());
        QCOMPARE(image.pixelColor(1, 60 + 22).rgb(), primary.rgb());
        QVERIFY(image.pixelColor(0, 22).rgb() != primary.rgb());
        QCOMPARE(image.pixelColor(1, 22).rgb(), QColor(Qt::white).rgb());
        // The theme is set on the whole application, so the style sheet is emptied again before
        // other tests run.
        qApp->setStyleSheet(QString());
    }

    void aFocusedFieldWithAnErrorIsOutlinedInRed_data() {
        QTest::addColumn<bool>("required");
        QTest::newRow("plain") << false;
        QTest::newRow("required") << true;
    }

    // The error's red must win over the blue of the focus and over that of a required field, and
    // the blue must return once the error is cleared.
    void aFocusedFieldWithAnErrorIsOutlinedInRed() {
        QFETCH(bool, required);
        qvInstallTheme(*qApp);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* edit = new QLineEdit;
        auto* field = new QvField("Mobile number", edit, "10 digits");
        if (required)
            qvRequiredField(edit);
        layout->addWidget(field);
        window.resize(300, 160);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        edit->setFocus();
        // Focus can arrive a little after the window becomes active, so this check is repeated for
        // a while before it fails.
        QTRY_VERIFY(edit->hasFocus());
        // Draws the window afresh at each call and returns its two outermost pixels at the left
        // edge, halfway down. The edit sits inside a layout, so its position has to be mapped to
        // the window first.
        const auto edge = [&] {
            const QImage image = window.grab().toImage();
            const QPoint left = edit->mapTo(&window, QPoint(0, edit->height() / 2));
            return std::make_pair(image.pixelColor(left).rgb(), image.pixelColor(left + QPoint(1, 0)).rgb());
        };
        const QRgb primary = qvColour(Colour::Primary).rgb();
        const QRgb red = qvColour(Colour::Red).rgb();
        // Blue in both rows, since the focus alone is enough for the outline.
        QCOMPARE(edge(), std::make_pair(primary, primary));
        field->setError(QString("A mobile number needs 10 digits. That has 11."));
        QCOMPARE(edge(), std::make_pair(red, red));
        field->setError(std::nullopt);
        QCOMPARE(edge(), std::make_pair(primary, primary));
        qApp->setStyleSheet(QString());
    }

    void fieldShowsHelpOrError() {
        auto* edit = new QLineEdit;
        QvField field("Mobile number", edit, "10 digits", "We send the follow-up reminder here.");
        QCOMPARE(field.label()->text(), QString("Mobile number"));
        QCOMPARE(edit->placeholderText(), QString("10 digits"));
        QCOMPARE(field.message(), QString("We send the follow-up reminder here."));
        field.setError(QString("Enter a 10-digit mobile number."));
        QCOMPARE(field.message(), QString("Enter a 10-digit mobile number."));
        // The error state is also kept as a property on the edit itself, and it must go when the
        // error does.
        QVERIFY(edit->property("error").toBool());
        // A sentence from elsewhere (a server's) is shown as it reads, never as markup.
        const QString marked("<b>Refused</b> <img src=\"x\">");
        field.setError(marked);
        QLabel* line = nullptr;
        // The message label is found by its text, since the label with the field's name is among
        // the children too.
        for (QLabel* label : field.findChildren<QLabel*>())
            line = label->text() == marked ? label : line;
        QVERIFY(line != nullptr);
        // With QLabel's default format, text that looks like HTML is drawn as rich text, so the
        // format has to be set to plain.
        QCOMPARE(line->textFormat(), Qt::PlainText);
        field.setError(std::nullopt);
        QCOMPARE(field.message(), QString("We send the follow-up reminder here."));
        QVERIFY(!edit->property("error").toBool());
        qvRequiredField(edit);
        QVERIFY(edit->property("required").toBool());
    }

    // A line edit held to the text rule: what is pasted through the clipboard arrives
    // cleaned, with the caret after it.
    void aBoundLineCleansWhatIsPasted_data() {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("shown");
        QTest::newRow("tabs") << "Paracetamol\t500 mg\t1-0-1"
                              << "Paracetamol 500 mg 1-0-1";
        // The direction mark and the byte order mark vanish without leaving a space. The one space
        // shown was already in the pasted text.
        QTest::newRow("marks") << QStringLiteral("\u200EAmoxicillin\uFEFF 250") << "Amoxicillin 250";
        // The zero-width joiner is invisible too, but here it shapes the last letter, so removing
        // it would change how the name is written.
        QTest::newRow("the joiners of a Malayalam name")
            << QStringLiteral("\u0D05\u0D35\u0D28\u0D4D\u200D") << QStringLiteral("\u0D05\u0D35\u0D28\u0D4D\u200D");
    }
    void aBoundLineCleansWhatIsPasted() {
        QFETCH(QString, pasted);
        QFETCH(QString, shown);
        QLineEdit edit(QStringLiteral("[]"));
        new QvTextBound(&edit, qv::domain::TextKind::line);
        edit.show();
        QApplication::setActiveWindow(&edit);
        edit.setFocus();
        // Pasting between the brackets shows that the text on both sides survives, and that the
        // caret does not jump to the end of the line.
        edit.setCursorPosition(1);
        QApplication::clipboard()->setText(pasted);
        QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit.text(), "[" + shown + "]");
        // The caret is counted in cleaned text. "Amoxicillin 250" has 15 characters, so it stands
        // at 16, although 17 were pasted.
        QCOMPARE(edit.cursorPosition(), int(1 + shown.size()));
        // Typing goes on from the caret as usual.
        QTest::keyClicks(&edit, "x");
        QCOMPARE(edit.text(), "[" + shown + "x]");
    }

    // A multi-line box keeps line breaks and tabs and drops only what its kind refuses; its
    // field counts the characters once they near the bound, refuses past it, and goes back
    // to its own help once the text is short again.
    void aBoundBoxCountsNearItsLimit() {
        auto* edit = new QPlainTextEdit;
        QvField field("Notes", edit, QString(), "Seen by the doctor only.");
        new QvTextBound(edit, qv::domain::TextKind::text, &field);
        edit->insertPlainText(QStringLiteral("fever\u200E\n\tsince\u202E two days"));
        QCOMPARE(edit->toPlainText(), QStringLiteral("fever\n\tsince two days"));
        QCOMPARE(field.message(), QString("Seen by the doctor only."));

        const qsizetype most = qv::domain::kMostTextChars;
        // The first length at which the count is shown. One character less still shows the help.
        const qsizetype near = most - QvTextBound::nearMargin(most);
        edit->setPlainText(QString(near - 1, 'a'));
        QCOMPARE(field.message(), QString("Seen by the doctor only."));
        edit->setPlainText(QString(near, 'a'));
        QCOMPARE(field.message(), QString("%1 of 4000 characters").arg(near));
        QVERIFY(!field.error());
        // Spaces around are not counted; characters outside the BMP count once.
        edit->setPlainText("  " + QString::fromUcs4(U"\U0001F600").repeated(most) + "\n\n");
        // The text is 8004 code units long: two spaces, 4000 pairs and two line breaks. Exactly
        // 4000 is still allowed, so there is a count but no error.
        QCOMPARE(field.message(), QString("4000 of 4000 characters"));
        QVERIFY(!field.error());
        edit->setPlainText(QString(most + 10, 'a'));
        QCOMPARE(field.error(), QString("4010 of 4000 characters: shorten it by 10 to save it."));
        QVERIFY(edit->property("error").toBool());
        edit->setPlainText(QStringLiteral("short"));
        // This error came from the count, so the count takes it back once the text fits.
        QVERIFY(!field.error());
        QCOMPARE(field.message(), QString("Seen by the doctor only."));

        // An error the screen set itself is not taken away by the count.
        field.setError(QString("Write the symptoms before signing."));
        edit->setPlainText(QStringLiteral("shorter"));
        QCOMPARE(field.error(), QString("Write the symptoms before signing."));
    }
};

// Widgets need a QApplication, which this macro creates. The moc file is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestFormInputs)
#include "test_form_inputs.moc"
