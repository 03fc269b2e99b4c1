/*
 * Reads members of a JSON object by type and throws MemberTypeError on a mismatch. The member
 * readers share present, which folds absent and null into nothing, and wrongType, which names the
 * member. Whole numbers take a second path through storedInteger, so that large values do not lose
 * digits by passing through a double.
 */
#include "domain/json_members.h"

#include <QVariant>

#include <cmath>

namespace qv::domain {

namespace {

[[noreturn]] void wrongType(const QString& name, const char* expected) {
    throw MemberTypeError(QStringLiteral("member %1 is not %2").arg(name, QLatin1String(expected)));
}

std::optional<QJsonValue> present(const QJsonObject& body, const QString& name) {
    const auto it = body.constFind(name);
    if (it == body.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

// A number the parser kept as a 64-bit integer (beyond 2^53 a double would round it).
std::optional<qint64> storedInteger(const QJsonValue& value) {
    const QVariant variant = value.toVariant();
    // toVariant yields LongLong only for a value held as an integer; one held as a double takes
    // the callers' slower path.
    if (variant.typeId() == QMetaType::LongLong)
        return variant.toLongLong();
    return std::nullopt;
}

// 2^63 as a double: every double below it (and at or above -2^63) converts to qint64.
constexpr double kTwoTo63 = 9223372036854775808.0;

} // namespace

std::optional<QString> textMember(const QJsonObject& body, const QString& name) {
    const auto value = present(body, name);
    if (!value)
        return std::nullopt;
    if (!value->isString())
        wrongType(name, "text");
    return value->toString();
}

std::optional<double> numberMember(const QJsonObject& body, const QString& name) {
    const auto value = present(body, name);
    if (!value)
        return std::nullopt;
    if (!value->isDouble())
        wrongType(name, "a number");
    return value->toDouble();
}

std::optional<QJsonArray> listMember(const QJsonObject& body, const QString& name) {
    const auto value = present(body, name);
    if (!value)
        return std::nullopt;
    if (!value->isArray())
        wrongType(name, "a list");
    return value->toArray();
}

std::optional<QJsonObject> objectMember(const QJsonObject& body, const QString& name) {
    const auto value = present(body, name);
    if (!value)
        return std::nullopt;
    if (!value->isObject())
        wrongType(name, "an object");
    return value->toObject();
}

std::optional<qint64> wholeNumberMember(const QJsonObject& body, const QString& name) {
    // Runs first for its checks: it returns nothing for a missing member and throws for a
    // non-number, so the second lookup below finds a number.
    const auto number = numberMember(body, name);
    if (!number)
        return std::nullopt;
    // Without this, 9007199254740993 (2^53 + 1) would come back as 9007199254740992.
    if (const auto exact = storedInteger(body.value(name)))
        return exact;
    const double cut = std::trunc(*number);
    // The limits are uneven because -2^63 fits a qint64 and 2^63 does not. The test must precede
    // the cast, which is undefined for a value out of range.
    if (!std::isfinite(cut) || cut >= kTwoTo63 || cut < -kTwoTo63)
        throw MemberTypeError(QStringLiteral("member %1 is out of range").arg(name));
    return static_cast<qint64>(cut);
}

std::optional<qint64> exactWholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    if (const auto exact = storedInteger(value))
        return exact;
    const double number = value.toDouble();
    // Unlike wholeNumberMember, a fraction is refused rather than cut: 3.0 gives 3, 3.5 gives
    // nothing.
    if (!std::isfinite(number) || std::trunc(number) != number || number >= kTwoTo63 || number < -kTwoTo63)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace qv::domain
