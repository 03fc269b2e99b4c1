#pragma once

// The bounds on every text a LAN route takes: body members by their name, path segments as
// identifiers, query values as single lines. A text past its bound, or holding a character
// its kind refuses, is answered 400 before the route reads or writes anything.

#include "domain/text_bounds.h"
#include "lan/http/lan_http.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace qv::lan {

// The kind of a body member or query value by its name, and the words naming it to staff.
// Every member a route reads has one; a member no route reads has none and is not looked at.
struct FieldRule {
    domain::TextKind kind = domain::TextKind::text;
    QString label;
};
std::optional<FieldRule> bodyFieldRule(const QString& member);
FieldRule queryFieldRule(const QString& name);

// Every text anywhere in the body (inside lists and objects too), by its member's rule; the
// description of a bill line that names a prescription item is left to the counter service,
// which takes that item's own text as it stands.
void checkBodyTexts(const QJsonObject& body);
// The path's identifiers and the query's values.
void checkRequestTexts(const LanRequest& request);

} // namespace qv::lan
