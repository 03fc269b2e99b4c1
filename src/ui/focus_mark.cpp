#include "ui/focus_mark.h"

#include "ui/theme.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

namespace qv::ui {

namespace {

constexpr const char* kOwnMark = "qvOwnFocusMark";
constexpr const char* kMarkRadius = "qvFocusMarkRadius";
constexpr double kButtonRadius = 4;
constexpr double kRingWidth = 2;

bool wantsMark(const QWidget* widget) {
    // A page or dialog that holds the focus only to hear Escape is no control.
    return widget != nullptr && !widget->isWindow() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           !widget->property(kOwnMark).toBool() && qobject_cast<const QMenu*>(widget) == nullptr;
}

// The scrolling area whose viewport the widget is, or none.
const QAbstractScrollArea* areaOfViewport(const QWidget* widget) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
    return area != nullptr && area->viewport() == widget ? area : nullptr;
}

// Where a ring round the control may show for a scrolling area (window coordinates): inside
// its view, and a ring's reach past the view's edge on each side where the control shows whole
// and no scroll bar lies, so that a field as wide as a dialog's scrolling body is ringed whole
// in the room round the body. Where the control is scrolled partly out of sight the ring
// stays inside the view.
QRect roomIn(const QAbstractScrollArea* area, QRect view, QRect control) {
    QRect room = view;
    const QWidget* vertical = area->verticalScrollBar();
    const QWidget* horizontal = area->horizontalScrollBar();
    if (control.left() >= view.left())
        room.setLeft(view.left() - kFocusMarkReach);
    if (control.right() <= view.right() && !vertical->isVisible())
        room.setRight(view.right() + kFocusMarkReach);
    if (control.top() >= view.top())
        room.setTop(view.top() - kFocusMarkReach);
    if (control.bottom() <= view.bottom() && !horizontal->isVisible())
        room.setBottom(view.bottom() + kFocusMarkReach);
    return room;
}

// The ring lies on the window, above everything in it, so that no container between the
// control and the window cuts it off at the control's edge; it is drawn just outside the
// control's own outline, where it hides nothing the control shows, and lets every click
// through. It follows the control as it moves, resizes, scrolls, hides or changes parents.
class FocusFrame : public QWidget {
public:
    FocusFrame() {
        setObjectName(QStringLiteral("qv-focus-mark"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

    void ring(QWidget* control) {
        if (control == m_control)
            return;
        release();
        m_control = control;
        if (control == nullptr) {
            hide();
            return;
        }
        connect(control, &QObject::destroyed, this, [this] { release(); });
        watch();
        place();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            place();
            break;
        case QEvent::ParentChange:
            // The chain of parents is no longer the one watched: watch the new one once the
            // move is over.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    unwatch();
                    watch();
                    place();
                },
                Qt::QueuedConnection);
            break;
        case QEvent::ChildAdded:
            // A page or dialog put on the window afterwards would lie over the ring.
            if (watched == parentWidget() && isVisible())
                QMetaObject::invokeMethod(
                    this, [this] { raise(); }, Qt::QueuedConnection);
            break;
        default:
            break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!m_control)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(qvColour(Colour::Ink), kRingWidth));
        const QVariant asked = m_control->property(kMarkRadius);
        // The theme rounds push buttons' corners; anything else may paint right into its
        // corners, which a ring rounded more than its own gap would cross.
        const double square = qobject_cast<const QPushButton*>(m_control.data()) != nullptr ? kButtonRadius : 0;
        const double given = asked.isValid() ? asked.toDouble() : square;
        // The pen's middle lies a pen's half-width inside the frame's edge, so the ring keeps
        // two pixels of the page between itself and the control, clear of its softened edge.
        const QRectF band = QRectF(rect()).adjusted(kRingWidth / 2, kRingWidth / 2, -kRingWidth / 2, -kRingWidth / 2);
        const double radius = given < 0 ? band.height() / 2 : given + kFocusMarkReach - kRingWidth / 2;
        painter.drawRoundedRect(band, radius, radius);
    }

private:
    void watch() {
        for (QWidget* widget = m_control; widget != nullptr; widget = widget->parentWidget()) {
            widget->installEventFilter(this);
            m_watched.append(widget);
            if (widget->isWindow())
                break;
        }
    }

    void unwatch() {
        for (const QPointer<QWidget>& widget : std::as_const(m_watched))
            if (widget)
                widget->removeEventFilter(this);
        m_watched.clear();
    }

    void release() {
        unwatch();
        if (m_control)
            disconnect(m_control, nullptr, this, nullptr);
        m_control = nullptr;
        hide();
    }

    void place() {
        if (!m_control || !m_control->isVisible()) {
            hide();
            return;
        }
        QWidget* window = m_control->window();
        if (parentWidget() != window) {
            setParent(window);
            window->installEventFilter(this);
        }
        const QRect control(m_control->mapTo(window, QPoint(0, 0)), m_control->size());
        const QMargins reach(kFocusMarkReach, kFocusMarkReach, kFocusMarkReach, kFocusMarkReach);
        // The ring follows the control's rounding, so round a round control it crosses the
        // corners of its rectangle, where the control paints nothing. Cut by a scrolling area,
        // it is drawn whole round the part in sight, never as loose bars.
        QRect ring = control + reach;
        for (QWidget* widget = m_control->parentWidget(); widget != nullptr && widget != window;
             widget = widget->parentWidget()) {
            if (const QAbstractScrollArea* area = areaOfViewport(widget))
                ring &= roomIn(area, QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()), control);
        }
        if (ring.width() <= 3 * kRingWidth || ring.height() <= 3 * kRingWidth) {
            hide();
            return;
        }
        setGeometry(ring);
        raise();
        show();
        update();
    }

    QPointer<QWidget> m_control;
    QList<QPointer<QWidget>> m_watched;
};

class FocusMarks : public QObject {
public:
    explicit FocusMarks(QApplication& app)
        : QObject(&app) {
        setObjectName(QStringLiteral("qv-focus-marks"));
        connect(&app, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    }

private:
    void follow(QWidget* now) {
        if (!wantsMark(now)) {
            if (m_frame)
                m_frame->ring(nullptr);
            return;
        }
        // One ring for the whole program: it moves to the window of whatever takes the focus
        // (a window that closes takes its ring with it, and the next focus makes another).
        if (!m_frame)
            m_frame = new FocusFrame;
        m_frame->ring(now);
    }

    QPointer<FocusFrame> m_frame;
};

} // namespace

void qvMarkFocus(QApplication& app) {
    if (app.findChild<QObject*>(QStringLiteral("qv-focus-marks"), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    new FocusMarks(app);
}

void qvOwnFocusMark(QWidget* control) {
    control->setProperty(kOwnMark, true);
}

void qvSetFocusMarkRadius(QWidget* control, double radius) {
    control->setProperty(kMarkRadius, radius);
}

} // namespace qv::ui
