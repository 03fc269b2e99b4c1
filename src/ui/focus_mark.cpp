#include "ui/focus_mark.h"

#include "ui/theme.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

namespace qv::ui {

namespace {

constexpr const char* kOwnMark = "qvOwnFocusMark";
constexpr const char* kMarkRadius = "qvFocusMarkRadius";
constexpr double kDefaultRadius = 4;

// Text fields outline themselves when focused (the style sheet's :focus rule).
bool outlinesItself(const QWidget* widget) {
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
        qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    const auto* combo = qobject_cast<const QComboBox*>(widget);
    return combo != nullptr && combo->isEditable();
}

bool wantsMark(const QWidget* widget) {
    // A page or dialog that holds the focus only to hear Escape is no control.
    return widget != nullptr && !widget->isWindow() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           !widget->property(kOwnMark).toBool() && !outlinesItself(widget) &&
           qobject_cast<const QMenu*>(widget) == nullptr;
}

// Lies over the whole control, above its own children, and lets every click through.
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget* control)
        : QWidget(control)
        , m_control(control) {
        setObjectName(QStringLiteral("qv-focus-mark"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(control->rect());
        control->installEventFilter(this);
        raise();
        show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_control) {
            if (event->type() == QEvent::Resize)
                setGeometry(m_control->rect());
            else if (event->type() == QEvent::ChildAdded)
                raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        const QVariant asked = m_control->property(kMarkRadius);
        const double given = asked.isValid() ? asked.toDouble() : kDefaultRadius;
        const QRectF whole = QRectF(rect());
        // A dark ring with a white one inside it: seen on a white page and on a filled button
        // alike.
        const QRectF outer = whole.adjusted(1, 1, -1, -1);
        const double outerRadius = given < 0 ? outer.height() / 2 : given;
        painter.setPen(QPen(qvColour(Colour::Ink), 2));
        painter.drawRoundedRect(outer, outerRadius, outerRadius);
        const QRectF inner = whole.adjusted(2.5, 2.5, -2.5, -2.5);
        const double innerRadius = given < 0 ? inner.height() / 2 : std::max(0.0, given - 1.5);
        painter.setPen(QPen(qvColour(Colour::White), 1));
        painter.drawRoundedRect(inner, innerRadius, innerRadius);
    }

private:
    QWidget* m_control;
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
        if (m_ring) {
            // The control it rings may be on its way out: the ring goes with the next turn.
            m_ring->hide();
            m_ring->deleteLater();
        }
        if (wantsMark(now))
            m_ring = new FocusRing(now);
    }

    QPointer<FocusRing> m_ring;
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
