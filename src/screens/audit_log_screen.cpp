/*
 * Shows the audit log as a scrolling list of cards, read from the clinic database a page at a
 * time. Filter changes, refreshes and "Load older" lead to load, which starts the read coroutine;
 * its page goes into m_entries and the model, and redraw sets the widgets from that state.
 * entryGeometry lays out one entry for painting, row height, link clicks and list height alike, so
 * these agree as long as they use the same width. A filter change must raise m_generation before
 * its own read starts, so that a late answer to the old filter is dropped.
 */
#include "screens/audit_log_screen.h"

#include "async/debounce.h"
#include "async/start.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/rail.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QAbstractListModel>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace qv::screens {

namespace {

const QColor kProblemTint(0xFD, 0xF3, 0xE0);
const QColor kLinkBlue(0x05, 0x58, 0xEE);

// Entity "bill" with id "17" gives "bill 17", and an id alone stands by itself. Without an id the
// text is empty, which entryGeometry takes as "no link", whatever the entity says.
QString linkText(const services::AuditEntry& entry) {
    if (!entry.entityId)
        return QString();
    return entry.entity ? *entry.entity + QLatin1Char(' ') + *entry.entityId : *entry.entityId;
}

struct EntryFonts {
    QFont label = ui::qvSizedFont(ui::TextStyle::BodyMedium, 15, 600);
    QFont stamp = ui::qvSizedFont(ui::TextStyle::BodySmall, 12, 400);
    QFont link = [] {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(13);
        font.setUnderline(true);
        return font;
    }();
    QFont note = ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400);
    QFont device = ui::qvSizedFont(ui::TextStyle::BodySmall, 12, 400);
};

// Built on first use, not at program start, because fonts need the application object to exist.
// Measuring and painting share these fonts; a font changed in only one of the two would clip or
// misplace text.
const EntryFonts& fonts() {
    static const EntryFonts shared;
    return shared;
}

// Where the parts of one entry go inside its row of the given width (the card, then 8 below).
struct EntryGeometry {
    QRect card;
    QRect label;
    QRect stamp;
    QRect link;
    QRect note;
    QRect device;
    int height = 0;
};

constexpr int kAcross = 12;
constexpr int kDown = 8;
constexpr int kBelow = 8;

// Works down the row with y as the running top edge: label and stamp, then link and note if there
// are any, then the device line. With a 20-pixel first line, a 15-pixel device line and nothing
// between, the device starts at 8 + 20 + 2 = 30, the card is 30 + 15 + 8 = 53 high and the row 61.
EntryGeometry entryGeometry(const services::AuditEntry& entry, int width) {
    EntryGeometry g;
    // A width of 600 leaves 576 between the side margins. The floor of 40 keeps the widths
    // computed from it positive in a very narrow list.
    const int inner = std::max(40, width - 2 * kAcross);
    const QFontMetrics labelMetrics(fonts().label);
    const QFontMetrics stampMetrics(fonts().stamp);
    const QString stampText = AuditLogScreen::stamp(entry.at);
    const int stampWidth = stampMetrics.horizontalAdvance(stampText);
    int y = kDown;
    const int firstLine = std::max(labelMetrics.height(), stampMetrics.height());
    // The stamp is placed from the right edge and keeps its full width; the label gets what is
    // left, less a gap of 8. With inner 576 and a stamp 100 wide, the stamp starts at 488 and the
    // label runs from 12 to 480.
    g.stamp = QRect(kAcross + inner - stampWidth, y, stampWidth, firstLine);
    g.label = QRect(kAcross, y, std::max(0, inner - stampWidth - 8), firstLine);
    y += firstLine;

    const QString link = linkText(entry);
    // g.link and g.note stay null rectangles when their part is absent. Painting and click
    // handling test g.link for that, so it must not be set for an empty link.
    if (!link.isEmpty() || entry.note) {
        y += 2;
        const QFontMetrics linkMetrics(fonts().link);
        const QFontMetrics noteMetrics(fonts().note);
        int x = kAcross;
        int lineHeight = 0;
        if (!link.isEmpty()) {
            // A pixel or two of slack: the painter's monospace face may measure a hair wider.
            const int linkWidth = std::min(inner, linkMetrics.horizontalAdvance(link) + 4);
            g.link = QRect(x, y, linkWidth, linkMetrics.height());
            x += linkWidth + 8;
            lineHeight = linkMetrics.height();
        }
        if (entry.note) {
            const int noteWidth = noteMetrics.horizontalAdvance(*entry.note);
            // Only a note that follows a link can wrap below it, hence the test on x. At width 600
            // a link 150 wide puts x at 170: a note of 418 ends exactly at 588 and stays, one of
            // 420 moves down. A link filling the whole line always pushes the note down, so the
            // room below is never negative.
            if (x > kAcross && x + noteWidth > kAcross + inner) {
                // The note does not fit beside the link: it wraps under it.
                y += lineHeight + 2;
                x = kAcross;
                lineHeight = 0;
            }
            const int room = kAcross + inner - x;
            // The huge height lets the text wrap into as many lines as it needs; only the
            // resulting height is used.
            const QRect wrapped = noteMetrics.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, *entry.note);
            g.note = QRect(x, y, room, wrapped.height());
            // A one-line note sits level with the link.
            if (!g.link.isNull() && g.link.top() == y && wrapped.height() <= lineHeight)
                g.note.setHeight(lineHeight);
            lineHeight = std::max(lineHeight, g.note.height());
        }
        y += lineHeight;
    }
    y += 2;
    const QFontMetrics deviceMetrics(fonts().device);
    g.device = QRect(kAcross, y, inner, deviceMetrics.height());
    y += deviceMetrics.height() + kDown;
    // The card stops before the gap below it, while the row height includes the gap. That is what
    // separates one card from the next, as the list itself sets no spacing.
    g.card = QRect(0, 0, width, y);
    g.height = y + kBelow;
    return g;
}

} // namespace

// The entries shown, one row each.
class AuditEntryModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // A valid parent has no children: the model is a flat list, and answering with the count there
    // would make it look like a tree.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= m_entries.size())
            return {};
        const services::AuditEntry& entry = m_entries[index.row()];
        if (role == Qt::DisplayRole)
            return entry.label;
        // The painted link may be cut short with an ellipsis, so the tooltip carries it whole.
        if (role == Qt::ToolTipRole)
            return linkText(entry);
        return {};
    }
    // Does not check the row: callers pass one between 0 and rowCount() - 1. The reference is good
    // only until the next replace or append.
    const services::AuditEntry& entry(int row) const { return m_entries[row]; }

    // A full reset, since a new page need not share any row with the old one. Views drop what they
    // remember about the rows.
    void replace(const QList<services::AuditEntry>& entries) {
        beginResetModel();
        m_entries = entries;
        endResetModel();
    }
    // An empty page must return early, because the inserted range would end before it starts. With
    // 200 rows and a page of 50, rows 200 to 249 are announced before the list grows, as the model
    // contract requires.
    void append(const QList<services::AuditEntry>& page) {
        if (page.isEmpty())
            return;
        beginInsertRows(QModelIndex(), static_cast<int>(m_entries.size()),
                        static_cast<int>(m_entries.size() + page.size() - 1));
        m_entries += page;
        endInsertRows();
    }

private:
    QList<services::AuditEntry> m_entries;
};

namespace {

// Paints each entry as a card; a click on its record link follows the record.
class EntryDelegate : public QStyledItemDelegate {
public:
    // The view becomes the delegate's parent and so deletes it; setItemDelegate alone does not
    // take ownership.
    EntryDelegate(AuditEntryModel* model, QListView* view, std::function<void(QString)> onFollow)
        : QStyledItemDelegate(view)
        , m_model(model)
        , m_view(view)
        , m_onFollow(std::move(onFollow)) {}

    int rowWidth() const { return std::max(80, m_view->viewport()->width()); }

    // The height depends on the width through the wrapping of the note, so it is measured at the
    // viewport's present width and not taken from the option.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const EntryGeometry g = entryGeometry(m_model->entry(index.row()), rowWidth());
        return QSize(rowWidth(), g.height);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const services::AuditEntry& entry = m_model->entry(index.row());
        const EntryGeometry g = entryGeometry(entry, option.rect.width());
        // The translation lets the geometry, which starts at 0,0 for each row, be used as it is.
        // The painter is shared by all rows, so save and restore must stay paired.
        painter->save();
        painter->translate(option.rect.topLeft());
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        // Moved in by half a pixel so that the outline, one pixel wide, falls on whole pixels and
        // stays sharp under antialiasing.
        card.addRoundedRect(QRectF(g.card).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        painter->fillPath(card, entry.isProblem() ? kProblemTint : QColor(Qt::white));
        painter->setPen(QPen(ui::qvColour(ui::Colour::Hairline), 1));
        painter->drawPath(card);

        const QColor ink = ui::qvColour(ui::Colour::Ink);
        painter->setPen(ink);
        painter->setFont(fonts().label);
        painter->drawText(g.label, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(fonts().label).elidedText(entry.label, Qt::ElideRight, g.label.width()));
        painter->setFont(fonts().stamp);
        painter->drawText(g.stamp, Qt::AlignRight | Qt::AlignVCenter, AuditLogScreen::stamp(entry.at));
        if (!g.link.isNull()) {
            painter->setPen(kLinkBlue);
            painter->setFont(fonts().link);
            painter->drawText(g.link, Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(fonts().link).elidedText(linkText(entry), Qt::ElideRight, g.link.width()));
        }
        if (entry.note) {
            painter->setPen(ink);
            painter->setFont(fonts().note);
            // The flags have to include the word wrap used in measuring, or a long note would run
            // out of its rectangle on one line.
            painter->drawText(g.note, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, *entry.note);
        }
        painter->setPen(ui::qvColour(ui::Colour::Grey));
        painter->setFont(fonts().device);
        painter->drawText(g.device, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(fonts().device)
                              .elidedText(AuditLogScreen::deviceText(entry), Qt::ElideRight, g.device.width()));
        painter->restore();
    }

    // Rows are painted, not built from widgets, so the link has no button of its own. The click is
    // tested against the link's rectangle moved to the row's place in the viewport; returning
    // false leaves other events to the view.
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const services::AuditEntry& entry = m_model->entry(index.row());
        const EntryGeometry g = entryGeometry(entry, option.rect.width());
        if (mouse->button() != Qt::LeftButton || g.link.isNull() ||
            !g.link.translated(option.rect.topLeft()).contains(mouse->position().toPoint()))
            return false;
        // A link rectangle exists only when linkText found an id, so the dereference holds here.
        // The id is copied because the entry may be gone by the time the queued call runs.
        const QString entityId = *entry.entityId;
        // After this event: following replaces the rows this delegate is painting.
        QMetaObject::invokeMethod(
            m_view, [onFollow = m_onFollow, entityId] { onFollow(entityId); }, Qt::QueuedConnection);
        return true;
    }

private:
    AuditEntryModel* m_model;
    QListView* m_view;
    std::function<void(QString)> m_onFollow;
};

QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent) {
    return ui::qvPlainLabel(text, font, parent, true);
}

} // namespace

// The database and the scheduler are kept by reference, so both must outlive the screen. The
// widgets are built first, then redraw gives them their first state; no read starts here.
AuditLogScreen::AuditLogScreen(db::ClinicDatabase& database, int pageSize, async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent)
    , m_db(database)
    , m_pageSize(pageSize)
    , m_scheduler(scheduler)
    , m_typing(std::make_unique<async::Debounce>(scheduler, kTypingPauseMs, this)) {
    setObjectName(QStringLiteral("audit-log-screen"));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_refresh = new QToolButton;
    m_refresh->setObjectName(QStringLiteral("audit-refresh"));
    m_refresh->setToolTip(QStringLiteral("Refresh"));
    m_refresh->setIcon(ui::qvIcon(ui::IconName::Refresh, ui::qvColour(ui::Colour::Ink), 22));
    m_refresh->setIconSize(QSize(22, 22));
    m_refresh->setAutoRaise(true);
    connect(m_refresh, &QToolButton::clicked, this, [this] { refresh(); });
    // Callbacks held by other objects go through this pointer, which turns null when the screen is
    // destroyed.
    QPointer<AuditLogScreen> self(this);
    auto* head =
        new ui::QvPageHead(ui::qvScreenTitle(QStringLiteral("Audit log")), std::nullopt, nullptr, {m_refresh}, [self] {
            if (!self)
                return;
            // The navigator is looked up at the click, not while building, when the screen need
            // not be inside one yet.
            if (ui::QvNavigator* navigator = ui::QvNavigator::of(self))
                navigator->requestBack();
        });
    column->addWidget(head);

    auto* top = new QWidget(content);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(16, 0, 16, 0);
    topLayout->setSpacing(0);
    topLayout->addWidget(plainLabel(
        QStringLiteral(
            "Everything this clinic's apps did, from every device — this computer, the doctor's phone, each "
            "pharmacy tablet and the cloud. Kept here in full; the cloud keeps only the last few days. Never "
            "a patient's name, a diagnosis, a medicine or an amount."),
        ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400), top));
    m_holdingsLine = plainLabel(QString(), ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 600), top);
    m_holdingsLine->setObjectName(QStringLiteral("audit-holdings"));
    m_holdingsLine->setContentsMargins(0, 8, 0, 0);
    topLayout->addWidget(m_holdingsLine);
    topLayout->addSpacing(12);

    auto* filters = new QWidget(top);
    auto* flow = new ui::QvFlowLayout(12, 12, filters);
    flow->setContentsMargins(0, 0, 0, 0);
    m_actionBox = new QComboBox(filters);
    m_actionBox->setObjectName(QStringLiteral("audit-action"));
    m_actionBox->setFixedSize(240, 36);
    // Items are added in the order of actionChoices, because chooseAction uses the box's index to
    // look up the filter in that list.
    for (const auto& [label, filter] : actionChoices())
        m_actionBox->addItem(label, filter);
    // activated fires only for the user's choice. clear and follow set the index from code, and
    // with currentIndexChanged each would start a second read.
    connect(m_actionBox, &QComboBox::activated, this, [this](int index) { chooseAction(index); });
    flow->addWidget(m_actionBox);
    m_device = new QLineEdit(filters);
    m_device->setObjectName(QStringLiteral("audit-device"));
    m_device->setPlaceholderText(QStringLiteral("Redmi, DESKTOP, via cloud"));
    m_device->setFixedWidth(240);
    m_device->setAccessibleName(QStringLiteral("Device"));
    m_record = new QLineEdit(filters);
    m_record->setObjectName(QStringLiteral("audit-record"));
    m_record->setPlaceholderText(QStringLiteral("Patient code, bill no."));
    m_record->setFixedWidth(240);
    m_record->setAccessibleName(QStringLiteral("Record"));
    for (QLineEdit* field : {m_device, m_record}) {
        field->setStyleSheet(QStringLiteral("QLineEdit { padding: 4px 8px; }"));
        field->setFixedHeight(36);
        field->setToolTip(field->accessibleName());
        // textEdited, unlike textChanged, stays silent when clear or follow sets the text, so
        // those calls do not also start the typing pause.
        connect(field, &QLineEdit::textEdited, this, [this] { typed(); });
        flow->addWidget(field);
    }
    m_clear = new QPushButton(QStringLiteral("Clear"), filters);
    m_clear->setObjectName(QStringLiteral("audit-clear"));
    m_clear->setProperty("variant", QStringLiteral("text"));
    m_clear->setAutoDefault(false);
    connect(m_clear, &QPushButton::clicked, this, [this] { clear(); });
    flow->addWidget(m_clear);
    topLayout->addWidget(filters);
    topLayout->addSpacing(16);
    column->addWidget(top);

    auto* body = new QWidget(content);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(16, 0, 16, 16);
    bodyLayout->setSpacing(0);
    m_errorNotice = new ui::QvNotice(QString(), body);
    m_errorNotice->setObjectName(QStringLiteral("audit-error"));
    bodyLayout->addWidget(m_errorNotice, 0, Qt::AlignTop);
    m_progress = new QWidget(body);
    auto* progressLayout = new QVBoxLayout(m_progress);
    auto* bar = new QProgressBar(m_progress);
    bar->setObjectName(QStringLiteral("audit-loading"));
    // A range of 0 to 0 makes the bar a moving busy sign, as the length of a read is not known.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(160, 6);
    progressLayout->addWidget(bar, 0, Qt::AlignHCenter | Qt::AlignTop);
    bodyLayout->addWidget(m_progress);
    m_empty = plainLabel(QString(), ui::qvFont(ui::TextStyle::BodyMedium), body);
    m_empty->setObjectName(QStringLiteral("audit-empty"));
    bodyLayout->addWidget(m_empty, 0, Qt::AlignTop);

    m_model = new AuditEntryModel(this);
    m_list = new QListView(body);
    m_list->setObjectName(QStringLiteral("audit-entries"));
    m_list->setModel(m_model);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lays the rows out again when the list is resized, since the width decides how notes wrap and
    // so how tall the rows are.
    m_list->setResizeMode(QListView::Adjust);
    // Rows differ in height; with uniform sizes the view would apply one row's height to all of
    // them.
    m_list->setUniformItemSizes(false);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setMouseTracking(true);
    m_list->setItemDelegate(new EntryDelegate(m_model, m_list, [self](const QString& entityId) {
        if (self)
            self->follow(entityId);
    }));
    bodyLayout->addWidget(m_list, 1);
    m_older = new QPushButton(QStringLiteral("Load older"), body);
    m_older->setObjectName(QStringLiteral("audit-load-older"));
    m_older->setProperty("variant", QStringLiteral("outlined"));
    m_older->setAutoDefault(false);
    connect(m_older, &QPushButton::clicked, this, [this] { load(true); });
    bodyLayout->addSpacing(12);
    bodyLayout->addWidget(m_older, 0, Qt::AlignLeft);
    bodyLayout->addStretch(0);
    column->addWidget(body, 1);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ui::QvDesk(new ui::QvWindow(content)));
    // Needs every widget and the model in place. With nothing read yet it shows the progress bar
    // and hides the list, the error and "Load older".
    redraw();
    // Escape goes back as the back arrow does.
    new ui::QvEscapeCloses(this);
    // The page opens on its first control, not on the back arrow: the navigator gives the
    // focus to the field a page focused while it was built.
    m_actionBox->setFocus(Qt::OtherFocusReason);
    // The first read waits until the screen is shown.
    ui::qvOnFirstShow(this, [this] { load(); });
}

// Drops a read still waiting for the typing pause, so that it does not fire for a page that is
// gone.
AuditLogScreen::~AuditLogScreen() {
    m_typing->cancel();
}

// "Everything" has to stay first: clear and follow select index 0 when they empty the action
// filter, and the box would otherwise show a filter that is not applied.
const QList<std::pair<QString, QString>>& AuditLogScreen::actionChoices() {
    static const QList<std::pair<QString, QString>> choices{
        {QStringLiteral("Everything"), QString()},
        {QStringLiteral("Patients"), QStringLiteral("patient.")},
        {QStringLiteral("Queue tokens"), QStringLiteral("token.")},
        {QStringLiteral("Consultations"), QStringLiteral("visit.")},
        {QStringLiteral("Bills"), QStringLiteral("bill.")},
        {QStringLiteral("Sync with the cloud"), QStringLiteral("sync.")},
        {QStringLiteral("Refused by the cloud"), QStringLiteral("sync.refused")},
        {QStringLiteral("Counter failures"), QStringLiteral("counter.request_failed")},
        {QStringLiteral("Pharmacy app"), QStringLiteral("pharmacy.")},
        {QStringLiteral("Sign-ins"), QStringLiteral("auth.")},
        {QStringLiteral("Users"), QStringLiteral("user.")},
        {QStringLiteral("Settings"), QStringLiteral("settings.")},
        {QStringLiteral("Paired devices"), QStringLiteral("device.")},
    };
    return choices;
}

// 7 gives "07" and 12 gives "12"; a negative number is passed through without padding.
QString AuditLogScreen::two(int n) {
    return n >= 0 && n < 10 ? QStringLiteral("0") + QString::number(n) : QString::number(n);
}

QString AuditLogScreen::stamp(qint64 ms) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    // An invalid date has month 0, which would index before the start of the month table. For a
    // valid one, March is month 3 and takes index 2.
    if (!local.isValid())
        return QString();
    const QDate day = local.date();
    const QTime time = local.time();
    return QString::number(day.day()) + QLatin1Char(' ') + QLatin1String(months[day.month() - 1]) +
           QStringLiteral(", ") + two(time.hour()) + QLatin1Char(':') + two(time.minute()) + QLatin1Char(':') +
           two(time.second());
}

// An entry from DESKTOP by user id u1 reads "DESKTOP · u1" when no name is known. A name without
// an id is not shown.
QString AuditLogScreen::deviceText(const services::AuditEntry& entry) {
    QString line = entry.device ? *entry.device : QStringLiteral("device not recorded");
    if (entry.actorUserId)
        line += QStringLiteral(" · ") + entry.actorName.value_or(*entry.actorUserId);
    return line;
}

QString AuditLogScreen::date(qint64 ms) {
    return ui::qvShortDay(ms);
}

bool AuditLogScreen::filtered() const {
    return !m_action.isEmpty() || !m_device->text().isEmpty() || !m_record->text().isEmpty();
}

// Takes the filters as they stand at the call, so a read under way is not affected by later
// typing. For the next page, the last entry's id goes along with its time, as the time alone need
// not single out one entry.
services::AuditQuery AuditLogScreen::query(const std::optional<services::AuditEntry>& after) const {
    services::AuditQuery q;
    q.action = m_action;
    q.device = m_device->text();
    q.entityId = m_record->text();
    if (after) {
        q.before = after->at;
        q.beforeId = after->id;
    }
    q.limit = m_pageSize;
    return q;
}

// Asking for older entries when none are shown falls back to reading the newest page, which then
// replaces instead of appending.
void AuditLogScreen::load(bool older) {
    // Counted before redraw, so that the buttons are disabled before the read starts. read takes
    // it back when it ends.
    ++m_reads;
    // Clearing the error lets redraw bring back the entries of the last good read while the new
    // one runs.
    m_error.reset();
    std::optional<services::AuditEntry> after;
    if (older && m_entries && !m_entries->isEmpty())
        after = m_entries->last();
    const bool appending = older && after.has_value();
    redraw();
    async::start(read(QPointer<AuditLogScreen>(this), &m_db, query(after), appending, !m_holdings, m_generation));
}

// Forgetting the holdings is what makes load ask for them again; paging and filter reads skip them
// once they are known.
void AuditLogScreen::refresh() {
    m_holdings.reset();
    load();
}

// The database lives as long as the page that shows it: once the page is gone it may not, so
// the read stops with the page.
async::OwnedTask<void> AuditLogScreen::read(ui::Shown<AuditLogScreen> self, db::ClinicDatabase* database,
                                            services::AuditQuery query, bool older, bool withHoldings,
                                            quint64 generation) {
    try {
        const QList<services::AuditEntry> page = co_await services::readAudit(*database, query);
        std::optional<services::AuditHoldings> holdings;
        if (withHoldings)
            holdings = co_await services::auditHoldings(*database);
        // If a read started at generation 4 and a key was typed since, the screen is at 5 and this
        // page is dropped, as it answers a filter no longer set.
        if (generation == self->m_generation) {
            // m_entries and the model change together in both branches: load takes the last entry
            // from the one, and the rows are drawn from the other.
            if (older && self->m_entries) {
                *self->m_entries += page;
                self->m_model->append(page);
            } else {
                self->m_entries = page;
                self->m_model->replace(page);
            }
            // A full page suggests there are more. If the log ends exactly at 200 with a limit of
            // 200, one further read returns an empty page and "Load older" goes away.
            self->m_more = page.size() == query.limit;
            if (holdings)
                self->m_holdings = holdings;
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A failure of an outdated read is ignored as well, so it cannot hide the entries of the
        // current filter.
        if (generation == self->m_generation)
            self->m_error = ui::humanError(error, QStringLiteral("read the audit log"));
    }
    // Runs after success, failure and a dropped page alike. Skipping it in any of these would
    // leave loading() true and the buttons disabled.
    --self->m_reads;
    self->redraw();
}

// Also stops a read waiting for the typing pause, because the callers start their own at once. It
// must come before load, which hands the current generation to read.
void AuditLogScreen::filterChanged() {
    ++m_generation;
    m_typing->cancel();
}

// The generation rises at the keystroke, not after the pause, so a read that ends during the pause
// stores nothing. redraw makes "Clear" appear without waiting.
void AuditLogScreen::typed() {
    ++m_generation;
    redraw();
    QPointer<AuditLogScreen> self(this);
    m_typing->call([self] {
        if (self)
            self->load();
    });
}

void AuditLogScreen::chooseAction(int index) {
    if (index < 0 || index >= actionChoices().size())
        return;
    filterChanged();
    m_action = actionChoices()[index].second;
    // Brings the box in line when the call did not come from it; after the user's own choice the
    // index already matches.
    if (m_actionBox->currentIndex() != index)
        m_actionBox->setCurrentIndex(index);
    load();
}

void AuditLogScreen::clear() {
    filterChanged();
    m_device->clear();
    m_record->clear();
    m_action.clear();
    m_actionBox->setCurrentIndex(0);
    load();
}

// Setting the text from code does not count as typing, so the read below is the only one and
// starts without the pause.
void AuditLogScreen::follow(const QString& entityId) {
    filterChanged();
    m_record->setText(entityId);
    m_action.clear();
    m_actionBox->setCurrentIndex(0);
    load();
}

// Uses the row's visual rectangle, so the result moves with scrolling and may lie outside the
// visible part. A row out of range or without a link gives a null rectangle.
QRect AuditLogScreen::linkRect(int row) const {
    if (row < 0 || row >= m_model->rowCount())
        return {};
    const QRect visual = m_list->visualRect(m_model->index(row));
    const EntryGeometry g = entryGeometry(m_model->entry(row), visual.width());
    return g.link.isNull() ? QRect() : g.link.translated(visual.topLeft());
}

// A new width changes how notes wrap and a new height changes the limit, so the list is measured
// again.
void AuditLogScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitList();
}

void AuditLogScreen::fitList() {
    // A short list is only as tall as its entries, so "Load older" sits right under the last
    // one; a long one takes the room there is and scrolls. Measuring stops once past the page.
    const int width = std::max(80, m_list->width() - m_list->frameWidth() * 2);
    int total = 0;
    // With a page 700 high and rows of 61, measuring stops at the twelfth row, at 732, however
    // many entries there are.
    for (int row = 0; row < m_model->rowCount() && total <= height(); ++row)
        total += entryGeometry(m_model->entry(row), width).height;
    // The large value lifts a limit set earlier by a shorter list, which would otherwise keep a
    // long one small.
    m_list->setMaximumHeight(total <= height() ? total + 2 * m_list->frameWidth() : QWIDGETSIZE_MAX);
}

// Sets each changing widget from the stored state alone, so it can be called at any time and
// repeated. Error, progress, empty text and list exclude each other; a new state has to keep that.
void AuditLogScreen::redraw() {
    const bool busy = loading();
    const bool failed = m_error.has_value();
    const bool listed = !failed && m_entries && !m_entries->isEmpty();
    // A control hidden for good while it holds the keyboard ("Clear" once nothing is filtered,
    // "Load older" at the end of the log) first hands it to the last control of the filter row.
    if ((m_clear->hasFocus() && !filtered()) || (m_older->hasFocus() && !(listed && m_more)))
        (filtered() ? static_cast<QWidget*>(m_clear) : m_record)->setFocus(Qt::OtherFocusReason);
    m_refresh->setEnabled(!busy);
    m_clear->setVisible(filtered());
    // Without holdings the old text stays but the line is hidden, so it is not seen while a
    // refresh reads them again.
    if (m_holdings) {
        const qint64 count = m_holdings->count;
        m_holdingsLine->setText(count == 0 ? QStringLiteral("Nothing recorded yet.")
                                           : QString::number(count) +
                                                 (count == 1 ? QStringLiteral(" entry") : QStringLiteral(" entries")) +
                                                 QStringLiteral(" on this computer, since ") +
                                                 date(m_holdings->oldest.value_or(0)) + QLatin1Char('.'));
    }
    m_holdingsLine->setVisible(m_holdings.has_value());

    m_errorNotice->setMessage(m_error.value_or(QString()));
    m_errorNotice->setVisible(failed);
    // Shown only until a first page is stored; later reads keep the entries in view and show
    // themselves through the disabled buttons.
    m_progress->setVisible(!failed && !m_entries);
    const bool none = !failed && m_entries && m_entries->isEmpty();
    m_empty->setText(filtered() ? QStringLiteral("Nothing matches.") : QStringLiteral("Nothing recorded yet."));
    m_empty->setVisible(none);
    m_list->setVisible(listed);
    fitList();
    m_older->setVisible(listed && m_more);
    // Disabled during a read, since a second click would ask for entries after the same last one
    // and append the same page twice.
    m_older->setEnabled(!busy);
    m_older->setText(busy ? QStringLiteral("Loading…") : QStringLiteral("Load older"));
}

} // namespace qv::screens
