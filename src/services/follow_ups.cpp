#include "services/follow_ups.h"

#include "domain/patient_age.h"

#include <QHash>
#include <QJsonValue>

#include <memory>

namespace qv::services {

namespace {

const QString kSigned = QStringLiteral("SIGNED");

// The visits whose follow-up day may lie within [from, to], found through the index of
// visits by status and day without walking it: a stored text reads as a day when, once
// trimmed, it is four digits, a dash, two digits, a dash and two digits. So a text that
// reads as a day within the bounds either starts with a space (below "1" when the space
// is ASCII, at or above U+0080 when not) or a year's leading zero (below "1"), or it is
// that day's own text, perhaps with spaces after it: from `from` up to `to` followed by
// the highest character. Values stored as other types than text sort below or above every
// text and fall in the first two ranges. Reading every candidate's day then keeps exactly
// the visits in the bounds.
db::Expr mayFallWithin(const db::VisitsTable& visits, const std::optional<QString>& from,
                       const std::optional<QString>& to) {
    const QString table = db::quoteName(visits.entityName());
    const QString day = db::quoteName(visits.followUpDate.name());
    const QString status = db::quoteName(visits.status.name());
    const QString signedWithDay =
        QStringLiteral("SELECT rowid FROM %1 WHERE %2 = ? AND %3 IS NOT NULL").arg(table, status, day);
    QString inBounds = signedWithDay;
    db::DbValues args{kSigned};
    if (from) {
        inBounds += QStringLiteral(" AND %1 >= ?").arg(day);
        args << *from;
    }
    if (to) {
        inBounds += QStringLiteral(" AND %1 <= ?").arg(day);
        args << *to + QStringLiteral("\U0010FFFF");
    }
    const QString belowDigits = signedWithDay + QStringLiteral(" AND %1 < ?").arg(day);
    const QString aboveAscii = signedWithDay + QStringLiteral(" AND %1 >= ?").arg(day);
    args << kSigned << QStringLiteral("1") << kSigned << QString(QChar(0x80));
    return db::Expr::fragment(QStringLiteral("%1.rowid IN (%2 UNION ALL %3 UNION ALL %4)")
                                  .arg(db::quoteName(visits.aliasedName()), inBounds, belowDigits, aboveAscii),
                              args);
}

// What a follow-up entry is made of, as stored: only the columns the entries show.
struct FollowUpRow {
    QString visitId;
    QString patientId;
    QString doctorUserId;
    std::optional<QString> followUpDate;
    std::optional<QByteArray> diagnosis;
    QString patientCode;
    QByteArray name;
    QByteArray mobile;
    std::optional<qint64> ageYears;
    std::optional<qint64> ageMonths;
    std::optional<QByteArray> dob;
    std::optional<QString> markStatus; // absent without a live mark
    std::optional<qint64> markedAt;
};

// The one follow-up statement: each live signed visit with a follow-up date that no other
// live visit of its patient is newer than, with its live patient and its live mark; only
// among the candidates when given. Each row is read in place into the few values shown.
QList<FollowUpRow> selectFollowUpRows(db::Transaction& tx, const db::ClinicDatabase& d,
                                      const db::Expr& candidates = {}) {
    const auto& visits = d.visits();
    const auto& patients = d.patients();
    const auto& marks = d.followUpMarks();
    const db::VisitsTable newer = visits.aliasCopy(QStringLiteral("newer_visit"));

    const db::Expr newerExists = db::Expr::fragment(
        QStringLiteral("EXISTS (SELECT 1 FROM ") + db::quoteName(visits.entityName()) + QStringLiteral(" AS ") +
        db::quoteName(newer.aliasedName()) + QStringLiteral(" WHERE ") + newer.patientId.qualified() +
        QStringLiteral(" = ") + visits.patientId.qualified() + QStringLiteral(" AND ") + newer.deletedAt.qualified() +
        QStringLiteral(" IS NULL AND ") + newer.createdAt.qualified() + QStringLiteral(" > ") +
        visits.createdAt.qualified() + QLatin1Char(')'));
    // The candidates are signed visits with a day already; their list leads the search then.
    const db::Expr signedWithDay =
        candidates.isEmpty() ? visits.status.eq(kSigned) && visits.followUpDate.isNotNull() : candidates;
    const db::Expr keep =
        signedWithDay && visits.deletedAt.isNull() && visits.followUpDate.ne(QString()) && !newerExists;
    const db::Expr patientOn = patients.id.eq(visits.patientId) && patients.deletedAt.isNull();
    const db::Expr markOn = marks.id.eq(visits.id) && marks.deletedAt.isNull();

    const QStringList columns{
        visits.id.qualified(),           visits.patientId.qualified(), visits.doctorUserId.qualified(),
        visits.followUpDate.qualified(), visits.diagnosis.qualified(), patients.patientCode.qualified(),
        patients.name.qualified(),       patients.mobile.qualified(),  patients.ageYears.qualified(),
        patients.ageMonths.qualified(),  patients.dob.qualified(),     marks.id.qualified(),
        marks.status.qualified(),        marks.markedAt.qualified()};
    // Equal days and creation times in the order of the visits' rows, as the walk of the
    // index by day gives them.
    const QString sql = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                        db::quoteName(visits.entityName()) + QStringLiteral(" JOIN ") +
                        db::quoteName(patients.entityName()) + QStringLiteral(" ON ") + patientOn.sql() +
                        QStringLiteral(" LEFT JOIN ") + db::quoteName(marks.entityName()) + QStringLiteral(" ON ") +
                        markOn.sql() + QStringLiteral(" WHERE ") + keep.sql() + QStringLiteral(" ORDER BY ") +
                        visits.followUpDate.qualified() + QStringLiteral(", ") + visits.createdAt.qualified() +
                        QStringLiteral(", ") + db::quoteName(visits.aliasedName()) + QStringLiteral(".rowid");
    QList<FollowUpRow> rows;
    tx.rawSelectEach(sql, patientOn.args() + markOn.args() + keep.args(), [&rows](const db::RowCursor& row) {
        FollowUpRow r;
        r.visitId = row.required<QString>(0);
        r.patientId = row.required<QString>(1);
        r.doctorUserId = row.required<QString>(2);
        row.read(3, r.followUpDate);
        row.read(4, r.diagnosis);
        r.patientCode = row.required<QString>(5);
        r.name = row.required<QByteArray>(6);
        r.mobile = row.required<QByteArray>(7);
        row.read(8, r.ageYears);
        row.read(9, r.ageMonths);
        row.read(10, r.dob);
        if (!row.isNull(11)) {
            r.markStatus = row.required<QString>(12);
            r.markedAt = row.required<qint64>(13);
        }
        rows << std::move(r);
    });
    return rows;
}

QCoro::Task<QList<FollowUpRow>> followUpRows(db::ClinicDatabase& db, std::optional<QString> from,
                                             std::optional<QString> to) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, from, to](db::Transaction& tx) {
        return selectFollowUpRows(tx, *d, from || to ? mayFallWithin(d->visits(), from, to) : db::Expr());
    });
}

// Opened values by their sealed bytes, kept by one watched list from one read to the
// next, so that a re-read after a change opens only the values it has not met yet. It
// holds the values of the last whole read and of the one in progress, no more; one read
// uses it at a time. Values that cannot be opened are never kept: they fail every read.
class OpenedValues {
public:
    std::optional<QString> open(const security::TenantKeys& keys, const std::optional<QByteArray>& sealed) {
        if (!sealed)
            return std::nullopt;
        if (const auto found = m_now.constFind(*sealed); found != m_now.cend())
            return *found;
        std::optional<QString> opened;
        if (const auto before = m_before.constFind(*sealed); before != m_before.cend())
            opened = *before;
        else
            opened = security::openField(keys, sealed);
        m_now.insert(*sealed, opened);
        return opened;
    }
    void readEnded() { m_before = std::exchange(m_now, {}); }

private:
    QHash<QByteArray, std::optional<QString>> m_now;
    QHash<QByteArray, std::optional<QString>> m_before;
};

QList<UpcomingVisit> upcomingOf(const QList<FollowUpRow>& rows, const security::TenantKeys& keys,
                                const std::optional<QString>& from, const std::optional<QString>& to,
                                bool openDiagnosis, OpenedValues* kept) {
    OpenedValues once;
    OpenedValues& opened = kept ? *kept : once;
    QList<UpcomingVisit> list;
    for (const FollowUpRow& row : rows) {
        const std::optional<QString> day = domain::parseFollowUpDate(row.followUpDate);
        if (!day)
            continue;
        if ((from && *day < *from) || (to && *day > *to))
            continue;
        UpcomingVisit entry;
        entry.visitId = row.visitId;
        entry.patientId = row.patientId;
        entry.patientCode = row.patientCode;
        entry.patientName = opened.open(keys, row.name).value_or(QString());
        entry.patientMobile = opened.open(keys, row.mobile).value_or(QString());
        entry.doctorUserId = row.doctorUserId;
        entry.followUpDate = *day;
        if (openDiagnosis)
            entry.diagnosis = opened.open(keys, row.diagnosis);
        entry.ageYears = row.ageYears;
        entry.ageMonths = row.ageMonths;
        entry.dob = opened.open(keys, row.dob);
        if (row.markStatus) {
            entry.mark = domain::FollowUpMark::fromWire(*row.markStatus);
            entry.markedAt = row.markedAt;
        }
        list << entry;
    }
    opened.readEnded();
    return list;
}

QCoro::Task<QList<UpcomingVisit>> readUpcomingWith(db::ClinicDatabase& db, security::TenantKeys keys,
                                                   std::optional<QString> from, std::optional<QString> to,
                                                   bool openDiagnosis, std::shared_ptr<OpenedValues> kept) {
    const QList<FollowUpRow> rows = co_await followUpRows(db, from, to);
    co_return upcomingOf(rows, keys, from, to, openDiagnosis, kept.get());
}

} // namespace

std::optional<QString> UpcomingVisit::age(qint64 nowMs) const {
    return domain::displayAge(dob, domain::AgeYears(ageYears), domain::AgeMonths(ageMonths), nowMs);
}

QJsonObject UpcomingVisit::toCounterJson(const std::optional<QString>& doctorName, qint64 nowMs) const {
    QJsonObject json{{QStringLiteral("visitId"), visitId},
                     {QStringLiteral("patientId"), patientId},
                     {QStringLiteral("patientCode"), patientCode},
                     {QStringLiteral("patientName"), patientName},
                     {QStringLiteral("patientMobile"), patientMobile},
                     {QStringLiteral("doctorUserId"), doctorUserId},
                     {QStringLiteral("followUpDate"), followUpDate}};
    if (const std::optional<QString> shown = age(nowMs))
        json.insert(QStringLiteral("patientAge"), *shown);
    if (doctorName)
        json.insert(QStringLiteral("doctorName"), *doctorName);
    if (mark)
        json.insert(QStringLiteral("mark"), mark->wire());
    if (markedAt)
        json.insert(QStringLiteral("markedAt"), QJsonValue(*markedAt));
    return json;
}

QCoro::Task<QList<UpcomingVisit>> readUpcoming(db::ClinicDatabase& db, security::TenantKeys keys,
                                               std::optional<QString> from, std::optional<QString> to) {
    return readUpcomingWith(db, std::move(keys), std::move(from), std::move(to), false, nullptr);
}

std::unique_ptr<LiveView<QList<UpcomingVisit>>> watchUpcoming(db::ClinicDatabase& db, security::TenantKeys keys) {
    const QSet<QString> tables{db.visits().entityName(), db.patients().entityName(), db.followUpMarks().entityName()};
    db::ClinicDatabase* d = &db;
    auto kept = std::make_shared<OpenedValues>();
    return makeLiveView<QList<UpcomingVisit>>(
        db, tables, [d, keys, kept] { return readUpcomingWith(*d, keys, std::nullopt, std::nullopt, true, kept); });
}

} // namespace qv::services
