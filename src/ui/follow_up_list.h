#pragma once

// The follow-ups that signed visits set: upcoming and past views, a table in a wide area and
// cards in a narrow one, with buttons to call, message, open the history and mark each one.

#include "domain/follow_up.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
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

// Items read where they are kept, for a list of many years: the list reads what it needs of
// every entry (its day, to split and order the views; its number and age, to fit the columns)
// and makes a whole item only for the rows it makes, never one for each entry. The texts
// returned stay where they are while the entries live. Read on the thread the list is prepared
// on, then on the list's.
class QvFollowUpEntries {
public:
    virtual ~QvFollowUpEntries() = default;
    virtual qsizetype size() const = 0;
    virtual const QString& id(qsizetype place) const = 0;
    virtual const QString& followUpDate(qsizetype place) const = 0;
    virtual const QString& mobile(qsizetype place) const = 0;
    virtual const std::optional<QString>& age(qsizetype place) const = 0;
    virtual QvFollowUpItem item(qsizetype place) const = 0;
};

// A list of items given whole, read as entries.
class QvFollowUpItemEntries : public QvFollowUpEntries {
public:
    explicit QvFollowUpItemEntries(QList<QvFollowUpItem> items);
    qsizetype size() const override;
    const QString& id(qsizetype place) const override;
    const QString& followUpDate(qsizetype place) const override;
    const QString& mobile(qsizetype place) const override;
    const std::optional<QString>& age(qsizetype place) const override;
    QvFollowUpItem item(qsizetype place) const override;

private:
    const QList<QvFollowUpItem> m_items;
};

// What a list shows of its items, worked out away from the widget: each view's order. Made by
// QvFollowUpList::prepare, anywhere (a pool thread, for a list of many years), and handed to
// setPrepared.
class QvFollowUpPrepared {
public:
    QvFollowUpPrepared() = default;

private:
    friend class QvFollowUpList;
    std::shared_ptr<const QvFollowUpEntries> m_entries;
    QString m_today;
    QList<qsizetype> m_upcoming;
    QList<qsizetype> m_past;
};

class QvFollowUpList : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTableWidth = 820;
    static constexpr int kMarkColumn = 300;

    QvFollowUpList(QList<QvFollowUpItem> items, const QString& today, QSet<QString> busy = {},
                   QWidget* parent = nullptr);
    ~QvFollowUpList() override;

    // Each keeps the view chosen and the scroll position. Rows are made for the items in sight
    // and a screen or so around them, never for the whole list at once.
    void setItems(QList<QvFollowUpItem> items);
    void setToday(const QString& today);
    // The work over every item that needs no font (splitting and ordering) for items on a
    // day; it reads no widget, so it may run on any thread.
    static QvFollowUpPrepared prepare(QList<QvFollowUpItem> items, const QString& today);
    static QvFollowUpPrepared prepare(std::shared_ptr<const QvFollowUpEntries> entries, const QString& today);
    // Items and day at once, as prepared: only the rows in sight are made here.
    void setPrepared(QvFollowUpPrepared prepared);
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
    class Widths;
    void rebuild();
    // Makes rows for the places [first, end) of the view, and keeps the row holding the focus
    // wherever it is. Rows whose items stay keep their widgets; the others are taken for the
    // new items or deleted. `renew` brings the kept rows up to date with the items.
    void place(qsizetype first, qsizetype end, bool renew);
    // The made rows in order, the room of the rows between and after them at the mean height.
    void layOutRows();
    // Lays the content out now and sizes the scroll range to it.
    void settle();
    // The mean row height from the made run; lays the rows out again when it changed.
    void measureMean();
    // Moves the made run to what is in sight when it no longer covers it (or always, with
    // `remeasure`), keeping in sight what was: the end of the view, or the top item where it was.
    void follow(bool remeasure = false);
    void followSoon(bool remeasure);
    // Tab walks the made rows in their order, whichever were made or taken over last.
    void chainFocus();
    int rowsTop() const;
    int pitch() const;
    // Where the item at a place of the view starts, and the place at a height, in the rows' own
    // coordinates: from made rows where there are, from the mean height in between.
    int topOf(qsizetype place) const;
    qsizetype placeAt(int y) const;
    bool covers(int from, int to) const;
    void updateEmptyAndHeader(int shown);
    void applyColumns();

    std::shared_ptr<const QvFollowUpEntries> m_entries;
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
    // Never shown; the made rows' buttons follow it in the Tab order.
    QWidget* m_chainStart = nullptr;
    // Each view's items in order, as places in m_entries; m_shown is the present view's.
    QList<qsizetype> m_upcoming;
    QList<qsizetype> m_past;
    bool m_splitDue = true;
    QList<qsizetype> m_shown;
    // The made rows in the view's order and their places in m_shown: the run [m_first, m_end)
    // around what is in sight, and the row holding the focus when it is outside the run.
    QList<qsizetype> m_madeAt;
    QList<Row*> m_made;
    qsizetype m_first = 0;
    qsizetype m_end = 0;
    int m_meanRow = 0;           // height of a made row, on average; 0 before one is made
    bool m_meanMeasured = false; // from laid out rows at the present width and view
    int m_viewportWidth = -1;
    QList<int> m_least; // the flexible columns' least widths over every item shown
    std::unique_ptr<Widths> m_widths;
    bool m_placing = false;
    bool m_atEnd = false; // taken to the end of the view: kept there while row heights settle
    bool m_followQueued = false;
    bool m_remeasure = false;
};

} // namespace qv::ui
