#pragma once

// The patient index: every live patient of the clinic, opened once at build time and kept
// in memory, so that the patient search runs as the user types without touching the
// database or the field cipher. An index is a value: it never changes after build; the
// shell takes a new one (built, or made from the last by withLastVisits) on every
// patientChanges notice and swaps it in.

#include "db/database.h"
#include "security/field_crypto.h"
#include "services/patient_summary.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <iterator>
#include <memory>
#include <optional>

namespace qv::services {

// "All patients", "Seen this month" (a signed visit in the last 30 days), "With chronic
// flags" (any live flag).
enum class PatientFilter { all, seenThisMonth, withFlags };

// Rows of the index: read-only views of its own summaries, which they keep alive, so that
// a search matching most of the clinic copies none of them.
class PatientRows {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PatientSummary;
        using difference_type = qsizetype;
        using pointer = const PatientSummary*;
        using reference = const PatientSummary&;

        const_iterator() = default;
        explicit const_iterator(QList<const PatientSummary*>::const_iterator at)
            : m_at(at) {}
        reference operator*() const { return **m_at; }
        pointer operator->() const { return *m_at; }
        const_iterator& operator++() {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(m_at++); }
        bool operator==(const const_iterator&) const = default;

    private:
        QList<const PatientSummary*>::const_iterator m_at;
    };

    qsizetype size() const { return m_rows.size(); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    const PatientSummary& at(qsizetype i) const { return *m_rows.at(i); }
    const PatientSummary& operator[](qsizetype i) const { return at(i); }
    const PatientSummary& first() const { return at(0); }
    const PatientSummary& last() const { return at(size() - 1); }
    const_iterator begin() const { return const_iterator(m_rows.cbegin()); }
    const_iterator end() const { return const_iterator(m_rows.cend()); }
    // A copy of every row.
    QList<PatientSummary> toList() const;

private:
    friend class PatientIndex;
    std::shared_ptr<const void> m_owner; // the index data the rows point into
    QList<const PatientSummary*> m_rows;
};

struct PatientSearchResult {
    PatientRows rows;   // newest last visit first; never-seen patients last
    qint64 total = 0;   // patients in the whole index, whatever matched
    qint64 elapsed = 0; // microseconds the search took
};

class PatientIndex {
public:
    PatientIndex();

    // Reads the live patients, their live flags and the latest signing time of each
    // patient's live visits (three queries), and opens every sealed value off the UI loop.
    // A value that cannot be opened takes its fallback (see patientSummaryOf); a database
    // error fails the build as a whole.
    static QCoro::Task<PatientIndex> build(db::ClinicDatabase& db, security::TenantKeys keys);

    // Every live patient in the order the database gave them.
    PatientRows summaries() const;

    // The patients that pass the filter and match the query, all compared as search keys
    // (domain::searchKey: trimmed, each run of blanks one space; an empty query matches
    // everyone): the code contains it; or it has three or more digits and the mobile's
    // digits contain them as one run; or the name, or a later word of it, starts with it.
    // Never fails.
    PatientSearchResult search(const QString& query, qint64 nowMs, PatientFilter filter = PatientFilter::all) const;

    // The family of a mobile number: the patients whose number has the same subscriber
    // digits as the text ("+91 98765 43210", "098765 43210" and "9876543210" are one
    // number), newest last visit first. A text of fewer than ten subscriber digits finds
    // nobody, so that a half-typed number lists no strangers.
    PatientRows onNumber(const QString& mobile) const;

    // What the reception counter's own searches read of each patient, without a copy:
    // valid while the index lives.
    struct PatientKeys {
        const PatientSummary& summary;
        qint64 createdAt;   // of the patient row
        qsizetype position; // in the order the database gave the patients
        bool nameOpens;     // false: the name is the fallback text
        bool mobileOpens;   // false: the mobile is empty for want of the key
        QStringView code;   // its search key (domain::searchKey)
        QStringView name;   // its search key
        QStringView digits; // the mobile's ASCII digits
    };
    // Calls visit for every patient of the index, newest last visit first.
    void forEachPatient(const std::function<void(const PatientKeys&)>& visit) const;

    // The counter's lookups, each of which reads only the patients it may find. visit is
    // called for each of them and the lookup stops when it returns false. The tables they
    // read are made once per index, on its first lookup, and shared by every copy.
    using Visit = std::function<bool(const PatientKeys&)>;
    // Every patient whose code or name key may contain the text (each one that does,
    // and a few that do not: the caller checks), newest registered first, ties in the
    // order the database gave them. A text shorter than two characters visits everyone.
    void forEachMaybeContaining(QStringView text, const Visit& visit) const;
    // Every patient whose code key is the text, in the same order.
    void forEachWithCode(QStringView code, const Visit& visit) const;
    // Every patient whose mobile's ASCII digits are these digits.
    void forEachWithDigits(QStringView digits, const Visit& visit) const;
    // Every patient whose mobile's ASCII digits end with these ten digits.
    void forEachEndingInDigits(QStringView tenDigits, const Visit& visit) const;
    // Whether every patient's name was opened (none is the fallback text).
    bool everyNameOpens() const;

    // This index with the last visits of some patients (by id) replaced, absent for one
    // without a live signed visit now; ids not in the index are passed over. Nothing is read
    // or opened again: what a signature, or a visit pulled or deleted, changes in a large
    // clinic costs a walk of the index, not a build.
    PatientIndex withLastVisits(const QHash<QString, std::optional<qint64>>& lastVisits) const;

    // Whether both are the one index (copies of one build or of one withLastVisits), so that
    // a holder handed the index it holds need not show it again.
    bool sameAs(const PatientIndex& other) const { return m_data == other.m_data; }

    // Makes an index of given summaries (tests and tools; build() is the way in use).
    static PatientIndex fromSummaries(QList<PatientSummary> summaries);

private:
    struct Data;
    std::shared_ptr<const Data> m_data;
};

} // namespace qv::services
