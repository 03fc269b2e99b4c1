/*
 * Checks and shapes what a person types into form fields. The validators return a sentence to
 * show, or nothing when the value passes. The masks rewrite text as it is edited, and QvInputMask
 * runs one on a line edit, keeping the previous text so that a mask can tell typing from deleting.
 * QvField stacks a label, the edit and one message line, where an error takes the place of the
 * help. QvTextBound cleans typed text, then counts its stored form and reports through a QvField's
 * error and help. Both QvInputMask and QvTextBound are children of their edit and are deleted with
 * it.
 */
#include "ui/form_inputs.h"

#include "domain/mobile_number.h"
#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace qv::ui {

// Looks only at the place of the at sign: "a@b" passes, "@b" and "a@" do not. Spaces around the
// value are ignored for the check but stay in the caller's string.
std::optional<QString> QvValidate::email(const QString& value) {
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Enter the clinic email address.");
    if (!trimmed.contains(QLatin1Char('@')) || trimmed.startsWith(QLatin1Char('@')) ||
        trimmed.endsWith(QLatin1Char('@')))
        return QStringLiteral("That does not look like an email address.");
    return std::nullopt;
}

// The value is not trimmed, so spaces count towards the length.
std::optional<QString> QvValidate::password(const QString& value) {
    if (value.isEmpty())
        return QStringLiteral("Choose a password.");
    if (value.size() < kMinPasswordLength)
        return QStringLiteral("Use at least %1 characters. That has %2.").arg(kMinPasswordLength).arg(value.size());
    return std::nullopt;
}

// A value of spaces alone counts as empty. The field name goes into the sentence in lower case:
// "Clinic Name" gives "Enter the clinic name."
std::optional<QString> QvValidate::notEmpty(const QString& value, const QString& field) {
    if (value.trimmed().isEmpty())
        return QStringLiteral("Enter the ") + field.toLower() + QLatin1Char('.');
    return std::nullopt;
}

std::optional<QString> QvValidate::matches(const QString& value, const QString& other) {
    if (value == other)
        return std::nullopt;
    return QStringLiteral("The two passwords do not match.");
}

std::optional<QString> QvValidate::mobile(const QString& value, bool optional) {
    return domain::mobileNumberProblem(value, optional);
}

namespace {

// Takes ASCII digits only; QChar::isDigit would also let through the digits of other scripts.
bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The digits of a typed date that the day, month and year rules let through, at most eight.
QString dobDigits(const QString& text) {
    QString kept;
    for (const QChar c : text) {
        if (!isDigit(c))
            continue;
        if (kept.size() >= 8)
            break;
        // The number of digits kept so far decides which rule applies: 0 and 1 are the day, 2 and
        // 3 the month, 4 onwards the year. In the second place of a pair, f is the tens digit it
        // has to fit.
        const int d = c.digitValue();
        const int n = static_cast<int>(kept.size());
        const int f = n > 0 ? kept.back().digitValue() : 0;
        switch (n) {
        case 0:
        case 2:
            // A first digit too large to be a tens digit gets a zero before it: day "4" becomes
            // "04", and a following "5" makes month "05", so "45" gives "0405".
            if (d >= (n == 0 ? 4 : 2))
                kept += QLatin1Char('0');
            kept += c;
            break;
        case 1:
            // A digit that would make day 00 or 32 to 39 is dropped, and the next one is tried in
            // the same place. The month is not known yet, so 31 passes whatever month follows.
            if (!((f == 0 && d == 0) || (f == 3 && d >= 2)))
                kept += c;
            break;
        case 3:
            if (!((f == 0 && d == 0) || (f == 1 && d >= 3)))
                kept += c;
            break;
        case 4:
            if (d == 1 || d == 2)
                kept += c;
            break;
        default:
            kept += c;
        }
    }
    return kept;
}

// An unfinished amount has to pass, since this runs during typing: "12." and ".5" both fit. At
// most two digits may follow the point.
bool amountFits(const QString& text, int maxWholeDigits) {
    if (text.isEmpty())
        return true;
    static const QRegularExpression shape(QStringLiteral("^[0-9]*\\.?[0-9]*$"));
    if (!shape.match(text).hasMatch())
        return false;
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    const qsizetype whole = point < 0 ? text.size() : point;
    const qsizetype fraction = point < 0 ? 0 : text.size() - point - 1;
    return whole <= maxWholeDigits && fraction <= 2;
}

// The raw digits are counted apart from any spaces or plus sign, so "+91 98765 4321" is eleven
// digits beginning with 91 and fits.
bool mobileFits(const QString& text) {
    if (domain::subscriberDigits(text).size() < 11)
        return true;
    // Eleven digits that begin with the country code are a twelve-digit number being typed:
    // without this a number written with its 91 could be pasted but never typed.
    QString digits;
    for (const QChar c : text)
        if (isDigit(c))
            digits += c;
    return digits.size() == 11 && digits.startsWith(QLatin1String("91"));
}

} // namespace

QString qvDobMask(const QString& previous, const QString& next) {
    const QString digits = dobDigits(next);
    const qsizetype k = digits.size();
    // A shorter text means a deletion, and then the slash after a just completed pair is left off.
    // Typing "12" shows "12/"; backspace sends "12", which stays "12". Putting the slash back
    // would make it impossible to delete past it.
    const bool deletion = next.size() < previous.size();
    QString out = digits.left(2);
    if (k > 2 || (k == 2 && !deletion))
        out += QLatin1Char('/');
    out += digits.mid(2, 2);
    if (k > 4 || (k == 4 && !deletion))
        out += QLatin1Char('/');
    out += digits.mid(4);
    return out;
}

// Cuts from the end until the rest fits: with enough whole digits allowed, "12.345" becomes
// "12.34" and "1a2" becomes "1". The empty text fits, so the loop ends there at the latest.
QString qvAmountMask(const QString&, const QString& next, int maxWholeDigits) {
    QString text = next;
    while (!text.isEmpty() && !amountFits(text, maxWholeDigits))
        text.chop(1);
    return text;
}

QString qvMobileMask(const QString&, const QString& next) {
    QString text = next;
    while (!text.isEmpty() && !mobileFits(text))
        text.chop(1);
    return text;
}

QvMask qvDobInput() {
    return &qvDobMask;
}

// The limit is captured by value, so the mask can be kept after this call returns.
QvMask qvAmountInput(int maxWholeDigits) {
    return [maxWholeDigits](const QString& previous, const QString& next) {
        return qvAmountMask(previous, next, maxWholeDigits);
    };
}

QvMask qvMobileInput() {
    return &qvMobileMask;
}

QvInputMask::QvInputMask(QLineEdit* edit, QvMask mask)
    : QObject(edit)
    , m_edit(edit)
    , m_mask(std::move(mask))
    , m_previous(edit->text()) {
    // textEdited comes before textChanged for typing and pasting; textChanged alone for
    // changes made by the program. The previous text is read from the edit itself, so an
    // edit replaced by the mask leaves the mask's text.
    connect(edit, &QLineEdit::textEdited, this, &QvInputMask::edited);
    // Keeps the comparison right after the program fills the edit: the next edit is measured
    // against that text, not against what was last typed.
    connect(edit, &QLineEdit::textChanged, this, [this] { m_previous = m_edit->text(); });
}

void QvInputMask::edited(const QString& text) {
    const QString shown = m_mask(m_previous, text);
    if (shown != text) {
        // setText emits textChanged but not textEdited, so the mask is not run again on its own
        // result. The caret goes to the end, even when the edit was made in the middle.
        m_edit->setText(shown);
        m_edit->setCursorPosition(static_cast<int>(shown.size()));
    }
    m_previous = m_edit->text();
}

void qvRequiredField(QLineEdit* edit, bool required) {
    edit->setProperty("required", required);
    // The style sheet reads dynamic properties when the widget is polished.
    edit->style()->unpolish(edit);
    edit->style()->polish(edit);
}

QvField::QvField(const QString& label, QWidget* edit, const QString& hint, const QString& help, QWidget* parent)
    : QWidget(parent)
    , m_edit(edit)
    , m_help(help) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_label = new QLabel(label, this);
    m_label->setFont(qvSizedFont(TextStyle::BodySmall, 13, 600));
    m_label->setBuddy(edit);
    layout->addWidget(m_label);
    // The layout makes the edit a child of this field, which then owns it.
    layout->addWidget(edit);
    if (auto* line = qobject_cast<QLineEdit*>(edit); line != nullptr && !hint.isEmpty())
        line->setPlaceholderText(hint);
    m_message = new QLabel(this);
    // Its sentences may come from a server: shown as they read.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    // At most three lines: the rest is cut rather than pushing the form apart.
    m_message->setMaximumHeight(3 * QFontMetrics(m_message->font()).lineSpacing() + 2);
    layout->addWidget(m_message);
    refresh();
}

// The message is refreshed before the signal goes out, so a receiver that reads message() gets the
// new sentence. Setting the same error again does nothing.
void QvField::setError(const std::optional<QString>& error) {
    if (m_error == error)
        return;
    m_error = error;
    refresh();
    emit errorChanged();
}

// Unlike setError this emits nothing, so receivers connected through onSentenceChanged are not
// called for a repeated sentence.
void QvField::setRepeated(const std::optional<QString>& sentence) {
    if (m_repeated == sentence)
        return;
    m_repeated = sentence;
    refresh();
}

QMetaObject::Connection QvField::onSentenceChanged(QObject* receiver, std::function<void()> changed) {
    return connect(this, &QvField::errorChanged, receiver, std::move(changed));
}

void QvField::setHelp(const QString& help) {
    m_help = help;
    refresh();
}

void QvField::setLabel(const QString& label) {
    m_label->setText(label);
}

// isHidden tells whether the label itself was hidden, so the sentence can be read even before the
// window is shown; isVisible would be false until then.
QString QvField::message() const {
    return m_message->isHidden() ? QString() : m_message->text();
}

// Picks the one sentence to show: the field's own error, then the repeated one, then the help. An
// error that is set but empty counts as none. Either kind of error sets the "error" property on
// the edit, and the style is applied again for the style sheet to see it.
void QvField::refresh() {
    const bool own = m_error.has_value() && !m_error->isEmpty();
    const bool error = own || (m_repeated.has_value() && !m_repeated->isEmpty());
    const QString text = own ? *m_error : error ? *m_repeated : m_help;
    m_message->setText(text);
    QPalette pal = m_message->palette();
    pal.setColor(QPalette::WindowText, error ? qvColour(Colour::Red) : qvColour(Colour::Ink));
    m_message->setPalette(pal);
    m_message->setVisible(!text.isEmpty());
    m_edit->setProperty("error", error);
    m_edit->style()->unpolish(m_edit);
    m_edit->style()->polish(m_edit);
}

// ---- QvTextBound

namespace {

// The one run that differs between before and after: where it starts, how long it was and
// what it became. Cleaning a text changes a few characters in one place (a paste), so
// replacing that run alone keeps the caret and the rest of the undo history.
struct Change {
    qsizetype at = 0;
    qsizetype removed = 0;
    QString inserted;
};

// Matches characters from the front, then from the back. From "ab--cd" to "ab cd" the head is 2
// and the tail 2, so two characters at 2 are replaced by one space.
Change changeBetween(const QString& before, const QString& after) {
    qsizetype head = 0;
    const qsizetype shorter = std::min(before.size(), after.size());
    while (head < shorter && before.at(head) == after.at(head))
        ++head;
    qsizetype tail = 0;
    // The tail may not run into the head. From "aa" to "a" the head takes the one shared
    // character; a tail counting it again would give a removed length of 0 instead of 1.
    while (tail < shorter - head && before.at(before.size() - 1 - tail) == after.at(after.size() - 1 - tail))
        ++tail;
    return Change{head, before.size() - head - tail, after.mid(head, after.size() - head - tail)};
}

} // namespace

QvTextBound::QvTextBound(QLineEdit* edit, std::optional<domain::TextKind> kind, QvField* field)
    : QObject(edit)
    , m_line(edit)
    , m_kind(kind)
    , m_field(field)
    , m_ownHelp(field ? field->help() : QString()) {
    // On a line edit only a person's edits are cleaned, while changes made by the program are
    // still counted.
    connect(edit, &QLineEdit::textEdited, this, &QvTextBound::clean);
    connect(edit, &QLineEdit::textChanged, this, &QvTextBound::count);
    count();
}

QvTextBound::QvTextBound(QPlainTextEdit* edit, std::optional<domain::TextKind> kind, QvField* field,
                         domain::FieldShape shape)
    : QObject(edit)
    , m_lines(edit)
    , m_kind(kind)
    , m_shape(shape)
    , m_field(field)
    , m_ownHelp(field ? field->help() : QString()) {
    // QPlainTextEdit has no textEdited signal, so here text set by the program is cleaned as well.
    connect(edit, &QPlainTextEdit::textChanged, this, [this] {
        clean();
        count();
    });
    count();
}

QString QvTextBound::text() const {
    return m_line ? m_line->text() : m_lines->toPlainText();
}

qsizetype QvTextBound::nearMargin(qsizetype most) {
    // A tenth of the limit, but at least 10 characters: 20 for a limit of 200, 10 for a limit of
    // 50.
    return std::max<qsizetype>(10, most / 10);
}

// For a limit of 200 there is no text below 180, "180 of 200 characters" from there on, and above
// 200 the sentence says how many to take out.
QString QvTextBound::countText(qsizetype chars, qsizetype most) {
    if (chars < most - nearMargin(most))
        return QString();
    if (chars > most)
        return QStringLiteral("%1 of %2 characters: shorten it by %3 to save it.")
            .arg(chars)
            .arg(most)
            .arg(chars - most);
    return QStringLiteral("%1 of %2 characters").arg(chars).arg(most);
}

void QvTextBound::clean() {
    if (m_cleaning)
        return;
    const QString before = text();
    const QString after = domain::typedText(before, m_shape);
    if (after == before)
        return;
    const Change change = changeBetween(before, after);
    // The caret keeps its place among the characters that stay.
    const int caret = m_line ? m_line->cursorPosition() : m_lines->textCursor().position();
    // Cleaning just the text before the caret gives its new place: if two of six characters ahead
    // of it are dropped, it lands at 4.
    const int kept = int(domain::typedText(before.left(caret), m_shape).size());
    // Replacing the run emits change signals that lead back to clean and count. The flag makes
    // both return at once, so neither works on a half-made change, and count is called by hand
    // afterwards.
    m_cleaning = true;
    if (m_line) {
        m_line->setSelection(int(change.at), int(change.removed));
        m_line->insert(change.inserted);
        m_line->setCursorPosition(kept);
    } else {
        QTextCursor cursor(m_lines->document());
        cursor.setPosition(int(change.at));
        cursor.setPosition(int(change.at + change.removed), QTextCursor::KeepAnchor);
        cursor.insertText(change.inserted);
        cursor.setPosition(kept);
        m_lines->setTextCursor(cursor);
    }
    m_cleaning = false;
    count();
}

void QvTextBound::count() {
    if (!m_kind || !m_field || m_cleaning)
        return;
    const qsizetype most = domain::mostCharsOf(*m_kind);
    // The stored form is what is measured, so the number can differ from the length of the text in
    // the edit.
    const qsizetype chars = domain::charCount(domain::storedForm(text(), *m_kind));
    const QString line = countText(chars, most);
    if (chars > most) {
        m_ownError = line;
        m_field->setError(line);
    } else {
        // Only an error this object set is cleared; one set by other code in the meantime stays.
        if (m_ownError && m_field->error() == m_ownError)
            m_field->setError(std::nullopt);
        m_ownError.reset();
    }
    // Near the limit the count stands in for the help. Over it the count is already the error, so
    // the help goes back to the one read at construction, as it does when there is room again.
    m_field->setHelp(line.isEmpty() || chars > most ? m_ownHelp : line);
}

} // namespace qv::ui
