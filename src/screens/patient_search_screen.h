#pragma once

// The body of the Patients tab: searches the workspace's in-memory patient index as the user
// types, narrows it by a filter, and lists the result as a table (wide window) or as cards
// (compact), with a keyboard selection and each patient's actions. The list is one view over
// a model of the result's rows, painted by a delegate, so that a search per keystroke over a
// large clinic costs no widgets.

#include "domain/clock.h"
#include "screens/patient_details.h"
#include "services/patient_index.h"
#include "ui/async.h"

#include <QAbstractListModel>
#include <QAbstractScrollArea>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::ui {
class QvFilterBar;
}

namespace qv::screens {

// The workspace's handle on the search field's focus; it owns the handle, the screen only
// listens to it.
class SearchFocus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void request() { emit requested(); }

signals:
    void requested();
};

using OpenPatient = std::function<void(const services::PatientSummary& patient)>;
using AddPatient = std::function<void(std::optional<QString> initialMobile)>;
// Answers the refusal sentence, or nothing when the patient was removed.
using RemovePatient = std::function<QCoro::Task<std::optional<QString>>(QString patientId)>;

// A text with a Latin letter never; otherwise six or more decimal digits, whatever else it
// holds.
bool looksLikeMobile(const QString& text);

// The rows of a search result.
class PatientRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setRows(services::PatientRows rows);
    const services::PatientRows& rows() const { return m_rows; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The display role is the patient's name.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    services::PatientRows m_rows;
};

enum class RowAction { none, history, edit, more };

// What a row shows, worked out once for painting and for tests.
struct PatientRowTexts {
    QString name;
    QString code;                          // "—" when empty
    QString ageSex;                        // age label and gender joined by " · ", "—" when neither
    QString mobile;                        // masked, "—" when empty
    QList<std::pair<QString, bool>> chips; // two flags, every critical one among them: label, severe
    QString lastVisit;                     // "7 Mar 2026" or "Never"
    QString detail;                        // the compact card's line: code, age, gender, masked mobile
};
PatientRowTexts patientRowTexts(const services::PatientSummary& patient, qint64 nowMs);

// Paints one patient as a table row or, compact, as a card; knows where its buttons are.
// Nothing clinical is cut: names and the age and sex wrap onto further lines, flag chips wrap
// onto further lines, and the row grows to hold them.
class PatientRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 49;   // 8 + 32 + 8 and the divider: the least row
    static constexpr int kCardHeight = 112; // the card and the 8 to the next: the least card
    static constexpr int kHeaderHeight = 36;
    // The least width of the table; a narrower list shows cards.
    static constexpr int kTableMinWidth = 748;

    PatientRowDelegate(bool canEdit, bool canRemove, domain::Clock clock, QObject* parent = nullptr);
    void setCompact(bool compact) { m_compact = compact; }
    bool compact() const { return m_compact; }
    // The least height of a row (or card); heightFor gives the patient's own at the width.
    int rowHeight() const { return m_compact ? kCardHeight : kRowHeight; }
    int heightFor(const services::PatientSummary& patient, int width) const;
    // What the row or card at the width shows of the patient's name, age and sex and flags,
    // each as its lines joined by line breaks.
    struct Shown {
        QString name;
        QString ageSex;
        QStringList chips;
    };
    Shown shownAt(const services::PatientSummary& patient, int width) const;

    // The buttons the row shows, in order.
    QList<RowAction> actionsFor(const services::PatientSummary& patient) const;
    QRect actionRect(const QRect& row, const services::PatientSummary& patient, RowAction action) const;
    RowAction actionAt(const QRect& row, const services::PatientSummary& patient, QPoint at) const;
    QString toolTip(RowAction action, const services::PatientSummary& patient) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The table's header, painted over the same columns as the rows.
    static void paintHeader(QPainter* painter, const QRect& rect);

private:
    void paintRow(QPainter* painter, const QRect& rect, const services::PatientSummary& patient, bool selected) const;
    void paintCard(QPainter* painter, const QRect& rect, const services::PatientSummary& patient, bool selected) const;
    void paintActions(QPainter* painter, const QRect& row, const services::PatientSummary& patient) const;

    bool m_canEdit;
    bool m_canRemove;
    bool m_compact = false;
    domain::Clock m_clock;
};

// The scrolling list: only the visible rows painted. A row is measured when it is first
// shown (most keep the least height); rows not yet measured count at the least height.
class PatientListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    PatientListView(PatientRowsModel* model, PatientRowDelegate* delegate, QWidget* parent = nullptr);
    void setSelectedRow(int row) { m_selected = row; }
    // Scrolls just enough to show the row whole.
    void scrollToRow(int row);
    // The row's rectangle in the viewport (it may lie outside it).
    QRect rowRect(int row) const;
    int rowAt(QPoint inViewport) const;
    void refresh();

signals:
    void rowClicked(int row, RowAction action, QPoint globalAt);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void updateRange();
    void forgetHeights();
    // The height of the row beyond the least one, measured on first use.
    int extraOf(int row) const;
    qint64 topOf(int row) const;

    PatientRowsModel* m_model;
    PatientRowDelegate* m_delegate;
    int m_selected = 0;
    mutable std::vector<char> m_measured;
    mutable std::map<int, int> m_extra;
    mutable qint64 m_extraTotal = 0;
    int m_measuredWidth = -1;
    bool m_measuredCompact = false;
    bool m_rangeQueued = false;
};

class PatientSearchScreen : public QWidget {
    Q_OBJECT
public:
    PatientSearchScreen(services::PatientIndex index, OpenPatient onOpen, OpenPatient onOpenAlt, OpenPatient onHistory,
                        AddPatient onAdd = nullptr, SavePatientEdit onEdit = nullptr, RemovePatient onRemove = nullptr,
                        SearchFocus* searchFocus = nullptr, domain::Clock clock = nullptr, QWidget* parent = nullptr);

    // The workspace's new index; the search runs again over it.
    void setIndex(services::PatientIndex index);

    QLineEdit* searchField() const { return m_field; }
    const services::PatientSearchResult& result() const { return m_result; }
    int selectedRow() const { return m_selected; }
    services::PatientFilter filter() const { return m_filter; }
    void setFilter(services::PatientFilter filter);
    // The footer's count and timing, and the empty notice's title (empty while rows show).
    QString footerText() const;
    QString emptyTitle() const;
    bool compactLayout() const { return m_delegate->compact(); }
    PatientListView* listView() const { return m_view; }
    // The buttons of the result's row, and where one is in the list's viewport.
    QList<RowAction> rowActions(int row) const;
    QRect actionRect(int row, RowAction action) const;
    // The action of a row's button as a click would start it.
    void runAction(int row, RowAction action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void run();
    void move(int step);
    void enter(bool alt);
    void applyLayout();
    void openMenu(int row, QPoint globalAt);
    static async::OwnedTask<void> removePatient(ui::Shown<PatientSearchScreen> self, services::PatientSummary patient,
                                                RemovePatient onRemove);
    static QCoro::Task<void> editPatient(QPointer<PatientSearchScreen> self, services::PatientSummary patient,
                                         SavePatientEdit onEdit, domain::Clock clock);

    services::PatientIndex m_index;
    OpenPatient m_onOpen;
    OpenPatient m_onOpenAlt;
    OpenPatient m_onHistory;
    AddPatient m_onAdd;
    SavePatientEdit m_onEdit;
    RemovePatient m_onRemove;
    domain::Clock m_clock;
    services::PatientFilter m_filter = services::PatientFilter::all;
    int m_selected = 0;
    services::PatientSearchResult m_result;
    bool m_focusedOnce = false;

    QLineEdit* m_field;
    ui::QvFilterBar* m_filters;
    QWidget* m_table;  // the card holding header and list
    QWidget* m_header; // with its divider
    PatientRowsModel* m_model;
    PatientRowDelegate* m_delegate;
    PatientListView* m_view;
    QWidget* m_empty;
    QLabel* m_emptyTitle;
    QLabel* m_hint;
    QLabel* m_count;
    QWidget* m_footer;
    QPushButton* m_newPatient = nullptr;
};

} // namespace qv::screens
