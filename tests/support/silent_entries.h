#pragma once

// A credential store that never answers, as a session without one does, until released: each
// call waits on a promise that only release() (or the destructor) ends.

#include "keystore/clinical_keys.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <optional>

namespace qv::test {

class SilentEntries : public keystore::CredentialEntries {
public:
    SilentEntries() { m_never.start(); }
    ~SilentEntries() override { release(); }
    void release() {
        if (!m_never.future().isFinished())
            m_never.finish();
    }
    int calls = 0; // calls begun
    int ended = 0; // calls that returned after a release

    QCoro::Task<std::optional<QString>> readEntry(QString) override {
        ++calls;
        co_await m_never.future();
        ++ended;
        co_return std::nullopt;
    }
    QCoro::Task<void> writeEntry(QString, QString) override {
        ++calls;
        co_await m_never.future();
        ++ended;
    }
    QCoro::Task<void> deleteEntry(QString) override {
        ++calls;
        co_await m_never.future();
        ++ended;
    }

private:
    QPromise<void> m_never;
};

} // namespace qv::test
