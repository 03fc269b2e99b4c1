#pragma once

// Slows down password guessing at the tablets' sign-in over the LAN and at this computer's
// own (its sign-in and the guarded erase): after five refused password checks in a row for
// one user name or from one address (a sign-in, or the current password of a password
// change), further attempts are turned away for 30 s, doubling with each further refusal up
// to 15 min. Only refusals lock. Attempts still being checked hold places up to that limit:
// while a name or an address has as many refusals plus attempts under way as would lock
// it, a further attempt is not begun (begin gives nothing) but is not locked out either
// (lockedOut is false), and its caller waits for a place, so parallel guesses get no more
// checks than sequential ones while right passwords arriving together all go through. Kept
// in memory on its caller's clock, bounded in size; the runs counted by user name can be
// saved as text and taken back (this computer's own passwords keep their locks over a
// restart that way).

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::services {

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
        std::function<void(const QString&)> changed; // given savedNames() after each count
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

    // Starts an attempt for this user name from this address at now, or nothing when it cannot
    // begin now (locked, or as many attempts under way as would lock it).
    std::optional<Attempt> begin(const QString& username, const std::optional<QString>& address, qint64 now);

    // Whether an attempt for this user name from this address could not begin at now.
    bool refused(const QString& username, const std::optional<QString>& address, qint64 now) const;
    // Whether it is locked out by refusals alone: no place will come free before the wait
    // ends. When refused but not locked out, a place comes free as an attempt under way ends.
    bool lockedOut(const QString& username, const std::optional<QString>& address, qint64 now) const;
    // How long from now until the refusals no longer lock it out: 0 when they do not.
    qint64 lockedFor(const QString& username, const std::optional<QString>& address, qint64 now) const;
    // A sign-in was refused: counts against both the name and the address.
    void recordRefusal(const QString& username, const std::optional<QString>& address, qint64 now);
    // A sign-in succeeded: clears both.
    void recordSuccess(const QString& username, const std::optional<QString>& address);
    // The runs of refusals counted by user name, as text to keep: a JSON object of each name
    // key to [refusals, time of the last refusal]. Addresses and attempts under way are left out.
    QString savedNames() const;
    // Takes such text back: a saved run replaces the one counted here when its last refusal
    // is later; a last refusal after now counts as made now. Text that is not such an object
    // changes nothing.
    void restoreNames(const QString& saved, qint64 now);
    // Called with savedNames() after every refusal counted and every run cleared, also
    // through attempts that end after the throttle is gone; nothing when none is set.
    void setOnNamesChanged(std::function<void(const QString&)> changed);

    // Entries kept (tests check the bound).
    qsizetype size() const { return m_table->entries.size(); }

    // The wait after `refusals` refusals in a row (0 below the free ones).
    static qint64 waitAfter(int refusals);

private:
    static QString nameKey(const QString& username);
    static QString addressKey(const std::optional<QString>& address);
    bool turnsAway(const QString& key, qint64 now) const;
    qint64 lockLeft(const QString& key, qint64 now) const;
    static void count(Table& table, const QString& key, qint64 now);
    static void clear(Table& table, const QString& key);
    static void prune(Table& table, qint64 now);
    static QString savedNamesOf(const Table& table);
    static void tell(const Table& table);

    std::shared_ptr<Table> m_table;
};

// What the desk answers while a password check is turned away: "Too many attempts. Try again
// in 30 seconds.", the wait rounded up to the next whole second under a minute and to the next
// whole minute from a minute on ("1 second", "1 minute" alone). A wait of nothing (turned away
// only while other checks of the account are under way, which end within a second) reads as
// one second.
QString tooManyAttemptsSentence(qint64 waitMs);

} // namespace qv::services
