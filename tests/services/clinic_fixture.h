#pragma once

// A clinic database in a temporary folder with rows sealed under a test key, for the
// reader tests. Each helper writes one row and waits for it.

#include "db/database.h"
#include "security/field_crypto.h"
#include "support/test_support.h"

#include <QTest>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

#include <optional>
#include <stdexcept>

namespace qv::test {

inline security::TenantKeys keysOf(char data, char index) {
    return security::parseIssuedKeys(
        QVariantMap{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, data).toBase64())},
                    {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, index).toBase64())}});
}

// The clinic's keys, and another clinic's (values sealed under it cannot be opened here).
inline security::TenantKeys clinicKeys() {
    return keysOf('d', 'i');
}
inline security::TenantKeys otherKeys() {
    return keysOf('D', 'I');
}

inline const QString kTenant = QStringLiteral("tenant-1");

// What a test patient is made of; designated initializers pick what a case needs.
struct PatientShape {
    QString name = QStringLiteral("Asha Rao");
    QString mobile = QStringLiteral("9876543210");
    std::optional<QString> dob{};
    std::optional<QString> address{};
    std::optional<qint64> ageYears{};
    std::optional<qint64> ageMonths{};
    std::optional<QString> gender{};
    std::optional<qint64> deletedAt{};
    // Seals every value under these keys instead of the clinic's.
    std::optional<security::TenantKeys> sealedUnder{};
};

// A row of a synced table with the columns every test row shares.
template <typename Row> Row syncedRow(const QString& id, std::optional<qint64> deletedAt) {
    Row row;
    row.tenantId = kTenant;
    row.updatedAt = 1;
    row.deletedAt = deletedAt;
    row.id = id;
    return row;
}

// Work nobody awaits (an audit row written after the answer was given, say) is a chain of
// jobs on the database's worker: each round queues one job behind it and lets its next step
// start, so a file dropped after enough rounds is dropped under nobody.
inline void settleJobs(db::ClinicDatabase& db, int rounds = 20) {
    for (int round = 0; round < rounds; ++round)
        qv::test::waitFor(db.count(db.users()));
}

// What a test wants to see of the statements the database starts: called on the database
// worker, at the start of each statement, before it takes any lock.
class StatementWatch {
public:
    void watch(std::function<void(const QString&)> observer) {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_observer = std::move(observer);
    }
    void operator()(const QString& sql) {
        std::function<void(const QString&)> observer;
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            observer = m_observer;
        }
        if (observer)
            observer(sql);
    }

private:
    std::mutex m_lock;
    std::function<void(const QString&)> m_observer;
};

struct ClinicFixture {
    TempFolder folder;
    std::shared_ptr<StatementWatch> statements = std::make_shared<StatementWatch>();
    db::ClinicDatabase db{
        folder.file(QStringLiteral("clinic.sqlite")),
        db::DatabaseOptions{.statementObserver = [watch = statements](const QString& sql) { (*watch)(sql); }}};
    security::TenantKeys keys = clinicKeys();

    QByteArray seal(const QString& text, const security::TenantKeys& under) const {
        return *security::sealField(under, text);
    }
    QByteArray seal(const QString& text) const { return seal(text, keys); }

    db::Patient patient(const QString& id, const QString& code, const PatientShape& shape = PatientShape()) {
        const security::TenantKeys& under = shape.sealedUnder ? *shape.sealedUnder : keys;
        auto row = syncedRow<db::Patient>(id, shape.deletedAt);
        row.sequence = 1;
        row.patientCode = code;
        row.mobile = seal(shape.mobile, under);
        row.mobileBi = QStringLiteral("bi-") + id;
        row.name = seal(shape.name, under);
        row.gender = shape.gender;
        row.ageYears = shape.ageYears;
        row.ageMonths = shape.ageMonths;
        row.dob = security::sealField(under, shape.dob);
        row.address = security::sealField(under, shape.address);
        row.source = QStringLiteral("DESKTOP");
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.patients(), row));
        return row;
    }

    void flag(const QString& id, const QString& patientId, const QString& label,
              std::optional<qint64> deletedAt = std::nullopt,
              std::optional<security::TenantKeys> under = std::nullopt) {
        auto row = syncedRow<db::PatientFlag>(id, deletedAt);
        row.patientId = patientId;
        row.kind = QStringLiteral("ALLERGY");
        row.label = seal(label, under ? *under : keys);
        row.severity = QStringLiteral("WARNING");
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.patientFlags(), row));
    }

    void session(const QString& id, const QString& doctorUserId, const QString& day,
                 std::optional<qint64> deletedAt = std::nullopt) {
        auto row = syncedRow<db::QueueSession>(id, deletedAt);
        row.doctorUserId = doctorUserId;
        row.sessionDate = day;
        row.status = QStringLiteral("OPEN");
        qv::test::waitFor(db.insert(db.queueSessions(), row));
    }

    void token(const QString& id, const QString& sessionId, qint64 number, const QString& patientId,
               const QString& status = QStringLiteral("WAITING"), std::optional<QString> complaint = std::nullopt,
               std::optional<qint64> deletedAt = std::nullopt) {
        auto row = syncedRow<db::Token>(id, deletedAt);
        row.sessionId = sessionId;
        row.number = number;
        row.patientId = patientId;
        row.status = status;
        row.source = QStringLiteral("COUNTER");
        row.complaintText = security::sealField(keys, complaint);
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.tokens(), row));
    }

    void visit(const QString& id, const QString& patientId, const QString& status, std::optional<qint64> signedAt,
               std::optional<QString> tokenId = std::nullopt, std::optional<qint64> deletedAt = std::nullopt,
               std::optional<qint64> suggestedAmountPaise = std::nullopt,
               std::optional<QByteArray> sealedDiagnosis = std::nullopt) {
        auto row = syncedRow<db::Visit>(id, deletedAt);
        row.tokenId = tokenId;
        row.patientId = patientId;
        row.doctorUserId = QStringLiteral("doc-1");
        row.status = status;
        row.signedAt = signedAt;
        row.suggestedAmountPaise = suggestedAmountPaise;
        row.diagnosis = sealedDiagnosis;
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.visits(), row));
    }

    void bill(const QString& id, const QString& visitId, const QString& status,
              std::optional<qint64> deletedAt = std::nullopt) {
        auto row = syncedRow<db::Bill>(id, deletedAt);
        row.visitId = visitId;
        row.patientId = QStringLiteral("p-any");
        row.billNumber = QStringLiteral("QV-2026-") + id;
        row.year = 2026;
        row.sequence = 1;
        row.amountSource = QStringLiteral("DOCTOR");
        row.status = status;
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.bills(), row));
    }
};

// One raw write in a transaction that then fails; nothing of it may stay.
inline void writeThenRollBack(db::ClinicDatabase& db, const QString& sql, const db::TableBase* table) {
    bool failed = false;
    try {
        qv::test::waitFor(db.transaction([&sql, table](db::Transaction& tx) {
            tx.rawWrite(sql, {}, {table});
            throw std::runtime_error("refused");
        }));
    } catch (const std::runtime_error&) {
        failed = true;
    }
    QVERIFY(failed);
}

} // namespace qv::test
