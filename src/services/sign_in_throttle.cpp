/*
 * Counts refused password checks per user name and per address in one hash table, and derives from
 * it how long each key is locked. begin takes a place under both keys and hands out an Attempt,
 * which gives the places back before its outcome is counted or cleared. recordRefusal and
 * recordSuccess count for callers that hold no Attempt. Nothing here locks the table, so calls and
 * ending attempts must not overlap on different threads, and the times passed in must come from
 * one clock.
 */
#include "services/sign_in_throttle.h"

#include "services/local_auth.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace qv::services {

// Five refusals give 30,000 ms, six 60,000 and nine 480,000; ten would give 960,000 and are cut to
// 900,000. The loop stops once the limit is reached, so a huge count cannot overflow.
qint64 SignInThrottle::waitAfter(int refusals) {
    if (refusals < kFreeRefusals)
        return 0;
    qint64 wait = kFirstWaitMs;
    for (int i = kFreeRefusals; i < refusals && wait < kLongestWaitMs; ++i)
        wait *= 2;
    return std::min(wait, kLongestWaitMs);
}

SignInThrottle::SignInThrottle()
    : m_table(std::make_shared<Table>()) {}

// The prefix keeps names and addresses apart in the one table, and restoreNames knows a name by
// it. Spellings that normalise alike share one run.
QString SignInThrottle::nameKey(const QString& username) {
    return QStringLiteral("u:") + normalisedUsername(username);
}

// An empty key stands for no known address. Callers test for it and skip the address, so people
// without one do not share a run.
QString SignInThrottle::addressKey(const std::optional<QString>& address) {
    return address ? QStringLiteral("a:") + *address : QString();
}

bool SignInThrottle::turnsAway(const QString& key, qint64 now) const {
    const auto found = m_table->entries.constFind(key);
    if (found == m_table->entries.constEnd())
        return false;
    if (now < found->until())
        return true;
    // Were every attempt under way refused now, would one more be locked out? A run of
    // refusals that has lapsed (see count) starts again from nothing.
    const bool lapsed = found->refusals > 0 && now - found->until() >= kLongestWaitMs;
    const int refusals = lapsed ? 0 : found->refusals;
    // With three refusals and two checks under way the sum is five, so a third check is turned
    // away; with one under way it may begin. Without the test on checking, a run of five whose
    // wait is over would stay turned away with nothing under way.
    return found->checking > 0 && waitAfter(refusals + found->checking) > 0;
}

qint64 SignInThrottle::lockLeft(const QString& key, qint64 now) const {
    const auto found = m_table->entries.constFind(key);
    return found != m_table->entries.constEnd() ? std::max<qint64>(0, found->until() - now) : 0;
}

// The longer lock decides: 30 s left on the name and 2 min on the address give 2 min.
qint64 SignInThrottle::lockedFor(const QString& username, const std::optional<QString>& address, qint64 now) const {
    const QString byAddress = addressKey(address);
    return std::max(lockLeft(nameKey(username), now), byAddress.isEmpty() ? 0 : lockLeft(byAddress, now));
}

bool SignInThrottle::lockedOut(const QString& username, const std::optional<QString>& address, qint64 now) const {
    return lockedFor(username, address, now) > 0;
}

bool SignInThrottle::refused(const QString& username, const std::optional<QString>& address, qint64 now) const {
    const QString byAddress = addressKey(address);
    return turnsAway(nameKey(username), now) || (!byAddress.isEmpty() && turnsAway(byAddress, now));
}

std::optional<SignInThrottle::Attempt> SignInThrottle::begin(const QString& username,
                                                             const std::optional<QString>& address, qint64 now) {
    // Both keys are tested before either is touched, so an attempt turned away leaves no place
    // taken.
    if (refused(username, address, now))
        return std::nullopt;
    prune(*m_table, now);
    const QString byName = nameKey(username);
    const QString byAddress = addressKey(address);
    // A key not seen before gets a zeroed entry here, which Attempt::end erases again if no
    // refusal was counted meanwhile.
    m_table->entries[byName].checking += 1;
    if (!byAddress.isEmpty())
        m_table->entries[byAddress].checking += 1;
    return Attempt(m_table, byName, byAddress);
}

// With a fifth refusal at time 0 the lock ends at 30,000. Another refusal at 930,000 or later
// starts a new run at one; an earlier one makes the run six and the wait 60,000.
void SignInThrottle::count(Table& table, const QString& key, qint64 now) {
    Entry& entry = table.entries[key];
    // A run of refusals ends when nothing was refused for the longest wait after its end.
    if (entry.refusals > 0 && now - entry.until() >= kLongestWaitMs)
        entry.refusals = 0;
    entry.refusals += 1;
    entry.lastRefusal = now;
}

void SignInThrottle::clear(Table& table, const QString& key) {
    const auto found = table.entries.find(key);
    if (found == table.entries.end())
        return;
    // Attempts still under way keep their place.
    if (found->checking > 0)
        *found = Entry{.checking = found->checking};
    else
        table.entries.erase(found);
}

QString SignInThrottle::savedNamesOf(const Table& table) {
    QJsonObject saved;
    for (auto it = table.entries.constBegin(); it != table.entries.constEnd(); ++it) {
        if (it->refusals > 0 && it.key().startsWith(QLatin1String("u:")))
            saved.insert(it.key(), QJsonArray{it->refusals, it->lastRefusal});
    }
    return QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact));
}

// Called once per outcome, after both keys are done, so the callback never runs halfway through a
// change to the table.
void SignInThrottle::tell(const Table& table) {
    if (table.changed)
        table.changed(savedNamesOf(table));
}

QString SignInThrottle::savedNames() const {
    return savedNamesOf(*m_table);
}

void SignInThrottle::restoreNames(const QString& saved, qint64 now) {
    const QJsonDocument document = QJsonDocument::fromJson(saved.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonArray run = it.value().toArray();
        // A malformed run is passed over by itself and the others are still taken.
        if (!it.key().startsWith(QLatin1String("u:")) || run.size() != 2 || !run.at(0).isDouble() ||
            !run.at(1).isDouble())
            continue;
        // toInt gives 0 for a fraction or a number too large for an int, and the run is then
        // dropped below.
        const int refusals = run.at(0).toInt();
        // A refusal stored while the clock ran ahead counts as made now: a clock set back
        // must not hold an account locked until the stored time comes round.
        const qint64 lastRefusal = std::min(run.at(1).toInteger(), now);
        if (refusals <= 0)
            continue;
        Entry& entry = m_table->entries[it.key()];
        // An entry without refusals has no run to compare with, so it takes the saved one whatever
        // its time.
        if (entry.refusals == 0 || entry.lastRefusal < lastRefusal) {
            entry.refusals = refusals;
            entry.lastRefusal = lastRefusal;
        }
    }
}

// The callback lives in the shared table, so what it captures has to stay valid until the last
// attempt has ended, not just as long as the throttle.
void SignInThrottle::setOnNamesChanged(std::function<void(const QString&)> changed) {
    m_table->changed = std::move(changed);
}

void SignInThrottle::recordRefusal(const QString& username, const std::optional<QString>& address, qint64 now) {
    prune(*m_table, now);
    count(*m_table, nameKey(username), now);
    if (const QString byAddress = addressKey(address); !byAddress.isEmpty())
        count(*m_table, byAddress, now);
    tell(*m_table);
}

void SignInThrottle::recordSuccess(const QString& username, const std::optional<QString>& address) {
    clear(*m_table, nameKey(username));
    if (const QString byAddress = addressKey(address); !byAddress.isEmpty())
        clear(*m_table, byAddress);
    tell(*m_table);
}

void SignInThrottle::prune(Table& table, qint64 now) {
    auto& entries = table.entries;
    // The scans below are paid for only when the table is full.
    if (entries.size() < kMaxEntries)
        return;
    // An entry with attempts under way stays: dropping it would free their places.
    const auto idle = [](const Entry& e) { return e.checking == 0; };
    entries.removeIf(
        [&](const QHash<QString, Entry>::iterator it) { return idle(*it) && now - it->until() >= kLongestWaitMs; });
    // Still full of live entries (a flood of names): drop the stalest half.
    if (entries.size() >= kMaxEntries) {
        QList<qint64> times;
        for (const Entry& e : std::as_const(entries))
            times.append(e.lastRefusal);
        // nth_element finds the middle time without a full sort. For times 10, 20, 30 and 40 it is
        // 30, and the idle entries at 10, 20 and 30 go; entries that tie with the middle go too.
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        const qint64 median = times.at(times.size() / 2);
        entries.removeIf(
            [&](const QHash<QString, Entry>::iterator it) { return idle(*it) && it->lastRefusal <= median; });
    }
}

// ---- Attempt

SignInThrottle::Attempt::Attempt(std::shared_ptr<Table> table, QString byName, QString byAddress)
    : m_table(std::move(table))
    , m_byName(std::move(byName))
    , m_byAddress(std::move(byAddress)) {}

// Moving empties the other attempt's table pointer, so its destructor does nothing and each place
// is given back once.
SignInThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : m_table(std::move(other.m_table))
    , m_byName(std::move(other.m_byName))
    , m_byAddress(std::move(other.m_byAddress)) {}

SignInThrottle::Attempt::~Attempt() {
    end();
}

// Resetting m_table marks the attempt as ended, and any later call or the destructor then does
// nothing. The keys are kept because refused and succeeded still use them afterwards.
void SignInThrottle::Attempt::end() {
    if (!m_table)
        return;
    for (const QString* key : {&m_byName, &m_byAddress}) {
        if (key->isEmpty())
            continue;
        const auto found = m_table->entries.find(*key);
        if (found == m_table->entries.end())
            continue;
        found->checking = std::max(0, found->checking - 1);
        // An entry with refusals stays, as it carries the run.
        if (found->checking == 0 && found->refusals == 0)
            m_table->entries.erase(found);
    }
    m_table.reset();
}

void SignInThrottle::Attempt::refused(qint64 now) {
    if (!m_table)
        return;
    // end() resets m_table, and this attempt may hold the last reference to the table, so a copy
    // keeps it alive for the counting.
    const std::shared_ptr<Table> table = m_table;
    // The place is given back and then counted as a refusal, so the sum turnsAway tests stays the
    // same.
    end();
    prune(*table, now);
    count(*table, m_byName, now);
    if (!m_byAddress.isEmpty())
        count(*table, m_byAddress, now);
    tell(*table);
}

void SignInThrottle::Attempt::succeeded() {
    if (!m_table)
        return;
    const std::shared_ptr<Table> table = m_table;
    // Ended first, so that clear does not keep the entry for this attempt's own place.
    end();
    clear(*table, m_byName);
    if (!m_byAddress.isEmpty())
        clear(*table, m_byAddress);
    tell(*table);
}

QString tooManyAttemptsSentence(qint64 waitMs) {
    constexpr qint64 kSecondMs = 1'000;
    constexpr qint64 kMinuteMs = 60'000;
    const auto roundedUp = [](qint64 ms, qint64 unit) { return std::max<qint64>(1, (ms + unit - 1) / unit); };
    const qint64 seconds = roundedUp(waitMs, kSecondMs);
    QString wait;
    // The rounded seconds are tested, not waitMs: 59,001 ms rounds up to 60 seconds and so reads
    // "1 minute", while 60,001 ms reads "2 minutes".
    if (seconds < 60) {
        wait = seconds == 1 ? QStringLiteral("1 second") : QString::number(seconds) + QStringLiteral(" seconds");
    } else {
        const qint64 minutes = roundedUp(waitMs, kMinuteMs);
        wait = minutes == 1 ? QStringLiteral("1 minute") : QString::number(minutes) + QStringLiteral(" minutes");
    }
    return QStringLiteral("Too many attempts. Try again in ") + wait + QLatin1Char('.');
}

} // namespace qv::services
