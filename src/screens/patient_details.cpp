/*
 * Draws a patient's gender as joined toggle buttons and shows a form's error sentence. The gender
 * widget keeps one optional string as its state: a click or setValue changes that string, and
 * refresh derives each button's checked mark and style from it. A click also reports the new value
 * through the callback, while setValue stays silent. The error line keeps its state in its own
 * text and hidden flag.
 */
#include "screens/patient_details.h"

#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace qv::screens {

namespace {

struct Segment {
    const char* value;
    const char* label;
    const char* key;
};
// refresh pairs kSegments[i] with m_segments[i], so the constructor must add one button per entry,
// in this order.
constexpr Segment kSegments[] = {
    {"FEMALE", "Female", "gender-female"},
    {"MALE", "Male", "gender-male"},
    {"OTHER", "Other", "gender-other"},
};

} // namespace

GenderChoice::GenderChoice(std::optional<QString> value, std::function<void(std::optional<QString>)> onChanged,
                           QWidget* parent)
    : ui::QvChoiceRow(parent)
    , m_value(std::move(value))
    , m_onChanged(std::move(onChanged)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const Segment& segment : kSegments) {
        auto* button = new QPushButton(QString::fromLatin1(segment.label), this);
        button->setObjectName(QString::fromLatin1(segment.key));
        button->setCheckable(true);
        button->setProperty("variant", QStringLiteral("outlined"));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const QString wire = QString::fromLatin1(segment.value);
        connect(button, &QPushButton::clicked, this, [this, wire] { chosen(wire); });
        row->addWidget(button, 1);
        m_segments << button;
    }
    refresh();
}

void GenderChoice::setValue(std::optional<QString> value) {
    m_value = std::move(value);
    refresh();
}

void GenderChoice::setChoiceEnabled(bool enabled) {
    for (QPushButton* button : m_segments)
        button->setEnabled(enabled);
}

QList<QAbstractButton*> GenderChoice::choices() const {
    return {m_segments.cbegin(), m_segments.cend()};
}

void GenderChoice::chosen(const QString& value) {
    // With MALE held, a click on Male leaves no value, and a click on Other replaces it with
    // OTHER.
    m_value = m_value == value ? std::nullopt : std::optional<QString>(value);
    // The click has already flipped the button's own checked state, so it is set again from
    // m_value before the callback hears of the change.
    refresh();
    if (m_onChanged)
        m_onChanged(m_value);
}

void GenderChoice::refresh() {
    const QString primary = qv::ui::qvCssColour(qv::ui::Colour::Primary);
    const QString pale = qv::ui::qvCssColour(qv::ui::Colour::PaleBlue);
    for (int i = 0; i < m_segments.size(); ++i) {
        // An empty optional equals no string and an unknown stored value matches no entry, so in
        // both cases the buttons all end unchecked.
        const bool on = m_value == QString::fromLatin1(kSegments[i].value);
        m_segments[i]->setChecked(on);
        // Segments join into one bar: only the outer corners are rounded.
        const QString radius = i == 0 ? QStringLiteral("border-top-right-radius: 0; border-bottom-right-radius: 0;")
                               : i == m_segments.size() - 1
                                   ? QStringLiteral("border-top-left-radius: 0; border-bottom-left-radius: 0;")
                                   : QStringLiteral("border-radius: 0;");
        m_segments[i]->setStyleSheet(
            on ? QStringLiteral("QPushButton { background-color: %1; color: %2; font-weight: 600; %3 }")
                     .arg(pale, primary, radius)
               : QStringLiteral("QPushButton { %1 }").arg(radius));
    }
}

ErrorLine::ErrorLine(QWidget* parent)
    : QvSentenceLine(parent) {
    setFont(qv::ui::qvFont(qv::ui::TextStyle::BodySmall));
    setStyleSheet(QStringLiteral("color: #FFC02718;"));
    hide();
}

void ErrorLine::setMessage(const std::optional<QString>& message) {
    setSentence(message.value_or(QString()));
    setVisible(message && !message->isEmpty());
}

std::optional<QString> ErrorLine::message() const {
    // isHidden reads this widget's own flag, so a message counts even while the form around it is
    // not on screen.
    return isHidden() || text().isEmpty() ? std::nullopt : std::optional<QString>(text());
}

} // namespace qv::screens
