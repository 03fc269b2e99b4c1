#include "services/patient_index.h"

#include "domain/mobile_number.h"

#include <QCoroFuture>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <functional>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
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
// patient's lower-cased code, lower-cased name and mobile digits back to back in one text,
// and the name's words after the first (the first is covered by the name's prefix).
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
    std::vector<QList<PatientSummary>> chunks; // every summary, in the order read
    PatientRows all;                           // views of them in that order (owned by nobody)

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
    bool matches(const Entry& e, std::u16string_view q, std::u16string_view qDigits) const;
};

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
    for (Opened& chunk : opened)
        chunks.push_back(std::move(chunk.summaries)); // the rows stay where they are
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
        const QString code = s.patientCode.toLower();
        const QString name = s.name.toLower();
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

// What every chunk of patients is opened with: the live flags and the latest signing
// times, read before the patients, by patient id (UTF-8), and the keys.
struct Context {
    explicit Context(security::TenantKeys k)
        : keys(std::move(k)) {}
    security::TenantKeys keys;
    QHash<QByteArray, QList<db::PatientFlag>> flagsByPatient; // in the order read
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
        const auto at = context->lastSignedAt.constFind(id);
        opened.summaries << patientSummaryOf(
            patient, std::move(flags),
            at == context->lastSignedAt.constEnd() ? std::nullopt : std::optional<qint64>(*at), context->keys);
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
// ones are read.
QList<QFuture<Opened>> readAndOpen(db::Transaction& tx, const db::ClinicDatabase& d, security::TenantKeys keys) {
    auto context = std::make_shared<Context>(std::move(keys));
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
                         const auto found = context->lastSignedAt.find(patientId);
                         if (found == context->lastSignedAt.end())
                             context->lastSignedAt.insert(QByteArray(patientId.constData(), patientId.size()), at);
                         else if (*found < at)
                             *found = at;
                     });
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
    QList<QFuture<Opened>> chunks;
    StoredChunk chunk;
    const auto startChunk = [&] {
        chunks << QtConcurrent::run(QThreadPool::globalInstance(), openChunk, std::exchange(chunk, {}), ready);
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
    return chunks;
}

// The build's job, made outside the coroutine (a capturing lambda inside a co_await
// expression is destroyed twice).
QCoro::Task<QList<QFuture<Opened>>> startBuild(db::ClinicDatabase& db, security::TenantKeys keys) {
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

QCoro::Task<PatientIndex> PatientIndex::build(db::ClinicDatabase& db, security::TenantKeys keys) {
    QCoro::Task<QList<QFuture<Opened>>> starting = startBuild(db, std::move(keys));
    QList<QFuture<Opened>> chunks = co_await std::move(starting);
    std::vector<Opened> opened;
    opened.reserve(size_t(chunks.size()));
    for (QFuture<Opened>& chunk : chunks) {
        co_await qCoro(chunk).waitForFinished();
        // Taken out of the future, so that the rows move rather than being copied.
        opened.push_back(chunk.takeResult());
    }
    auto data = std::make_shared<Data>();
    data->arrange(std::move(opened));
    PatientIndex index;
    index.m_data = std::move(data);
    co_return index;
}

PatientSearchResult PatientIndex::search(const QString& query, qint64 nowMs, PatientFilter filter) const {
    QElapsedTimer timer;
    timer.start();
    const QString q = query.trimmed().toLower();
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

void PatientIndex::forEachPatient(const std::function<void(const PatientKeys&)>& visit) const {
    const Data& data = *m_data;
    for (const Data::Entry& e : data.newestFirst) {
        const char16_t* at = data.text.data() + e.key.at;
        PatientKeys keys{*e.summary,
                         e.extra.createdAt,
                         e.position,
                         e.extra.nameOpens,
                         e.extra.mobileOpens,
                         QStringView(at, e.key.codeSize),
                         QStringView(at + e.key.codeSize, e.key.nameSize),
                         QStringView(at + e.key.codeSize + e.key.nameSize, e.key.digitsSize)};
        visit(keys);
    }
}

} // namespace qv::services
