#include "services/patient_index.h"

#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <numeric>

namespace qv::services {

struct PatientIndex::Data {
    QList<PatientSummary> summaries;
    QList<SearchKey> keys; // one per summary, same order
    // Positions in summaries, newest last visit first (absent as 0), so that a search
    // needs no sort of its own.
    QList<qsizetype> newestFirst;

    void orderByLastVisit() {
        newestFirst.resize(summaries.size());
        std::iota(newestFirst.begin(), newestFirst.end(), qsizetype(0));
        std::stable_sort(newestFirst.begin(), newestFirst.end(), [this](qsizetype a, qsizetype b) {
            return summaries.at(a).lastVisitAt.value_or(0) > summaries.at(b).lastVisitAt.value_or(0);
        });
    }
};

namespace {

// A signed visit of the last 30 days counts for "Seen this month".
constexpr qint64 kThirtyDaysMs = 30LL * 24 * 60 * 60 * 1000;
// Patients opened per task of the pool.
constexpr qsizetype kChunk = 2048;

QString asciiDigits(const QString& text) {
    QString digits;
    for (QChar c : text) {
        if (c >= u'0' && c <= u'9')
            digits.append(c);
    }
    return digits;
}

PatientIndex::SearchKey searchKeyOf(const PatientSummary& s) {
    PatientIndex::SearchKey key;
    key.code = s.patientCode.toLower();
    key.name = s.name.toLower();
    // Words at runs of Unicode white space; the first word is covered by the name's prefix.
    qsizetype start = -1;
    bool first = true;
    for (qsizetype i = 0; i <= key.name.size(); ++i) {
        const bool space = i == key.name.size() || key.name.at(i).isSpace();
        if (!space && start < 0) {
            start = i;
        } else if (space && start >= 0) {
            if (!first)
                key.laterWords << key.name.mid(start, i - start);
            first = false;
            start = -1;
        }
    }
    key.mobileDigits = asciiDigits(s.mobile);
    return key;
}

// The patient columns a summary is made of, in the order selected.
enum PatientColumn { cId, cCode, cMobile, cName, cGender, cAgeYears, cAgeMonths, cDob, cAddress };

// The stored rows one build reads. Patients are read as the few columns a summary needs
// (a whole-row read of 100,000 patients costs more than opening them).
struct Stored {
    QList<db::ResultRow> patients;
    QHash<QString, QList<db::PatientFlag>> flagsByPatient; // in the order read
    QHash<QString, qint64> lastSignedAt;
};

Stored readStored(db::Transaction& tx, const db::ClinicDatabase& d) {
    Stored stored;
    const auto& patients = d.patients();
    QStringList columns;
    for (const db::ColumnRef& column :
         {db::ColumnRef(patients.id), db::ColumnRef(patients.patientCode), db::ColumnRef(patients.mobile),
          db::ColumnRef(patients.name), db::ColumnRef(patients.gender), db::ColumnRef(patients.ageYears),
          db::ColumnRef(patients.ageMonths), db::ColumnRef(patients.dob), db::ColumnRef(patients.address)})
        columns << column.qualified();
    stored.patients = tx.rawSelect(QStringLiteral("SELECT %1 FROM %2 WHERE %3 IS NULL")
                                       .arg(columns.join(QStringLiteral(", ")), db::quoteName(patients.entityName()),
                                            patients.deletedAt.qualified()));
    const auto& flags = d.patientFlags();
    for (db::PatientFlag& flag : tx.select(flags, db::Query(flags.deletedAt.isNull())))
        stored.flagsByPatient[flag.patientId] << std::move(flag);
    // The latest signing time per patient, over live visits that have one, whatever their status.
    const auto& visits = d.visits();
    const QString sql =
        QStringLiteral("SELECT %1 AS patient_id, MAX(%2) AS last_signed_at FROM %3 WHERE %4 IS NULL AND %2 IS NOT NULL "
                       "GROUP BY %1")
            .arg(visits.patientId.qualified(), visits.signedAt.qualified(), db::quoteName(visits.entityName()),
                 visits.deletedAt.qualified());
    for (const db::ResultRow& row : tx.rawSelect(sql)) {
        const db::DbValue id = row.value(QStringLiteral("patient_id"));
        const db::DbValue at = row.value(QStringLiteral("last_signed_at"));
        if (std::holds_alternative<QString>(id) && std::holds_alternative<qint64>(at))
            stored.lastSignedAt.insert(std::get<QString>(id), std::get<qint64>(at));
    }
    return stored;
}

// Stored values read as the table layer reads them (leniently by type).
template <typename T> void take(T& out, const db::DbValue& value) {
    db::detail::readField(out, value);
}
template <typename T> void take(std::optional<T>& out, const db::DbValue& value) {
    if (db::isNull(value)) {
        out.reset();
    } else {
        T inner{};
        db::detail::readField(inner, value);
        out = std::move(inner);
    }
}

struct Opened {
    QList<PatientSummary> summaries;
    QList<PatientIndex::SearchKey> keys;
};

// Opens the patients [begin, end) with their flags; runs on the pool.
Opened openChunk(std::shared_ptr<const Stored> stored, security::TenantKeys keys, qsizetype begin, qsizetype end) {
    Opened opened;
    opened.summaries.reserve(end - begin);
    opened.keys.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const QList<db::DbValue>& values = stored->patients.at(i).values();
        db::Patient patient;
        take(patient.id, values.at(cId));
        take(patient.patientCode, values.at(cCode));
        take(patient.mobile, values.at(cMobile));
        take(patient.name, values.at(cName));
        take(patient.gender, values.at(cGender));
        take(patient.ageYears, values.at(cAgeYears));
        take(patient.ageMonths, values.at(cAgeMonths));
        take(patient.dob, values.at(cDob));
        take(patient.address, values.at(cAddress));
        QList<PatientFlagSummary> flags;
        const auto found = stored->flagsByPatient.constFind(patient.id);
        if (found != stored->flagsByPatient.constEnd()) {
            for (const db::PatientFlag& flag : *found)
                flags << flagSummaryOf(flag, keys);
        }
        const auto at = stored->lastSignedAt.constFind(patient.id);
        opened.summaries << patientSummaryOf(
            patient, std::move(flags),
            at == stored->lastSignedAt.constEnd() ? std::nullopt : std::optional<qint64>(*at), keys);
        opened.keys << searchKeyOf(opened.summaries.last());
    }
    return opened;
}

bool matches(const PatientIndex::SearchKey& key, const QString& q, const QString& qDigits) {
    if (key.code.contains(q))
        return true;
    if (qDigits.size() >= 3 && key.mobileDigits.contains(qDigits))
        return true;
    if (key.name.startsWith(q))
        return true;
    for (const QString& word : key.laterWords) {
        if (word.startsWith(q))
            return true;
    }
    return false;
}

} // namespace

PatientIndex::PatientIndex()
    : m_data(std::make_shared<const Data>()) {}

const QList<PatientSummary>& PatientIndex::summaries() const {
    return m_data->summaries;
}

PatientIndex PatientIndex::fromSummaries(QList<PatientSummary> summaries) {
    auto data = std::make_shared<Data>();
    data->keys.reserve(summaries.size());
    for (const PatientSummary& s : summaries)
        data->keys << searchKeyOf(s);
    data->summaries = std::move(summaries);
    data->orderByLastVisit();
    PatientIndex index;
    index.m_data = std::move(data);
    return index;
}

QCoro::Task<PatientIndex> PatientIndex::build(db::ClinicDatabase& db, security::TenantKeys keys) {
    const db::ClinicDatabase* d = &db;
    auto stored =
        std::make_shared<const Stored>(co_await db.run([d](db::Transaction& tx) { return readStored(tx, *d); }));

    // Opening is CPU work: spread it over the pool in chunks, keeping the order.
    QList<QFuture<Opened>> chunks;
    const qsizetype count = stored->patients.size();
    for (qsizetype begin = 0; begin < count; begin += kChunk)
        chunks << QtConcurrent::run(QThreadPool::globalInstance(), openChunk, stored, keys, begin,
                                    std::min(count, begin + kChunk));
    auto data = std::make_shared<Data>();
    data->summaries.reserve(count);
    data->keys.reserve(count);
    for (QFuture<Opened>& chunk : chunks) {
        Opened opened = co_await chunk;
        data->summaries.append(std::move(opened.summaries));
        data->keys.append(std::move(opened.keys));
    }
    data->orderByLastVisit();
    PatientIndex index;
    index.m_data = std::move(data);
    co_return index;
}

PatientSearchResult PatientIndex::search(const QString& query, qint64 nowMs, PatientFilter filter) const {
    QElapsedTimer timer;
    timer.start();
    const QString q = query.trimmed().toLower();
    const QString qDigits = asciiDigits(q);
    const qint64 cutOff = nowMs - kThirtyDaysMs;

    const QList<PatientSummary>& all = m_data->summaries;
    PatientSearchResult result;
    for (qsizetype i : m_data->newestFirst) {
        const PatientSummary& s = all.at(i);
        if (filter == PatientFilter::seenThisMonth && !(s.lastVisitAt && *s.lastVisitAt >= cutOff))
            continue;
        if (filter == PatientFilter::withFlags && s.flags.isEmpty())
            continue;
        if (q.isEmpty() || matches(m_data->keys.at(i), q, qDigits))
            result.rows << s;
    }
    result.total = all.size();
    result.elapsed = timer.nsecsElapsed() / 1000;
    return result;
}

} // namespace qv::services
