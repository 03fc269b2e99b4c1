// The patients as reception sees them: registering, editing, removing,
// finding by mobile number or by name or code, and withdrawing consent.

#include "services/reception/reception_patients.h"

#include "domain/ids.h"
#include "domain/patient_age.h"
#include "domain/search_key.h"
#include "services/said.h"
#include "sync/ids.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <algorithm>
#include <exception>

namespace qv::services {

namespace {

const QString kPatientEntity = QStringLiteral("patient");
const QString kConsentEntity = QStringLiteral("patient_consent");
const QString kReception = QStringLiteral("RECEPTION");
constexpr qsizetype kMostFound = 50;

CounterError invalidAge(const QString& message) {
    return CounterError(400, QStringLiteral("INVALID_AGE"), message);
}

CounterError noSuchPatient() {
    return CounterError(404, QStringLiteral("NOT_FOUND"), QStringLiteral("No such patient."));
}

// The name and the mobile number's blind index that registration and edit both require,
// checked in that order.
struct Identity {
    QString name;
    QString mobile;
    QString mobileBi;
};

// The texts of a registration or an edit, held to their bounds before anything is sealed:
// a name or a line with a control character would reach screens and receipts as it is.
void checkPatientTexts(const QString& name, const QString& mobile, const std::optional<QString>& gender,
                       const std::optional<QString>& dob, const std::optional<QString>& address) {
    using domain::TextKind;
    checkText(name, TextKind::name, QStringLiteral("name"));
    checkText(mobile, TextKind::line, QStringLiteral("mobile number"));
    checkText(gender, TextKind::line, QStringLiteral("gender"));
    checkText(dob, TextKind::line, QStringLiteral("date of birth"));
    checkText(address, TextKind::text, QStringLiteral("address"));
}

Identity requiredIdentity(const security::TenantKeys& keys, const QString& name, const QString& mobile) {
    Identity identity{name.trimmed(), mobile.trimmed(), {}};
    if (identity.name.isEmpty())
        throw CounterError(400, QStringLiteral("NAME_REQUIRED"), QStringLiteral("A patient needs a name."));
    const std::optional<QString> index = security::blindIndex(keys, identity.mobile);
    if (!index)
        throw CounterError(400, QStringLiteral("MOBILE_REQUIRED"), QStringLiteral("A patient needs a mobile number."));
    identity.mobileBi = *index;
    return identity;
}

// ---- registration

// Everything a registration needs, sealed and stamped on the UI loop before its job.
struct Registration {
    QString id;
    QString tenantId;
    QString clinicCode;
    std::optional<QString> actorUserId;
    qint64 now = 0;
    QByteArray name;
    QByteArray mobile;
    QString mobileBi;
    std::optional<QString> gender;
    SettledAge age;
    std::optional<QByteArray> dob;
    std::optional<QByteArray> address;
    std::optional<QString> consentMethod;
    QString consentId;
    QString noticeVersion;
};

db::Patient registerIn(sync::SyncedTx& tx, const Registration& r) {
    const auto& patients = tx.database().patients();
    // Removed patients count: a sequence is never given twice.
    const qint64 sequence = tx.tx().maxOf(patients, patients.sequence).value_or(0) + 1;

    db::Patient row;
    row.tenantId = r.tenantId;
    row.updatedAt = r.now;
    row.id = r.id;
    row.sequence = sequence;
    row.patientCode = domain::formatPatientCode(sequence, r.clinicCode);
    row.mobile = r.mobile;
    row.mobileBi = r.mobileBi;
    row.name = r.name;
    row.gender = r.gender;
    row.ageYears = r.age.ageYears;
    row.ageMonths = r.age.ageMonths;
    row.dob = r.dob;
    row.address = r.address;
    row.source = kReception;
    row.createdByUserId = r.actorUserId;
    row.createdAt = r.now;
    tx.put(kPatientEntity, row);

    if (r.consentMethod) {
        db::PatientConsent consent;
        consent.tenantId = r.tenantId;
        consent.updatedAt = r.now;
        consent.id = r.consentId;
        consent.patientId = r.id;
        consent.method = *r.consentMethod;
        consent.noticeVersion = r.noticeVersion;
        consent.givenAt = r.now;
        consent.recordedByUserId = r.actorUserId;
        consent.createdAt = r.now;
        tx.put(kConsentEntity, consent);
    }
    return tx.tx().selectOne(patients, db::Query(patients.id.eq(r.id)));
}

// The jobs are made in plain functions and awaited by the caller: g++ 12 destroys the
// captures of a lambda passed inside a co_await expression twice.
QCoro::Task<db::Patient> registerJob(const sync::SyncedWrite& writes, Registration r) {
    return writes.run([r](sync::SyncedTx& tx) { return registerIn(tx, r); });
}

// ---- edit

// The stored row changed between the edit's read and its write: the kept values may be
// stale, so the edit is worked out again.
struct StaleEdit {};

QCoro::Task<std::optional<db::Patient>> readAnyPatient(db::ClinicDatabase& d, QString id) {
    const auto& patients = d.patients();
    return d.selectOptional(patients, db::Query(patients.id.eq(id)));
}

db::Patient editIn(sync::SyncedTx& tx, const db::Patient& read, const db::PatientsCompanion& row) {
    const auto& patients = tx.database().patients();
    const std::optional<db::Patient> current = tx.tx().selectOptional(patients, db::Query(patients.id.eq(read.id)));
    if (!current)
        throw noSuchPatient();
    if (!(*current == read))
        throw StaleEdit{};
    tx.put(kPatientEntity, row);
    return tx.tx().selectOne(patients, db::Query(patients.id.eq(read.id)));
}

QCoro::Task<db::Patient> editJob(const sync::SyncedWrite& writes, db::Patient read, db::PatientsCompanion row) {
    return writes.run([read, row](sync::SyncedTx& tx) { return editIn(tx, read, row); });
}

// ---- removal

QString removeIn(sync::SyncedTx& tx, const QString& id) {
    const auto& patients = tx.database().patients();
    const std::optional<db::Patient> patient = tx.tx().selectOptional(patients, db::Query(patients.id.eq(id)));
    if (!patient)
        throw noSuchPatient();
    // Counted in the transaction that writes the tombstone, so a token or visit written
    // for the patient meanwhile is never left under a removed patient.
    const QList<db::ResultRow> counted = tx.tx().rawSelect(
        QStringLiteral("SELECT (SELECT COUNT(*) FROM tokens WHERE patient_id = ? AND deleted_at IS NULL) + "
                       "(SELECT COUNT(*) FROM visits WHERE patient_id = ? AND deleted_at IS NULL) AS n"),
        {id, id});
    if (counted.value(0).integer(QStringLiteral("n")).value_or(0) > 0)
        throw CounterError(409, QStringLiteral("HAS_RECORDS"),
                           QStringLiteral("This patient has tokens or consultations on record and cannot be removed. "
                                          "Their history names them."));
    tx.tombstone(kPatientEntity, id);
    return patient->patientCode;
}

QCoro::Task<QString> removeJob(const sync::SyncedWrite& writes, QString id) {
    return writes.run([id](sync::SyncedTx& tx) { return removeIn(tx, id); });
}

// ---- searches

QSet<QString> idsWithRecordsIn(db::Transaction& tx, const QStringList& patientIds) {
    QSet<QString> withRecords;
    if (patientIds.isEmpty())
        return withRecords;
    // One "?" per id: the ids are bound, never written into the statement.
    QStringList marks;
    QList<db::DbValue> args;
    for (const QString& id : patientIds) {
        marks << QStringLiteral("?");
        args << id;
    }
    const QString placeholders = marks.join(QLatin1Char(','));
    const QList<db::ResultRow> rows = tx.rawSelect(
        QStringLiteral("SELECT patient_id AS pid FROM tokens WHERE deleted_at IS NULL AND patient_id IN (") +
            placeholders +
            QStringLiteral(") UNION SELECT patient_id AS pid FROM visits WHERE deleted_at IS NULL AND "
                           "patient_id IN (") +
            placeholders + QLatin1Char(')'),
        args + args);
    for (const db::ResultRow& row : rows) {
        if (const std::optional<QString> pid = row.text(QStringLiteral("pid")))
            withRecords.insert(*pid);
    }
    return withRecords;
}

QCoro::Task<QSet<QString>> readIdsWithRecords(db::ClinicDatabase& d, QStringList ids) {
    return d.run([ids](db::Transaction& tx) { return idsWithRecordsIn(tx, ids); });
}

// Whether a word of the name (split at runs of white space, any Unicode white space)
// starts with the text; without making the words, since every patient is asked. A word
// holds no white space, so a text that does starts none.
bool aWordStartsWith(QStringView name, QStringView text) {
    for (QChar c : text) {
        if (c.isSpace())
            return false;
    }
    for (qsizetype at = name.indexOf(text); at >= 0; at = name.indexOf(text, at + 1)) {
        if (at == 0 || name.at(at - 1).isSpace())
            return true;
    }
    return false;
}

// The searches fail as reading the stored row would: for a name, or a mobile number, that
// cannot be opened.
void requireOpened(bool opens) {
    if (!opens)
        throw security::ClinicalCryptoError(QStringLiteral("A patient's sealed value cannot be opened here."));
}

// 0: the code is the text; 1: the code, the name or a word of the name starts with it;
// 2: the code or the name contains it; none: no match. Both sides are search keys
// (domain::searchKey), so every spelling of a name that draws the same matches.
std::optional<int> matchRank(QStringView code, QStringView name, QStringView text) {
    // Every rank below needs the text inside the code or the name: most patients are
    // passed over on these two looks alone.
    if (!code.contains(text) && !name.contains(text))
        return std::nullopt;
    if (code == text)
        return 0;
    if (code.startsWith(text) || name.startsWith(text))
        return 1;
    if (aWordStartsWith(name, text))
        return 1;
    if (code.contains(text) || name.contains(text))
        return 2;
    return std::nullopt;
}

// An indexed patient as the counter answers with it (as patientValue answers with a stored
// row), the age worked out from the date of birth at nowMs.
RegisteredPatient indexedValue(const services::PatientSummary& patient, bool removable, qint64 nowMs) {
    const std::optional<domain::PatientAge> fromDob = domain::ageFromDob(patient.dob, nowMs);
    RegisteredPatient value;
    value.id = patient.id;
    value.patientCode = patient.patientCode;
    value.name = patient.name;
    value.mobile = patient.mobile;
    value.gender = patient.gender;
    value.ageYears = fromDob ? std::optional<qint64>(fromDob->years()) : patient.ageYears;
    value.ageMonths = fromDob ? std::optional<qint64>(fromDob->months()) : patient.ageMonths;
    value.dob = patient.dob;
    value.address = patient.address;
    value.removable = removable;
    return value;
}

// A search's matches in the order they are answered, read from the index it is given.
using Matcher = std::function<QList<const services::PatientSummary*>(const services::PatientIndex&)>;

// The values of a search's matches, made on a pool thread, or the error that failed it.
struct Matched {
    QList<RegisteredPatient> values;
    std::exception_ptr error;
};

// Runs the matcher off the UI loop, so that the loop (the desktop's window, every other LAN
// request) never waits for a search: the built index is immutable and shared, so a pool
// thread may read it while the loop goes on. The values are made there too.
QCoro::Task<Matched> matchOffTheLoop(services::PatientIndex index, Matcher match, qint64 nowMs) {
    QFuture<Matched> walking = QtConcurrent::run(QThreadPool::globalInstance(), [index, match, nowMs] {
        Matched matched;
        try {
            for (const services::PatientSummary* patient : match(index))
                matched.values.append(indexedValue(*patient, true, nowMs));
        } catch (...) {
            matched.error = std::current_exception();
        }
        return matched;
    });
    co_await qCoro(walking).waitForFinished();
    Matched matched = walking.takeResult();
    if (matched.error)
        std::rethrow_exception(matched.error);
    co_return matched;
}

// What both searches end with: the matches, found off the loop, as the counter answers them,
// each removable unless the patient has a live token or visit.
async::OwnedTask<QList<RegisteredPatient>> answerMatches(ReceptionPatients& patients, qint64 nowMs,
                                                         services::PatientIndex index, Matcher match) {
    auto matching = matchOffTheLoop(std::move(index), std::move(match), nowMs);
    Matched matched = co_await std::move(matching);
    QStringList ids;
    for (const RegisteredPatient& value : matched.values)
        ids << value.id;
    const QSet<QString> withRecords = co_await patients.idsWithRecords(ids);
    for (RegisteredPatient& value : matched.values)
        value.removable = !withRecords.contains(value.id);
    co_return matched.values;
}

// ---- consent withdrawal

struct Withdrawn {
    int count = 0;
    std::optional<QString> patientCode;
};

Withdrawn withdrawIn(sync::SyncedTx& tx, const QString& patientId, const std::optional<QString>& actorUserId,
                     qint64 now) {
    const auto& consents = tx.database().patientConsents();
    const QList<db::PatientConsent> open =
        tx.tx().select(consents, db::Query(consents.patientId.eq(patientId) && consents.deletedAt.isNull() &&
                                           consents.withdrawnAt.isNull()));
    Withdrawn withdrawn;
    for (const db::PatientConsent& consent : open) {
        db::PatientConsentsCompanion change = db::toCompanion(consent);
        change.withdrawnAt = std::optional<qint64>(now);
        change.withdrawnByUserId = actorUserId;
        change.updatedAt = now;
        tx.put(kConsentEntity, change);
        ++withdrawn.count;
    }
    if (withdrawn.count > 0) {
        const auto& patients = tx.database().patients();
        if (const auto patient = tx.tx().selectOptional(patients, db::Query(patients.id.eq(patientId))))
            withdrawn.patientCode = patient->patientCode;
    }
    return withdrawn;
}

QCoro::Task<Withdrawn> withdrawJob(const sync::SyncedWrite& writes, QString patientId,
                                   std::optional<QString> actorUserId) {
    return writes.run(
        [patientId, actorUserId](sync::SyncedTx& tx) { return withdrawIn(tx, patientId, actorUserId, tx.now()); });
}

} // namespace

ReceptionPatients::ReceptionPatients(ReceptionContext& context)
    : m_context(context) {}

SettledAge ReceptionPatients::settleAge(std::optional<QString> dob, std::optional<qint64> ageYears,
                                        std::optional<qint64> ageMonths, qint64 nowMs) {
    const std::optional<QString> given = services::saidOrNull(dob);
    if (given) {
        if (const std::optional<QString> problem = domain::dobProblem(given, nowMs))
            throw invalidAge(*problem);
    } else if (ageYears || ageMonths) {
        if (ageYears && (*ageYears < 0 || *ageYears > 130))
            throw invalidAge(QStringLiteral("Age must be between 0 and 130 years."));
        if (ageMonths && (*ageMonths < 0 || *ageMonths > 11))
            throw invalidAge(QStringLiteral("Months must be between 0 and 11."));
    }
    const std::optional<domain::PatientAge> age =
        domain::storedAge(given, domain::AgeYears(ageYears), domain::AgeMonths(ageMonths), nowMs);
    SettledAge settled;
    settled.dob = given;
    if (age)
        settled.ageYears = age->years();
    if (given)
        settled.ageMonths = age ? std::optional<qint64>(age->months()) : std::nullopt;
    else
        settled.ageMonths = ageMonths;
    return settled;
}

RegisteredPatient ReceptionPatients::patientValue(const db::Patient& patient) const {
    const std::optional<QString> dob = m_context.openOrNull(patient.dob);
    const std::optional<domain::PatientAge> fromDob = domain::ageFromDob(dob, m_context.now());
    RegisteredPatient value;
    value.id = patient.id;
    value.patientCode = patient.patientCode;
    value.name = security::openField(m_context.keys(), patient.name).value_or(QString());
    value.mobile = security::openField(m_context.keys(), patient.mobile).value_or(QString());
    value.gender = patient.gender;
    value.ageYears = fromDob ? std::optional<qint64>(fromDob->years()) : patient.ageYears;
    value.ageMonths = fromDob ? std::optional<qint64>(fromDob->months()) : patient.ageMonths;
    value.dob = dob;
    value.address = m_context.openOrNull(patient.address);
    value.removable = true;
    return value;
}

async::OwnedTask<QSet<QString>> ReceptionPatients::idsWithRecords(QStringList patientIds) {
    if (patientIds.isEmpty())
        co_return QSet<QString>();
    co_return co_await readIdsWithRecords(m_context.database(), std::move(patientIds));
}

async::OwnedTask<RegisteredPatient> ReceptionPatients::createPatient(AuditContext context, NewPatient patient,
                                                                     std::optional<domain::ConsentMethod> consentMethod,
                                                                     std::optional<QString> noticeVersion) {
    checkPatientTexts(patient.name, patient.mobile, patient.gender, patient.dob, patient.address);
    checkText(noticeVersion, domain::TextKind::line, QStringLiteral("notice version"));
    const Identity identity = requiredIdentity(m_context.keys(), patient.name, patient.mobile);

    Registration r;
    r.now = m_context.now();
    r.id = sync::randomId();
    r.age = settleAge(patient.dob, patient.ageYears, patient.ageMonths, r.now);
    const std::optional<QString> address = services::saidOrNull(patient.address);

    r.tenantId = m_context.tenantId();
    r.clinicCode = m_context.clinicCode();
    r.actorUserId = context.actorUserId;
    r.name = *security::sealField(m_context.keys(), identity.name);
    r.mobile = *security::sealField(m_context.keys(), identity.mobile);
    r.mobileBi = identity.mobileBi;
    r.gender = checkedText(patient.gender, domain::TextKind::line, QStringLiteral("gender"));
    r.dob = security::sealField(m_context.keys(), r.age.dob);
    r.address = security::sealField(m_context.keys(), address);
    if (consentMethod) {
        r.consentMethod = consentMethod->wire();
        r.consentId = sync::randomId();
        r.noticeVersion = noticeVersion.value_or(kDefaultNoticeVersion);
    }

    const db::Patient stored = co_await registerJob(m_context.writes(), std::move(r));
    const RegisteredPatient registered = patientValue(stored);

    AuditEvent event;
    event.action = QStringLiteral("patient.registered");
    event.entity = kPatientEntity;
    event.entityId = stored.patientCode;
    event.note = QStringLiteral("saved on this computer");
    co_await m_context.audit(std::move(context), std::move(event));
    co_return registered;
}

async::OwnedTask<RegisteredPatient> ReceptionPatients::updatePatient(AuditContext context, QString id,
                                                                     PatientEdit edit) {
    checkPatientTexts(edit.name, edit.mobile, edit.gender,
                      edit.dob.keepsStored() ? std::optional<QString>() : edit.dob.value(),
                      edit.address.keepsStored() ? std::optional<QString>() : edit.address.value());
    const Identity identity = requiredIdentity(m_context.keys(), edit.name, edit.mobile);

    std::optional<db::Patient> written;
    // A change landing between the read and the write makes the kept values stale: the
    // edit is worked out again over the newer row, a few times at most.
    for (int attempt = 1; !written; ++attempt) {
        const std::optional<db::Patient> stored = co_await readAnyPatient(m_context.database(), id);
        if (!stored)
            throw noSuchPatient();
        const qint64 now = m_context.now();

        std::optional<QString> dob = edit.dob.value();
        bool keepSealedDob = false;
        if (edit.dob.keepsStored()) {
            dob = m_context.openOrNull(stored->dob);
            // A stored date this computer cannot open stays as it is rather than being lost.
            keepSealedDob = stored->dob && !dob;
        }
        std::optional<qint64> months = edit.ageMonths.value();
        if (edit.ageMonths.keepsStored())
            months = edit.ageYears == stored->ageYears ? stored->ageMonths : std::nullopt;
        const SettledAge age = settleAge(dob, edit.ageYears, months, now);

        std::optional<QByteArray> address;
        if (edit.address.keepsStored())
            address = stored->address;
        else
            address = security::sealField(m_context.keys(), services::saidOrNull(edit.address.value()));

        // Every column but the tombstone and the cloud's sequence: a removed patient stays
        // removed.
        db::PatientsCompanion row;
        row.tenantId = m_context.tenantId();
        row.updatedAt = now;
        row.id = stored->id;
        row.sequence = stored->sequence;
        row.patientCode = stored->patientCode;
        row.mobile = *security::sealField(m_context.keys(), identity.mobile);
        row.mobileBi = identity.mobileBi;
        row.name = *security::sealField(m_context.keys(), identity.name);
        row.gender = checkedText(edit.gender, domain::TextKind::line, QStringLiteral("gender"));
        row.ageYears = age.ageYears;
        row.ageMonths = age.ageMonths;
        row.dob = keepSealedDob ? stored->dob : security::sealField(m_context.keys(), age.dob);
        row.address = address;
        row.bloodGroup = stored->bloodGroup;
        row.source = stored->source;
        row.createdByUserId = stored->createdByUserId;
        row.createdAt = stored->createdAt;

        try {
            auto editing = editJob(m_context.writes(), *stored, std::move(row));
            written = co_await editing;
        } catch (const StaleEdit&) {
            if (attempt >= 3)
                throw CounterError(409, QStringLiteral("EDIT_CONFLICT"),
                                   QStringLiteral("This patient was being changed elsewhere at the same moment. "
                                                  "Open the patient again and retry."));
        }
    }

    const RegisteredPatient updated = patientValue(*written);
    AuditEvent event;
    event.action = QStringLiteral("patient.updated");
    event.entity = kPatientEntity;
    event.entityId = written->patientCode;
    co_await m_context.audit(std::move(context), std::move(event));
    co_return updated;
}

async::OwnedTask<void> ReceptionPatients::removePatient(AuditContext context, QString id) {
    const QString code = co_await removeJob(m_context.writes(), std::move(id));
    AuditEvent event;
    event.action = QStringLiteral("patient.removed");
    event.entity = kPatientEntity;
    event.entityId = code;
    co_await m_context.audit(std::move(context), std::move(event));
}

async::OwnedTask<QList<RegisteredPatient>> ReceptionPatients::findByMobile(QString mobile) {
    // The stored blind index is of the number as typed at registration, normalised; the
    // index holds that number opened, so the same normal form finds the same patients.
    const QString wanted = security::normaliseForIndex(mobile);
    if (wanted.isEmpty())
        co_return QList<RegisteredPatient>();
    const services::PatientIndex index = co_await m_context.patientIndex().current();
    QString wantedDigits;
    for (QChar c : wanted) {
        if (c >= u'0' && c <= u'9')
            wantedDigits.append(c);
    }
    const bool tenDigits = wantedDigits.size() == 10 && wantedDigits.size() == wanted.size();
    Matcher matcher = [wanted, wantedDigits, tenDigits](const services::PatientIndex& patients) {
        // A number that normalises to the wanted text holds these digits: at its end when
        // they are the ten of a phone number, else as all its digits.
        QList<std::pair<qsizetype, const services::PatientSummary*>> matches; // by position
        const services::PatientIndex::Visit visit = [&](const services::PatientIndex::PatientKeys& keys) {
            if (!keys.mobileOpens || security::normaliseForIndex(keys.summary.mobile) != wanted)
                return true;
            requireOpened(keys.nameOpens);
            matches.append({keys.position, &keys.summary});
            return true;
        };
        if (tenDigits)
            patients.forEachEndingInDigits(wantedDigits, visit);
        else
            patients.forEachWithDigits(wantedDigits, visit);
        std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QList<const services::PatientSummary*> found;
        for (const auto& match : matches)
            found << match.second;
        return found;
    };
    co_return co_await answerMatches(*this, m_context.now(), index, std::move(matcher));
}

async::OwnedTask<QList<RegisteredPatient>> ReceptionPatients::findByNameOrCode(QString text) {
    const QString wanted = domain::searchKey(text);
    if (wanted.size() < 2)
        co_return QList<RegisteredPatient>();

    const services::PatientIndex index = co_await m_context.patientIndex().current();
    Matcher matcher = [wanted](const services::PatientIndex& patients) {
        requireOpened(patients.everyNameOpens());
        // Best rank, then newest registered, then the order the database keeps them in:
        // the lookups give the patients in the last two orders, so each rank is kept in the
        // order found, and the walk ends once the first two ranks fill the answer.
        QList<const services::PatientSummary*> ranked[3];
        patients.forEachWithCode(wanted, [&](const services::PatientIndex::PatientKeys& keys) {
            ranked[0] << &keys.summary;
            return true;
        });
        patients.forEachMaybeContaining(wanted, [&](const services::PatientIndex::PatientKeys& keys) {
            const std::optional<int> rank = matchRank(keys.code, keys.name, wanted);
            if (rank && *rank > 0 && ranked[*rank].size() < kMostFound)
                ranked[*rank] << &keys.summary;
            return ranked[0].size() + ranked[1].size() < kMostFound;
        });
        QList<const services::PatientSummary*> found = ranked[0] + ranked[1] + ranked[2];
        if (found.size() > kMostFound)
            found.resize(kMostFound);
        return found;
    };
    co_return co_await answerMatches(*this, m_context.now(), index, std::move(matcher));
}

async::OwnedTask<bool> ReceptionPatients::withdrawConsent(AuditContext context, QString patientId) {
    const Withdrawn withdrawn = co_await withdrawJob(m_context.writes(), patientId, context.actorUserId);
    if (withdrawn.count == 0)
        co_return false;
    AuditEvent event;
    event.action = QStringLiteral("patient.consent_withdrawn");
    event.entity = kPatientEntity;
    event.entityId = withdrawn.patientCode;
    co_await m_context.audit(std::move(context), std::move(event));
    co_return true;
}

} // namespace qv::services
