/*
 * Draws a doctor's queue as two columns, one with figures and waiting tiles, the other with the
 * current patient's card and the actions allowed for that patient's status. The free functions
 * derive the current row, the waiting rows and the count from one list, and both redraw methods
 * call them again on m_rows instead of storing the results. New values come in through the
 * setters, which rebuild the affected widgets. Presses go out through run(), which holds them back
 * while m_busy is set. applyLayout moves the same two column widgets between a side-by-side and a
 * stacked arrangement as the width changes.
 */
#include "screens/home_dashboard.h"

#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::screens {

using domain::TokenStatus;
using services::QueueRow;
using namespace qv::ui;

namespace {

// Cuts the rows down to the number and status the domain rules take. List order is kept, because
// the choice among called patients depends on it.
QList<domain::QueueEntry> entriesOf(const QList<QueueRow>& rows) {
    QList<domain::QueueEntry> entries;
    entries.reserve(rows.size());
    for (const QueueRow& row : rows)
        entries.append(domain::QueueEntry(row.number, row.status));
    return entries;
}

// True for an absent text as well as one of spaces only, so a caller that gets false may
// dereference the optional.
bool blank(const std::optional<QString>& text) {
    return !text || text->trimmed().isEmpty();
}

// Without content the area starts empty; m_left and m_right are made this way and get their
// columns from applyLayout. A widget set here belongs to the scroll area, which deletes it when
// another is set or the area goes.
QScrollArea* scrollOf(QWidget* content) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    if (content != nullptr)
        scroll->setWidget(content);
    return scroll;
}

// The "Awaiting billing" figure: a QvStat that reacts to a click.
class TappableStat : public QvTapArea {
public:
    // The layout makes the stat a child of this area, so it lives as long as the area does.
    TappableStat(QvStat* stat, std::function<void()> onTap)
        : QvTapArea(std::move(onTap), 4, nullptr) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->addWidget(stat);
        setToolTip(QStringLiteral("Show what is awaiting billing"));
    }
    // Both hints come from the layout, so the 4 px margins count: a stat asking for 100 x 50 makes
    // the area ask for 108 x 58.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
};

// One waiting patient in the queue column: a card holding one tappable line.
class QueueTile : public QvTapArea {
public:
    QueueTile(const QueueRow& row, std::function<void()> onTap)
        : QvTapArea(std::move(onTap), 4, nullptr) {
        // applyBusy finds the tiles by this name prefix; a tile named otherwise would stay enabled
        // during a queue action.
        setObjectName(QStringLiteral("queue-tile-") + QString::number(row.number));
        // Fixed height keeps a tile at its hint, so spare room in the column goes to the stretch
        // below the tiles.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(12, 10, 12, 10);
        line->setSpacing(12);
        line->addWidget(new QvToken(static_cast<int>(row.number), false));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new QvElidedLabel(row.name);
        name->setObjectName(QStringLiteral("tile-name"));
        name->setFont(qvSizedFont(TextStyle::BodyMedium, 15, 600));
        texts->addWidget(name);
        if (!blank(row.complaint)) {
            auto* complaint = new QvElidedLabel(row.complaint->trimmed());
            complaint->setObjectName(QStringLiteral("tile-complaint"));
            complaint->setFont(qvFont(TextStyle::BodySmall));
            complaint->setColour(qvColour(Colour::Grey));
            texts->addWidget(complaint);
        }
        // The stretch gives the texts all the width left over, which pushes the warning icon to
        // the right edge.
        line->addLayout(texts, 1);
        if (!row.flagLabels.isEmpty()) {
            auto* warning = new QLabel;
            warning->setObjectName(QStringLiteral("tile-flagged"));
            warning->setPixmap(qvIcon(IconName::Warning, qvColour(Colour::Red), 20).pixmap(20, 20));
            warning->setToolTip(QStringLiteral("Has flags"));
            line->addWidget(warning);
        }
    }

protected:
    QColor restingFill() const override { return qvColour(Colour::White); }
    QColor border() const override { return qvColour(Colour::Hairline); }
};

// The key becomes the object name, which applyBusy matches to disable the button. An unfilled
// button carries the "text" variant and an icon in the primary colour; a filled one has a white
// icon.
QPushButton* actionButton(const QString& text, const QString& key, IconName icon, bool filled) {
    auto* button = new QPushButton(text);
    button->setObjectName(key);
    // Qt makes push buttons inside a dialog react to Enter by default; this keeps Enter from
    // starting a queue action there.
    button->setAutoDefault(false);
    if (!filled)
        button->setProperty("variant", QStringLiteral("text"));
    button->setIcon(qvIcon(icon, filled ? qvColour(Colour::White) : qvColour(Colour::Primary), 18));
    return button;
}

// First letter upper, the rest lower, after trimming: " MALE " gives "Male", "f" gives "F", and
// spaces alone give an empty string, which queueRowDetails leaves out.
QString genderWord(const QString& gender) {
    const QString trimmed = gender.trimmed();
    if (trimmed.isEmpty())
        return QString();
    return trimmed.left(1).toUpper() + trimmed.mid(1).toLower();
}

} // namespace

// Asks first for the number being served and falls back to the next to call, then looks that
// number up in the rows. If two rows shared a number, the first in the list would be returned.
std::optional<QueueRow> currentQueueRow(const QList<QueueRow>& rows) {
    const QList<domain::QueueEntry> entries = entriesOf(rows);
    std::optional<qint64> number = domain::nowServing(entries);
    if (!number)
        number = domain::nextToCall(entries);
    if (!number)
        return std::nullopt;
    for (const QueueRow& row : rows)
        if (row.number == *number)
            return row;
    return std::nullopt;
}

// The current row is left out by number, and just matters when it is itself waiting. If 5, 6 and 7
// all wait and 5 is current, this gives 6 and 7 while inQueueCount gives 3.
QList<QueueRow> waitingQueueRows(const QList<QueueRow>& rows) {
    const std::optional<QueueRow> current = currentQueueRow(rows);
    QList<QueueRow> waiting;
    for (const QueueRow& row : rows)
        if (row.status == TokenStatus::waiting && !(current && current->number == row.number))
            waiting.append(row);
    return waiting;
}

int inQueueCount(const QList<QueueRow>& rows) {
    int count = 0;
    for (const QueueRow& row : rows)
        if (row.status == TokenStatus::waiting || row.status == TokenStatus::called ||
            row.status == TokenStatus::inConsult)
            ++count;
    return count;
}

// The code comes first in any case; age and gender are added when they hold text. Code "A1"
// without an age label and with gender "FEMALE" gives "A1 · Female".
QString queueRowDetails(const QueueRow& row) {
    QStringList parts{row.patientCode};
    if (const std::optional<QString> age = row.ageLabel(); age && !age->isEmpty())
        parts.append(*age);
    if (row.gender) {
        const QString gender = genderWord(*row.gender);
        if (!gender.isEmpty())
            parts.append(gender);
    }
    return parts.join(QStringLiteral(" · "));
}

ConsultationHomeScreen::ConsultationHomeScreen(QList<QueueRow> rows, QueueAction onPause, QueueAction onOpen,
                                               QueueAction onCall, QueueAction onSkip, QWidget* belowPatient,
                                               qint64 awaitingBillingCount, std::function<void()> onAwaitingBilling,
                                               QWidget* parent)
    : QWidget(parent)
    , m_rows(std::move(rows))
    , m_onPause(std::move(onPause))
    , m_onOpen(std::move(onOpen))
    , m_onCall(std::move(onCall))
    , m_onSkip(std::move(onSkip))
    , m_onAwaitingBilling(std::move(onAwaitingBilling))
    , m_awaiting(awaitingBillingCount) {
    setObjectName(QStringLiteral("home-dashboard"));

    // ---- the queue column
    m_queueColumn = new QWidget;
    m_queueColumn->setObjectName(QStringLiteral("queue-column"));
    auto* queue = new QVBoxLayout(m_queueColumn);
    queue->setContentsMargins(16, 16, 16, 16);
    queue->setSpacing(12);
    auto* stats = new QHBoxLayout;
    stats->setSpacing(12);
    m_inQueue = new QvStat(QString(), QStringLiteral("In the queue"));
    m_inQueue->setObjectName(QStringLiteral("stat-in-queue"));
    auto* inQueueBox = new QWidget;
    auto* inQueueLayout = new QVBoxLayout(inQueueBox);
    // The same margins as in TappableStat, so the two figures line up although just one of them
    // can be tapped.
    inQueueLayout->setContentsMargins(4, 4, 4, 4);
    inQueueLayout->addWidget(m_inQueue);
    stats->addWidget(inQueueBox, 1);
    m_awaitingStat = new QvStat(QString(), QStringLiteral("Awaiting billing"));
    m_awaitingStat->setObjectName(QStringLiteral("stat-awaiting-billing"));
    // An empty std::function throws when called, hence the test. This tap does not go through
    // run(), so it keeps working while a queue action is busy.
    auto* awaitingTap = new TappableStat(m_awaitingStat, [this] {
        if (m_onAwaitingBilling)
            m_onAwaitingBilling();
    });
    awaitingTap->setObjectName(QStringLiteral("awaiting-billing-tap"));
    stats->addWidget(awaitingTap, 1);
    queue->addLayout(stats);
    queue->addWidget(new QvSectionHead(QStringLiteral("Queue")));
    // The tiles have a layout of their own so that redrawQueue can empty it without touching the
    // figures and the heading.
    m_tiles = new QVBoxLayout;
    m_tiles->setSpacing(8);
    queue->addLayout(m_tiles);
    queue->addStretch(1);

    // ---- the patient column
    m_patientColumn = new QWidget;
    m_patientColumn->setObjectName(QStringLiteral("patient-column"));
    m_patientLayout = new QVBoxLayout(m_patientColumn);
    m_patientLayout->setContentsMargins(16, 16, 16, 16);
    m_patientLayout->setSpacing(16);
    auto* cardContent = new QWidget;
    // The heading stays in this layout for good; redrawPatient replaces just the body below it.
    m_card = new QVBoxLayout(cardContent);
    m_card->setContentsMargins(0, 0, 0, 0);
    m_card->setSpacing(12);
    m_card->addWidget(new QvSectionHead(QStringLiteral("Next patient")));
    auto* card = new QvCard(cardContent);
    card->setObjectName(QStringLiteral("patient-card"));
    // The card is item 0 and the stretch comes last; redrawPatient relies on this when it inserts
    // the view below the card at index 1.
    m_patientLayout->addWidget(card);
    m_patientLayout->addStretch(1);

    // ---- the two arrangements; applyLayout moves the columns between them
    m_left = scrollOf(nullptr);
    m_right = scrollOf(nullptr);
    m_singleColumn = new QWidget;
    m_singleLayout = new QVBoxLayout(m_singleColumn);
    m_singleLayout->setContentsMargins(0, 0, 0, 0);
    m_singleLayout->setSpacing(0);
    // Room left over stays below both columns.
    m_singleLayout->addStretch(1);
    m_single = scrollOf(m_singleColumn);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Side by side the columns share the width 2 to 3, about 400 and 600 px of 1000. Hidden areas
    // take no room, so the single area fills the row when it is the one shown.
    row->addWidget(m_left, 2);
    row->addWidget(m_right, 3);
    row->addWidget(m_single, 1);

    redrawQueue();
    setBelowPatient(belowPatient); // draws the patient card
    // Until this call neither column has a parent. It comes last, once both are filled, and puts
    // them into the arrangement that fits the current width.
    applyLayout();
}

ConsultationHomeScreen::~ConsultationHomeScreen() = default;

void ConsultationHomeScreen::setRows(QList<QueueRow> rows) {
    // The queue is read again on every change of its tables, mostly unchanged: redrawing
    // then would only take the focus from the doctor's button.
    if (rows == m_rows && m_cardBody != nullptr)
        return;
    // Stored before the redraws, since both read m_rows.
    m_rows = std::move(rows);
    redrawQueue();
    redrawPatient();
}

void ConsultationHomeScreen::setAwaitingBillingCount(qint64 count) {
    m_awaiting = count;
    m_awaitingStat->setValue(QString::number(m_awaiting));
}

// Passing the view already shown must return early, or the code below would delete the very widget
// it is asked to keep. The test of m_cardBody lets the constructor's call through even with no
// view, because that call draws the first patient card.
void ConsultationHomeScreen::setBelowPatient(QWidget* belowPatient) {
    if (m_below == belowPatient && m_cardBody != nullptr)
        return;
    // Hidden first: its history's controls may hold the keyboard, which then goes on in the tab.
    if (m_below) {
        m_below->hide();
        m_below->deleteLater();
    }
    m_below = belowPatient;
    if (m_below) {
        // The parent is set here, not left to the layout: without a current patient redrawPatient
        // does not insert the view, and with one it shows the view before inserting it, which
        // would open a parentless widget as a window of its own.
        m_below->hide();
        m_below->setParent(m_patientColumn);
    }
    redrawPatient();
}

void ConsultationHomeScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
}

// Does nothing unless the width crosses the limit: 759 px gives one column, 760 gives two.
// m_laidOut forces the first run, as m_twoColumns starts false and a narrow first layout would
// otherwise look already done.
void ConsultationHomeScreen::applyLayout() {
    const bool two = width() >= kTwoColumnsFrom;
    if (m_laidOut && two == m_twoColumns)
        return;
    m_laidOut = true;
    m_twoColumns = two;
    // Take the columns out of whichever arrangement holds them, keeping them alive.
    if (m_left->widget() == m_queueColumn)
        m_left->takeWidget();
    if (m_right->widget() == m_patientColumn)
        m_right->takeWidget();
    // Removing a widget the layout does not hold has no effect, so both calls are harmless when
    // coming from two columns.
    m_singleLayout->removeWidget(m_patientColumn);
    m_singleLayout->removeWidget(m_queueColumn);
    if (two) {
        m_left->setWidget(m_queueColumn);
        m_right->setWidget(m_patientColumn);
        m_single->hide();
        m_left->show();
        m_right->show();
    } else {
        // Narrow: one list, the patient first.
        m_singleLayout->insertWidget(0, m_patientColumn);
        // Indexes 0 and 1 keep both columns ahead of the stretch added in the constructor.
        m_singleLayout->insertWidget(1, m_queueColumn);
        m_left->hide();
        m_right->hide();
        m_single->show();
    }
    // Qt hides a widget when its parent changes, so the moved columns have to be shown again.
    m_queueColumn->show();
    m_patientColumn->show();
}

void ConsultationHomeScreen::redrawQueue() {
    m_inQueue->setValue(QString::number(inQueueCount(m_rows)));
    m_awaitingStat->setValue(QString::number(m_awaiting));
    // Later: a tile may be redrawn away from inside its own click.
    while (QLayoutItem* item = m_tiles->takeAt(0)) {
        // takeAt hands over the layout item but leaves the widget alive. The tile is hidden at
        // once, or it would stay visible beside the new ones until the event loop deletes it.
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    const QList<QueueRow> waiting = waitingQueueRows(m_rows);
    // Also reached when the one waiting patient is the current one; the figure above then reads 1
    // while this card says nobody else waits. Without tiles there is nothing for applyBusy to
    // disable, so returning early is fine.
    if (waiting.isEmpty()) {
        auto* text = ui::qvPlainLabel(QStringLiteral("Nobody else is waiting in queue"), qvFont(TextStyle::BodyMedium));
        text->setWordWrap(true);
        text->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
        auto* empty = new QvCard(text);
        empty->setObjectName(QStringLiteral("queue-empty"));
        m_tiles->addWidget(empty);
        return;
    }
    for (const QueueRow& row : waiting)
        m_tiles->addWidget(new QueueTile(row, [this, row] { run(m_onOpen, row); }));
    // New tiles start enabled, so a redraw during a queue action has to disable them again.
    applyBusy();
}

// Passes the row on unless the callback is empty or the screen is busy. It does not set m_busy
// itself: the host has to call setBusy(true) when its action starts and setBusy(false) when it
// ends, or a second press gets through.
void ConsultationHomeScreen::run(const QueueAction& action, const QueueRow& row) const {
    if (action && !m_busy)
        action(row);
}

void ConsultationHomeScreen::setBusy(bool busy) {
    if (busy == m_busy)
        return;
    m_busy = busy;
    applyBusy();
}

// Controls are found by object name among all descendants, so a new queue action needs its name in
// this list to be disabled with the others.
void ConsultationHomeScreen::applyBusy() {
    static const QStringList kActions{QStringLiteral("call-patient"), QStringLiteral("pause-consultation"),
                                      QStringLiteral("skip-patient")};
    for (QPushButton* button : findChildren<QPushButton*>())
        if (kActions.contains(button->objectName()))
            button->setEnabled(!m_busy);
    for (QvTapArea* tile : findChildren<QvTapArea*>())
        if (tile->objectName().startsWith(QStringLiteral("queue-tile-")))
            tile->setEnabled(!m_busy);
}

// Builds the card's body anew from m_rows and shows or hides the view below to match. The old body
// is deleted later because the press that led here may have come from one of its buttons.
void ConsultationHomeScreen::redrawPatient() {
    if (m_cardBody != nullptr) {
        m_card->removeWidget(m_cardBody);
        m_cardBody->hide();
        m_cardBody->deleteLater();
        m_cardBody = nullptr;
    }
    m_cardBody = new QWidget;
    auto* body = new QVBoxLayout(m_cardBody);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    m_card->addWidget(m_cardBody);

    const std::optional<QueueRow> current = currentQueueRow(m_rows);
    if (m_below) {
        // Taken out first so that repeated redraws do not add it to the layout twice. Without a
        // current patient it stays a hidden child of the column, ready for the next one.
        m_patientLayout->removeWidget(m_below);
        m_below->setVisible(current.has_value());
        if (current)
            m_patientLayout->insertWidget(1, m_below);
    }
    if (!current) {
        auto* nobody =
            ui::qvPlainLabel(QStringLiteral("Nobody is waiting for consultation"), qvFont(TextStyle::BodyLarge));
        nobody->setObjectName(QStringLiteral("nobody-waiting"));
        nobody->setWordWrap(true);
        body->addWidget(nobody);
        return;
    }
    // Refers into the local optional, valid until this method returns. The button handlers below
    // capture row by value, so each passes on the patient that was drawn, even after m_rows has
    // changed.
    const QueueRow& row = *current;
    m_cardBody->setObjectName(QStringLiteral("current-patient"));

    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    line->addWidget(new QvToken(static_cast<int>(row.number), true), 0, Qt::AlignTop);
    auto* who = new QVBoxLayout;
    who->setSpacing(2);
    auto* name = ui::qvPlainLabel(row.name, qvSizedFont(TextStyle::HeadlineSmall, 20, 700));
    name->setObjectName(QStringLiteral("current-name"));
    name->setWordWrap(true);
    who->addWidget(name);
    auto* details = ui::qvPlainLabel(queueRowDetails(row), qvFont(TextStyle::BodySmall));
    details->setObjectName(QStringLiteral("current-details"));
    details->setWordWrap(true);
    details->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
    who->addWidget(details);
    line->addLayout(who, 1);
    body->addLayout(line);

    if (!blank(row.complaint)) {
        auto* complaint = ui::qvPlainLabel(QStringLiteral("“") + row.complaint->trimmed() + QStringLiteral("”"),
                                           qvFont(TextStyle::BodyMedium));
        complaint->setObjectName(QStringLiteral("current-complaint"));
        QFont italic = complaint->font();
        italic.setItalic(true);
        complaint->setFont(italic);
        complaint->setWordWrap(true);
        body->addWidget(complaint);
    }
    if (!row.flagLabels.isEmpty()) {
        auto* chips = new QWidget;
        chips->setObjectName(QStringLiteral("current-flags"));
        auto* flow = new QvFlowLayout(8, 8, chips);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const QString& label : row.flagLabels)
            flow->addWidget(new QvFlagChip(label, true));
        body->addWidget(chips);
    }

    auto* buttons = new QvFlowLayout(8, 8);
    buttons->setContentsMargins(0, 4, 0, 0);
    // The status decides the buttons: waiting gets call and skip, called gets call alone, in
    // consultation gets resume and pause.
    const bool inConsult = row.status == TokenStatus::inConsult;
    // Resume and call share one object name and one callback, m_onCall, so the host has to tell
    // them apart by the row's status.
    QPushButton* call = inConsult ? actionButton(QStringLiteral("Resume consultation"), QStringLiteral("call-patient"),
                                                 IconName::EditNote, true)
                                  : actionButton(QStringLiteral("Call patient"), QStringLiteral("call-patient"),
                                                 IconName::Campaign, true);
    connect(call, &QPushButton::clicked, this, [this, row] { run(m_onCall, row); });
    buttons->addWidget(call);
    if (inConsult) {
        QPushButton* pause = actionButton(QStringLiteral("Pause consultation"), QStringLiteral("pause-consultation"),
                                          IconName::Pause, false);
        connect(pause, &QPushButton::clicked, this, [this, row] { run(m_onPause, row); });
        buttons->addWidget(pause);
    }
    if (row.status == TokenStatus::waiting) {
        QPushButton* skip =
            actionButton(QStringLiteral("Skip patient"), QStringLiteral("skip-patient"), IconName::PersonOff, false);
        connect(skip, &QPushButton::clicked, this, [this, row] { run(m_onSkip, row); });
        buttons->addWidget(skip);
    }
    auto* buttonBox = new QWidget;
    // Setting the layout makes the buttons children of the box.
    buttonBox->setLayout(buttons);
    body->addWidget(buttonBox);
    // Must follow the attaching above, as applyBusy searches down from the screen. During
    // construction the columns are not yet in that tree, but m_busy is still false then, so
    // nothing is missed.
    applyBusy();
}

} // namespace qv::screens
