#pragma once

// Slows down password guessing over the LAN: after five refused sign-ins in a row for one
// user name or from one address, further attempts are turned away for 30 s, doubling with
// each further refusal up to 15 min. An attempt counts from the moment it starts: while a
// name or an address has as many refusals plus attempts still being checked as would lock
// it, a further attempt is turned away before its password is looked at, so parallel
// guesses get no more checks than sequential ones. Kept in memory on the server's clock,
// bounded in size.

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace qv::lan {

class SignInThrottle {
public:
    static constexpr int kFreeRefusals = 5;
    static constexpr qint64 kFirstWaitMs = 30'000;
    static constexpr qint64 kLongestWaitMs = 900'000;
    static constexpr int kMaxEntries = 4096;

private:
    struct Entry {
        int refusals = 0;
        qint64 lastRefusal = 0;
        int checking = 0; // attempts begun and not yet ended
        qint64 until() const { return lastRefusal + waitAfter(refusals); }
    };
    // Shared with the attempts, which may end after the throttle is gone.
    struct Table {
        QHash<QString, Entry> entries;
    };

public:
    // One sign-in attempt let through: ends as a refusal, a success, or (dropped without
    // either, e.g. when the check failed) as neither.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        ~Attempt();
        // The password was wrong: counts against both the name and the address.
        void refused(qint64 now);
        // The password was right: clears both.
        void succeeded();

    private:
        friend class SignInThrottle;
        Attempt(std::shared_ptr<Table> table, QString byName, QString byAddress);
        void end();
        std::shared_ptr<Table> m_table;
        QString m_byName;
        QString m_byAddress; // empty: no address known
    };

    SignInThrottle();

    // Starts an attempt for this user name from this address at now, or nothing when it must
    // be turned away (locked, or as many attempts under way as would lock it).
    std::optional<Attempt> begin(const QString& username, const std::optional<QString>& address, qint64 now);

    // Whether an attempt for this user name from this address would be turned away at now.
    bool refused(const QString& username, const std::optional<QString>& address, qint64 now) const;
    // A sign-in was refused: counts against both the name and the address.
    void recordRefusal(const QString& username, const std::optional<QString>& address, qint64 now);
    // A sign-in succeeded: clears both.
    void recordSuccess(const QString& username, const std::optional<QString>& address);
    // Entries kept (tests check the bound).
    qsizetype size() const { return m_table->entries.size(); }

    // The wait after `refusals` refusals in a row (0 below the free ones).
    static qint64 waitAfter(int refusals);

private:
    static QString nameKey(const QString& username);
    static QString addressKey(const std::optional<QString>& address);
    bool turnsAway(const QString& key, qint64 now) const;
    static void count(Table& table, const QString& key, qint64 now);
    static void clear(Table& table, const QString& key);
    static void prune(Table& table, qint64 now);

    std::shared_ptr<Table> m_table;
};

} // namespace qv::lan
