/*
 * Draws the tab switcher in two forms and moves between them as the window changes size. syncTab
 * picks the form: the fixed column, or a pull tab that goes into the navigator's overlays one
 * event-loop turn later. A tap or leftward swipe on the tab, or a click on the column's
 * background, opens a sheet whose content comes from the same buildColumn as the narrow column.
 * Choices from either column go through choose to the owner, which answers with setSelectedIndex
 * to repaint both. Overlay entries are held in QPointers and call back into the rail, so its
 * destructor deletes them.
 */
#include "ui/rail.h"

#include "ui/basic_components.h"
#include "ui/focus_mark.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qv::ui {

namespace {

constexpr int kSlot = 44;
// A movement of exactly 18 pixels on either axis still counts as a tap; the drag begins above it.
constexpr int kDragSlop = 18;
// The top byte is alpha: 0x14 is 20 of 255, about 8 percent opaque, so the line tints whatever
// lies beneath it.
constexpr QRgb kFaintLine = 0x14101420;

// Tracks one press-move-release of the mouse and tells a tap from a drag, with the
// release's velocity taken from the last 100 ms of positions and event times.
class Gesture {
public:
    // Starts afresh: samples and axis left from an earlier gesture would otherwise distort the
    // next velocity and tap test.
    void press(QPointF pos, quint64 time) {
        m_samples.clear();
        m_samples.append({pos, time});
        m_start = pos;
        m_axis = Axis::None;
    }
    // The movement since the last sample.
    QPointF move(QPointF pos, quint64 time) {
        // With no earlier sample the movement is zero, so a move that arrives without a press
        // causes no jump.
        const QPointF delta = pos - (m_samples.isEmpty() ? pos : m_samples.last().pos);
        m_samples.append({pos, time});
        const QPointF total = pos - m_start;
        // The axis is settled once per press and then kept, however the pointer turns later. From
        // the start, 19 right and 10 down gives horizontal, while 10 right and 19 down gives
        // vertical; equal distances count as horizontal.
        if (m_axis == Axis::None && std::max(std::abs(total.x()), std::abs(total.y())) > kDragSlop)
            m_axis = std::abs(total.x()) >= std::abs(total.y()) ? Axis::Horizontal : Axis::Vertical;
        return delta;
    }
    bool horizontal() const { return m_axis == Axis::Horizontal; }
    bool vertical() const { return m_axis == Axis::Vertical; }
    bool tap() const { return m_axis == Axis::None; }
    // Pixels per second across, positive to the right.
    double velocityX(QPointF pos, quint64 time) {
        // The release position joins the samples first, so a pointer that rested before release
        // gives a low speed. Walking back from it finds the oldest sample at most 100 ms old: with
        // samples at 0, 150 and 200 ms and release at 240 ms, that is the one at 150. If x grew by
        // 45 since then, the result is 45 * 1000 / 90 = 500.
        m_samples.append({pos, time});
        const Sample last = m_samples.last();
        Sample first = last;
        for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it) {
            if (last.time - it->time > 100)
                break;
            first = *it;
        }
        const double dx = last.pos.x() - first.pos.x();
        // At least 1 ms is assumed, which avoids dividing by zero when the samples share a
        // timestamp or the release is the sole sample.
        const double dt = std::max<double>(1.0, static_cast<double>(last.time - first.time));
        return dx * 1000.0 / dt;
    }

private:
    enum class Axis { None, Horizontal, Vertical };
    struct Sample {
        QPointF pos;
        quint64 time;
    };
    QList<Sample> m_samples;
    QPointF m_start;
    Axis m_axis = Axis::None;
};

void paintPill(QPainter& painter, const QRectF& rect, const QColor& fill, const QColor& line, double width) {
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline, so the shape shrinks by half its width to keep the stroke
    // inside the widget. A 44 high button with a 1.5 line gets an inner height of 42.5 and a
    // corner radius of 21.25, which makes the ends full half circles.
    const QRectF inner = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.setPen(QPen(line, width));
    painter.setBrush(fill);
    painter.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
}

// One item or action: a pill with the icon in a 44 slot and, labelled, the label after it.
class RailButton : public QAbstractButton {
public:
    RailButton(IconName icon, int iconSize, const QString& label, bool labelled, bool selected, bool action,
               QWidget* parent)
        : QAbstractButton(parent)
        , m_icon(icon)
        , m_iconSize(iconSize)
        , m_labelled(labelled)
        , m_selected(selected)
        , m_action(action) {
        setText(label);
        setAccessibleName(label);
        // Items carry a checked state that mirrors the selection; actions have none, as they just
        // fire.
        setCheckable(!action);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        // Tab focus alone: a mouse click does not move the keyboard focus onto the button.
        setFocusPolicy(Qt::TabFocus);
        qvSetFocusMarkRadius(this, -1);
        if (labelled)
            setFixedHeight(kSlot);
        else
            setFixedSize(kSlot, kSlot);
    }
    // Painting reads m_selected, while the checked flag carries the same state to Qt, so both must
    // change together.
    void setSelected(bool selected) {
        m_selected = selected;
        setChecked(selected);
        update();
    }
    QSize sizeHint() const override {
        // The sheet's width less 8 on each side, the margins buildColumn puts round a labelled
        // button: 208 - 16 = 192.
        return m_labelled ? QSize(QvRail::kSheetWidth - 16, kSlot) : QSize(kSlot, kSlot);
    }

protected:
    void nextCheckState() override {} // the owner selects
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const bool chosen = m_selected && !m_action;
        const QColor fill = chosen ? qvColour(Colour::PaleBlue) : QColor(Qt::white);
        const QColor line = chosen ? qvColour(Colour::Primary) : QColor::fromRgba(kFaintLine);
        paintPill(painter, rect(), isDown() ? fill.darker(106) : fill, line, chosen ? 1.5 : 1.0);
        const QColor ink = chosen ? qvColour(Colour::Primary) : qvColour(Colour::Ink);
        painter.setPen(ink);
        painter.setFont(qvIconFont(m_iconSize));
        painter.drawText(QRect(0, 0, kSlot, kSlot), Qt::AlignCenter, qvIconGlyph(m_icon));
        if (m_labelled) {
            painter.setFont(qvSizedFont(TextStyle::LabelLarge, 14, 600));
            // The label starts 8 after the icon slot and stops 12 before the right end, clear of
            // the round cap. At a width of 192 that leaves 192 - 44 - 8 - 12 = 128 pixels, and
            // longer text is elided.
            const QRect textRect(kSlot + 8, 0, width() - kSlot - 8 - 12, height());
            painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                             painter.fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
        }
    }

private:
    IconName m_icon;
    int m_iconSize;
    bool m_labelled;
    bool m_selected;
    bool m_action;
};

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent)
        : QWidget(parent) {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgba(kFaintLine)); }
};

// The sheet's overlay entry: the barrier over the window and the panel at its right.
class RailSheet : public QWidget {
public:
    RailSheet(QWidget* content, std::function<void()> onClose)
        : m_onClose(std::move(onClose)) {
        setObjectName(QStringLiteral("qv-rail-sheet-barrier"));
        m_panel = new QWidget(this);
        m_panel->setObjectName(QStringLiteral("qv-rail-sheet"));
        m_panel->setAttribute(Qt::WA_StyledBackground);
        // The selector names the panel, so the background and corners stay off its child widgets,
        // which a bare declaration would also reach.
        m_panel->setStyleSheet(QStringLiteral("#qv-rail-sheet { background-color: #FFFFFFFF;"
                                              " border-top-left-radius: 4px; border-bottom-left-radius: 4px; }"));
        auto* scroll = new QScrollArea(m_panel);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setStyleSheet(
            QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
        // The scroll area takes ownership of the content, so the column and its leading component
        // are destroyed together with the sheet.
        scroll->setWidget(content);
        auto* layout = new QVBoxLayout(m_panel);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll);
        // Swipes that start anywhere on the panel's background reach the panel.
        m_panel->installEventFilter(this);
        scroll->viewport()->installEventFilter(this);
        content->installEventFilter(this);
        m_slide = new QPropertyAnimation(m_panel, "pos", this);
        m_slide->setDuration(160);
        m_slide->setEasingCurve(QEasingCurve::OutCubic);
    }

    QWidget* panel() const { return m_panel; }

    // The entry must have its final size by now, since the end position is derived from it. In an
    // entry 800 wide the panel ends at x = 800 - 208 = 592 and starts at 800, just outside the
    // right edge.
    void slideIn() {
        place();
        const QPoint end = m_panel->pos();
        m_slide->setStartValue(end + QPoint(QvRail::kSheetWidth, 0));
        m_slide->setEndValue(end);
        m_panel->move(end + QPoint(QvRail::kSheetWidth, 0));
        m_slide->start();
    }

protected:
    void place() { m_panel->setGeometry(width() - QvRail::kSheetWidth, 0, QvRail::kSheetWidth, height()); }
    void resizeEvent(QResizeEvent*) override {
        // The animation's end was computed for the old width; left running, it would pull the
        // panel back to a stale position.
        m_slide->stop();
        place();
    }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgba(0x52000000)); }
    // A release on the barrier closes the sheet; one over the panel's area does not.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (!m_panel->geometry().contains(event->position().toPoint()))
            m_onClose();
    }
    // Accepting the press keeps it from passing to the widgets beneath in the parent chain and
    // makes the barrier the receiver of the release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    // Feeds the panel, the viewport and the content into one gesture. Their local origins differ,
    // so global positions are used; otherwise a gesture crossing between them would appear to
    // jump. Mouse presses, moves and releases are consumed here, and other events pass through.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            m_gesture.press(mouse->globalPosition(), mouse->timestamp());
            mouse->accept();
            return true;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            m_gesture.move(mouse->globalPosition(), mouse->timestamp());
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const double velocity = m_gesture.velocityX(mouse->globalPosition(), mouse->timestamp());
            // A rightward swipe, back towards the edge the panel came from, closes the sheet. The
            // close waits for the next event-loop turn, so the entry is not taken away while its
            // own event is being filtered. With the panel as context, the call is dropped if the
            // panel is destroyed first.
            if (m_gesture.horizontal() && velocity > 0)
                QTimer::singleShot(0, m_panel, [close = m_onClose] { close(); });
            return true;
        }
        default:
            return false;
        }
    }

private:
    std::function<void()> m_onClose;
    QWidget* m_panel;
    QPropertyAnimation* m_slide;
    Gesture m_gesture;
};

// The pull tab: a 52-by-96 hit area with the visible 26-wide tab against its right edge.
class PullTab : public QWidget {
public:
    PullTab(QvRail* rail)
        : m_rail(rail) {
        setObjectName(QStringLiteral("qv-rail-tab"));
        setAccessibleName(QStringLiteral("Open the menu"));
        setFixedSize(QvRail::kTabHitWidth, QvRail::kTabHeight);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel offsets centre the 1 pixel line on whole pixels. With a width of 52 the
        // tab spans x from 26.5 to 52.5.
        const QRectF tab(width() - 26 + 0.5, 0.5, 26, height() - 1);
        QPainterPath path;
        // The path starts and ends beyond the widget's right edge and is left open, so the tab
        // shows no line there and seems to grow out of the window's side. The arcs round just the
        // two left corners, with radius 4.
        path.moveTo(tab.right() + 1, tab.top());
        path.lineTo(tab.left() + 4, tab.top());
        path.arcTo(QRectF(tab.left(), tab.top(), 8, 8), 90, 90);
        path.lineTo(tab.left(), tab.bottom() - 4);
        path.arcTo(QRectF(tab.left(), tab.bottom() - 8, 8, 8), 180, 90);
        path.lineTo(tab.right() + 1, tab.bottom());
        painter.setPen(QPen(QColor::fromRgba(kFaintLine), 1));
        painter.setBrush(Qt::white);
        painter.drawPath(path);
        const int cx = width() - 13;
        // Centres the two glyphs as one block, 18 and 24 high with a gap of 4: (96 - 46) / 2 = 25,
        // so the second starts at 25 + 22 = 47.
        const int top = (height() - 18 - 4 - 24) / 2;
        painter.setFont(qvIconFont(18));
        painter.setPen(qvColour(Colour::Ink));
        painter.drawText(QRect(cx - 12, top, 24, 18), Qt::AlignCenter, qvIconGlyph(IconName::DragHandle));
        painter.setFont(qvIconFont(24));
        painter.setPen(qvColour(Colour::Primary));
        painter.drawText(QRect(cx - 12, top + 22, 24, 24), Qt::AlignCenter, qvIconGlyph(IconName::ChevronLeft));
    }
    void mousePressEvent(QMouseEvent* event) override {
        m_gesture.press(event->globalPosition(), event->timestamp());
        m_pressPos = event->globalPosition();
        event->accept();
    }
    // The first move that settles a vertical axis passes on the whole distance since the press, so
    // the pixels spent reaching the threshold are not lost; later moves pass on just their own
    // step. Pressed at y 100 and moved to 110, 119 and 125, the tab gets nothing, then 19, then 6.
    // Global positions are needed because the tab itself moves under the pointer.
    void mouseMoveEvent(QMouseEvent* event) override {
        const QPointF delta = m_gesture.move(event->globalPosition(), event->timestamp());
        if (m_gesture.vertical())
            m_rail->dragTab(m_dragged ? delta.y() : (event->globalPosition() - m_pressPos).y());
        m_dragged = m_gesture.vertical();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const double velocity = m_gesture.velocityX(event->globalPosition(), event->timestamp());
        // A tap opens the sheet, and so does a horizontal drag that is moving left at release. A
        // vertical drag has already moved the tab and opens nothing.
        const bool open = m_gesture.tap() || (m_gesture.horizontal() && velocity < 0);
        m_dragged = false;
        if (open)
            m_rail->openSheet();
    }

private:
    QvRail* m_rail;
    Gesture m_gesture;
    QPointF m_pressPos;
    bool m_dragged = false;
};

} // namespace

QvRail::QvRail(QList<QvRailItem> items, int selectedIndex, std::function<void(int)> onSelect,
               std::function<QWidget*()> leading, QList<QvRailAction> actions, const QString& version, QWidget* parent)
    : QWidget(parent)
    , m_items(std::move(items))
    , m_selected(selectedIndex)
    , m_onSelect(std::move(onSelect))
    , m_leading(std::move(leading))
    , m_actions(std::move(actions))
    , m_version(version) {
    setObjectName(QStringLiteral("qv-rail"));
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    // The 1 pixel left margin keeps the column off the dividing line that paintEvent draws at x =
    // 0.
    layout->setContentsMargins(1, 0, 0, 0);
    // buildColumn reads the items, actions, version and leading callback, so it must run after
    // those members are initialised.
    m_column = buildColumn(false);
    layout->addWidget(m_column);
}

// Both widgets hold a way back to this rail, the sheet through its close callback and the tab
// through its pointer, so neither may outlive it. Deleting a null pointer does nothing, which
// covers a closed sheet and an absent tab.
QvRail::~QvRail() {
    delete m_sheet.data();
    delete m_tab.data();
}

// Builds the narrow or the labelled column from the same data, so the two stay alike. The result
// has no parent yet: the caller must place it in a layout or scroll area, which takes ownership.
// Each call makes fresh widgets, and the leading callback may be empty or return null, which
// leaves its slot out.
QWidget* QvRail::buildColumn(bool labelled) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 16, 0, 16);
    layout->setSpacing(0);
    const int inset = labelled ? 8 : 0;
    if (m_leading) {
        if (QWidget* lead = m_leading()) {
            auto* slot = new QWidget(column);
            auto* row = new QHBoxLayout(slot);
            row->setContentsMargins(inset, 0, inset, 0);
            if (labelled) {
                row->addWidget(lead);
                row->addStretch();
            } else {
                slot->setFixedWidth(kSlot);
                row->addWidget(lead, 0, Qt::AlignCenter);
            }
            layout->addWidget(slot, 0, labelled ? Qt::Alignment() : Qt::AlignHCenter);
        }
    }
    layout->addSpacing(16);
    // The stretch takes up the spare height, keeping the leading component at the top and pushing
    // items, actions and version to the bottom.
    layout->addStretch(1);
    auto addButton = [&](QWidget* button, int gapBefore) {
        if (gapBefore > 0)
            layout->addSpacing(gapBefore);
        if (labelled) {
            auto* wrap = new QWidget(column);
            auto* row = new QHBoxLayout(wrap);
            row->setContentsMargins(8, 0, 8, 0);
            row->addWidget(button);
            layout->addWidget(wrap);
        } else {
            layout->addWidget(button, 0, Qt::AlignHCenter);
        }
    };
    for (int i = 0; i < m_items.size(); ++i) {
        const QvRailItem& item = m_items[i];
        auto* button = new RailButton(item.icon, 22, item.label, labelled, i == m_selected, false, column);
        // setSelectedIndex finds the buttons by this name, in this column and in the sheet's, so
        // the two places must use the same pattern.
        button->setObjectName(QStringLiteral("rail-item-%1").arg(i));
        // The narrow button shows no label, so its tooltip gives it with the shortcut: label
        // "Notes" and key "n" read "Notes  (N)".
        if (!labelled)
            button->setToolTip(item.label + QStringLiteral("  (") + item.letter() + QLatin1Char(')'));
        connect(button, &QAbstractButton::clicked, this, [this, i, labelled] { choose(i, labelled); });
        addButton(button, i == 0 ? 0 : 12);
    }
    if (!m_actions.isEmpty()) {
        layout->addSpacing(12);
        auto* line = new QWidget(column);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(8, 0, 8, 0);
        row->addWidget(new Divider(line));
        layout->addWidget(line);
        layout->addSpacing(12);
        for (int i = 0; i < m_actions.size(); ++i) {
            const QvRailAction& action = m_actions[i];
            auto* button = new RailButton(action.icon, 18, action.label, labelled, false, true, column);
            button->setObjectName(QStringLiteral("rail-action-%1").arg(i));
            if (!labelled)
                button->setToolTip(action.label);
            // The sheet closes before the action runs, so whatever the action opens does not share
            // the window with it. From the narrow column with no sheet open, closeSheet returns at
            // once. The lambda keeps the index and looks the action up at the click.
            connect(button, &QAbstractButton::clicked, this, [this, i] {
                closeSheet();
                if (m_actions[i].onPressed)
                    m_actions[i].onPressed();
            });
            addButton(button, i == 0 ? 0 : 8);
        }
    }
    layout->addSpacing(12);
    auto* version =
        new QLabel(labelled ? QStringLiteral("Version ") + m_version : QStringLiteral("v") + m_version, column);
    version->setObjectName(labelled ? QStringLiteral("rail-sheet-version") : QStringLiteral("rail-version"));
    version->setFont(qvSizedFont(TextStyle::BodySmall, labelled ? 11 : 10, 400));
    version->setWordWrap(false);
    if (labelled) {
        version->setContentsMargins(12, 0, 0, 0);
        layout->addWidget(version);
    } else {
        version->setAlignment(Qt::AlignCenter);
        layout->addWidget(version, 0, Qt::AlignHCenter);
    }
    return column;
}

// Updates the narrow column and, if open, the sheet; a sheet opened later picks up m_selected in
// buildColumn. An index outside the list leaves every item unselected. The downcast relies on
// buildColumn giving these names to RailButton objects.
void QvRail::setSelectedIndex(int index) {
    m_selected = index;
    for (auto* root : {static_cast<QWidget*>(m_column), sheet()}) {
        if (root == nullptr)
            continue;
        for (int i = 0; i < m_items.size(); ++i)
            if (auto* button = root->findChild<QAbstractButton*>(QStringLiteral("rail-item-%1").arg(i)))
                static_cast<RailButton*>(button)->setSelected(i == index);
    }
}

// Closes the sheet before telling the owner, so the callback runs with the sheet already gone.
// m_selected stays unchanged until the owner calls setSelectedIndex.
void QvRail::choose(int index, bool fromSheet) {
    if (fromSheet)
        closeSheet();
    if (m_onSelect)
        m_onSelect(index);
}

QvNavigator* QvRail::navigator() const {
    return QvNavigator::of(this);
}

QWidget* QvRail::sheet() const {
    // The cast holds because openSheet, which stores a RailSheet, is the one place that gives
    // m_sheet a widget.
    return m_sheet ? static_cast<RailSheet*>(m_sheet.data())->panel() : nullptr;
}

// Does nothing while a sheet is open or when the rail has no navigator. The entry is added as an
// overlay before slideIn, which works from the entry's size.
void QvRail::openSheet() {
    QvNavigator* nav = navigator();
    if (m_sheet || nav == nullptr)
        return;
    auto* entry = new RailSheet(buildColumn(true), [this] { closeSheet(); });
    m_sheet = entry;
    nav->addOverlay(entry);
    entry->slideIn();
}

void QvRail::closeSheet() {
    if (!m_sheet)
        return;
    QWidget* entry = m_sheet;
    // Cleared before the removal, so a nested closeSheet during it finds nothing to close, and
    // sheet() no longer returns the departing panel.
    m_sheet = nullptr;
    if (QvNavigator* nav = navigator())
        nav->removeOverlay(entry);
    else
        entry->deleteLater();
}

int QvRail::tabTravel() const {
    const QvNavigator* nav = navigator();
    const int height = nav != nullptr ? nav->height() : window()->height();
    // Zero when the height is no more than the tab's 96, so callers must not divide by it
    // unchecked. A height of 600 gives 504.
    return std::max(0, height - kTabHeight);
}

void QvRail::dragTab(double dy) {
    const int travel = tabTravel();
    if (travel == 0)
        return;
    // The position is kept as a fraction, so the tab holds its relative place when the window is
    // resized. With a travel of 504, dragging down 126 from 0.5 adds 0.25 and gives 0.75; the
    // clamp stops it at either end.
    const double next = std::clamp(m_fraction + dy / travel, 0.0, 1.0);
    if (next != m_fraction) {
        m_fraction = next;
        placeTab();
    }
}

void QvRail::placeTab() {
    QvNavigator* nav = navigator();
    if (!m_tab || nav == nullptr)
        return;
    // A fraction of 0.5 with a travel of 504 puts the top at 252. The x position puts the whole
    // hit area against the navigator's right edge.
    const int top = static_cast<int>(std::lround(m_fraction * tabTravel()));
    m_tab->move(nav->width() - kTabHitWidth, top);
}

// Runs on each show, as the rail may have come under another window or navigator since. m_watched
// prevents a second entry for the same host, and the rail skips itself when it is its own window.
void QvRail::watchHosts() {
    for (QObject* host : {static_cast<QObject*>(window()), static_cast<QObject*>(navigator())}) {
        if (host == nullptr || host == this || m_watched.contains(host))
            continue;
        host->installEventFilter(this);
        m_watched.append(host);
    }
}

void QvRail::showEvent(QShowEvent*) {
    watchHosts();
    syncTab();
}

// Brings the rail into line with the window's present size; it may be called repeatedly. In
// compact form the rail stays in its layout at width 0 with its column hidden. In wide form the
// tab is deleted, and a later return to compact creates a new one at the kept fraction.
void QvRail::syncTab() {
    m_compact = qvIsCompact(this);
    setFixedWidth(m_compact ? 0 : kWidth);
    m_column->setVisible(!m_compact);
    if (!m_compact) {
        delete m_tab.data();
        m_tabShown = false;
        return;
    }
    if (m_tab) {
        placeTab();
        return;
    }
    // The tab goes in once the present frame is drawn, if it is still wanted then.
    QPointer<QWidget> tab = new PullTab(this);
    m_tab = tab;
    // The window may turn wide, or wide and compact again, before this runs. The captured pointer
    // is then null or differs from m_tab, and the callback leaves the newer tab to its own timer.
    // Until it succeeds m_tabShown stays false, so pullTab() returns null.
    QTimer::singleShot(0, this, [this, tab] {
        QvNavigator* nav = navigator();
        if (!tab || m_tab != tab || !m_compact || nav == nullptr)
            return;
        nav->addOverlay(tab, false);
        // The tab was added after a sheet that was already open, so the sheet is raised to keep
        // its barrier above the tab.
        if (m_sheet)
            nav->raiseOverlay(m_sheet);
        m_tabShown = true;
        placeTab();
    });
}

// Resizes of the window or navigator reach the rail here, since its own fixed width would not
// reveal them. The event is passed on, so the host still handles its resize.
bool QvRail::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && m_watched.contains(watched))
        syncTab();
    return QWidget::eventFilter(watched, event);
}

void QvRail::paintEvent(QPaintEvent*) {
    if (m_compact)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.fillRect(QRect(0, 0, 1, height()), QColor::fromRgba(kFaintLine));
}

void QvRail::mouseReleaseEvent(QMouseEvent* event) {
    // A release that ends outside the rail, after the pointer was dragged off, does not open the
    // sheet.
    if (!m_compact && rect().contains(event->position().toPoint()))
        openSheet();
}

QvDesk::QvDesk(QWidget* window, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("qv-desk"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    // The layout must exist before applyMargin, which goes through layout(); adding the widget
    // also makes it a child of the desk.
    layout->addWidget(window);
    applyMargin();
}

int QvDesk::margin() const {
    // The left margin stands for all four, as applyMargin sets them equal.
    return layout()->contentsMargins().left();
}

void QvDesk::applyMargin() {
    const int m = qvIsCompact(this) ? 8 : 12;
    layout()->setContentsMargins(m, m, m, m);
}

void QvDesk::resizeEvent(QResizeEvent* event) {
    applyMargin();
    QWidget::resizeEvent(event);
}

// The margin is worked out again on show, since the desk may have been placed in another window
// after the constructor chose one.
bool QvDesk::event(QEvent* event) {
    if (event->type() == QEvent::Show)
        applyMargin();
    return QWidget::event(event);
}

QvWindow::QvWindow(QWidget* child, QWidget* parent)
    : QWidget(parent)
    , m_child(child) {
    setObjectName(QStringLiteral("qv-window"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the child a child widget of this panel, which then destroys it; m_child is
    // a plain pointer for access.
    layout->addWidget(child);
}

} // namespace qv::ui
