#pragma once

// What the patient forms hand their save callbacks, and the pieces the new-patient form and
// the edit dialog share: the gender choice and the red error line.

#include "ui/refusal_parts.h"

#include <QCoroTask>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

namespace qv::screens {

// A patient's details as a form gives them to its save callback.
struct PatientDetails {
    QString name;
    QString mobile;
    std::optional<QString> gender;
    std::optional<qint64> ageYears;
    std::optional<qint64> ageMonths;
    std::optional<QString> dob; // YYYY-MM-DD
    std::optional<QString> address;

    bool operator==(const PatientDetails&) const = default;
};

// A save callback answers nothing when the save went through, else the sentence to show.
using SaveNewPatient = std::function<QCoro::Task<std::optional<QString>>(PatientDetails details)>;
using SavePatientEdit = std::function<QCoro::Task<std::optional<QString>>(QString id, PatientDetails details)>;

inline const QString kChooseGender = QStringLiteral("Choose the patient’s gender.");

// "Female" (FEMALE), "Male" (MALE) and "Other" (OTHER) side by side across the width, at most
// one chosen; choosing the chosen one again clears the choice. A stored value that is none of
// the three shows nothing chosen and stays the value until a segment is chosen. Object names
// "gender-female", "gender-male", "gender-other".
class GenderChoice : public ui::QvChoiceRow {
    Q_OBJECT
public:
    explicit GenderChoice(std::optional<QString> value, std::function<void(std::optional<QString>)> onChanged,
                          QWidget* parent = nullptr);
    std::optional<QString> value() const { return m_value; }
    void setValue(std::optional<QString> value);
    void setChoiceEnabled(bool enabled);
    QList<QAbstractButton*> choices() const override;

private:
    void chosen(const QString& value);
    void refresh();

    std::optional<QString> m_value;
    std::function<void(std::optional<QString>)> m_onChanged;
    QList<QPushButton*> m_segments;
};

// A line in the error red (0xFFC02718), plain text, hidden while empty.
class ErrorLine : public ui::QvSentenceLine {
    Q_OBJECT
public:
    explicit ErrorLine(QWidget* parent = nullptr);
    void setMessage(const std::optional<QString>& message);
    std::optional<QString> message() const;
};

} // namespace qv::screens
