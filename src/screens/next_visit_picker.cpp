/*
 * Lets a follow-up day be chosen by preset chip, typed date or calendar, and shows the day now
 * set. The picker doesn't change its own value: a click or a valid typed date goes out through the
 * NextVisitActions callbacks, and the display moves once setValue() or choose() brings a value in.
 * Days are held as year-month-day text and typed as day/month/year, with display() and onTyped()
 * converting between the two. Whatever changes m_value, m_today or m_error ends in refresh(),
 * which redraws from those members. A locked picker builds neither chips nor date field, so code
 * that touches them must cope with their absence.
 */
#include "screens/next_visit_picker.h"

#include "domain/follow_up.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/form_inputs.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv::screens {

using namespace qv::ui;

namespace {

QString chipStyle() {
    return QStringLiteral("QPushButton { background-color: #FFFFFF; color: %1; border: 1px solid %2;"
                          " border-radius: 8px; padding: 4px 12px; min-height: 20px; }"
                          "QPushButton:checked { background-color: %3; color: %4; border: 1px solid %4; }")
        .arg(qvCssColour(Colour::Ink), qvCssColour(Colour::Outline), qvCssColour(Colour::PaleBlue),
             qvCssColour(Colour::Primary));
}

// True for empty text too, so the caller checks the length first. Digits of other scripts, which
// QChar::isDigit would accept, are refused.
bool isAsciiDigits(const QString& text) {
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

} // namespace

QString NextVisitPicker::presetLabel(int days) {
    switch (days) {
    case 7:
        return QStringLiteral("1 week");
    case 14:
        return QStringLiteral("2 weeks");
    case 30:
        return QStringLiteral("1 month");
    default:
        return QString::number(days) + QStringLiteral(" days");
    }
}

// Turns a stored day into the field's form: "2025-03-09" becomes "09/03/2025". No day, or one that
// doesn't parse, gives an empty string, which also serves as the text of an empty date field.
QString NextVisitPicker::display(const std::optional<QString>& day) {
    const auto canonical = domain::parseFollowUpDate(day);
    if (!canonical)
        return QString();
    const QStringList parts = canonical->split(u'-');
    if (parts.size() != 3)
        return QString();
    return parts[2] + u'/' + parts[1] + u'/' + parts[0];
}

// The value and today must be in place before the widgets are built, since the date field takes
// its first text from m_value and the closing refresh() reads both.
NextVisitPicker::NextVisitPicker(std::optional<QString> value, QString today, bool locked, NextVisitActions actions,
                                 QWidget* parent)
    : QWidget(parent)
    , m_value(std::move(value))
    , m_today(std::move(today))
    , m_locked(locked)
    , m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("next-visit"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* heading = new QLabel(QStringLiteral("Next visit"), this);
    heading->setFont(qvFont(TextStyle::TitleMedium));
    column->addWidget(heading);

    m_dayRow = new QWidget(this);
    auto* dayLine = new QHBoxLayout(m_dayRow);
    dayLine->setContentsMargins(0, 0, 0, 0);
    dayLine->setSpacing(8);
    auto* icon = new QLabel(m_dayRow);
    icon->setPixmap(qvIcon(IconName::Calendar, qvColour(Colour::Primary), 18).pixmap(18, 18));
    dayLine->addWidget(icon);
    m_dayText = new QLabel(m_dayRow);
    m_dayText->setObjectName(QStringLiteral("next-visit-day"));
    m_dayText->setTextFormat(Qt::PlainText);
    m_dayText->setFont(qvSizedFont(TextStyle::BodyMedium, 15, 600));
    dayLine->addWidget(m_dayText);
    m_overdue = new QvBadge(QStringLiteral("OVERDUE"), std::nullopt, m_dayRow);
    dayLine->addWidget(m_overdue);
    m_clear = new QToolButton(m_dayRow);
    m_clear->setObjectName(QStringLiteral("next-visit-clear"));
    m_clear->setToolTip(QStringLiteral("Remove next visit"));
    m_clear->setIcon(qvIcon(IconName::Close, qvColour(Colour::Grey), 16));
    m_clear->setAutoRaise(true);
    m_clear->setFocusPolicy(Qt::ClickFocus);
    connect(m_clear, &QToolButton::clicked, this, [this] {
        if (m_actions.onClear)
            m_actions.onClear();
    });
    dayLine->addWidget(m_clear);
    dayLine->addStretch(1);
    column->addWidget(m_dayRow);
    // Where a day can be chosen its line keeps its room while none is set: choosing one
    // moves nothing below it.
    if (!m_locked) {
        QSizePolicy keep = m_dayRow->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_dayRow->setSizePolicy(keep);
        m_dayRow->setMinimumHeight(std::max(m_dayText->sizeHint().height(), m_clear->sizeHint().height()));
    }

    m_noneSet = new QLabel(QStringLiteral("None set"), this);
    m_noneSet->setObjectName(QStringLiteral("next-visit-none"));
    m_noneSet->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
    column->addWidget(m_noneSet);

    if (!m_locked) {
        m_chips = new QWidget(this);
        auto* flow = new QvFlowLayout(8, 8, m_chips);
        flow->setContentsMargins(0, 0, 0, 0);
        for (int days : kPresetDays) {
            auto* chip = new QPushButton(presetLabel(days), m_chips);
            chip->setObjectName(QStringLiteral("next-visit-chip-") + QString::number(days));
            chip->setCheckable(true);
            chip->setAutoDefault(false);
            // Out of the Tab chain: Tab walks the form's fields only.
            chip->setFocusPolicy(Qt::ClickFocus);
            chip->setStyleSheet(chipStyle());
            // With no day set, a click on "1 week" makes Qt check the chip, refresh() unchecks it
            // again, and then onPreset(7) is called. The chip stays checked only once a value
            // equal to that preset has been set.
            connect(chip, &QPushButton::clicked, this, [this, days] {
                // A click toggles a checkable button; the selection follows the value instead.
                refresh();
                if (m_actions.onPreset)
                    m_actions.onPreset(days);
            });
            flow->addWidget(chip);
            m_chipButtons << chip;
        }
        column->addWidget(m_chips);

        auto* typedBox = new QWidget(this);
        auto* typedRow = new QHBoxLayout(typedBox);
        typedRow->setContentsMargins(0, 0, 0, 0);
        typedRow->setSpacing(4);
        m_typed = new QLineEdit(display(m_value));
        m_typed->setObjectName(QStringLiteral("next-visit-date"));
        m_typed->setFocusPolicy(Qt::ClickFocus);
        m_typed->setInputMethodHints(Qt::ImhDigitsOnly);
        m_typed->setMaximumWidth(200);
        new QvInputMask(m_typed, qvDobInput());
        // After the mask's own handler: the text read is the one the mask left.
        connect(m_typed, &QLineEdit::textEdited, this, [this] { onTyped(); });
        typedRow->addWidget(m_typed);
        auto* pick = new QToolButton(typedBox);
        pick->setObjectName(QStringLiteral("next-visit-pick"));
        pick->setToolTip(QStringLiteral("Pick from a calendar"));
        pick->setIcon(qvIcon(IconName::Calendar, qvColour(Colour::Primary), 20));
        pick->setAutoRaise(true);
        pick->setFocusPolicy(Qt::ClickFocus);
        connect(pick, &QToolButton::clicked, this, [this] {
            if (m_actions.onPick)
                m_actions.onPick();
        });
        typedRow->addWidget(pick);
        typedRow->addStretch(1);
        m_typedField = new QvField(QStringLiteral("Or a date"), typedBox, QString(), QString(), this);
        m_typed->setPlaceholderText(QStringLiteral("DD/MM/YYYY"));
        column->addWidget(m_typedField);
    }
    column->addStretch(1);
    refresh();
}

// For a value that may be the same as before. The date field is rewritten only if the value
// changed, so a half-typed "09/03" survives an update that brings the same day or just a new
// today.
void NextVisitPicker::setValue(std::optional<QString> value, QString today) {
    const bool changed = value != m_value;
    m_value = std::move(value);
    m_today = std::move(today);
    if (changed)
        showTyped(m_value);
    refresh();
}

// For a day that was deliberately chosen. Unlike setValue(), it brings the date field into line
// even when the value is unchanged, so choosing the current day again replaces a half-typed or
// refused date.
void NextVisitPicker::choose(std::optional<QString> value, QString today) {
    m_value = std::move(value);
    m_today = std::move(today);
    showTyped(m_value);
    refresh();
}

// Does nothing when the field already reads as the day does. So when a date just typed comes back
// as the value, the text isn't set again, which would move the cursor; an error on show then stays
// too.
void NextVisitPicker::showTyped(const std::optional<QString>& day) {
    if (m_typed == nullptr || display(day) == m_typed->text())
        return;
    // setText() doesn't emit textEdited, so onTyped() doesn't run and the new day isn't reported
    // back through onSet.
    m_typed->setText(display(day));
    setError(std::nullopt);
}

// The new error is stored before refresh(), which passes it to the field, and the signal comes
// last, so listeners find the picker up to date. An unchanged error ends here, so typing on with
// the same error emits nothing.
void NextVisitPicker::setError(std::optional<QString> error) {
    if (error == m_error)
        return;
    m_error = std::move(error);
    refresh();
    emit errorChanged();
}

// Judges the date on each edit. "09/03/2025" loses its slashes to become "09032025" and is cut
// into the candidate "2025-03-09". A refused date only sets the error: m_value keeps the earlier
// day and onSet isn't called.
void NextVisitPicker::onTyped() {
    QString digits = m_typed->text();
    digits.remove(u'/');
    // Under eight digits the date is still being typed, so an earlier error is taken away and
    // nothing is reported. Emptying the field ends here as well and doesn't clear the value; that
    // goes through onClear.
    if (digits.size() < 8) {
        setError(std::nullopt);
        return;
    }
    const QString day = digits.mid(0, 2);
    const QString month = digits.mid(2, 2);
    const QString year = digits.mid(4, 4);
    const QString candidate = year + u'-' + month + u'-' + day;
    // The parser must give back exactly the text it was given, so a date it would adjust is
    // refused. QDate then checks the calendar: "31/02/2025" becomes "2025-02-31", which is no
    // valid day.
    bool real = isAsciiDigits(digits.left(8)) && domain::parseFollowUpDate(candidate) == candidate;
    if (real) {
        const QDate parsed = QDate::fromString(candidate, QStringLiteral("yyyy-MM-dd"));
        real = parsed.isValid() && parsed.day() == day.toInt() && parsed.month() == month.toInt();
    }
    std::optional<QString> error;
    if (!real) {
        error = QStringLiteral("There is no such date");
    } else {
        // Both ends are allowed: today gives 0 and passes, as does a day exactly kMaxDaysAhead
        // away.
        const auto days = domain::daysUntilFollowUp(candidate, m_today);
        if (!days)
            error = QStringLiteral("There is no such date");
        else if (*days < 0)
            error = QStringLiteral("That date has passed");
        else if (*days > kMaxDaysAhead)
            error = QStringLiteral("More than two years ahead");
    }
    setError(error);
    // Reported only when it differs from the current value, so retyping the day already set causes
    // no second onSet. With no value set, any accepted date differs.
    if (!m_error && candidate != m_value && m_actions.onSet)
        m_actions.onSet(candidate);
}

// Tests isHidden() and not isVisible(), because isVisible() is false for children until the picker
// itself is on screen. An unlocked picker with no day gives an empty string, as "None set" appears
// only when locked.
QString NextVisitPicker::dayText() const {
    if (!m_dayRow->isHidden())
        return m_dayText->text();
    if (!m_noneSet->isHidden())
        return m_noneSet->text();
    return QString();
}

// Finds the chip by its object name; null for a number of days that isn't a preset, and for every
// number when the picker is locked.
QPushButton* NextVisitPicker::chip(int days) const {
    for (QPushButton* button : m_chipButtons)
        if (button->objectName() == QStringLiteral("next-visit-chip-") + QString::number(days))
            return button;
    return nullptr;
}

// Redraws from the members alone, so it can be called at any time and as often as needed. A value
// that formatFollowUp() can't show hides the day row just as no value does.
void NextVisitPicker::refresh() {
    const auto shown = m_value ? domain::formatFollowUp(*m_value, m_today) : std::nullopt;
    m_dayRow->setVisible(shown.has_value());
    m_dayText->setText(shown.value_or(QString()));
    const auto state = m_value ? domain::followUpState(*m_value, m_today, false) : std::nullopt;
    m_overdue->setVisible(state && *state == domain::FollowUpState::overdue);
    m_clear->setVisible(!m_locked);
    m_noneSet->setVisible(!shown && m_locked);
    for (int i = 0; i < m_chipButtons.size(); ++i) {
        // Index i pairs the chip with its preset, which holds because the constructor adds the
        // chips in kPresetDays order. setChecked() doesn't emit clicked, so checking a chip here
        // calls no onPreset. A locked picker has no chips and skips the loop.
        const auto preset = domain::followUpAfter(m_today, kPresetDays[i]);
        m_chipButtons[i]->setChecked(preset && m_value && *preset == *m_value);
    }
    if (m_typedField != nullptr)
        m_typedField->setError(m_error);
}

} // namespace qv::screens
