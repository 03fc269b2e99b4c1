#include "services/patient_index.h"

#include "domain/mobile_number.h"
#include "domain/search_key.h"

#include <QCoroFuture>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::services {

namespace {

// A name's word after the first, within the search text.
struct Word {
    quint32 at;
    quint32 size;
};

// A chunk of summaries with what the search compares, prepared on the pool: each
// patient's code and name as search keys (domain::searchKey, made once here, never per
// search) and mobile digits back to back in one text, and the name's words after the first
// (the first is covered by the name's prefix).
struct Opened {
    struct Key {
        quint32 at; // in text
        quint32 codeSize;
        quint32 nameSize;
        quint32 digitsSize;
        quint32 firstWord; // in words
        quint32 wordCount;
    };
    // What the counter's searches need beside a summary, one per summary.
    struct Extra {
        qint64 createdAt = 0;
        bool nameOpens = true;
        bool mobileOpens = true;
    };
    QList<PatientSummary> summaries;
    std::u16string text;
    std::vector<Key> keys; // one per summary
    std::vector<Word> words;
    std::vector<Extra> extras; // one per summary
};

} // namespace

struct PatientIndex::Data {
    // Every summary, in chunks shared with the indexes made from this one by withLastVisits.
    std::vector<std::shared_ptr<const QList<PatientSummary>>> chunks;
    PatientRows all; // views of them in the order read (owned by nobody)

    // What a search walks, newest last visit first (absent as 0; ties in the order read),
    // so that a search needs no sort of its own. Every key's texts sit back to back in one
    // buffer in walk order, so that a search reads memory in one sweep.
    struct Entry {
        const PatientSummary* summary;
        qint64 lastVisitAt; // 0 when never seen
        bool seen;
        bool flagged;
        Opened::Key key; // in text and words below
        Opened::Extra extra;
        quint32 position; // in the order read
    };
    std::vector<Entry> newestFirst;
    std::u16string text;
    std::vector<Word> words;

    // Keeps the chunks' summaries and lays out the search's view.
    void arrange(std::vector<Opened> opened);
    // Whether a comes before b in newestFirst.
    static bool newerFirst(const Entry& a, const Entry& b) {
        return a.lastVisitAt != b.lastVisitAt ? a.lastVisitAt > b.lastVisitAt : a.position < b.position;
    }
    bool matches(const Entry& e, std::u16string_view q, std::u16string_view qDigits) const;

    std::u16string_view codeOf(const Entry& e) const { return {text.data() + e.key.at, e.key.codeSize}; }
    std::u16string_view nameOf(const Entry& e) const {
        return {text.data() + e.key.at + e.key.codeSize, e.key.nameSize};
    }
    std::u16string_view digitsOf(const Entry& e) const {
        return {text.data() + e.key.at + e.key.codeSize + e.key.nameSize, e.key.digitsSize};
    }
    PatientKeys keysOf(const Entry& e) const;

    // What the counter's lookups read, made from the entries above on first use. Patients
    // are named by their rank in registration order (newest first, ties in the order read).
    struct Hashed {
        quint32 hash;
        quint32 rank;
        auto operator<=>(const Hashed&) const = default;
    };
    struct Lookups {
        std::vector<quint32> byRank; // entry (in newestFirst) of each rank
        // For every pair of adjacent code units found in a code or a name, the ranks of the
        // patients whose code or name holds it, ascending: pairs sorted, and where each
        // pair's ranks start in ranks (one more at the end).
        std::vector<quint32> pairs;
        std::vector<quint32> pairStarts;
        std::vector<quint32> ranks;
        std::vector<Hashed> codes;   // of the code's search key
        std::vector<Hashed> digits;  // of the mobile's digits
        std::vector<Hashed> lastTen; // of their last ten, for those that have ten or more
        bool everyNameOpens = true;
    };
    const Lookups& lookups() const;
    // Calls visit for the ranks of `within` whose hash is that of `value` and whose key
    // (read by keyOf) is `value`, in rank order, until it returns false.
    template <typename KeyOf>
    void visitHashed(const std::vector<Hashed>& within, std::u16string_view value, KeyOf keyOf,
                     const Visit& visit) const;

    // Each patient's position in the order read, by id: made on the first withLastVisits
    // and handed on to the indexes it makes (a new last visit moves no patient in that order).
    using Positions = QHash<QString, quint32>;
    std::shared_ptr<const Positions> positions() const;
    void takePositions(const Data& from) { m_positions = from.positions(); }

private:
    mutable std::once_flag m_lookupsMade;
    mutable std::unique_ptr<const Lookups> m_lookups;
    mutable std::once_flag m_positionsMade;
    mutable std::shared_ptr<const Positions> m_positions;
};

std::shared_ptr<const PatientIndex::Data::Positions> PatientIndex::Data::positions() const {
    std::call_once(m_positionsMade, [this] {
        if (m_positions)
            return; // handed on by takePositions
        auto made = std::make_shared<Positions>();
        made->reserve(all.size());
        for (qsizetype i = 0; i < all.size(); ++i)
            made->insert(all.at(i).id, quint32(i));
        m_positions = std::move(made);
    });
    return m_positions;
}

void PatientIndex::Data::arrange(std::vector<Opened> opened) {
    std::vector<std::pair<qint64, std::pair<quint32, quint32>>> order; // (last visit, (chunk, row))
    size_t count = 0, textSize = 0, wordCount = 0;
    for (const Opened& chunk : opened) {
        count += size_t(chunk.summaries.size());
        textSize += chunk.text.size();
        wordCount += chunk.words.size();
    }
    order.reserve(count);
    all.m_rows.reserve(qsizetype(count));
    for (quint32 c = 0; c < opened.size(); ++c) {
        const QList<PatientSummary>& summaries = opened[c].summaries;
        for (quint32 i = 0; i < summaries.size(); ++i) {
            order.emplace_back(summaries.at(i).lastVisitAt.value_or(0), std::pair(c, i));
            all.m_rows << &summaries.at(i);
        }
    }
    // Where each chunk starts in the order read.
    std::vector<quint32> chunkStart(opened.size(), 0);
    for (size_t c = 1; c < opened.size(); ++c)
        chunkStart[c] = chunkStart[c - 1] + quint32(opened[c - 1].summaries.size());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    newestFirst.reserve(count);
    text.reserve(textSize);
    words.reserve(wordCount);
    for (const auto& [lastVisit, at] : order) {
        const Opened& chunk = opened[at.first];
        const PatientSummary& s = chunk.summaries.at(at.second);
        const Opened::Key& key = chunk.keys[at.second];
        const Opened::Extra extra =
            at.second < chunk.extras.size() ? chunk.extras[at.second] : Opened::Extra{0, s.readable, s.readable};
        Entry e{&s,  lastVisit, s.lastVisitAt.has_value(),       !s.flags.isEmpty(),
                key, extra,     chunkStart[at.first] + at.second};
        e.key.at = quint32(text.size());
        e.key.firstWord = quint32(words.size());
        text.append(chunk.text, key.at, key.codeSize + key.nameSize + key.digitsSize);
        for (quint32 w = key.firstWord; w < key.firstWord + key.wordCount; ++w)
            words.push_back(Word{chunk.words[w].at - key.at + e.key.at, chunk.words[w].size});
        newestFirst.push_back(e);
    }
    chunks.reserve(opened.size());
    for (Opened& chunk : opened) // the rows stay where they are
        chunks.push_back(std::make_shared<const QList<PatientSummary>>(std::move(chunk.summaries)));
}

namespace {

// A signed visit of the last 30 days counts for "Seen this month".
constexpr qint64 kThirtyDaysMs = 30LL * 24 * 60 * 60 * 1000;
// Patients opened per task of the pool.
constexpr qsizetype kChunk = 2048;
// Room for one patient's stored texts and sealed values in a chunk read (it grows beyond).
constexpr qsizetype kBytesPerPatient = 320;

QString asciiDigits(const QString& text) {
    QString digits;
    for (QChar c : text) {
        if (c >= u'0' && c <= u'9')
            digits.append(c);
    }
    return digits;
}

void appendTo(std::u16string& text, const QString& part) {
    text.append(reinterpret_cast<const char16_t*>(part.utf16()), size_t(part.size()));
}

// Prepares what the search compares for every summary of a chunk.
void prepareKeys(Opened& opened) {
    opened.keys.reserve(size_t(opened.summaries.size()));
    for (const PatientSummary& s : opened.summaries) {
        Opened::Key key{quint32(opened.text.size()), 0, 0, 0, quint32(opened.words.size()), 0};
        const QString code = domain::searchKey(s.patientCode);
        const QString name = domain::searchKey(s.name);
        const QString digits = asciiDigits(s.mobile);
        key.codeSize = quint32(code.size());
        key.nameSize = quint32(name.size());
        key.digitsSize = quint32(digits.size());
        appendTo(opened.text, code);
        // Words at runs of Unicode white space.
        const quint32 nameAt = quint32(opened.text.size());
        qsizetype start = -1;
        bool first = true;
        for (qsizetype c = 0; c <= name.size(); ++c) {
            const bool space = c == name.size() || name.at(c).isSpace();
            if (!space && start < 0) {
                start = c;
            } else if (space && start >= 0) {
                if (!first)
                    opened.words.push_back(Word{nameAt + quint32(start), quint32(c - start)});
                first = false;
                start = -1;
            }
        }
        key.wordCount = quint32(opened.words.size()) - key.firstWord;
        appendTo(opened.text, name);
        appendTo(opened.text, digits);
        opened.keys.push_back(key);
    }
}

// The patient columns a summary is made of, in the order selected.
enum PatientColumn { cId, cCode, cMobile, cName, cGender, cAgeYears, cAgeMonths, cDob, cAddress, cCreatedAt };

// What every chunk of patients is opened with: the live flags, read before the patients,
// by patient id (UTF-8), and the keys.
struct Context {
    explicit Context(security::TenantKeys k)
        : keys(std::move(k)) {}
    security::TenantKeys keys;
    QHash<QByteArray, QList<db::PatientFlag>> flagsByPatient; // in the order read
};

// What the worker hands back: the chunks being opened on the pool, and the latest signing
// time per patient id (UTF-8), read while they open.
struct Started {
    QList<QFuture<Opened>> chunks;
    QHash<QByteArray, qint64> lastSignedAt;
};

// A chunk of patient rows as read, for the pool to open: the rows' texts and sealed values
// back to back in one buffer, so that the worker reads a row without allocating for it.
struct StoredChunk {
    struct Span {
        qsizetype at = 0;
        qsizetype size = -1; // null
    };
    struct Row {
        Span id, code, mobile, name, gender, dob, address;
        std::optional<qint64> ageYears, ageMonths;
        qint64 createdAt = 0;
    };
    QByteArray bytes;
    std::vector<Row> rows;

    // A column read as the table layer reads it into a QString (text) or a QByteArray
    // (sealed), taken in place when it holds that type.
    template <typename Field> Span read(const db::RowCursor& row, int column, bool nullable) {
        if (nullable && row.isNull(column))
            return {};
        constexpr bool text = std::is_same_v<Field, QString>;
        if (const auto inPlace = text ? row.textInPlace(column) : row.bytesInPlace(column))
            return put(*inPlace);
        Field value;
        row.read(column, value);
        if constexpr (text)
            return put(value.toUtf8());
        else
            return put(value);
    }
    Span put(QByteArrayView value) {
        const Span span{bytes.size(), value.size()};
        bytes.append(value);
        return span;
    }

    // The stored bytes of a span, without a copy (valid while the chunk lives).
    QByteArray raw(Span span) const { return QByteArray::fromRawData(bytes.constData() + span.at, span.size); }
    QString string(Span span) const { return QString::fromUtf8(bytes.constData() + span.at, span.size); }
    std::optional<QString> optionalString(Span span) const {
        return span.size < 0 ? std::nullopt : std::optional<QString>(string(span));
    }
    std::optional<QByteArray> optionalRaw(Span span) const {
        return span.size < 0 ? std::nullopt : std::optional<QByteArray>(raw(span));
    }
};

bool opens(const security::TenantKeys& keys, const QByteArray& sealed) {
    try {
        security::openField(keys, sealed);
        return true;
    } catch (const security::ClinicalCryptoError&) {
        return false;
    }
}

// Opens a chunk of patients with their flags; runs on the pool.
Opened openChunk(const StoredChunk& chunk, const std::shared_ptr<const Context>& context) {
    Opened opened;
    opened.summaries.reserve(qsizetype(chunk.rows.size()));
    for (const StoredChunk::Row& row : chunk.rows) {
        db::Patient patient;
        patient.id = chunk.string(row.id);
        patient.patientCode = chunk.string(row.code);
        patient.mobile = chunk.raw(row.mobile);
        patient.name = chunk.raw(row.name);
        patient.gender = chunk.optionalString(row.gender);
        patient.ageYears = row.ageYears;
        patient.ageMonths = row.ageMonths;
        patient.dob = chunk.optionalRaw(row.dob);
        patient.address = chunk.optionalRaw(row.address);
        const QByteArray id = chunk.raw(row.id);
        QList<PatientFlagSummary> flags;
        const auto found = context->flagsByPatient.constFind(id);
        if (found != context->flagsByPatient.constEnd()) {
            for (const db::PatientFlag& flag : *found)
                flags << flagSummaryOf(flag, context->keys);
        }
        // The last visit is set when the chunks are put together, after the visits are read.
        opened.summaries << patientSummaryOf(patient, std::move(flags), std::nullopt, context->keys);
        Opened::Extra extra{row.createdAt, true, true};
        if (!opened.summaries.last().readable) { // rare: find which values failed
            extra.nameOpens = opens(context->keys, patient.name);
            extra.mobileOpens = opens(context->keys, patient.mobile);
        }
        opened.extras.push_back(extra);
    }
    prepareKeys(opened);
    return opened;
}

// The three reads of a build, on the worker. The patients are streamed as the few columns
// a summary needs, and every chunk of them goes to the pool to be opened while the next
// ones, and then the visits, are read.
Started readAndOpen(db::Transaction& tx, const db::ClinicDatabase& d, security::TenantKeys keys) {
    auto context = std::make_shared<Context>(std::move(keys));
    const auto& flags = d.patientFlags();
    for (db::PatientFlag& flag : tx.select(flags, db::Query(flags.deletedAt.isNull())))
        context->flagsByPatient[flag.patientId.toUtf8()] << std::move(flag);

    const std::shared_ptr<const Context> ready = std::move(context);
    const auto& patients = d.patients();
    QStringList columns;
    for (const db::ColumnRef& column :
         {db::ColumnRef(patients.id), db::ColumnRef(patients.patientCode), db::ColumnRef(patients.mobile),
          db::ColumnRef(patients.name), db::ColumnRef(patients.gender), db::ColumnRef(patients.ageYears),
          db::ColumnRef(patients.ageMonths), db::ColumnRef(patients.dob), db::ColumnRef(patients.address),
          db::ColumnRef(patients.createdAt)})
        columns << column.qualified();
    Started started;
    StoredChunk chunk;
    const auto startChunk = [&] {
        started.chunks << QtConcurrent::run(QThreadPool::globalInstance(), openChunk, std::exchange(chunk, {}), ready);
        chunk.rows.reserve(kChunk);
        chunk.bytes.reserve(kChunk * kBytesPerPatient);
    };
    chunk.rows.reserve(kChunk);
    chunk.bytes.reserve(kChunk * kBytesPerPatient);
    tx.rawSelectEach(QStringLiteral("SELECT %1 FROM %2 WHERE %3 IS NULL")
                         .arg(columns.join(QStringLiteral(", ")), db::quoteName(patients.entityName()),
                              patients.deletedAt.qualified()),
                     {}, [&](const db::RowCursor& row) {
                         StoredChunk::Row& stored = chunk.rows.emplace_back();
                         stored.id = chunk.read<QString>(row, cId, false);
                         stored.code = chunk.read<QString>(row, cCode, false);
                         stored.mobile = chunk.read<QByteArray>(row, cMobile, false);
                         stored.name = chunk.read<QByteArray>(row, cName, false);
                         stored.gender = chunk.read<QString>(row, cGender, true);
                         row.read(cAgeYears, stored.ageYears);
                         row.read(cAgeMonths, stored.ageMonths);
                         stored.dob = chunk.read<QByteArray>(row, cDob, true);
                         stored.address = chunk.read<QByteArray>(row, cAddress, true);
                         row.read(cCreatedAt, stored.createdAt);
                         if (qsizetype(chunk.rows.size()) == kChunk)
                             startChunk();
                     });
    if (!chunk.rows.empty())
        startChunk();
    // About one entry per patient seen: made once rather than grown step by step.
    started.lastSignedAt.reserve(qsizetype(kChunk) * started.chunks.size());

    // The latest signing time per patient, over live visits that have one, whatever their
    // status (kept here as the rows go by: a GROUP BY would sort every visit first).
    const auto& visits = d.visits();
    tx.rawSelectEach(QStringLiteral("SELECT %1, %2 FROM %3 WHERE %4 IS NULL AND %2 IS NOT NULL")
                         .arg(visits.patientId.qualified(), visits.signedAt.qualified(),
                              db::quoteName(visits.entityName()), visits.deletedAt.qualified()),
                     {}, [&](const db::RowCursor& row) {
                         QByteArray patientId;
                         if (const auto inPlace = row.textInPlace(0)) {
                             patientId = QByteArray::fromRawData(inPlace->data(), inPlace->size());
                         } else {
                             QString text;
                             row.read(0, text);
                             patientId = text.toUtf8();
                         }
                         qint64 at = 0;
                         row.read(1, at);
                         const auto found = started.lastSignedAt.find(patientId);
                         if (found == started.lastSignedAt.end())
                             started.lastSignedAt.insert(QByteArray(patientId.constData(), patientId.size()), at);
                         else if (*found < at)
                             *found = at;
                     });
    return started;
}

// An id as the UTF-8 key the worker read it as: most ids are short and ASCII, and are
// copied into `buffer` rather than into a text of their own for each patient.
QByteArray utf8Key(const QString& id, char (&buffer)[64]) {
    if (id.size() > qsizetype(sizeof buffer))
        return id.toUtf8();
    for (qsizetype i = 0; i < id.size(); ++i) {
        const char16_t c = id.at(i).unicode();
        if (c >= 0x80)
            return id.toUtf8();
        buffer[i] = char(c);
    }
    return QByteArray::fromRawData(buffer, id.size());
}

// The build's job, made outside the coroutine (a capturing lambda inside a co_await
// expression is destroyed twice).
QCoro::Task<Started> startBuild(db::ClinicDatabase& db, security::TenantKeys keys) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, keys = std::move(keys)](db::Transaction& tx) { return readAndOpen(tx, *d, keys); });
}

} // namespace

// The code contains the query; or the query has three or more digits and the mobile's
// digits contain them; or the name, or a later word of it, starts with the query.
bool PatientIndex::Data::matches(const Entry& e, std::u16string_view q, std::u16string_view qDigits) const {
    const Opened::Key& k = e.key;
    const char16_t* at = text.data() + k.at;
    if (std::u16string_view(at, k.codeSize).find(q) != std::u16string_view::npos)
        return true;
    if (qDigits.size() >= 3 &&
        std::u16string_view(at + k.codeSize + k.nameSize, k.digitsSize).find(qDigits) != std::u16string_view::npos)
        return true;
    if (std::u16string_view(at + k.codeSize, k.nameSize).starts_with(q))
        return true;
    for (quint32 w = k.firstWord; w < k.firstWord + k.wordCount; ++w) {
        const Word& word = words[w];
        if (word.size >= q.size() && std::u16string_view(text.data() + word.at, q.size()) == q)
            return true;
    }
    return false;
}

QList<PatientSummary> PatientRows::toList() const {
    QList<PatientSummary> rows;
    rows.reserve(size());
    for (const PatientSummary& s : *this)
        rows << s;
    return rows;
}

PatientIndex::PatientIndex()
    : m_data(std::make_shared<const Data>()) {}

PatientRows PatientIndex::summaries() const {
    PatientRows rows = m_data->all;
    rows.m_owner = m_data;
    return rows;
}

PatientIndex PatientIndex::fromSummaries(QList<PatientSummary> summaries) {
    std::vector<Opened> opened(1);
    opened.front().summaries = std::move(summaries);
    prepareKeys(opened.front());
    auto data = std::make_shared<Data>();
    data->arrange(std::move(opened));
    PatientIndex index;
    index.m_data = std::move(data);
    return index;
}

PatientIndex PatientIndex::withLastVisits(const QHash<QString, std::optional<qint64>>& lastVisits) const {
    const Data& old = *m_data;
    // The changed patients by position, so that the walk below compares a number per entry
    // instead of looking each patient's id up.
    const std::shared_ptr<const Data::Positions> positions = old.positions();
    QHash<quint32, std::optional<qint64>> byPosition;
    std::vector<bool> changing(size_t(old.all.size()), false);
    for (auto it = lastVisits.constBegin(); it != lastVisits.constEnd(); ++it) {
        const auto at = positions->constFind(it.key());
        if (at == positions->constEnd() || old.all.at(*at).lastVisitAt == it.value())
            continue;
        byPosition.insert(*at, it.value());
        changing[*at] = true;
    }
    if (byPosition.isEmpty())
        return *this;
    auto data = std::make_shared<Data>();
    data->takePositions(old);
    auto changed = std::make_shared<QList<PatientSummary>>();
    changed->reserve(byPosition.size()); // never grows past it: the rows stay where they are
    std::vector<Data::Entry> moved;
    data->newestFirst.reserve(old.newestFirst.size());
    data->all = old.all;
    for (const Data::Entry& e : old.newestFirst) {
        if (!changing[e.position]) {
            data->newestFirst.push_back(e);
            continue;
        }
        const std::optional<qint64> lastVisit = byPosition.value(e.position);
        PatientSummary& s = changed->emplace_back(*e.summary);
        s.lastVisitAt = lastVisit;
        Data::Entry entry = e;
        entry.summary = &s;
        entry.lastVisitAt = lastVisit.value_or(0);
        entry.seen = lastVisit.has_value();
        data->all.m_rows[entry.position] = &s;
        moved.push_back(entry);
    }
    if (moved.empty())
        return *this;
    // The entries that kept their last visit stay in order; the moved ones go in where their
    // new one puts them, so that no search sorts and the keys' texts are not laid out again.
    std::sort(moved.begin(), moved.end(), &Data::newerFirst);
    std::vector<Data::Entry> kept = std::exchange(data->newestFirst, {});
    data->newestFirst.reserve(old.newestFirst.size());
    std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), std::back_inserter(data->newestFirst),
               &Data::newerFirst);
    data->text = old.text;
    data->words = old.words;
    data->chunks = old.chunks;
    data->chunks.push_back(std::move(changed));
    PatientIndex index;
    index.m_data = std::move(data);
    return index;
}

QCoro::Task<PatientIndex> PatientIndex::build(db::ClinicDatabase& db, security::TenantKeys keys) {
    QCoro::Task<Started> starting = startBuild(db, std::move(keys));
    Started started = co_await std::move(starting);
    std::vector<Opened> opened;
    opened.reserve(size_t(started.chunks.size()));
    for (QFuture<Opened>& chunk : started.chunks) {
        co_await qCoro(chunk).waitForFinished();
        // Taken out of the future, so that the rows move rather than being copied.
        opened.push_back(chunk.takeResult());
    }
    // Put together on the pool too: the sort and the copies of every patient's texts would
    // hold the UI loop for a while in a large clinic. The chunks go by a shared pointer:
    // QtConcurrent hands its stored arguments to the function as lvalues, so a vector by value
    // would be copied, and every summary with it on the first write below.
    QFuture<std::shared_ptr<const Data>> assembling = QtConcurrent::run(
        QThreadPool::globalInstance(),
        [](const std::shared_ptr<std::vector<Opened>>& chunks, const QHash<QByteArray, qint64>& lastSignedAt) {
            char buffer[64];
            for (Opened& chunk : *chunks) {
                for (PatientSummary& s : chunk.summaries) {
                    const auto at = lastSignedAt.constFind(utf8Key(s.id, buffer));
                    if (at != lastSignedAt.constEnd())
                        s.lastVisitAt = *at;
                }
            }
            auto data = std::make_shared<Data>();
            data->arrange(std::move(*chunks));
            return std::shared_ptr<const Data>(std::move(data));
        },
        std::make_shared<std::vector<Opened>>(std::move(opened)), std::move(started.lastSignedAt));
    co_await qCoro(assembling).waitForFinished();
    PatientIndex index;
    index.m_data = assembling.takeResult();
    co_return index;
}

PatientSearchResult PatientIndex::search(const QString& query, qint64 nowMs, PatientFilter filter) const {
    QElapsedTimer timer;
    timer.start();
    const QString q = domain::searchKey(query);
    const QString qDigits = asciiDigits(q);
    const std::u16string_view qView(reinterpret_cast<const char16_t*>(q.utf16()), q.size());
    const std::u16string_view digitsView(reinterpret_cast<const char16_t*>(qDigits.utf16()), qDigits.size());
    const qint64 cutOff = nowMs - kThirtyDaysMs;

    const Data& data = *m_data;
    PatientSearchResult result;
    result.rows.m_owner = m_data;
    for (const Data::Entry& e : data.newestFirst) {
        if (filter == PatientFilter::seenThisMonth && !(e.seen && e.lastVisitAt >= cutOff))
            continue;
        if (filter == PatientFilter::withFlags && !e.flagged)
            continue;
        if (q.isEmpty() || data.matches(e, qView, digitsView))
            result.rows.m_rows << e.summary;
    }
    result.total = data.all.size();
    result.elapsed = timer.nsecsElapsed() / 1000;
    return result;
}

PatientRows PatientIndex::onNumber(const QString& mobile) const {
    PatientRows rows;
    rows.m_owner = m_data;
    const QString wanted = domain::subscriberDigits(mobile);
    if (wanted.size() < 10)
        return rows;
    const std::u16string_view wantedView(reinterpret_cast<const char16_t*>(wanted.utf16()), wanted.size());
    const Data& data = *m_data;
    for (const Data::Entry& e : data.newestFirst) {
        // The digits the index keeps are the stored number's ASCII digits; reduced here by
        // the same rule as subscriberDigits, without making a text per patient.
        std::u16string_view digits(data.text.data() + e.key.at + e.key.codeSize + e.key.nameSize, e.key.digitsSize);
        if (digits.size() == 12 && digits.substr(0, 2) == u"91")
            digits.remove_prefix(2);
        else if (digits.size() == 11 && digits.front() == u'0')
            digits.remove_prefix(1);
        if (digits == wantedView)
            rows.m_rows << e.summary;
    }
    return rows;
}

PatientIndex::PatientKeys PatientIndex::Data::keysOf(const Entry& e) const {
    const std::u16string_view code = codeOf(e), name = nameOf(e), digits = digitsOf(e);
    return PatientKeys{*e.summary,
                       e.extra.createdAt,
                       e.position,
                       e.extra.nameOpens,
                       e.extra.mobileOpens,
                       QStringView(code.data(), qsizetype(code.size())),
                       QStringView(name.data(), qsizetype(name.size())),
                       QStringView(digits.data(), qsizetype(digits.size()))};
}

void PatientIndex::forEachPatient(const std::function<void(const PatientKeys&)>& visit) const {
    const Data& data = *m_data;
    for (const Data::Entry& e : data.newestFirst)
        visit(data.keysOf(e));
}

namespace {

quint32 pairOf(char16_t first, char16_t second) {
    return quint32(first) << 16 | quint32(second);
}

quint32 hashOf(std::u16string_view text) {
    const size_t h = qHash(QStringView(text.data(), qsizetype(text.size())));
    return quint32(h ^ (quint64(h) >> 32));
}

std::u16string_view viewOf(QStringView text) {
    return {text.utf16(), size_t(text.size())};
}

// The first of [from, end) that is not below value, found by doubling steps from `from`
// (the lists are walked forward, so the next one is most often near).
const quint32* skipTo(const quint32* from, const quint32* end, quint32 value) {
    if (from == end || *from >= value)
        return from;
    size_t step = 1;
    const quint32* below = from; // *below < value
    for (;;) {
        const quint32* probe = size_t(end - below) > step ? below + step : end;
        if (probe == end || *probe >= value)
            return std::lower_bound(below + 1, probe, value);
        below = probe;
        step *= 2;
    }
}

} // namespace

const PatientIndex::Data::Lookups& PatientIndex::Data::lookups() const {
    std::call_once(m_lookupsMade, [this] {
        auto made = std::make_unique<Lookups>();
        Lookups& l = *made;
        const quint32 count = quint32(newestFirst.size());
        l.byRank.resize(count);
        for (quint32 i = 0; i < count; ++i)
            l.byRank[i] = i;
        std::sort(l.byRank.begin(), l.byRank.end(), [this](quint32 a, quint32 b) {
            const Entry &x = newestFirst[a], &y = newestFirst[b];
            if (x.extra.createdAt != y.extra.createdAt)
                return x.extra.createdAt > y.extra.createdAt;
            return x.position < y.position;
        });

        // The pairs of each patient, once each, by a slot per distinct pair; then laid out
        // by pair with the ranks in order.
        std::unordered_map<quint32, quint32> slotOf;
        std::vector<quint32> slotCounts;
        std::vector<quint32> slotList;     // each patient's slots, in rank order
        std::vector<quint32> slotsPerRank; // how many each patient has
        slotList.reserve(size_t(count) * 24);
        slotsPerRank.reserve(count);
        std::vector<quint32> own;
        for (quint32 rank = 0; rank < count; ++rank) {
            const Entry& e = newestFirst[l.byRank[rank]];
            own.clear();
            for (const std::u16string_view part : {codeOf(e), nameOf(e)}) {
                for (size_t c = 1; c < part.size(); ++c)
                    own.push_back(pairOf(part[c - 1], part[c]));
            }
            std::sort(own.begin(), own.end());
            own.erase(std::unique(own.begin(), own.end()), own.end());
            for (const quint32 pair : own) {
                const auto [at, added] = slotOf.try_emplace(pair, quint32(slotCounts.size()));
                if (added)
                    slotCounts.push_back(0);
                ++slotCounts[at->second];
                slotList.push_back(at->second);
            }
            slotsPerRank.push_back(quint32(own.size()));
            if (!e.extra.nameOpens)
                l.everyNameOpens = false;
        }
        l.pairs.reserve(slotOf.size());
        for (const auto& [pair, slot] : slotOf)
            l.pairs.push_back(pair);
        std::sort(l.pairs.begin(), l.pairs.end());
        std::vector<quint32> next(slotCounts.size()); // where the slot's next rank goes
        l.pairStarts.reserve(l.pairs.size() + 1);
        quint32 start = 0;
        for (const quint32 pair : l.pairs) {
            l.pairStarts.push_back(start);
            const quint32 slot = slotOf.at(pair);
            next[slot] = start;
            start += slotCounts[slot];
        }
        l.pairStarts.push_back(start);
        l.ranks.resize(start);
        size_t at = 0;
        for (quint32 rank = 0; rank < count; ++rank) {
            for (quint32 k = 0; k < slotsPerRank[rank]; ++k)
                l.ranks[next[slotList[at++]]++] = rank;
        }

        l.codes.reserve(count);
        l.digits.reserve(count);
        for (quint32 rank = 0; rank < count; ++rank) {
            const Entry& e = newestFirst[l.byRank[rank]];
            l.codes.push_back(Hashed{hashOf(codeOf(e)), rank});
            const std::u16string_view digits = digitsOf(e);
            l.digits.push_back(Hashed{hashOf(digits), rank});
            if (digits.size() >= 10)
                l.lastTen.push_back(Hashed{hashOf(digits.substr(digits.size() - 10)), rank});
        }
        for (std::vector<Hashed>* hashed : {&l.codes, &l.digits, &l.lastTen}) {
            std::sort(hashed->begin(), hashed->end());
            hashed->shrink_to_fit();
        }
        m_lookups = std::move(made);
    });
    return *m_lookups;
}

template <typename KeyOf>
void PatientIndex::Data::visitHashed(const std::vector<Hashed>& within, std::u16string_view value, KeyOf keyOf,
                                     const Visit& visit) const {
    const Lookups& l = lookups();
    const quint32 hash = hashOf(value);
    auto at = std::lower_bound(within.begin(), within.end(), Hashed{hash, 0});
    for (; at != within.end() && at->hash == hash; ++at) {
        const Entry& e = newestFirst[l.byRank[at->rank]];
        if (keyOf(e) == value && !visit(keysOf(e)))
            return;
    }
}

void PatientIndex::forEachMaybeContaining(QStringView text, const Visit& visit) const {
    const Data& data = *m_data;
    const Data::Lookups& l = data.lookups();
    if (text.size() < 2) {
        for (const quint32 entry : l.byRank) {
            if (!visit(data.keysOf(data.newestFirst[entry])))
                return;
        }
        return;
    }
    // A code or name that holds the text holds each of its pairs: the patients on every
    // pair's list, walked together from the shortest.
    std::vector<quint32> wanted;
    for (qsizetype c = 1; c < text.size(); ++c)
        wanted.push_back(pairOf(text.at(c - 1).unicode(), text.at(c).unicode()));
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::pair<const quint32*, const quint32*>> lists; // (next, end)
    for (const quint32 pair : wanted) {
        const auto found = std::lower_bound(l.pairs.begin(), l.pairs.end(), pair);
        if (found == l.pairs.end() || *found != pair)
            return;
        const size_t slot = size_t(found - l.pairs.begin());
        lists.emplace_back(l.ranks.data() + l.pairStarts[slot], l.ranks.data() + l.pairStarts[slot + 1]);
    }
    std::sort(lists.begin(), lists.end(),
              [](const auto& a, const auto& b) { return a.second - a.first < b.second - b.first; });
    if (lists.front().first == lists.front().second)
        return;
    quint32 candidate = *lists.front().first;
    for (;;) {
        bool onEvery = true;
        for (auto& [next, end] : lists) {
            next = skipTo(next, end, candidate);
            if (next == end)
                return;
            if (*next != candidate) {
                candidate = *next;
                onEvery = false;
                break;
            }
        }
        if (!onEvery)
            continue;
        if (!visit(data.keysOf(data.newestFirst[l.byRank[candidate]])))
            return;
        auto& [first, firstEnd] = lists.front();
        if (++first == firstEnd)
            return;
        candidate = *first;
    }
}

void PatientIndex::forEachWithCode(QStringView code, const Visit& visit) const {
    const Data& data = *m_data;
    data.visitHashed(
        data.lookups().codes, viewOf(code), [&data](const Data::Entry& e) { return data.codeOf(e); }, visit);
}

void PatientIndex::forEachWithDigits(QStringView digits, const Visit& visit) const {
    const Data& data = *m_data;
    data.visitHashed(
        data.lookups().digits, viewOf(digits), [&data](const Data::Entry& e) { return data.digitsOf(e); }, visit);
}

void PatientIndex::forEachEndingInDigits(QStringView tenDigits, const Visit& visit) const {
    const Data& data = *m_data;
    if (tenDigits.size() != 10)
        return;
    data.visitHashed(
        data.lookups().lastTen, viewOf(tenDigits),
        [&data](const Data::Entry& e) { return data.digitsOf(e).substr(data.digitsOf(e).size() - 10); }, visit);
}

bool PatientIndex::everyNameOpens() const {
    return m_data->lookups().everyNameOpens;
}

} // namespace qv::services
