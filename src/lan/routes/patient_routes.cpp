// The LAN routes of reception's patients: search, registration, edit and removal.

#include "lan/routes/patient_routes.h"
#include "lan/routes/reception_json.h"

#include "domain/mobile_number.h"
#include "domain/person_name.h"

#include <cmath>

namespace qv::lan {

namespace {

// Beyond any age the counter accepts, and well inside the 64-bit range.
constexpr double kAgeBound = 1e6;

// An age member cut to a whole number (fraction dropped). A value too large of either
// sign is brought within kAgeBound first, so the counter refuses it with its own sentence
// for years or months rather than the conversion overflowing.
std::optional<qint64> ageMember(const QJsonObject& body, const QString& name) {
    const std::optional<double> number = numberMember(body, name);
    if (!number)
        return std::nullopt;
    double cut = std::trunc(*number);
    if (!(std::abs(cut) <= kAgeBound))
        cut = cut < 0 ? -kAgeBound : kAgeBound;
    return static_cast<qint64>(cut);
}

// The members a registration and an edit share: the name and mobile number as the
// tablet sent them (empty when absent), refused with the sentences the forms show before
// the counter is asked; then gender and years, which an edit does not keep.
template <typename Fields> void readSharedMembers(const QJsonObject& body, Fields& fields) {
    const std::optional<QString> name = textMember(body, QStringLiteral("name"));
    const std::optional<QString> mobile = textMember(body, QStringLiteral("mobile"));
    if (const std::optional<QString> problem = domain::personNameProblem(name, QStringLiteral("full name")))
        throw LanError(400, QStringLiteral("INVALID_NAME"), *problem);
    if (const std::optional<QString> problem = domain::mobileNumberProblem(mobile))
        throw LanError(400, QStringLiteral("INVALID_MOBILE"), *problem);
    fields.name = name.value_or(QString());
    fields.mobile = mobile.value_or(QString());
    fields.gender = textMember(body, QStringLiteral("gender"));
    fields.ageYears = ageMember(body, QStringLiteral("ageYears"));
}

// A member the edit keeps as stored when the body lacks it; present (even as null), its
// value.
services::Keepable<QString> keepableText(const QJsonObject& body, const QString& name) {
    if (!body.contains(name))
        return services::kKeepStored;
    return textMember(body, name);
}

services::Keepable<qint64> keepableAge(const QJsonObject& body, const QString& name) {
    if (!body.contains(name))
        return services::kKeepStored;
    return ageMember(body, name);
}

const QString& pathId(const LanRequest& request) {
    return request.pathParams.first();
}

} // namespace

PatientRoutes::PatientRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceptionPatients* patients,
                             std::function<void()> afterWrite)
    : m_life(life)
    , m_access(access)
    , m_patients(patients)
    , m_afterWrite(std::move(afterWrite)) {}

async::OwnedTask<LanResponse> PatientRoutes::findPatients(LanRequest request) {
    co_await m_access.require(request, domain::Permission::onboardPatients);
    const QString mobile = request.queryValue(QStringLiteral("mobile")).value_or(QString());
    if (!mobile.trimmed().isEmpty()) {
        const QList<services::RegisteredPatient> found = co_await m_patients->findByMobile(mobile);
        co_return jsonResponse(toJson(found));
    }
    const QString q = request.queryValue(QStringLiteral("q")).value_or(QString());
    const qsizetype typed = q.trimmed().size();
    if (typed >= 2) {
        const QList<services::RegisteredPatient> found = co_await m_patients->findByNameOrCode(q);
        co_return jsonResponse(toJson(found));
    }
    if (typed == 1)
        throw LanError(400, QStringLiteral("SEARCH_TOO_SHORT"),
                       QStringLiteral("Type at least two letters, or the patient’s code."));
    throw LanError(400, QStringLiteral("SEARCH_REQUIRED"),
                   QStringLiteral("Search by mobile number, name or patient code."));
}

async::OwnedTask<LanResponse> PatientRoutes::createPatient(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::onboardPatients);
    const QJsonObject body = readBody(request);
    services::NewPatient patient;
    readSharedMembers(body, patient);
    patient.ageMonths = ageMember(body, QStringLiteral("ageMonths"));
    patient.dob = textMember(body, QStringLiteral("dob"));
    patient.address = textMember(body, QStringLiteral("address"));
    const std::optional<QJsonObject> consent = objectMember(body, QStringLiteral("consent"));
    std::optional<domain::ConsentMethod> method;
    std::optional<QString> noticeVersion;
    if (consent) {
        method = domain::ConsentMethod::counter;
        noticeVersion = textMember(*consent, QStringLiteral("noticeVersion"));
    }

    const services::RegisteredPatient created = co_await m_patients->createPatient(
        RouteAccess::actingAs(request, user), std::move(patient), method, std::move(noticeVersion));
    if (m_afterWrite)
        m_afterWrite();
    co_return jsonResponse(toJson(created));
}

async::OwnedTask<LanResponse> PatientRoutes::updatePatient(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::onboardPatients);
    const QJsonObject body = readBody(request);
    services::PatientEdit edit;
    readSharedMembers(body, edit);
    edit.ageMonths = keepableAge(body, QStringLiteral("ageMonths"));
    edit.dob = keepableText(body, QStringLiteral("dob"));
    edit.address = keepableText(body, QStringLiteral("address"));

    const services::RegisteredPatient updated =
        co_await m_patients->updatePatient(RouteAccess::actingAs(request, user), pathId(request), std::move(edit));
    co_return jsonResponse(toJson(updated));
}

async::OwnedTask<LanResponse> PatientRoutes::removePatient(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::onboardPatients);
    co_await m_patients->removePatient(RouteAccess::actingAs(request, user), pathId(request));
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
