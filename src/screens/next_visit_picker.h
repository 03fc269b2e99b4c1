#pragma once

// The "Next visit" block of the consultation form: the chosen follow-up day and how far off
// it is, four preset chips, a typed date and a calendar button, and a way to remove the day.
// The day itself lives with the page: the picker only reports what the doctor chose.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace qv::ui {
class QvBadge;
class QvField;
} // namespace qv::ui

namespace qv::screens {

struct NextVisitActions {
    std::function<void(int days)> onPreset;
    std::function<void(const QString& day)> onSet; // a valid typed day, year-month-day
    std::function<void()> onPick;
    std::function<void()> onClear;
};

// Object names: the block "next-visit", the day "next-visit-day", "next-visit-clear",
// "next-visit-chip-" + days, the typed field "next-visit-date", "next-visit-pick".
class NextVisitPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPresetDays[] = {3, 7, 14, 30};
    // The furthest day the doctor may choose, in days from today.
    static constexpr qint64 kMaxDaysAhead = 730;

    // value: the chosen day (year-month-day) or none; today: today's day.
    NextVisitPicker(std::optional<QString> value, QString today, bool locked, NextVisitActions actions,
                    QWidget* parent = nullptr);

    // The page's new value (and today). When the value changed and the typed text does not
    // already show it, the typed text is replaced by it and its error cleared.
    void setValue(std::optional<QString> value, QString today);
    // The doctor's own choice of the day (a chip, the calendar, removal, a typed day): the typed
    // text shows it even when the value is the one before, so that a wrong date typed earlier
    // does not outlive the choice that replaced it.
    void choose(std::optional<QString> value, QString today);

    // "1 week", "2 weeks", "1 month", otherwise "<n> days".
    static QString presetLabel(int days);
    // The day as DD/MM/YYYY; empty when it is not a day.
    static QString display(const std::optional<QString>& day);

    QLineEdit* typedField() const { return m_typed; }
    std::optional<QString> error() const { return m_error; }
    // The day line as shown ("None set" when locked without a day; empty when hidden).
    QString dayText() const;
    QPushButton* chip(int days) const;

signals:
    // The typed date's sentence appeared, changed or went.
    void errorChanged();

private:
    void onTyped();
    void setError(std::optional<QString> error);
    void showTyped(const std::optional<QString>& day);
    void refresh();

    std::optional<QString> m_value;
    QString m_today;
    bool m_locked;
    NextVisitActions m_actions;
    std::optional<QString> m_error;
    QWidget* m_dayRow;
    QLabel* m_dayText;
    ui::QvBadge* m_overdue;
    QToolButton* m_clear;
    QLabel* m_noneSet;
    QWidget* m_chips = nullptr;
    QList<QPushButton*> m_chipButtons;
    ui::QvField* m_typedField = nullptr;
    QLineEdit* m_typed = nullptr;
};

} // namespace qv::screens
