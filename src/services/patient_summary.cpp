#include "services/patient_summary.h"

#include "domain/ids.h"
#include "domain/patient_age.h"

#include <QDateTime>

namespace qv::services {

namespace {

// The first code point of the word starting at `at`, upper-cased.
QString firstLetterAt(const QString& text, qsizetype at) {
    char32_t cp = text.at(at).unicode();
    if (text.at(at).isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        cp = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
    const char32_t upper = QChar::toUpper(cp);
    return QString::fromUcs4(&upper, 1);
}

} // namespace

QString PatientSummary::initials() const {
    qsizetype firstStart = -1;
    qsizetype lastStart = -1;
    bool inWord = false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const bool space = name.at(i).isSpace();
        if (!space && !inWord) {
            if (firstStart < 0)
                firstStart = i;
            lastStart = i;
        }
        inWord = !space;
    }
    if (firstStart < 0)
        return QStringLiteral("?");
    if (lastStart == firstStart)
        return firstLetterAt(name, firstStart);
    return firstLetterAt(name, firstStart) + firstLetterAt(name, lastStart);
}

std::optional<QString> PatientSummary::ageLabel(std::optional<qint64> nowMs) const {
    return domain::displayAge(dob, domain::AgeYears(ageYears), domain::AgeMonths(ageMonths),
                              nowMs ? *nowMs : QDateTime::currentMSecsSinceEpoch());
}

QString PatientSummary::maskedMobile() const {
    return domain::maskMobile(mobile);
}

PatientFlagSummary flagSummaryOf(const db::PatientFlag& flag, const security::TenantKeys& keys) {
    return PatientFlagSummary{flag.id, flag.kind,
                              security::openFieldOr(keys, flag.label, kCannotBeReadHere).value_or(QString()),
                              flag.severity};
}

PatientSummary patientSummaryOf(const db::Patient& patient, QList<PatientFlagSummary> flags,
                                std::optional<qint64> lastVisitAt, const security::TenantKeys& keys) {
    PatientSummary s;
    s.id = patient.id;
    s.patientCode = patient.patientCode;
    s.name = security::openFieldOr(keys, patient.name, kCannotBeReadHere).value_or(QString());
    s.mobile = security::openFieldOr(keys, patient.mobile, QString()).value_or(QString());
    s.ageYears = patient.ageYears;
    s.ageMonths = patient.ageMonths;
    s.dob = security::openFieldOr(keys, patient.dob, std::nullopt);
    s.address = security::openFieldOr(keys, patient.address, std::nullopt);
    s.gender = patient.gender;
    s.lastVisitAt = lastVisitAt;
    s.flags = std::move(flags);
    return s;
}

} // namespace qv::services
