#pragma once

// Slows down password guessing over the LAN: after five refused sign-ins in a row for one
// user name or from one address, further attempts are turned away for 30 s, doubling with
// each further refusal up to 15 min. Kept in memory on the server's clock, bounded in size.

#include <QHash>
#include <QString>

#include <optional>

namespace qv::lan {

class SignInThrottle {
public:
    static constexpr int kFreeRefusals = 5;
    static constexpr qint64 kFirstWaitMs = 30'000;
    static constexpr qint64 kLongestWaitMs = 900'000;
    static constexpr int kMaxEntries = 4096;

    // Whether an attempt for this user name from this address must be turned away at now.
    bool refused(const QString& username, const std::optional<QString>& address, qint64 now);
    // A sign-in was refused: counts against both the name and the address.
    void recordRefusal(const QString& username, const std::optional<QString>& address, qint64 now);
    // A sign-in succeeded: clears both.
    void recordSuccess(const QString& username, const std::optional<QString>& address);

    // The wait after `refusals` refusals in a row (0 below the free ones).
    static qint64 waitAfter(int refusals);

private:
    struct Entry {
        int refusals = 0;
        qint64 lastRefusal = 0;
        qint64 until() const { return lastRefusal + waitAfter(refusals); }
    };
    static QString nameKey(const QString& username);
    static QString addressKey(const std::optional<QString>& address);
    bool locked(const QString& key, qint64 now) const;
    void count(const QString& key, qint64 now);
    void prune(qint64 now);

    QHash<QString, Entry> m_entries;
};

} // namespace qv::lan
