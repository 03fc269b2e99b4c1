#pragma once

// The one page stack of the main window: pages pushed over a root, dialogs drawn inside the
// window as modal overlays (a barrier and a panel), overlay entries above everything, and
// the snack bars at the window's foot.

#include "async/scheduler.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace qv::ui {

using PageResult = std::optional<QVariant>;

class QvNavigator : public QWidget {
    Q_OBJECT
public:
    explicit QvNavigator(async::Scheduler& scheduler, QWidget* parent = nullptr);
    ~QvNavigator() override;

    // The navigator that shows the widget (the nearest one among its parents), or none.
    static QvNavigator* of(const QWidget* widget);

    // The bottom page; it is never popped. Replaces (and deletes) a root set before.
    void setRoot(QWidget* page);
    // Replaces the root like setRoot, but hands the one set before back instead of deleting
    // it: hidden and taken out of the navigator, so that its awaits find it no longer shown,
    // for the caller to delete once nothing runs inside it (none when there was none).
    QWidget* exchangeRoot(QWidget* page);
    // Shows the page over the top one and takes it. The task completes with the value given
    // to pop(), or with none when the page is closed otherwise.
    QCoro::Task<PageResult> push(QWidget* page);
    // Closes the top page or dialog (never the root) with the result.
    void pop(PageResult result = std::nullopt);
    // Closes every page and dialog above the root; their awaits complete with none.
    void popToRoot();
    // Asks the top entry to close as the Back button would: a dialog closes when it is
    // dismissible, a page unless its back hook refuses. True when something closed.
    bool requestBack();
    // The hook a page, or a dialog's panel, sets to refuse going back (return false to
    // stay): a dialog whose save is under way stays through Escape and barrier clicks.
    static void setBackHook(QWidget* page, std::function<bool()> allow);

    // Shows the panel centred over a barrier and takes it. A dismissible dialog closes
    // with none on a barrier click or Escape. Focus moves into the panel and back after.
    // While it is the top entry the dialog keeps the keyboard: Tab and Shift+Tab go round
    // its controls, and what lies beneath it (the pages, the dialogs below, the window's
    // overlay entries) cannot take the focus at all, not even from its own code: it is
    // disabled underneath while it keeps its look. Warnings above dialogs and the snack
    // bars stay as they are.
    QCoro::Task<PageResult> showDialog(QWidget* panel, bool dismissible = true);
    // Closes the dialog holding the widget with the result (nothing when none holds it).
    void closeDialog(QWidget* inPanel, PageResult result = std::nullopt);

    // True when the widget lies in the top page or dialog.
    bool isCurrent(const QWidget* widget) const;
    // True when the top entry is a dialog.
    bool dialogOnTop() const { return !m_entries.empty() && m_entries.back().dialog; }
    // True when the widget lies in any page or dialog of the stack.
    bool contains(const QWidget* widget) const;
    int depth() const { return static_cast<int>(m_entries.size()); }
    QWidget* topPage() const;

    // Where an overlay entry sits. Entries that belong to the window (the rail's pull tab and
    // sheet) lie above the pages but under every dialog and its barrier, so a dialog dims them
    // and takes their clicks; only warnings about the whole application (the network warning)
    // lie above dialogs, with the snack bars above all.
    enum class OverlayLayer { Window, AboveDialogs };

    // An entry over the pages, sized to the navigator unless fill is false (its owner places
    // it then); not a route. The navigator takes it; removeOverlay deletes it.
    void addOverlay(QWidget* entry, bool fill = true);
    void addOverlay(QWidget* entry, bool fill, OverlayLayer layer);
    void removeOverlay(QWidget* entry);
    // Puts the entry above the other overlay entries of its layer.
    void raiseOverlay(QWidget* entry);

    // Queues a message at the foot of the window, shown for its duration after the ones
    // before it.
    void showSnackBar(const QString& text, qint64 durationMs = 4000);
    // The message shown now (empty when none).
    QString currentSnackBar() const;

    async::Scheduler& scheduler() const { return m_scheduler; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab and Shift+Tab on the page on top go through its controls in reading order.
    bool focusNextPrevChild(bool next) override;

private:
    struct Waiter;
    struct Entry {
        QPointer<QWidget> widget; // the page, or the dialog's barrier
        QPointer<QWidget> panel;  // the dialog's panel
        bool dialog = false;
        bool dismissible = true;
        QPointer<QWidget> focusBefore;
        QString openerName; // the name of what held the focus, for its successor
        QPointer<QWidget> chosenWhileBuilt;
        std::shared_ptr<Waiter> waiter;
    };

    std::shared_ptr<Waiter> open(Entry entry);
    void close(std::size_t index, PageResult result);
    void layoutChildren();
    void raiseOverlays();
    void showNextSnackBar();
    // The route of the top entry: a dialog's panel, else the top page.
    QWidget* topRoute() const;
    // Gives the focus back to the dialog on top when its own controls went with it.
    void takeBackLostFocus();
    // Disables every layer beneath the dialog on top, and enables again those no longer
    // beneath one. Called whenever the stack, the root or the overlay entries change.
    void holdLayersBeneath();
    // Paints a widget that is disabled only because it lies beneath the dialog on top as
    // it looks enabled; false when the widget is not such a one.
    static bool paintAsHeld(QWidget* widget, QEvent* paint);
    static QCoro::Task<PageResult> wait(std::shared_ptr<Waiter> waiter);

    async::Scheduler& m_scheduler;
    QPointer<QWidget> m_root;
    std::vector<Entry> m_entries;
    QList<QPointer<QWidget>> m_overlays;
    QLabel* m_snack;
    std::deque<std::pair<QString, qint64>> m_snackQueue;
    async::TimerHandle m_snackTimer;
    // The layers disabled beneath the dialog on top.
    QList<QPointer<QWidget>> m_held;
    QMetaObject::Connection m_focusWatch;
};

// After a wait: true while the widget exists and lies in a page or dialog of its navigator.
class QvStillShown {
public:
    explicit QvStillShown(QWidget* widget);
    explicit operator bool() const;

private:
    QPointer<QWidget> m_widget;
    QPointer<QvNavigator> m_navigator;
};

} // namespace qv::ui
