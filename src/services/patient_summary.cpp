/*
 * Opens the sealed fields of patient and flag rows into the summaries that screens show. Both
 * builders open through openMarked, which puts a fallback in place of a value that cannot be
 * opened and marks it, and the marks end in each summary's readable. The display methods then
 * derive initials, age and a masked number from the opened fields.
 */
#include "services/patient_summary.h"

#include "domain/ids.h"
#include "domain/patient_age.h"
#include "domain/person_name.h"

#include <QDateTime>

namespace qv::services {

QString PatientSummary::initials() const {
    return domain::nameInitials(name);
}

std::optional<QString> PatientSummary::ageLabel(std::optional<qint64> nowMs) const {
    // Zero is a valid time here: the clock is read only when nowMs holds no value.
    return domain::displayAge(dob, domain::AgeYears(ageYears), domain::AgeMonths(ageMonths),
                              nowMs ? *nowMs : QDateTime::currentMSecsSinceEpoch());
}

QString PatientSummary::maskedMobile() const {
    return domain::maskMobile(mobile);
}

namespace {

struct Opened {
    std::optional<QString> value;
    bool readable = true;
};

// A sealed value opened, or the fallback with the mark that it could not be.
Opened openMarked(const security::TenantKeys& keys, const std::optional<QByteArray>& sealed,
                  const std::optional<QString>& fallback) {
    try {
        return Opened{security::openField(keys, sealed), true};
    } catch (const security::ClinicalCryptoError&) {
        // Only a crypto error turns into the fallback; any other exception passes on to the
        // caller. An absent value with readable still true was opened to nothing and did not fail.
        return Opened{fallback, false};
    }
}

} // namespace

PatientFlagSummary flagSummaryOf(const db::PatientFlag& flag, const security::TenantKeys& keys) {
    PatientFlagSummary s{flag.id, flag.kind, QString(), flag.severity};
    const Opened label = openMarked(keys, flag.label, kCannotBeReadHere);
    s.label = label.value.value_or(QString());
    s.readable = label.readable;
    return s;
}

PatientSummary patientSummaryOf(const db::Patient& patient, QList<PatientFlagSummary> flags,
                                std::optional<qint64> lastVisitAt, const security::TenantKeys& keys) {
    PatientSummary s;
    s.id = patient.id;
    s.patientCode = patient.patientCode;
    const Opened name = openMarked(keys, patient.name, kCannotBeReadHere);
    const Opened mobile = openMarked(keys, patient.mobile, QString());
    const Opened dob = openMarked(keys, patient.dob, std::nullopt);
    const Opened address = openMarked(keys, patient.address, std::nullopt);
    s.name = name.value.value_or(QString());
    s.mobile = mobile.value.value_or(QString());
    s.ageYears = patient.ageYears;
    s.ageMonths = patient.ageMonths;
    s.dob = dob.value;
    s.address = address.value;
    // One failure marks the whole patient: with only the mobile unreadable, the name still shows
    // but readable is false. Flags carry their own marks and do not count here.
    s.readable = name.readable && mobile.readable && dob.readable && address.readable;
    s.gender = patient.gender;
    s.lastVisitAt = lastVisitAt;
    s.flags = std::move(flags);
    return s;
}

} // namespace qv::services
