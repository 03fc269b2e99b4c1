#pragma once

// SIGTERM and SIGINT delivered on the event loop, so that a stop from outside closes the
// window exactly as the user would. The handler itself only writes the signal's number to
// a socket pair; the loop reads it.

#include <QObject>

class QSocketNotifier;

namespace qv::app {

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // One instance at a time; it installs the handlers and restores the defaults when it
    // is destroyed.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void received(int signalNumber);

private:
    void readPending();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace qv::app
