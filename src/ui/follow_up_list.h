#pragma once

// The follow-ups that signed visits set: upcoming and past views, a table in a wide area and
// cards in a narrow one, with buttons to call, message, open the history and mark each one.

#include "domain/follow_up.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qv::ui {

class QvFilterBar;

struct QvFollowUpItem {
    QString id; // the visit's identifier
    QString patientName;
    QString details;
    QString mobile;       // empty when there is none
    QString followUpDate; // YYYY-MM-DD
    std::optional<QString> age;
    std::optional<QString> doctorName;
    std::optional<QString> note;
    std::optional<domain::FollowUpMark> mark;
    std::function<void(domain::FollowUpMark)> onMark; // none hides the mark buttons
    std::function<void()> onCall;                     // none makes Call inactive
    std::function<void()> onWhatsApp;                 // none makes WhatsApp inactive
    std::function<void()> onHistory;
};

enum class QvFollowUpView { upcoming, past };

struct QvFollowUpSplit {
    QList<QvFollowUpItem> upcoming; // today and later, nearest first
    QList<QvFollowUpItem> past;     // before today, nearest first
};

// Items whose date does not read go nowhere; items of one date keep their given order.
QvFollowUpSplit qvSplitFollowUps(const QList<QvFollowUpItem>& items, const QString& today);

// The second line of the date cell: "Today", "Tomorrow", "in 3 days", "Yesterday",
// "4 days ago".
QString qvFollowUpRelative(qint64 days);

class QvFollowUpList : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTableWidth = 820;
    static constexpr int kMarkColumn = 300;

    QvFollowUpList(QList<QvFollowUpItem> items, const QString& today, QSet<QString> busy = {},
                   QWidget* parent = nullptr);
    ~QvFollowUpList() override;

    // Each keeps the view chosen and the scroll position. Rows are made for the items
    // scrolled to (and two screens beyond), not for the whole list at once.
    void setItems(QList<QvFollowUpItem> items);
    void setToday(const QString& today);
    // Touches only the mark buttons.
    void setBusy(QSet<QString> busy);

    QvFollowUpView view() const { return m_view; }
    void setView(QvFollowUpView view);
    bool wide() const { return m_wide; }
    QScrollArea* scrollArea() const { return m_scroll; }

    // The table's four flexible columns (patient, age, visit date, phone) at the present
    // width; empty in the card layout.
    QList<int> columnWidths() const { return m_columns; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Row;
    void rebuild();
    // Makes rows further down the view when the built ones end within two screens of what
    // is scrolled to.
    void grow();
    void placeRow(const QvFollowUpItem& item);
    // The room the rows not made yet would take, at the rows' mean height.
    void reserveRest();
    void updateEmptyAndHeader(int shown);
    void applyColumns();

    QList<QvFollowUpItem> m_items;
    QString m_today;
    QSet<QString> m_busy;
    QvFollowUpView m_view = QvFollowUpView::upcoming;
    bool m_wide = false;
    QvFilterBar* m_filter;
    QScrollArea* m_scroll;
    QWidget* m_content;
    QVBoxLayout* m_rowsLayout;
    QWidget* m_header;
    QList<QWidget*> m_headerCells;
    QList<int> m_columns;
    QLabel* m_empty;
    QHash<QString, Row*> m_rows;
    // The view's items in order; rows are made for the first m_built of them only, and the
    // rest of the view keeps their room, so a long list costs what is scrolled through.
    QList<qsizetype> m_shown; // places in m_items
    qsizetype m_built = 0;
    qsizetype m_wanted = 0; // rows made so far in this view: a new list makes as many
    int m_meanRow = 0;      // height of a made row, on average; 0 before one is laid out
    QList<int> m_least;     // the flexible columns' least widths over every item shown
    bool m_growing = false;
    bool m_toEnd = false; // every row was made to show the end: scroll there once laid out
};

} // namespace qv::ui
