/*
 * Shows a patient's signed visits as a paged table, and the full-window page that wraps it. Data
 * takes one path: setRecord() or a pager control changes the record, page size or page index, then
 * refresh() filters the visits, has historyPageOf() bound the page, and fills a reused set of
 * HistoryRow widgets with the texts from cellsOf(). Rows place their own cells through
 * columnsFor(), and SidewaysScroll takes its height from the rows, so the table does not scroll
 * down by itself. HistoryFullScreen puts the heading, next visit and consent above a HistoryTable
 * and passes a new record on to it.
 */
#include "screens/history_table.h"

#include "domain/follow_up.h"
#include "domain/money.h"
#include "screens/patient_views_support.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/rail.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace qv::screens {

using services::ConsentEntry;
using services::PatientRecord;
using services::VisitEntry;
using namespace qv::ui;

namespace {

const QString kDash = QStringLiteral("\u2014");

QString trimmedOrDash(const std::optional<QString>& text) {
    if (!text || text->trimmed().isEmpty())
        return kDash;
    return text->trimmed();
}

QString amountText(const VisitEntry& visit) {
    // A paid total wins whenever it is present, even at zero; the suggested amount stands in only
    // when no paid total is recorded.
    const std::optional<qint64> paise = visit.paidTotalPaise ? visit.paidTotalPaise : visit.suggestedAmountPaise;
    if (!paise)
        return kDash;
    try {
        return domain::formatRupees(domain::Paise(*paise));
    } catch (const std::exception&) {
        return kDash; // beyond what an amount can be: nothing sensible to show
    }
}

// The order here must match headerCells() and the kFixed, kWeight and kGapBefore arrays: a cell
// and its heading are tied by position alone. Adding a column means changing all of them and
// kColumns.
QStringList cellsOf(const VisitEntry& visit) {
    return {qvShortDay(visit.at),
            visit.tokenNumber ? QStringLiteral("#") + QString::number(*visit.tokenNumber) : kDash,
            trimmedOrDash(visit.diagnosis),
            trimmedOrDash(visit.vitals),
            dispensedText(visit),
            trimmedOrDash(visit.notes),
            trimmedOrDash(visit.pharmacistRemarks),
            amountText(visit)};
}

const QStringList& headerCells() {
    static const QStringList cells{QStringLiteral("Date"),          QStringLiteral("Visit"),
                                   QStringLiteral("Symptoms"),      QStringLiteral("Test results"),
                                   QStringLiteral("Prescription"),  QStringLiteral("Doctor's notes"),
                                   QStringLiteral("Pharmacy note"), QStringLiteral("Amount")};
    return cells;
}

constexpr int kColumns = 8;
constexpr int kPadX = 12;
constexpr int kPadY = 8;
constexpr int kMinRowHeight = 38;
constexpr int kMaxCellLines = 20;
// Fixed widths (0: weighted), weights, and the gap before each column.
constexpr std::array<int, kColumns> kFixed{104, 52, 0, 0, 0, 0, 0, 86};
constexpr std::array<int, kColumns> kWeight{0, 0, 3, 2, 3, 2, 2, 0};
constexpr std::array<int, kColumns> kGapBefore{0, 0, 0, 8, 8, 8, 8, 8};

// x and width of each column inside a row of that width.
std::array<QPair<int, int>, kColumns> columnsFor(int rowWidth) {
    // For a row 1040 wide: inner is 1016, the fixed widths (242) and gaps (40) take 282, and 734
    // is left for weights adding up to 12. The running totals 183, 305, 489, 611 and 734 give
    // widths 183, 122, 184, 122 and 123. Rounding each share alone would give 732 and leave the
    // amount column two pixels short of the right padding.
    const int inner = qMax(0, rowWidth - 2 * kPadX);
    int fixed = 0;
    int weights = 0;
    for (int i = 0; i < kColumns; ++i) {
        fixed += kFixed[i] + kGapBefore[i];
        weights += kWeight[i];
    }
    // A row too narrow for the fixed columns leaves the weighted ones at width 0 instead of a
    // negative width.
    const int flexible = qMax(0, inner - fixed);
    std::array<QPair<int, int>, kColumns> columns{};
    int x = kPadX;
    int given = 0;
    int weightSoFar = 0;
    for (int i = 0; i < kColumns; ++i) {
        x += kGapBefore[i];
        int width = kFixed[i];
        if (kWeight[i] > 0) {
            // Rounded on the running total, so the weighted columns fill the room exactly.
            weightSoFar += kWeight[i];
            const int upTo = flexible * weightSoFar / weights;
            width = upTo - given;
            given = upTo;
        }
        columns[i] = {x, width};
        x += width;
    }
    return columns;
}

} // namespace

// One line of the table: the header or a visit. Cells are laid out by hand so that every
// row has the same column widths whatever its texts.
class HistoryRow : public QWidget {
public:
    HistoryRow(bool header, QWidget* parent)
        : QWidget(parent)
        , m_header(header) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // Without this flag the layout would go by sizeHint() alone, whose height is worked out
        // for kTableWidth and not for the row's real width.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        for (int i = 0; i < kColumns; ++i) {
            // Visit cells in weighted columns get the long line limit; header cells and the fixed
            // columns get one line.
            const bool textCell = !header && kWeight[i] > 0;
            auto* cell = new ClampedLabel(textCell ? kMaxCellLines : 1, textCell, this);
            cell->setFont(header ? qvSizedFont(TextStyle::BodySmall, 12, 600)
                                 : qvSizedFont(TextStyle::BodySmall, 13, 400));
            cell->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            if (i == kColumns - 1)
                cell->setAlignment(Qt::AlignRight | Qt::AlignTop);
            m_cells[i] = cell;
        }
    }

    void setTexts(const QStringList& texts) {
        // value(i) yields an empty string past the end of a short list, so old text does not
        // linger in a reused row.
        for (int i = 0; i < kColumns; ++i)
            m_cells[i]->setFullText(texts.value(i));
        // New texts can change the wanted height, which the parent layout must hear about. The
        // cells are laid out at once as well, since a row whose size stays the same gets no resize
        // event.
        updateGeometry();
        layoutCells();
    }

    QStringList shownTexts() const {
        QStringList texts;
        for (ClampedLabel* cell : m_cells)
            texts << cell->text();
        return texts;
    }

    ClampedLabel* cell(int column) const { return m_cells[column]; }

    bool hasHeightForWidth() const override { return true; }
    // Measures the cells at the widths layoutCells() will give them, so both must go through
    // columnsFor(). A tallest cell of 17 pixels gives 17 + 16 = 33, raised to 38; one of 60 gives
    // 76.
    int heightForWidth(int width) const override {
        const auto columns = columnsFor(width);
        int tallest = 0;
        for (int i = 0; i < kColumns; ++i)
            tallest = qMax(tallest, m_cells[i]->heightForWidth(columns[i].second));
        return qMax(kMinRowHeight, tallest + 2 * kPadY);
    }
    QSize sizeHint() const override { return {HistoryTable::kTableWidth, heightForWidth(HistoryTable::kTableWidth)}; }
    QSize minimumSizeHint() const override { return {HistoryTable::kTableWidth, kMinRowHeight}; }

protected:
    void resizeEvent(QResizeEvent*) override { layoutCells(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (m_header)
            painter.fillRect(rect(), qvColour(Colour::PaleBlue));
        painter.fillRect(QRect(0, 0, width(), 1), qvColour(Colour::Hairline));
    }

private:
    void layoutCells() {
        const auto columns = columnsFor(width());
        for (int i = 0; i < kColumns; ++i) {
            const int w = columns[i].second;
            // Cells take the row's inner height or their own need, whichever is greater. Until the
            // layout has given the row its new height, a cell can reach past the row; the resize
            // that follows lays it out again.
            m_cells[i]->setGeometry(columns[i].first, kPadY, w,
                                    qMax(m_cells[i]->heightForWidth(w), height() - 2 * kPadY));
        }
    }

    bool m_header;
    std::array<ClampedLabel*, kColumns> m_cells{};
};

namespace {

// The table's sideways scroller: as tall as the table at its width (never scrolling down),
// the table at least 1040 wide.
class SidewaysScroll : public QScrollArea {
public:
    explicit SidewaysScroll(QWidget* grid) {
        setObjectName(QStringLiteral("history-scroll"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        grid->setMinimumWidth(HistoryTable::kTableWidth);
        setWidget(grid);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const int tableWidth = qMax(width, HistoryTable::kTableWidth);
        int height = widget()->heightForWidth(tableWidth);
        // The height is negative when the grid's layout has none that depends on width; the size
        // hint serves then.
        if (height < 0)
            height = widget()->sizeHint().height();
        // Below the table's width the bar takes room at the bottom, so its height is added to keep
        // the last row uncovered. At 800 wide the grid is still measured at 1040, then the bar is
        // added.
        if (width < HistoryTable::kTableWidth)
            height += horizontalScrollBar()->sizeHint().height();
        return height;
    }
    QSize sizeHint() const override { return {HistoryTable::kTableWidth, heightForWidth(HistoryTable::kTableWidth)}; }
    // Width 0 lets the page shrink below the table's width; the height asked for 0 includes the
    // scroll bar.
    QSize minimumSizeHint() const override { return {0, heightForWidth(0)}; }

    // Rows shown after the page was laid out (a record read while it opened) change the
    // table's height without telling the layout this scroller sits in: follow the table.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool handled = QScrollArea::eventFilter(watched, event);
        // Asking again only when the height is off keeps the relayout this triggers from
        // triggering another.
        if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) &&
            heightForWidth(width()) != height())
            updateGeometry();
        return handled;
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // The height depends on the width (the scroll bar comes and goes below 1040).
        const int wanted = heightForWidth(width());
        if (wanted != height())
            updateGeometry();
    }
};

QToolButton* pagerButton(IconName icon, const QString& tip, const QString& key) {
    auto* button = new QToolButton;
    button->setObjectName(key);
    button->setAutoRaise(true);
    button->setIcon(qvIcon(icon, qvColour(Colour::Ink), 20));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

} // namespace

// Writes the medicines in prescribed order, matching substitutions by name without regard to case.
// If X was dispensed for "abc" and the line says "Abc", the part reads "X (instead of Abc)".
QString dispensedText(const VisitEntry& visit) {
    if (visit.lines.isEmpty())
        return kDash;
    QHash<QString, QString> given;
    // A later substitution for the same medicine replaces an earlier one, and two lines with the
    // same medicine both show it.
    for (const services::Substitution& change : visit.substitutions)
        given.insert(change.prescribed.toLower(), change.dispensed);
    QStringList parts;
    for (const services::PrescribedLine& line : visit.lines) {
        const auto dispensed = given.constFind(line.medicine.toLower());
        parts << (dispensed == given.constEnd()
                      ? line.medicine
                      : *dispensed + QStringLiteral(" (instead of ") + line.medicine + QLatin1Char(')'));
    }
    return parts.join(QStringLiteral(", "));
}

// A withdrawal is tested before the method, so a consent that was given and later withdrawn shows
// the withdrawal date alone.
QString consentText(const std::optional<ConsentEntry>& consent) {
    if (!consent)
        return QStringLiteral("Consent: not recorded");
    if (consent->withdrawnAt)
        return QStringLiteral("Consent withdrawn on ") + qvShortDay(*consent->withdrawnAt);
    QString where = QStringLiteral("at the desk");
    if (consent->method == QLatin1String("PATIENT_QR"))
        where = QStringLiteral("on the QR page");
    else if (consent->method == QLatin1String("COUNTER"))
        where = QStringLiteral("at the pharmacy counter");
    return QStringLiteral("Consent given ") + where + QStringLiteral(" on ") + qvShortDay(consent->givenAt);
}

// Keeps the page inside the list whatever index is asked for. With 23 visits, size 10 and index 7:
// pages = (23 + 9) / 10 = 3, index is held to 2, first = 20 and end = 23, end being one past the
// last visit. An empty list gives 0 pages, yet index, first and end are 0 and can be used as they
// are; a size below 1 counts as 1.
HistoryPage historyPageOf(int count, int pageSize, int pageIndex) {
    HistoryPage page;
    const int size = qMax(1, pageSize);
    page.pages = (qMax(0, count) + size - 1) / size;
    page.index = qBound(0, pageIndex, qMax(0, page.pages - 1));
    page.first = page.index * size;
    page.end = qMin(page.first + size, qMax(0, count));
    return page;
}

// ---- HistoryTable

const QList<int>& HistoryTable::pageSizes() {
    static const QList<int> sizes{5, 10, 20, 50, 100};
    return sizes;
}

// Builds both faces of the table, a first-visit card and the paged card, and leaves it to the
// closing refresh() to show one or neither. A page size of zero or less becomes 10. Without
// onFullScreen the heading has no button.
HistoryTable::HistoryTable(std::optional<PatientRecord> record, std::function<void()> onFullScreen, int pageSize,
                           QWidget* parent)
    : QWidget(parent)
    , m_record(std::move(record))
    , m_pageSize(pageSize > 0 ? pageSize : 10) {
    setObjectName(QStringLiteral("history-table"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* firstText = new QLabel(QStringLiteral("This is their first consultation here."));
    firstText->setFont(qvFont(TextStyle::BodyLarge));
    m_first = new QvCard(firstText);
    m_first->setObjectName(QStringLiteral("history-first-visit"));
    outer->addWidget(m_first);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    QPushButton* fullScreen = nullptr;
    if (onFullScreen) {
        fullScreen = new QPushButton(QStringLiteral("Full screen"));
        fullScreen->setObjectName(QStringLiteral("history-full-screen"));
        fullScreen->setProperty("variant", QStringLiteral("text"));
        fullScreen->setIcon(qvIcon(IconName::Expand, qvColour(Colour::Primary), 16));
        fullScreen->setIconSize(QSize(16, 16));
        connect(fullScreen, &QPushButton::clicked, this, [onFullScreen] { onFullScreen(); });
    }
    m_head = new QvSectionHead(QString(), fullScreen);
    m_head->setObjectName(QStringLiteral("history-head"));
    auto* headBox = new QWidget;
    auto* headLayout = new QVBoxLayout(headBox);
    headLayout->setContentsMargins(12, 12, 12, 8);
    headLayout->addWidget(m_head);
    column->addWidget(headBox);

    m_grid = new QWidget;
    m_rowsLayout = new QVBoxLayout(m_grid);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    // The header is the first widget in m_rowsLayout but is not in m_rows, so refresh() can add
    // and remove visit rows after it without touching it.
    m_headerRow = new HistoryRow(true, m_grid);
    m_headerRow->setTexts(headerCells());
    m_rowsLayout->addWidget(m_headerRow);
    m_scroll = new SidewaysScroll(m_grid);
    column->addWidget(m_scroll);

    auto* pager = new QWidget;
    pager->setObjectName(QStringLiteral("history-pager"));
    auto* pagerRow = new QHBoxLayout(pager);
    pagerRow->setContentsMargins(12, 4, 8, 8);
    pagerRow->setSpacing(0);
    auto* rows = new QLabel(QStringLiteral("Rows"));
    rows->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    pagerRow->addWidget(rows);
    pagerRow->addSpacing(8);
    m_sizes = new QComboBox;
    m_sizes->setObjectName(QStringLiteral("history-page-size"));
    for (int size : pageSizes())
        m_sizes->addItem(QString::number(size), size);
    pagerRow->addWidget(m_sizes);
    pagerRow->addStretch(1);
    m_range = new QLabel;
    m_range->setObjectName(QStringLiteral("history-range"));
    m_range->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    m_range->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pagerRow->addWidget(m_range);
    pagerRow->addSpacing(8);
    m_newer = pagerButton(IconName::ChevronLeft, QStringLiteral("Newer"), QStringLiteral("history-newer"));
    m_older = pagerButton(IconName::ChevronRight, QStringLiteral("Older"), QStringLiteral("history-older"));
    pagerRow->addWidget(m_newer);
    pagerRow->addWidget(m_older);
    column->addWidget(pager);

    // activated fires for a choice by the user and not for setCurrentIndex(), so refresh() can set
    // the box without coming back here.
    connect(m_sizes, &QComboBox::activated, this,
            [this](int index) { choosePageSize(m_sizes->itemData(index).toInt()); });
    connect(m_newer, &QToolButton::clicked, this, &HistoryTable::showNewer);
    connect(m_older, &QToolButton::clicked, this, &HistoryTable::showOlder);

    m_card = new QvCard(body, QMargins(0, 0, 0, 0));
    outer->addWidget(m_card);
    refresh();
}

HistoryTable::~HistoryTable() = default;

// The page index is kept, so a new record stays on the same page where it can; refresh() pulls it
// back if the list got shorter.
void HistoryTable::setRecord(std::optional<PatientRecord> record) {
    m_record = std::move(record);
    refresh();
}

void HistoryTable::choosePageSize(int size) {
    if (size <= 0)
        return;
    m_pageSize = size;
    m_pageIndex = 0;
    refresh();
}

// Newer means a lower index, which holds as long as the record lists its visits newest first:
// signedVisits() keeps the record's order and sorts nothing.
void HistoryTable::showNewer() {
    const HistoryPage page = historyPageOf(static_cast<int>(signedVisits().size()), m_pageSize, m_pageIndex);
    m_pageIndex = qMax(0, page.index - 1);
    refresh();
}

void HistoryTable::showOlder() {
    const HistoryPage page = historyPageOf(static_cast<int>(signedVisits().size()), m_pageSize, m_pageIndex);
    // May step past the end: on the last of 3 pages, 2 becomes 3 and refresh() brings it back to
    // 2.
    m_pageIndex = page.index + 1;
    refresh();
}

// The one source of visits for counting, paging and drawing, so unsigned visits are missing from
// the totals too. No record gives an empty list.
QList<VisitEntry> HistoryTable::signedVisits() const {
    QList<VisitEntry> visits;
    if (m_record)
        for (const VisitEntry& visit : m_record->visits)
            if (visit.isSigned())
                visits << visit;
    return visits;
}

QString HistoryTable::headingText() const {
    return m_head->shownTitle();
}

QString HistoryTable::rangeText() const {
    return m_range->text();
}

QList<QStringList> HistoryTable::shownRows() const {
    QList<QStringList> rows{m_headerRow->shownTexts()};
    for (HistoryRow* row : m_rows)
        rows << row->shownTexts();
    return rows;
}

// Row 0 is the first visit on the page, not the header, so it matches entry 1 of shownRows(). A
// position out of range gives null.
QLabel* HistoryTable::cell(int row, int column) const {
    if (row < 0 || row >= m_rows.size() || column < 0 || column >= kColumns)
        return nullptr;
    return m_rows[row]->cell(column);
}

void HistoryTable::refresh() {
    const QList<VisitEntry> visits = signedVisits();
    // Without a record both cards are hidden: nothing known is not the same as a first visit.
    m_first->setVisible(m_record && visits.isEmpty());
    m_card->setVisible(m_record && !visits.isEmpty());
    const int count = static_cast<int>(visits.size());
    const HistoryPage page = historyPageOf(count, m_pageSize, m_pageIndex);
    // Held to range here too, so that "Newer" after a shorter record steps from the page shown.
    m_pageIndex = page.index;

    m_head->setTitle(QStringLiteral("History \u00B7 ") + QString::number(count) + QStringLiteral(" visits"));
    const int shown = page.end - page.first;
    // Rows are kept and refilled, so a page turn creates or deletes only the difference. Going
    // from 10 visits to a last page of 3 deletes 7; deleting a row also takes it out of
    // m_rowsLayout.
    while (m_rows.size() > shown)
        delete m_rows.takeLast();
    while (m_rows.size() < shown) {
        auto* row = new HistoryRow(false, m_grid);
        m_rowsLayout->addWidget(row);
        m_rows << row;
    }
    for (int i = 0; i < shown; ++i)
        m_rows[i]->setTexts(cellsOf(visits[page.first + i]));
    m_grid->updateGeometry();
    m_scroll->updateGeometry();

    const int sizeIndex = m_sizes->findData(m_pageSize);
    if (sizeIndex >= 0) {
        m_sizes->setCurrentIndex(sizeIndex);
    } else {
        // A size given to the constructor may not be among pageSizes(), such as 7: it is added
        // once at the end and found by findData() from then on.
        m_sizes->addItem(QString::number(m_pageSize), m_pageSize);
        m_sizes->setCurrentIndex(m_sizes->count() - 1);
    }
    // first counts from 0 and end is already one past the last, so first 20 and end 23 read as 21
    // to 23 of 23.
    m_range->setText(count == 0 ? QString()
                                : QString::number(page.first + 1) + QChar(0x2013) + QString::number(page.end) +
                                      QStringLiteral(" of ") + QString::number(count));
    const bool newer = page.index > 0;
    const bool older = page.index < page.pages - 1;
    // A pager button that can go no further gives the keyboard first to the one that can (or to
    // the page size, with one page): greyed, it would keep it with nothing to do.
    if ((m_older->hasFocus() && !older) || (m_newer->hasFocus() && !newer)) {
        QWidget* able = older ? static_cast<QWidget*>(m_older) : newer ? static_cast<QWidget*>(m_newer) : m_sizes;
        // A disabled widget cannot take the focus, and the buttons get their new state only
        // further down.
        able->setEnabled(true);
        able->setFocus(Qt::OtherFocusReason);
    }
    m_newer->setEnabled(newer);
    m_older->setEnabled(older);
}

// ---- HistoryFullScreen

HistoryFullScreen::HistoryFullScreen(std::optional<PatientRecord> record, PatientAction onEditPatient,
                                     PatientAction onWithdrawConsent, QWidget* parent)
    : QWidget(parent)
    , m_record(std::move(record))
    , m_onEditPatient(std::move(onEditPatient))
    , m_onWithdrawConsent(std::move(onWithdrawConsent)) {
    setObjectName(QStringLiteral("history-full-screen-page"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The navigator is looked up at the click and not here, where the page may not sit in one yet;
    // if none is found the click does nothing.
    m_head = new QvPageHead(QString(), std::nullopt, nullptr, {}, [this] {
        if (QvNavigator* nav = QvNavigator::of(this))
            nav->requestBack();
    });
    column->addWidget(m_head);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // This area scrolls down only; a narrow window is left to the table's own sideways scroller.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(16, 16, 16, 16);
    bodyColumn->setSpacing(0);
    m_standing = new QWidget;
    m_standing->setObjectName(QStringLiteral("record-standing"));
    new QvFlowLayout(16, 8, m_standing);
    bodyColumn->addWidget(m_standing);
    // A widget rather than layout spacing, so refresh() can hide the gap together with the block
    // above it.
    m_standingGap = new QWidget;
    m_standingGap->setFixedHeight(12);
    bodyColumn->addWidget(m_standingGap);
    m_table = new HistoryTable(m_record, nullptr, 20);
    bodyColumn->addWidget(m_table);
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new QvDesk(new QvWindow(content)));

    new QvKeyShortcuts({QvKeyBinding{QKeyCombination(Qt::NoModifier, Qt::Key_Escape),
                                     [this] {
                                         if (QvNavigator* nav = QvNavigator::of(this))
                                             nav->requestBack();
                                     }}},
                       this);
    refresh();
}

HistoryFullScreen::~HistoryFullScreen() = default;

void HistoryFullScreen::setRecord(std::optional<PatientRecord> record) {
    m_record = std::move(record);
    m_table->setRecord(m_record);
    refresh();
}

QString HistoryFullScreen::title() const {
    return m_head->title();
}

void HistoryFullScreen::refresh() {
    m_head->setTitle(qvScreenTitle(QStringLiteral("History"), m_record ? m_record->summary.name : QString()));
    QList<QWidget*> actions;
    // A patient shown with placeholders is not edited: saving would write them back.
    if (m_onEditPatient && m_record && m_record->summary.readable) {
        auto* edit = new QPushButton(QStringLiteral("Edit details"));
        edit->setObjectName(QStringLiteral("edit-details"));
        edit->setProperty("variant", QStringLiteral("text"));
        edit->setIcon(qvIcon(IconName::Edit, qvColour(Colour::Primary), 18));
        edit->setIconSize(QSize(18, 18));
        // The button works on a copy taken now; refresh() builds a new button after a record
        // change, so the copy matches what the page shows.
        const services::PatientSummary patient = m_record->summary;
        connect(edit, &QPushButton::clicked, this, [this, patient] {
            if (m_onEditPatient)
                m_onEditPatient(patient);
        });
        actions << edit;
    }
    m_head->setActions(actions);

    QLayout* flow = m_standing->layout();
    while (QLayoutItem* item = flow->takeAt(0)) {
        // Hidden first: "Withdraw consent" holding the keyboard hands it on as it goes.
        if (QWidget* old = item->widget()) {
            old->hide();
            delete old;
        }
        delete item;
    }
    m_standing->setVisible(m_record.has_value());
    m_standingGap->setVisible(m_record.has_value());
    if (!m_record)
        return;

    auto group = [](const QString& key) {
        auto* box = new QWidget;
        box->setObjectName(key);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        return std::pair{box, row};
    };
    auto text = [](const QString& value, int weight, const QColor& colour) {
        auto* label = new QLabel(value);
        // Shown as typed: by default QLabel guesses the format and would render text that looks
        // like markup.
        label->setTextFormat(Qt::PlainText);
        label->setFont(qvSizedFont(TextStyle::BodyMedium, 15, weight));
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, colour);
        label->setPalette(pal);
        return label;
    };
    const QColor ink = qvColour(Colour::Ink);
    if (const auto next = m_record->nextVisit()) {
        // Read once, so the day's wording and the badge rest on the same date even around
        // midnight.
        const QString today = domain::followUpToday();
        auto [box, row] = group(QStringLiteral("record-next-visit"));
        row->setSpacing(0);
        row->addWidget(text(QStringLiteral("Next visit: "), 400, ink));
        row->addWidget(text(domain::formatFollowUp(next->day, today).value_or(next->day), 600, ink));
        if (const auto state = domain::followUpState(next->day, today, next->fromOlderVisit)) {
            row->addSpacing(8);
            row->addWidget(new QvBadge(state->wire()), 0, Qt::AlignVCenter);
        }
        flow->addWidget(box);
    }
    auto [box, row] = group(QStringLiteral("record-consent"));
    const auto& consent = m_record->consent;
    // Decides both the colour and the button: a withdrawn consent is red and cannot be withdrawn
    // again.
    const bool withdrawn = consent && consent->withdrawnAt;
    row->addWidget(text(consentText(consent), 400, withdrawn ? qvColour(Colour::Red) : ink));
    // The button also needs a consent on record and a handler to call; otherwise the text stands
    // alone.
    if (consent && !withdrawn && m_onWithdrawConsent) {
        auto* withdraw = new QPushButton(QStringLiteral("Withdraw consent"));
        withdraw->setObjectName(QStringLiteral("withdraw-consent"));
        withdraw->setProperty("variant", QStringLiteral("text"));
        const services::PatientSummary patient = m_record->summary;
        connect(withdraw, &QPushButton::clicked, this, [this, patient] {
            if (m_onWithdrawConsent)
                m_onWithdrawConsent(patient);
        });
        row->addWidget(withdraw);
    }
    flow->addWidget(box);
}

} // namespace qv::screens
