#pragma once

// Whether the connection to the cloud counts as poor, decided from the last few timed health
// checks; and the small warning card laid over the window while it does.

#include "async/owned_task.h"
#include "async/scheduler.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace qv::ui {

class QvNavigator;

// An observable flag: true while the network counts as poor, false at first. The probe is
// handed in (the shell times the cloud's health check), so the kit knows no network code.
class NetworkQuality : public QObject {
    Q_OBJECT
public:
    // One timed check: the elapsed time of a good answer, or none.
    using Probe = std::function<QCoro::Task<std::optional<std::chrono::microseconds>>()>;

    static constexpr qint64 kIntervalMs = 20000;
    // Slower than this counts as bad; exactly this is good.
    static constexpr std::chrono::microseconds kSlowAfter{2'500'000};
    static constexpr int kWindow = 3;

    NetworkQuality(async::Scheduler& scheduler, Probe probe, QObject* parent = nullptr);

    bool poor() const { return m_poor; }
    // A measurement is out now.
    bool measuring() const { return m_busy; }

    // Measures every interval from now on (one timer, however often called) and once at once.
    void start();
    // One measurement; a tick that finds one running is skipped. Never fails; stops with this
    // object when it goes while the probe runs.
    async::OwnedTask<void> check();
    // Adds one measurement (true: bad) and updates the flag.
    void record(bool bad);

signals:
    // Only on a change of the flag.
    void changed(bool poor);

private:
    async::Scheduler& m_scheduler;
    Probe m_probe;
    std::deque<bool> m_samples;
    bool m_poor = false;
    bool m_busy = false;
    async::TimerHandle m_timer;
};

// The card: pale amber, a wifi-off icon, the sentence and a "Hide" button.
class QvNetworkWarning : public QWidget {
    Q_OBJECT
public:
    static const QString kText;

    explicit QvNetworkWarning(std::function<void()> onHide, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> m_onHide;
};

// The card as an overlay entry of the window's navigator, above its pages and in-window
// dialogs: shown while the network is poor unless the user hid it during this poor spell.
// Placed 12 from the left, right and bottom edges, at most 380 wide, kept in place on resize.
class QvNetworkWarningOverlay : public QWidget {
    Q_OBJECT
public:
    QvNetworkWarningOverlay(NetworkQuality& quality, QvNavigator& navigator);

    // The card is on screen now.
    bool cardShown() const;
    bool hiddenByUser() const { return m_hidden; }
    QvNetworkWarning* card() const { return m_card; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onQualityChanged(bool poor);
    void refresh();
    void place();

    QPointer<NetworkQuality> m_quality;
    // Compared as a plain object while the navigator may be part-way through its destructor.
    QPointer<QObject> m_navigator;
    QvNetworkWarning* m_card;
    bool m_hidden = false;
};

} // namespace qv::ui
