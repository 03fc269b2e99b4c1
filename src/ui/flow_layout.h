#pragma once

// A layout that places its items left to right and starts a new line when the next item
// would pass the right edge: the wrapping rows of chips and of page-head actions.

#include <QLayout>
#include <QList>

namespace qv::ui {

// Items keep their size hints (a wider item than the line is narrowed to the line). Lines
// are `across` apart side by side and `down` apart from line to line; the height follows
// the width (heightForWidth), so a parent layout gives it the lines it needs.
class QvFlowLayout : public QLayout {
public:
    explicit QvFlowLayout(int across = 8, int down = 8, QWidget* parent = nullptr);
    ~QvFlowLayout() override;

    int across() const { return m_across; }
    int down() const { return m_down; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in the rectangle (only measures when place is false); the height used.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> m_items;
    int m_across;
    int m_down;
};

} // namespace qv::ui
