#pragma once

// Typed readers of the members of a JSON object that outside callers sent: a member of
// another type than asked for is refused, never read as a default.

#include "domain/errors.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qv::domain {

// A body member of another type than the route declares, or a number that does not fit.
// Answered 500, as any other internal failure.
class MemberTypeError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit MemberTypeError(const QString& reason)
        : std::runtime_error(reason.toStdString()) {}
};

// Typed readers of body members: absent or null -> nothing; another type -> MemberTypeError.
std::optional<QString> textMember(const QJsonObject& body, const QString& name);
std::optional<double> numberMember(const QJsonObject& body, const QString& name);
std::optional<QJsonArray> listMember(const QJsonObject& body, const QString& name);
std::optional<QJsonObject> objectMember(const QJsonObject& body, const QString& name);
// A number member cut to a whole number (fraction dropped); a value outside the 64-bit
// range (or not finite) -> MemberTypeError.
std::optional<qint64> wholeNumberMember(const QJsonObject& body, const QString& name);

// A whole JSON number (no fraction) within the 64-bit range, else nothing.
std::optional<qint64> exactWholeNumber(const QJsonValue& value);

} // namespace qv::domain
