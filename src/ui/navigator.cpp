#include "ui/navigator.h"

#include "ui/focus_order.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/logging.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QVarLengthArray>

#include <algorithm>

#include <coroutine>

namespace qv::ui {

struct QvNavigator::Waiter {
    bool done = false;
    PageResult result;
    std::coroutine_handle<> handle;

    void finish(PageResult value) {
        if (done)
            return;
        done = true;
        result = std::move(value);
        if (handle)
            std::exchange(handle, {}).resume();
    }
};

namespace {

constexpr const char* kBackHook = "qvBackHook";
constexpr int kDialogMargin = 24;
constexpr const char* kPlacedByOwner = "qvPlacedByOwner";
constexpr const char* kAboveDialogs = "qvAboveDialogs";

// A page's answer to going back, kept on the page itself.
class BackHook : public QObject {
public:
    using QObject::QObject;
    std::function<bool()> allow;
};

// Holds a plain pointer: g++ 12 may destroy a temporary awaiter twice.
template <typename W> struct WaiterAwait {
    W* waiter;
    bool await_ready() const noexcept { return waiter->done; }
    void await_suspend(std::coroutine_handle<> handle) const { waiter->handle = handle; }
    void await_resume() const noexcept {}
};

// The dimmed layer under a dialog's panel; clicks outside the panel and Escape reach the
// navigator through it.
class DialogBarrier : public QWidget {
public:
    DialogBarrier(QWidget* panel, std::function<void()> onDismiss, QWidget* parent)
        : QWidget(parent)
        , m_onDismiss(std::move(onDismiss)) {
        setObjectName(QStringLiteral("qv-dialog-barrier"));
        m_frame = new QWidget(this);
        m_frame->setObjectName(QStringLiteral("qv-dialog"));
        m_frame->setAttribute(Qt::WA_StyledBackground);
        m_frame->setStyleSheet(QStringLiteral("#qv-dialog { background-color: #FFFFFFFF; border-radius: 4px; }"));
        auto* layout = new QVBoxLayout(m_frame);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(panel);
        setFocusPolicy(Qt::NoFocus);
        // A panel whose content changes (a dialog moving to its next step) is placed again.
        m_frame->installEventFilter(this);
    }

    QWidget* frame() const { return m_frame; }

    void place() {
        const QSize room = size() - QSize(2 * kDialogMargin, 2 * kDialogMargin);
        QSize want = m_frame->sizeHint().expandedTo(m_frame->minimumSizeHint());
        want = want.boundedTo(room.expandedTo(QSize(1, 1)));
        m_frame->setGeometry(QRect(QPoint((width() - want.width()) / 2, (height() - want.height()) / 2), want));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(0x8A000000));
    }
    void resizeEvent(QResizeEvent*) override { place(); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_frame && event->type() == QEvent::LayoutRequest)
            place();
        return QWidget::eventFilter(watched, event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (!m_frame->geometry().contains(event->position().toPoint()))
            m_onDismiss();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Keys that the panel leaves stop here: the page below never sees them.
        event->accept();
        if (event->key() == Qt::Key_Escape && !event->isAutoRepeat())
            m_onDismiss();
    }
    // Tab and Shift+Tab that a control inside leaves to its parents end here: they go round
    // the dialog's own controls, never out to the page behind.
    bool focusNextPrevChild(bool next) override {
        qvFocusNextStop(m_frame, next);
        return true;
    }

private:
    std::function<void()> m_onDismiss;
    QWidget* m_frame;
};

} // namespace

QvNavigator::QvNavigator(async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent)
    , m_scheduler(scheduler) {
    setObjectName(QStringLiteral("qv-navigator"));
    m_snack = new QLabel(this);
    m_snack->setObjectName(QStringLiteral("qv-snack-bar"));
    m_snack->setWordWrap(true);
    // Messages carry stored names: never read them as markup.
    m_snack->setTextFormat(Qt::PlainText);
    m_snack->setStyleSheet(QStringLiteral("#qv-snack-bar { background-color: #FF323232; color: #FFFFFFFF;"
                                          " border-radius: 4px; padding: 14px 16px; }"));
    m_snack->setFont(qvFont(TextStyle::BodyMedium));
    m_snack->hide();
    qApp->installEventFilter(this);
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == nullptr)
            takeBackLostFocus();
    });
}

QvNavigator::~QvNavigator() {
    // The pages deleted below move the focus while this navigator is half gone.
    disconnect(m_focusWatch);
    qApp->removeEventFilter(this);
    m_snackTimer.cancel();
    // Every await ends with none; the awaiting code finds its views gone.
    std::vector<Entry> entries = std::move(m_entries);
    m_entries.clear();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        it->waiter->finish(std::nullopt);
    // A page leans on what lies below it: a closing consultation page still stores its draft
    // through the services the root works with. The top goes first, the root last.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        delete it->widget.data();
}

QvNavigator* QvNavigator::of(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
        if (auto* nav = qobject_cast<QvNavigator*>(const_cast<QWidget*>(w)))
            return nav;
    return nullptr;
}

void QvNavigator::setRoot(QWidget* page) {
    if (m_root == page)
        return;
    delete m_root.data();
    m_root = page;
    if (page != nullptr) {
        page->setParent(this);
        page->setGeometry(rect());
        page->lower();
        page->setVisible(topPage() == page);
    }
    raiseOverlays();
    holdLayersBeneath();
}

QWidget* QvNavigator::exchangeRoot(QWidget* page) {
    QWidget* old = m_root.data();
    if (old == page)
        return nullptr;
    if (old != nullptr) {
        old->hide();
        old->setParent(nullptr);
    }
    m_root = nullptr;
    setRoot(page);
    return old;
}

std::shared_ptr<QvNavigator::Waiter> QvNavigator::open(Entry entry) {
    entry.waiter = std::make_shared<Waiter>();
    // What opened it: a menu that did has closed by now and handed the focus back to the
    // window's focus widget, the button it dropped from.
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr || focused->window() != window())
        focused = window()->focusWidget();
    entry.focusBefore = focused;
    entry.openerName = focused != nullptr ? focused->objectName() : QString();
    QWidget* widget = entry.widget;
    const QPointer<QWidget> chosenWhileBuilt = entry.chosenWhileBuilt;
    widget->setParent(this);
    widget->setGeometry(rect());
    widget->show();
    widget->raise();
    // Pages below stay built but hidden; dialogs leave their page showing.
    QWidget* below = nullptr;
    if (!entry.dialog) {
        if (!m_entries.empty() && !m_entries.back().dialog)
            below = m_entries.back().widget;
        else if (m_entries.empty())
            below = m_root;
    }
    const bool dialog = entry.dialog;
    QWidget* focusInto = dialog ? entry.panel.data() : widget;
    auto waiter = entry.waiter;
    // On the stack before it takes the focus: a dialog below keeps the focus only from
    // what lies under the top entry.
    m_entries.push_back(std::move(entry));
    // The new page takes the focus before the page below hides: hiding the focused widget
    // would hand the focus to whatever follows it in the chain.
    if (focusInto != nullptr) {
        // A dialog opens at the top of its text, even when its first field lies further down.
        std::optional<QvFocusInPlace> inPlace;
        if (dialog)
            inPlace.emplace(focusInto);
        qvFocusFirst(focusInto, chosenWhileBuilt);
    }
    if (below != nullptr)
        below->hide();
    raiseOverlays();
    // Only once the focus is inside the new dialog: disabling the control that holds it
    // would hand the focus on along the window's chain.
    holdLayersBeneath();
    return waiter;
}

QCoro::Task<PageResult> QvNavigator::wait(std::shared_ptr<Waiter> waiter) {
    co_await WaiterAwait<Waiter>{waiter.get()};
    co_return waiter->result;
}

QCoro::Task<PageResult> QvNavigator::push(QWidget* page) {
    qCDebug(lcUi).noquote() << "Page opened:" << page->objectName();
    Entry entry;
    entry.widget = page;
    // A field focused while the page was built loses the focus as the page is placed in the
    // window: remember it.
    entry.chosenWhileBuilt = page->focusWidget();
    return wait(open(std::move(entry)));
}

// A page's or dialog panel's back hook, when it has one, decides whether it may close now.
static bool hookAllows(const QWidget* route) {
    if (route == nullptr)
        return true;
    const auto* hook = route->findChild<BackHook*>(QString::fromLatin1(kBackHook), Qt::FindDirectChildrenOnly);
    return hook == nullptr || !hook->allow || hook->allow();
}

QCoro::Task<PageResult> QvNavigator::showDialog(QWidget* panel, bool dismissible) {
    Entry entry;
    entry.dialog = true;
    entry.dismissible = dismissible;
    entry.panel = panel;
    entry.chosenWhileBuilt = panel->focusWidget();
    QPointer<QWidget> panelGuard(panel);
    auto* barrier = new DialogBarrier(
        panel,
        [this, panelGuard, dismissible] {
            if (dismissible && panelGuard && hookAllows(panelGuard))
                closeDialog(panelGuard, std::nullopt);
        },
        this);
    entry.widget = barrier;
    auto waiter = open(std::move(entry));
    barrier->place();
    return wait(waiter);
}

void QvNavigator::close(std::size_t index, PageResult result) {
    // Every entry from index up leaves the stack before any await resumes, so the code
    // that resumes sees the stack as it now is.
    std::vector<Entry> closing(std::make_move_iterator(m_entries.begin() + static_cast<std::ptrdiff_t>(index)),
                               std::make_move_iterator(m_entries.end()));
    m_entries.resize(index);
    // What the closing dialog held beneath it takes the focus again before the focus goes
    // back to what opened it.
    holdLayersBeneath();
    // The page now on top shows again, with any dialogs over it.
    bool rootShows = true;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->widget)
            it->widget->show();
        if (!it->dialog) {
            rootShows = false;
            break;
        }
    }
    if (rootShows && m_root)
        m_root->show();
    // The focus goes back to what opened the entry before the entry hides: hiding the focused
    // widget would hand the focus to whatever follows it in the window's chain. What opened it
    // may have gone meanwhile (rebuilt as the queue changed, say): then its successor of the same
    // name, else what the page or dialog now on top asks for, else its first control.
    if (QWidget* route = topRoute(); route != nullptr && route->isVisible()) {
        QWidget* asked = m_entries.empty() ? nullptr : m_entries.back().chosenWhileBuilt.data();
        qvFocusReturn(route, closing.front().focusBefore, closing.front().openerName, asked);
    }
    for (const Entry& entry : closing) {
        if (entry.widget) {
            entry.widget->hide();
            entry.widget->deleteLater();
        }
    }
    for (std::size_t i = closing.size(); i-- > 0;)
        closing[i].waiter->finish(i == 0 && closing.size() == 1 ? std::move(result) : PageResult());
}

void QvNavigator::pop(PageResult result) {
    if (!m_entries.empty())
        close(m_entries.size() - 1, std::move(result));
}

void QvNavigator::popToRoot() {
    if (!m_entries.empty())
        close(0, std::nullopt);
}

void QvNavigator::setBackHook(QWidget* page, std::function<bool()> allow) {
    auto* hook = page->findChild<BackHook*>(QString::fromLatin1(kBackHook), Qt::FindDirectChildrenOnly);
    if (hook == nullptr) {
        hook = new BackHook(page);
        hook->setObjectName(QString::fromLatin1(kBackHook));
    }
    hook->allow = std::move(allow);
}

bool QvNavigator::requestBack() {
    if (m_entries.empty())
        return false;
    const Entry& top = m_entries.back();
    if (top.dialog) {
        if (!top.dismissible || !hookAllows(top.panel))
            return false;
    } else if (!hookAllows(top.widget)) {
        return false;
    }
    pop(std::nullopt);
    return true;
}

void QvNavigator::closeDialog(QWidget* inPanel, PageResult result) {
    for (std::size_t i = m_entries.size(); i-- > 0;) {
        const Entry& entry = m_entries[i];
        if (entry.dialog && entry.panel && (entry.panel == inPanel || entry.panel->isAncestorOf(inPanel))) {
            close(i, std::move(result));
            return;
        }
    }
}

QWidget* QvNavigator::topRoute() const {
    if (m_entries.empty())
        return m_root;
    const Entry& top = m_entries.back();
    return top.dialog ? top.panel.data() : top.widget.data();
}

QWidget* QvNavigator::topPage() const {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (!it->dialog)
            return it->widget;
    return m_root;
}

static bool holds(const QWidget* route, const QWidget* widget) {
    return route != nullptr && widget != nullptr && (route == widget || route->isAncestorOf(widget));
}

bool QvNavigator::isCurrent(const QWidget* widget) const {
    if (m_entries.empty())
        return holds(m_root, widget);
    return holds(m_entries.back().widget, widget);
}

bool QvNavigator::contains(const QWidget* widget) const {
    if (holds(m_root, widget))
        return true;
    for (const Entry& entry : m_entries)
        if (holds(entry.widget, widget))
            return true;
    return false;
}

void QvNavigator::addOverlay(QWidget* entry, bool fill) {
    addOverlay(entry, fill, OverlayLayer::Window);
}

void QvNavigator::addOverlay(QWidget* entry, bool fill, OverlayLayer layer) {
    entry->setParent(this);
    entry->setProperty(kPlacedByOwner, !fill);
    entry->setProperty(kAboveDialogs, layer == OverlayLayer::AboveDialogs);
    if (fill)
        entry->setGeometry(rect());
    m_overlays.append(entry);
    entry->show();
    raiseOverlays();
    holdLayersBeneath();
}

void QvNavigator::removeOverlay(QWidget* entry) {
    m_overlays.removeAll(entry);
    m_overlays.removeAll(nullptr);
    delete entry;
}

void QvNavigator::raiseOverlay(QWidget* entry) {
    if (m_overlays.removeAll(entry) > 0)
        m_overlays.append(entry);
    raiseOverlays();
}

void QvNavigator::raiseOverlays() {
    m_overlays.removeAll(nullptr);
    // From the bottom: the pages, the window's entries, the first dialog and everything
    // opened after it, the entries above dialogs, the snack bar.
    for (const auto& overlay : m_overlays)
        if (!overlay->property(kAboveDialogs).toBool())
            overlay->raise();
    bool overDialog = false;
    for (const Entry& entry : m_entries) {
        overDialog = overDialog || entry.dialog;
        if (overDialog && entry.widget)
            entry.widget->raise();
    }
    for (const auto& overlay : m_overlays)
        if (overlay->property(kAboveDialogs).toBool())
            overlay->raise();
    m_snack->raise();
}

void QvNavigator::layoutChildren() {
    if (m_root)
        m_root->setGeometry(rect());
    for (const Entry& entry : m_entries)
        if (entry.widget)
            entry.widget->setGeometry(rect());
    for (const auto& overlay : m_overlays)
        if (overlay && !overlay->property(kPlacedByOwner).toBool())
            overlay->setGeometry(rect());
    if (!m_snack->isHidden()) {
        const int width = std::min(560, this->width() - 32);
        m_snack->setFixedWidth(std::max(width, 1));
        m_snack->adjustSize();
        m_snack->move((this->width() - m_snack->width()) / 2, height() - m_snack->height() - 16);
    }
}

void QvNavigator::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

void QvNavigator::showSnackBar(const QString& text, qint64 durationMs) {
    m_snackQueue.emplace_back(text, durationMs);
    if (m_snack->isHidden())
        showNextSnackBar();
}

void QvNavigator::showNextSnackBar() {
    if (m_snackQueue.empty()) {
        m_snack->hide();
        m_snack->clear();
        return;
    }
    auto [text, duration] = m_snackQueue.front();
    m_snackQueue.pop_front();
    m_snack->setText(text);
    m_snack->show();
    layoutChildren();
    m_snack->raise();
    m_snackTimer = m_scheduler.singleShot(this, duration, [this] { showNextSnackBar(); });
}

QString QvNavigator::currentSnackBar() const {
    return !m_snack->isHidden() ? m_snack->text() : QString();
}

void QvNavigator::takeBackLostFocus() {
    // A dialog that takes down or moves the control holding the focus (its next step built
    // afresh) leaves the window with no focus at all, and nothing beneath may take it: once
    // that is over, the dialog takes it again.
    if (!dialogOnTop() || QApplication::activeWindow() != window())
        return;
    QTimer::singleShot(0, this, [this] {
        if (dialogOnTop() && m_entries.back().panel && QApplication::focusWidget() == nullptr &&
            QApplication::activeWindow() == window())
            qvFocusFirst(m_entries.back().panel);
    });
}

void QvNavigator::holdLayersBeneath() {
    QList<QWidget*> beneath;
    if (dialogOnTop()) {
        if (m_root)
            beneath.append(m_root);
        for (std::size_t i = 0; i + 1 < m_entries.size(); ++i)
            if (m_entries[i].widget)
                beneath.append(m_entries[i].widget);
        for (const auto& overlay : m_overlays)
            if (overlay && !overlay->property(kAboveDialogs).toBool())
                beneath.append(overlay);
    }
    m_held.removeAll(nullptr);
    for (qsizetype i = m_held.size(); i-- > 0;) {
        QWidget* layer = m_held[i];
        if (beneath.contains(layer))
            continue;
        m_held.removeAt(i);
        layer->setProperty(kHeldBeneathDialog, QVariant());
        layer->setEnabled(true);
    }
    for (QWidget* layer : beneath) {
        // A layer disabled by its owner stays as its owner left it.
        if (m_held.contains(layer) || !layer->isEnabled())
            continue;
        // A disabled widget is the only one QWidget::setFocus refuses, whoever calls it, and
        // a widget made meanwhile inside it starts disabled too.
        layer->setProperty(kHeldBeneathDialog, true);
        layer->setEnabled(false);
        m_held.append(layer);
    }
}

bool QvNavigator::paintAsHeld(QWidget* widget, QEvent* paint) {
    if (widget->isEnabled())
        return false;
    // From the widget up to its held layer, with nothing on the way disabled by its owner:
    // a control disabled on its own still looks disabled.
    QVarLengthArray<QPointer<QWidget>, 16> chain;
    for (QWidget* up = widget;; up = up->parentWidget()) {
        if (up == nullptr || up->isWindow())
            return false;
        chain.append(up);
        if (up->property(kHeldBeneathDialog).toBool())
            break;
        if (up->testAttribute(Qt::WA_ForceDisabled))
            return false;
    }
    // The style, the style sheet's :disabled rules and the palette's disabled colours all
    // read the widget's and its parents' enabled state while it paints: for this one paint
    // they find it enabled. Sent afresh, the event passes the widget's own filters (a scroll
    // area paints its viewport through one); this filter lets it by, the widget now enabled.
    for (const auto& w : chain)
        w->setAttribute(Qt::WA_Disabled, false);
    QCoreApplication::sendEvent(widget, paint);
    for (const auto& w : chain)
        if (w)
            w->setAttribute(Qt::WA_Disabled, true);
    return true;
}

bool QvNavigator::eventFilter(QObject* watched, QEvent* event) {
    // What lies beneath a dialog is dimmed by its barrier, never greyed as disabled.
    if (event->type() == QEvent::Paint && !m_held.isEmpty() && watched->isWidgetType() &&
        paintAsHeld(static_cast<QWidget*>(watched), event))
        return true;
    if (event->type() == QEvent::KeyPress) {
        // Enter presses the focused button, as Space does; screen keys heard it first.
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (button != nullptr && button == QApplication::focusWidget() && qvIsPlainEnter(key) &&
            QvNavigator::of(button) == this) {
            if (!key->isAutoRepeat() && button->isEnabled())
                qvPress(button);
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (mouse->button() == Qt::BackButton && widget != nullptr && widget->window() == window()) {
            requestBack();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool QvNavigator::focusNextPrevChild(bool next) {
    // A dialog's barrier has gone round its own controls before this; what reaches here comes
    // from a page, or from an overlay entry, which keeps the window's own order.
    QWidget* route = topRoute();
    QWidget* focus = QApplication::focusWidget();
    if (route != nullptr && focus != nullptr && route->isAncestorOf(focus) && qvFocusNextStop(route, next))
        return true;
    return QWidget::focusNextPrevChild(next);
}

QvStillShown::QvStillShown(QWidget* widget)
    : m_widget(widget)
    , m_navigator(QvNavigator::of(widget)) {}

QvStillShown::operator bool() const {
    return m_widget && m_navigator && m_navigator->contains(m_widget);
}

} // namespace qv::ui
