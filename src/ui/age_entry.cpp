/*
 * Turns a typed date of birth, or typed years and months, into one age and shows it in a form
 * group. The controller holds three texts and a flag saying that the date filled the ages; its
 * setters go through update(), which signals changed once per real difference. The widget writes
 * each edit to the controller and redraws from it in refresh(), and an equal text written back
 * raises no new signal, which ends that loop. The calendar takes the same road: the chosen day
 * goes to setDob(), and the date rule then fills the ages.
 */
#include "ui/age_entry.h"

#include "async/start.h"
#include "domain/calendar_day.h"
#include "domain/patient_age.h"
#include "ui/basic_components.h"
#include "ui/focus_mark.h"
#include "ui/form_inputs.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCalendarWidget>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace qv::ui {

namespace {

// Keeps ASCII digits only, so separators and the digits of other scripts drop out: "05/03/1990"
// becomes "05031990". The date code counts on this and takes exactly eight digits as a complete
// date.
QString digitsOf(const QString& text) {
    QString digits;
    for (const QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    return digits;
}

// A typed number: trimmed, decimal, whole; nothing otherwise.
std::optional<qint64> wholeNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // A leading sign is let through so that "-5" parses as a number and judged() can answer with
    // the range sentence rather than the whole-number one.
    const qsizetype start = (trimmed.front() == QLatin1Char('-') || trimmed.front() == QLatin1Char('+')) ? 1 : 0;
    if (start == trimmed.size())
        return std::nullopt;
    for (qsizetype i = start; i < trimmed.size(); ++i)
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9'))
            return std::nullopt;
    // The digits can still exceed qint64; ok is then false and the text counts as no whole number.
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

const std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};

// Digits only, at most n of them.
QvMask digitsOnly(int n) {
    // Works on the new text alone and keeps its first n digits: with n = 3, "1a234" becomes "123".
    return [n](const QString&, const QString& next) { return digitsOf(next).left(n); };
}

} // namespace

QvAgeController::QvAgeController(domain::Clock clock, const std::optional<QString>& dob, std::optional<qint64> months,
                                 std::optional<qint64> years, QObject* parent)
    : QObject(parent)
    , m_clock(std::move(clock)) {
    if (years)
        m_yearsText = QString::number(*years);
    // A stored 0 is shown only where it tells something: 5 years and 0 months leaves the months
    // field blank, while 0 years and 0 months shows "0" in both.
    if (months && (*months != 0 || !years || *years < 1))
        m_monthsText = QString::number(*months);
    // Runs last because a valid date overwrites the years and months just set. Without one,
    // m_filledFromDob is still false, so the date rule leaves those texts alone.
    setDob(dob);
}

// Compares the observable state before and after the change and signals only once the change is
// complete, so a slot sees date, ages and flag in step. A new observable member must join both
// tuples, or its changes go unannounced.
template <typename F> void QvAgeController::update(F&& change) {
    const auto before = std::make_tuple(m_dobText, m_yearsText, m_monthsText, m_filledFromDob);
    change();
    if (std::make_tuple(m_dobText, m_yearsText, m_monthsText, m_filledFromDob) != before)
        emit changed();
}

// The text and the date rule share one update(), so a date that also fills the ages raises a
// single signal.
void QvAgeController::setDobText(const QString& text) {
    update([&] {
        m_dobText = text;
        applyDateRule();
    });
}

void QvAgeController::setYearsText(const QString& text) {
    update([&] { m_yearsText = text; });
}

void QvAgeController::setMonthsText(const QString& text) {
    update([&] { m_monthsText = text; });
}

// Reorders day, month, year into an ISO day: "05/03/1990" gives "1990-03-05". The calendar is not
// consulted, so "31/02/2021" gives "2021-02-31"; validDob() is the checked form.
std::optional<QString> QvAgeController::dob() const {
    const QString digits = digitsOf(m_dobText);
    if (digits.size() != 8)
        return std::nullopt;
    return digits.mid(4, 4) + QLatin1Char('-') + digits.mid(2, 2) + QLatin1Char('-') + digits.left(2);
}

void QvAgeController::setDob(const std::optional<QString>& dob) {
    update([&] {
        const QString digits = dob ? digitsOf(*dob) : QString();
        // Cuts the ISO order year, month, day: "1990-03-05" becomes "05/03/1990". A value with a
        // time part has more than eight digits and empties the field.
        m_dobText = digits.size() == 8
                        ? digits.mid(6, 2) + QLatin1Char('/') + digits.mid(4, 2) + QLatin1Char('/') + digits.left(4)
                        : QString();
        applyDateRule();
    });
}

// Reads the clock at each call, so the verdict on a date follows the current time and is not
// stored.
std::optional<QString> QvAgeController::validDob() const {
    const auto value = dob();
    if (!value || domain::dobProblem(value, m_clock()))
        return std::nullopt;
    return value;
}

// A valid date overwrites both age texts and sets the flag. With the date incomplete or refused,
// the ages are cleared only if the flag says the date put them there.
void QvAgeController::applyDateRule() {
    if (const auto valid = validDob()) {
        if (const auto age = domain::ageFromDob(valid, m_clock())) {
            m_yearsText = QString::number(age->years());
            m_monthsText = QString::number(age->months());
            m_filledFromDob = true;
            return;
        }
    }
    // Ages typed by hand survive while a date is being typed: "40" stays through "05/03/199" and
    // is replaced at the eighth digit. Deleting a digit after that clears both ages; the "40" does
    // not come back.
    if (m_filledFromDob) {
        m_yearsText.clear();
        m_monthsText.clear();
        m_filledFromDob = false;
    }
}

// Stays silent until the eighth digit, so a half-typed date is not reported here; judged() handles
// that case.
std::optional<QString> QvAgeController::dobTypingProblem() const {
    const auto value = dob();
    if (!value)
        return std::nullopt;
    auto problem = domain::dobProblem(value, m_clock());
    if (!problem)
        return std::nullopt;
    // For 31/02/2021 this reads day 31, month 2, year 2021. February has 28 days then, so the
    // sentence names February and day 31 instead of using the general problem text.
    const QString digits = digitsOf(m_dobText);
    const int day = digits.left(2).toInt();
    const int month = digits.mid(2, 2).toInt();
    const int year = digits.mid(4, 4).toInt();
    // The month's own sentence only for a month that exists: a stored 00 or 13 gets the
    // general one.
    if (month >= 1 && month <= 12 && day > domain::daysInMonth(year, month))
        return QString::fromLatin1(kMonths[static_cast<std::size_t>(month - 1)]) + QStringLiteral(" has no day ") +
               QString::number(day) + QStringLiteral(" \u2014 check the date.");
    return problem;
}

// A valid date wins over the typed texts. Typed numbers are returned without a range check, so
// "150" comes back as 150 even though problem() refuses it.
std::optional<qint64> QvAgeController::ageYears() const {
    if (const auto valid = validDob())
        if (const auto age = domain::ageFromDob(valid, m_clock()))
            return age->years();
    if (const auto years = wholeNumber(m_yearsText))
        return years;
    // Months alone mean an age below one year: "7" months with blank years gives 0 years.
    // ageMonths() has no such counterpart, so years alone leave the months missing.
    if (wholeNumber(m_monthsText))
        return 0;
    return std::nullopt;
}

std::optional<qint64> QvAgeController::ageMonths() const {
    if (const auto valid = validDob())
        if (const auto age = domain::ageFromDob(valid, m_clock()))
            return age->months();
    return wholeNumber(m_monthsText);
}

// Finds the first problem in a fixed order: the date, an empty group, unreadable numbers, then
// ranges, with years ahead of months. problem() and problemField() both take their answer from
// here, which keeps the sentence and the field matched.
std::optional<QvAgeController::Problem> QvAgeController::judged() const {
    const qsizetype digits = digitsOf(m_dobText).size();
    // One digit in the date field is enough to make the date the answer; the years and months are
    // then not judged at all. A field holding only separators counts as blank.
    if (digits > 0) {
        if (digits < 8)
            return Problem{QvAgeField::dob, QStringLiteral("Finish the date of birth as DD/MM/YYYY, or clear it.")};
        if (std::optional<QString> typing = dobTypingProblem())
            return Problem{QvAgeField::dob, *typing};
        return std::nullopt;
    }
    const QString years = m_yearsText.trimmed();
    const QString months = m_monthsText.trimmed();
    if (years.isEmpty() && months.isEmpty())
        return Problem{QvAgeField::dob, QStringLiteral("Enter the date of birth, or the age in years and months.")};
    const auto y = wholeNumber(years);
    const auto m = wholeNumber(months);
    // A blank field and an unreadable one both parse to nothing, so the text itself must be tested
    // to tell them apart. One blank field beside a filled one is accepted.
    if (!years.isEmpty() && !y)
        return Problem{QvAgeField::years, QStringLiteral("Years must be a whole number.")};
    if (!months.isEmpty() && !m)
        return Problem{QvAgeField::months, QStringLiteral("Months must be a whole number.")};
    // Both ends are allowed: 0 and 130 pass, 131 does not.
    if (y && (*y < 0 || *y > 130))
        return Problem{QvAgeField::years, QStringLiteral("Age must be between 0 and 130 years.")};
    // Whole years belong in the other field: 18 months has to be entered as 1 year and 6 months.
    if (m && (*m < 0 || *m > 11))
        return Problem{QvAgeField::months, QStringLiteral("Months must be between 0 and 11.")};
    return std::nullopt;
}

std::optional<QString> QvAgeController::problem() const {
    const std::optional<Problem> found = judged();
    return found ? std::optional<QString>(found->sentence) : std::nullopt;
}

std::optional<QvAgeField> QvAgeController::problemField() const {
    const std::optional<Problem> found = judged();
    return found ? std::optional<QvAgeField>(found->field) : std::nullopt;
}

// The panel is made without a parent; openCalendar() hands it straight to the navigator's
// showDialog().
QWidget* qvCalendarPanel(const QString& title, const QString& name, QDate first, QDate last, QDate initial) {
    auto* panel = new QWidget;
    panel->setObjectName(name);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 16, 16, 8);
    auto* help = new QLabel(title, panel);
    help->setFont(qvSizedFont(TextStyle::BodySmall, 12, 600));
    layout->addWidget(help);
    auto* calendar = new QCalendarWidget(panel);
    calendar->setObjectName(name + QStringLiteral("-picker"));
    // The range is set before the selection, so that the first day is chosen within these limits
    // and not within the widget's default ones.
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    layout->addWidget(calendar);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), panel);
    cancel->setObjectName(name + QStringLiteral("-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    auto* ok = new QPushButton(QStringLiteral("OK"), panel);
    ok->setObjectName(name + QStringLiteral("-ok"));
    ok->setProperty("variant", QStringLiteral("text"));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    // The navigator is looked up at the click, because the panel is not yet in a dialog while it
    // is being built. An empty result means cancelled and a QDate in the variant means chosen,
    // which is what pickDay() tests for.
    auto close = [panel](std::optional<QDate> day) {
        if (QvNavigator* nav = QvNavigator::of(panel))
            nav->closeDialog(panel, day ? std::optional<QVariant>(QVariant(*day)) : std::nullopt);
    };
    QObject::connect(cancel, &QPushButton::clicked, panel, [close] { close(std::nullopt); });
    QObject::connect(ok, &QPushButton::clicked, panel, [close, calendar] { close(calendar->selectedDate()); });
    // Activating a day, by double-click or Enter, chooses it without a press on OK.
    QObject::connect(calendar, &QCalendarWidget::activated, panel, [close](QDate day) { close(day); });
    return panel;
}

QvDobCalendarPlan qvDobCalendarPlan(const QString& dobText, qint64 nowMs) {
    // The day is taken in local time, so "today" changes at local midnight.
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).date();
    // With today at 2024-06-15 the range runs from 1894-01-01 to 2024-06-15 and the calendar opens
    // on 2023-06-15.
    QvDobCalendarPlan plan{QDate(today.year() - 130, 1, 1), today, today.addYears(-1)};
    const QString digits = digitsOf(dobText);
    if (digits.size() == 8) {
        const int day = digits.left(2).toInt();
        const int month = digits.mid(2, 2).toInt();
        const int year = digits.mid(4, 4).toInt();
        // Counting days from the first of the month turns 31/02/2021 into 2021-03-03. The result
        // is used only inside the selectable range; otherwise the calendar opens a year back, as
        // for an incomplete date.
        if (month >= 1 && month <= 12) {
            // Read leniently: a day past the end of its month rolls into the next.
            const QDate typed = QDate(year, month, 1).addDays(day - 1);
            if (typed.isValid() && typed >= plan.first && typed <= plan.last)
                plan.initial = typed;
        }
    }
    return plan;
}

QvAgeInput::QvAgeInput(QvAgeController* controller, const std::optional<QString>& errorText, bool enabled,
                       QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_errorText(errorText)
    , m_enabled(enabled) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* heading = new QLabel(QStringLiteral("Date of birth or age *"), this);
    heading->setObjectName(QStringLiteral("age-heading"));
    heading->setFont(qvSizedFont(TextStyle::BodySmall, 12, 600));
    layout->addWidget(heading);

    auto* dateRow = new QWidget(this);
    auto* row = new QHBoxLayout(dateRow);
    row->setContentsMargins(0, 0, 0, 0);
    // Room for either one's focus ring with a gap left between the ring and the other.
    row->setSpacing(2 * kFocusMarkReach);
    m_dob = new QLineEdit(dateRow);
    m_dob->setObjectName(QStringLiteral("age-dob"));
    m_dob->setInputMethodHints(Qt::ImhDigitsOnly);
    new QvInputMask(m_dob, qvDobInput());
    row->addWidget(m_dob, 1);
    m_calendar = new QToolButton(dateRow);
    m_calendar->setObjectName(QStringLiteral("age-calendar"));
    m_calendar->setToolTip(QStringLiteral("Pick from a calendar"));
    m_calendar->setAccessibleName(QStringLiteral("Pick from a calendar"));
    m_calendar->setIcon(qvIcon(IconName::Calendar, qvColour(Colour::Ink), 24));
    m_calendar->setIconSize(QSize(24, 24));
    m_calendar->setAutoRaise(true);
    m_calendar->setFixedSize(44, 44);
    row->addWidget(m_calendar);
    m_dobField = new QvField(QStringLiteral("Date of birth"), dateRow, QString(), QString(), this);
    m_dob->setPlaceholderText(QStringLiteral("DD/MM/YYYY"));
    layout->addWidget(m_dobField);

    m_caption = new QLabel(this);
    m_caption->setObjectName(QStringLiteral("age-caption"));
    m_caption->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    layout->addWidget(m_caption);

    auto* ages = new QHBoxLayout;
    ages->setSpacing(12);
    // The digit limits leave room for the largest accepted values, 130 years and 11 months. Larger
    // numbers of the same length, such as 999, still reach the controller, and judged() refuses
    // them.
    auto makeNumber = [this](const QString& key, int digits) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(key);
        edit->setInputMethodHints(Qt::ImhDigitsOnly);
        edit->setMaxLength(digits);
        new QvInputMask(edit, digitsOnly(digits));
        return edit;
    };
    m_years = makeNumber(QStringLiteral("age-years"), 3);
    m_months = makeNumber(QStringLiteral("age-months"), 2);
    ages->addWidget(new QvField(QStringLiteral("Years"), m_years), 1);
    ages->addWidget(new QvField(QStringLiteral("Months"), m_months), 1);
    layout->addLayout(ages);

    m_error = new QvSentenceLine(this);
    m_error->setObjectName(QStringLiteral("age-error"));
    m_error->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    QPalette pal = m_error->palette();
    pal.setColor(QPalette::WindowText, qvColour(Colour::Red));
    m_error->setPalette(pal);
    layout->addWidget(m_error);

    // An edit that a mask replaced still reports its own text after the mask's: read the
    // field itself.
    connect(m_dob, &QLineEdit::textChanged, this, [this] {
        if (m_controller)
            m_controller->setDobText(m_dob->text());
    });
    connect(m_years, &QLineEdit::textChanged, this, [this] {
        if (m_controller)
            m_controller->setYearsText(m_years->text());
    });
    connect(m_months, &QLineEdit::textChanged, this, [this] {
        if (m_controller)
            m_controller->setMonthsText(m_months->text());
    });
    connect(m_calendar, &QToolButton::clicked, this, &QvAgeInput::openCalendar);
    if (controller != nullptr)
        connect(controller, &QvAgeController::changed, this, &QvAgeInput::refresh);
    // Brings in what the controller already holds. With a null controller refresh() returns at
    // once and the group stays as built.
    refresh();
}

void QvAgeInput::setErrorText(const std::optional<QString>& errorText) {
    m_errorText = errorText;
    refresh();
}

void QvAgeInput::setInputEnabled(bool enabled) {
    m_enabled = enabled;
    refresh();
}

void QvAgeInput::refresh() {
    if (!m_controller)
        return;
    // Texts are set only when they differ, so the field being typed in keeps its caret.
    auto show = [](QLineEdit* edit, const QString& text) {
        // setText() fires textChanged, which writes the same text back to the controller; update()
        // finds no difference there and the exchange ends.
        if (edit->text() != text)
            edit->setText(text);
    };
    show(m_dob, m_controller->dobText());
    show(m_years, m_controller->yearsText());
    show(m_months, m_controller->monthsText());
    const bool fromDob = m_controller->fromDob();
    const auto typing = m_controller->dobTypingProblem();
    m_dobField->setError(typing);
    // A changed dynamic property does not restyle a widget by itself; unpolish and polish make the
    // style read it again. The comparison spares that work on the many refreshes where the error
    // state stays the same.
    if (m_dob->property("error").toBool() != typing.has_value()) {
        m_dob->setProperty("error", typing.has_value());
        m_dob->style()->unpolish(m_dob);
        m_dob->style()->polish(m_dob);
    }
    m_caption->setText(fromDob ? QStringLiteral("Age, from the date of birth") : QStringLiteral("or the age"));
    m_dob->setEnabled(m_enabled);
    m_calendar->setEnabled(m_enabled);
    // With a valid date the ages come from it and typed numbers would be ignored, so both fields
    // are locked until the date is changed.
    m_years->setEnabled(m_enabled && !fromDob);
    m_months->setEnabled(m_enabled && !fromDob);
    // When the form's error is the very sentence already shown at the date field, it is not
    // repeated below.
    const bool showError = m_errorText && !m_errorText->isEmpty() && m_errorText != typing;
    m_error->setSentence(showError ? *m_errorText : QString());
    m_error->setVisible(showError);
}

QWidget* QvAgeInput::notice() const {
    // Asks about visibility relative to the group, so the answer also holds while the window
    // around it is hidden.
    if (m_error->isVisibleTo(this))
        return m_error;
    return m_dobField;
}

QLineEdit* QvAgeInput::fieldAtFault() const {
    // An empty field compares unequal to both years and months, so an acceptable group or a
    // missing controller falls through to the date edit.
    const std::optional<QvAgeField> field = m_controller ? m_controller->problemField() : std::nullopt;
    if (field == QvAgeField::years)
        return m_years;
    if (field == QvAgeField::months)
        return m_months;
    return m_dob;
}

namespace {

// Both parameters are taken by value because the coroutine outlives the call that starts it. The
// QPointer becomes null if the controller is destroyed while the dialog is open, hence the test
// after the wait.
QCoro::Task<void> pickDay(QPointer<QvAgeController> controller, QCoro::Task<PageResult> dialog) {
    const PageResult chosen = co_await std::move(dialog);
    if (!controller || !chosen || !chosen->canConvert<QDate>())
        co_return;
    controller->setDob(chosen->toDate().toString(QStringLiteral("yyyy-MM-dd")));
}

} // namespace

void QvAgeInput::openCalendar() {
    QvNavigator* nav = QvNavigator::of(this);
    if (!m_controller || nav == nullptr || !m_enabled)
        return;
    // The limits come from the controller's own clock, so the calendar and the date check agree on
    // what today is.
    const QvDobCalendarPlan plan = qvDobCalendarPlan(m_controller->dobText(), m_controller->now());
    async::start(pickDay(
        m_controller, nav->showDialog(qvCalendarPanel(QStringLiteral("Date of birth"), QStringLiteral("age-calendar"),
                                                      plan.first, plan.last, plan.initial))));
}

} // namespace qv::ui
