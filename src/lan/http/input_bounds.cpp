/*
 * Two tables give request texts, by member or parameter name, a kind and the words staff read for
 * it, and services::checkText applies them. A JSON body is walked recursively: checkObject looks
 * up a rule for each member, and checkValue applies it to a string or descends into objects and
 * lists. Path segments and query pairs need no such walk and are checked in flat loops. The first
 * refused text ends the check, since the refusal is thrown and nothing here catches it.
 */
#include "lan/http/input_bounds.h"

#include "services/reception/counter_error.h"

#include <QHash>
#include <QJsonArray>

namespace qv::lan {

namespace {

using domain::TextKind;
// The services' text rule: both doors refuse a text alike; lanErrorOf answers its refusal.
using services::checkText;

// A name has one rule wherever it sits in the body, so "name" is bounded alike at the top and
// inside a nested object. Keys match case-sensitively. A member that a route starts to read needs
// an entry here, or its text passes unchecked.
const QHash<QString, FieldRule>& bodyRules() {
    static const QHash<QString, FieldRule> rules{
        // people and devices
        {QStringLiteral("name"), {TextKind::name, QStringLiteral("name")}},
        {QStringLiteral("deviceName"), {TextKind::name, QStringLiteral("tablet name")}},
        {QStringLiteral("username"), {TextKind::line, QStringLiteral("username")}},
        {QStringLiteral("password"), {TextKind::secret, QStringLiteral("password")}},
        {QStringLiteral("current"), {TextKind::secret, QStringLiteral("password")}},
        {QStringLiteral("replacement"), {TextKind::secret, QStringLiteral("new password")}},
        {QStringLiteral("fingerprint"), {TextKind::line, QStringLiteral("tablet fingerprint")}},
        {QStringLiteral("deviceFingerprint"), {TextKind::line, QStringLiteral("tablet fingerprint")}},
        {QStringLiteral("platform"), {TextKind::line, QStringLiteral("tablet platform")}},
        {QStringLiteral("devicePlatform"), {TextKind::line, QStringLiteral("tablet platform")}},
        {QStringLiteral("code"), {TextKind::line, QStringLiteral("code")}},
        // patients
        {QStringLiteral("mobile"), {TextKind::line, QStringLiteral("mobile number")}},
        {QStringLiteral("gender"), {TextKind::line, QStringLiteral("gender")}},
        {QStringLiteral("dob"), {TextKind::line, QStringLiteral("date of birth")}},
        {QStringLiteral("address"), {TextKind::text, QStringLiteral("address")}},
        {QStringLiteral("noticeVersion"), {TextKind::line, QStringLiteral("notice version")}},
        // queue and bills
        {QStringLiteral("patientId"), {TextKind::id, QStringLiteral("patient's identifier")}},
        {QStringLiteral("doctorUserId"), {TextKind::id, QStringLiteral("doctor's identifier")}},
        {QStringLiteral("visitId"), {TextKind::id, QStringLiteral("visit's identifier")}},
        {QStringLiteral("linkedPrescriptionItemId"), {TextKind::id, QStringLiteral("prescription line's identifier")}},
        {QStringLiteral("sessionDate"), {TextKind::line, QStringLiteral("date")}},
        {QStringLiteral("complaintText"), {TextKind::text, QStringLiteral("complaint")}},
        {QStringLiteral("reason"), {TextKind::text, QStringLiteral("reason")}},
        {QStringLiteral("mode"), {TextKind::line, QStringLiteral("payment mode")}},
        {QStringLiteral("status"), {TextKind::line, QStringLiteral("status")}},
        {QStringLiteral("dispenseStatus"), {TextKind::line, QStringLiteral("status")}},
        {QStringLiteral("mark"), {TextKind::line, QStringLiteral("mark")}},
        {QStringLiteral("description"), {TextKind::line, QStringLiteral("line of the bill")}},
        {QStringLiteral("remarks"), {TextKind::text, QStringLiteral("remark")}},
        {QStringLiteral("instructions"), {TextKind::text, QStringLiteral("instructions note")}},
        {QStringLiteral("text"), {TextKind::text, QStringLiteral("remark")}},
        // tablets' audit events
        {QStringLiteral("action"), {TextKind::line, QStringLiteral("action")}},
        {QStringLiteral("entity"), {TextKind::line, QStringLiteral("entity")}},
        {QStringLiteral("entityId"), {TextKind::line, QStringLiteral("entity")}},
        {QStringLiteral("actorUserId"), {TextKind::id, QStringLiteral("user's identifier")}},
        {QStringLiteral("note"), {TextKind::text, QStringLiteral("note")}},
    };
    return rules;
}

// A name missing here still gets a rule from queryFieldRule, so an entry matters only where the
// kind or the label must differ from that fallback.
const QHash<QString, FieldRule>& queryRules() {
    static const QHash<QString, FieldRule> rules{
        {QStringLiteral("doctorUserId"), {TextKind::id, QStringLiteral("doctor's identifier")}},
        {QStringLiteral("mobile"), {TextKind::line, QStringLiteral("mobile number")}},
        {QStringLiteral("q"), {TextKind::line, QStringLiteral("search")}},
    };
    return rules;
}

void checkValue(const QJsonValue& value, const std::optional<FieldRule>& rule);

// A bill line that names a prescription item may carry that item's text as it stands,
// whatever the text holds: the counter service judges its description against the item.
bool carriesPrescribedText(const QJsonObject& object) {
    // A null, a number or an empty string does not count as a link, so the description beside it
    // is checked like any other.
    const QJsonValue link = object.value(QStringLiteral("linkedPrescriptionItemId"));
    return link.isString() && !link.toString().isEmpty();
}

void checkObject(const QJsonObject& object) {
    // Decided once per object, so in a list of bill lines each line is judged by its own link and
    // not by its neighbour's.
    const bool linked = carriesPrescribedText(object);
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Only the description is spared: the link itself is still checked as an id, and the
        // line's other listed members by their own rules.
        if (linked && it.key() == QLatin1String("description"))
            continue;
        checkValue(it.value(), bodyFieldRule(it.key()));
    }
}

// A member no route reads is not looked at; lists and objects are looked into, since the
// members routes read may sit inside them (a bill's lines, a consent, audit events).
void checkValue(const QJsonValue& value, const std::optional<FieldRule>& rule) {
    if (value.isString()) {
        if (rule)
            checkText(value.toString(), rule->kind, rule->label);
    } else if (value.isObject()) {
        checkObject(value.toObject());
    } else if (value.isArray()) {
        // The list's own rule goes on to its items: with "remarks": ["a", "b"] both strings are
        // checked as remarks. An object in the list drops that rule and goes by its members' names
        // instead.
        for (const QJsonValue& item : value.toArray())
            checkValue(item, rule);
    }
}

} // namespace

// An empty result makes checkValue pass over a string but still descend into a list or an object,
// so listed members below an unlisted one are found.
std::optional<FieldRule> bodyFieldRule(const QString& member) {
    const auto found = bodyRules().constFind(member);
    if (found == bodyRules().constEnd())
        return std::nullopt;
    return *found;
}

FieldRule queryFieldRule(const QString& name) {
    return queryRules().value(name, FieldRule{TextKind::line, QStringLiteral("search")});
}

void checkBodyTexts(const QJsonObject& body) {
    checkObject(body);
}

void checkRequestTexts(const LanRequest& request) {
    for (const QString& segment : request.pathParams)
        checkText(segment, TextKind::id, QStringLiteral("record's identifier"));
    for (const auto& [name, value] : request.query) {
        // The name is the client's text as much as the value, so it is checked too, before its
        // lookup. A repeated parameter has each of its values checked, though queryValue gives
        // only the first.
        checkText(name, TextKind::line, QStringLiteral("search"));
        const FieldRule rule = queryFieldRule(name);
        checkText(value, rule.kind, rule.label);
    }
}

} // namespace qv::lan
