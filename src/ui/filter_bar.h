#pragma once

// A row of choice chips that picks one value among a few: the follow-up views, the flag
// severities and the choices of the form inputs.

#include "ui/refusal_parts.h"

#include <QAbstractButton>
#include <QList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QScrollArea;

namespace qv::ui {

class QvFlowLayout;

// One chip's data. The value is any type QVariant holds and compares (an enumeration, a
// string, a number); make one with QvFilterOption::of(MyEnum::Today, "Today").
struct QvFilterOption {
    QVariant value;
    QString label;
    std::optional<int> count; // shown after the label and two spaces, 0 included

    template <typename T>
    static QvFilterOption of(const T& value, const QString& label, std::optional<int> count = std::nullopt) {
        return QvFilterOption{QVariant::fromValue(value), label, count};
    }

    // The chip's text: the label, or the label, two spaces and the count.
    QString text() const;
};

// One chip: a fully rounded pill, primary blue with white bold text while selected, white
// with a faint-line outline and ink text otherwise. Size 14, inset 12 across and 8 down.
class QvFilterChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit QvFilterChip(const QString& text, bool selected = false, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return m_selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_selected;
};

// The bar of chips, one per option in list order. A click on a chip calls onSelected with
// its value, also when it is the selected chip; the owner then calls setSelected (the bar
// never selects by itself). With wrap, the chips flow onto as many lines as they need, 8
// apart across and down; without it they stay on one line that scrolls sideways
// (by the wheel, and to show the chip that takes the keyboard focus).
//
// Updated in place: setOptions reuses the chips it has (focus stays on a chip that keeps its
// place), setSelected only repaints. chips() gives the chip widgets in option order, for
// tests and for keyboard focus.
class QvFilterBar : public QvChoiceRow {
    Q_OBJECT
public:
    using OnSelected = std::function<void(const QVariant&)>;

    QvFilterBar(QList<QvFilterOption> options, QVariant selected, OnSelected onSelected, bool wrap = false,
                QWidget* parent = nullptr);

    void setOptions(QList<QvFilterOption> options);
    void setSelected(const QVariant& selected);
    void setOnSelected(OnSelected onSelected);

    const QList<QvFilterOption>& options() const { return m_options; }
    const QVariant& selected() const { return m_selected; }
    bool wraps() const { return m_wrap; }
    QList<QvFilterChip*> chips() const { return m_chips; }
    QList<QAbstractButton*> choices() const override { return {m_chips.cbegin(), m_chips.cend()}; }
    bool isChosen(const QAbstractButton* choice) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Without wrap: as tall as the chips.
    void fitLineHeight();
    void chipClicked(QvFilterChip* chip);
    void addChip(QvFilterChip* chip);

    QList<QvFilterOption> m_options;
    QVariant m_selected;
    OnSelected m_onSelected;
    bool m_wrap;
    QList<QvFilterChip*> m_chips;
    QvFlowLayout* m_flow = nullptr;  // with wrap: the bar's own layout
    QHBoxLayout* m_line = nullptr;   // without wrap: the row inside the scroll area
    QScrollArea* m_scroll = nullptr; // without wrap
};

} // namespace qv::ui
