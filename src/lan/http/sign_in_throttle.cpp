/*
 * Keeps a count of refusals and the time of the last one under a key for the user name and, when
 * known, one for the address. The lock is not stored but worked out from these two values, so it
 * runs out without a timer. Callers supply the time: refused() only reads the table,
 * recordRefusal() adds to it and recordSuccess() forgets both keys.
 */
#include "lan/http/sign_in_throttle.h"

#include "services/local_auth.h"

#include <algorithm>

namespace qv::lan {

qint64 SignInThrottle::waitAfter(int refusals) {
    if (refusals < kFreeRefusals)
        return 0;
    qint64 wait = kFirstWaitMs;
    // Five refusals wait 30,000 ms, six 60,000 and nine 480,000; ten reach 960,000, cut to 900,000
    // below. Stopping at the limit also keeps large counts from overflowing.
    for (int i = kFreeRefusals; i < refusals && wait < kLongestWaitMs; ++i)
        wait *= 2;
    return std::min(wait, kLongestWaitMs);
}

QString SignInThrottle::nameKey(const QString& username) {
    return QStringLiteral("u:") + services::normalisedUsername(username);
}

QString SignInThrottle::addressKey(const std::optional<QString>& address) {
    // The prefixes keep a user name that looks like an address from sharing its entry.
    return address ? QStringLiteral("a:") + *address : QString();
}

bool SignInThrottle::locked(const QString& key, qint64 now) const {
    const auto found = m_entries.constFind(key);
    return found != m_entries.constEnd() && now < found->until();
}

bool SignInThrottle::refused(const QString& username, const std::optional<QString>& address, qint64 now) {
    const QString byAddress = addressKey(address);
    return locked(nameKey(username), now) || (!byAddress.isEmpty() && locked(byAddress, now));
}

void SignInThrottle::count(const QString& key, qint64 now) {
    Entry& entry = m_entries[key];
    // A run of refusals ends when nothing was refused for the longest wait after its end.
    if (entry.refusals > 0 && now - entry.until() >= kLongestWaitMs)
        entry.refusals = 0;
    entry.refusals += 1;
    entry.lastRefusal = now;
}

void SignInThrottle::recordRefusal(const QString& username, const std::optional<QString>& address, qint64 now) {
    // Pruning comes before the inserts, so the table can pass kMaxEntries by one at most: 4095
    // entries plus two new keys.
    prune(now);
    count(nameKey(username), now);
    if (const QString byAddress = addressKey(address); !byAddress.isEmpty())
        count(byAddress, now);
}

void SignInThrottle::recordSuccess(const QString& username, const std::optional<QString>& address) {
    m_entries.remove(nameKey(username));
    if (const QString byAddress = addressKey(address); !byAddress.isEmpty())
        m_entries.remove(byAddress);
}

void SignInThrottle::prune(qint64 now) {
    if (m_entries.size() < kMaxEntries)
        return;
    // These runs have ended by the same test count() uses, so dropping them loses nothing.
    m_entries.removeIf([now](const QHash<QString, Entry>::iterator it) { return now - it->until() >= kLongestWaitMs; });
    // Still full of live entries (a flood of names): drop the stalest half.
    if (m_entries.size() >= kMaxEntries) {
        QList<qint64> times;
        for (const Entry& e : std::as_const(m_entries))
            times.append(e.lastRefusal);
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        const qint64 median = times.at(times.size() / 2);
        // Ties with the median go too, so at least half is removed even when many times are equal.
        m_entries.removeIf([median](const QHash<QString, Entry>::iterator it) { return it->lastRefusal <= median; });
    }
}

} // namespace qv::lan
