#pragma once

// An on/off switch: a rounded track with a round knob, blue when on. It is a checkable
// button, so clicks, the space key and accessibility work as for a check box.

#include <QAbstractButton>

namespace qv::screens {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row with a bold title, a smaller subtitle under it and the switch at its right.
QWidget* switchRow(const QString& title, const QString& subtitle, ToggleSwitch* toggle, QWidget* parent = nullptr);

} // namespace qv::screens
