#pragma once

// The frame of the onboarding and password screens: the desk and window around a column of
// bounded width, centred both ways and scrolling when the window is too short for it.

#include <QWidget>

class QVBoxLayout;

namespace qv::screens {

class CentredColumn : public QWidget {
    Q_OBJECT
public:
    // The column is at most maxWidth wide (its side space included), with the side space on
    // either side of it: compactSide in a compact window, wideSide otherwise.
    CentredColumn(int maxWidth, int compactSide, int wideSide, QWidget* parent = nullptr);
    // Where the screen puts its content, top to bottom.
    QVBoxLayout* column() const { return m_column; }
    // The desk and window holding this column; the caller puts it in its own layout.
    QWidget* framed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QVBoxLayout* m_column;
    QWidget* m_holder;
    int m_compactSide;
    int m_wideSide;
};

} // namespace qv::screens
