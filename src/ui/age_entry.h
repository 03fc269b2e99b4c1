#pragma once

// A patient's age as staff enter it: a date of birth, or years and months when the patient
// does not know the date. The controller holds the three texts and decides what they mean;
// the group shows them and keeps them in step.

#include "domain/clock.h"
#include "ui/refusal_parts.h"

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace qv::ui {

class QvField;

// The group's fields, in the order a person meets them.
enum class QvAgeField { dob, years, months };

// Observable: changed fires only when a text or filledFromDob really changed.
class QvAgeController : public QObject {
    Q_OBJECT
public:
    // dob is an ISO day (YYYY-MM-DD). The years field starts with years; the months field
    // with months when it is not 0, and with "0" for 0 only when years is missing or below 1.
    explicit QvAgeController(domain::Clock clock, const std::optional<QString>& dob = std::nullopt,
                             std::optional<qint64> months = std::nullopt, std::optional<qint64> years = std::nullopt,
                             QObject* parent = nullptr);

    QString dobText() const { return m_dobText; }
    QString yearsText() const { return m_yearsText; }
    QString monthsText() const { return m_monthsText; }
    // A change of the date field: the date rule runs.
    void setDobText(const QString& text);
    void setYearsText(const QString& text);
    void setMonthsText(const QString& text);

    // The ISO day of a date field holding exactly eight digits (day, month, year), unchecked.
    std::optional<QString> dob() const;
    // Shows the day as DD/MM/YYYY (empty unless it holds exactly eight digits), then runs the
    // date rule.
    void setDob(const std::optional<QString>& dob);

    bool filledFromDob() const { return m_filledFromDob; }
    // The date field holds a valid date of birth.
    bool fromDob() const { return validDob().has_value(); }
    std::optional<QString> dobTypingProblem() const;
    std::optional<qint64> ageYears() const;
    std::optional<qint64> ageMonths() const;
    // The sentence for the whole group, or nothing when it is acceptable.
    std::optional<QString> problem() const;
    // The field that problem() speaks of, the one to correct: the date for the date's and
    // for an empty group's sentence, else the years or the months field it names.
    std::optional<QvAgeField> problemField() const;
    qint64 now() const { return m_clock(); }

signals:
    void changed();

private:
    struct Problem {
        QvAgeField field;
        QString sentence;
    };
    std::optional<Problem> judged() const;
    std::optional<QString> validDob() const;
    void applyDateRule();
    // Runs a change and emits changed when anything observable moved.
    template <typename F> void update(F&& change);

    domain::Clock m_clock;
    QString m_dobText;
    QString m_yearsText;
    QString m_monthsText;
    bool m_filledFromDob = false;
};

// What the calendar button offers: the selectable days and the day shown first.
struct QvDobCalendarPlan {
    QDate first;
    QDate last;
    QDate initial;
};
QvDobCalendarPlan qvDobCalendarPlan(const QString& dobText, qint64 nowMs);

// An in-window calendar dialog's panel: the title, the calendar, Cancel and OK. Its navigator
// dialog closes with the chosen QDate, or with none when cancelled. Object names: name, and
// name + "-picker", "-cancel", "-ok".
QWidget* qvCalendarPanel(const QString& title, const QString& name, QDate first, QDate last, QDate initial);

// The form group: heading, date field with its calendar button, caption, years and months
// side by side, and the form's error when it is not the date's own.
class QvAgeInput : public QWidget {
    Q_OBJECT
public:
    QvAgeInput(QvAgeController* controller, const std::optional<QString>& errorText = std::nullopt, bool enabled = true,
               QWidget* parent = nullptr);
    void setErrorText(const std::optional<QString>& errorText);
    void setInputEnabled(bool enabled);
    // Opens the calendar in an in-window dialog; a chosen day becomes the date of birth.
    void openCalendar();
    // The edit of the field the controller's problem() is about, for a refusal to focus;
    // the date field when there is none.
    QLineEdit* fieldAtFault() const;
    // What says the group's sentence to a refusal: its own error line, or the date's field when
    // the sentence is the date's own.
    QWidget* notice() const;

private:
    void refresh();

    QPointer<QvAgeController> m_controller;
    std::optional<QString> m_errorText;
    bool m_enabled;
    QLineEdit* m_dob;
    QvField* m_dobField;
    QToolButton* m_calendar;
    QLabel* m_caption;
    QLineEdit* m_years;
    QLineEdit* m_months;
    QvSentenceLine* m_error;
};

} // namespace qv::ui
