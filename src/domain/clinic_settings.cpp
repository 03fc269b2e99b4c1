/*
 * Converts the clinic's settings to and from JSON and makes changed copies of them. fromJson
 * starts from the defaults and passes each field by reference to the reader for its kind, while
 * toJson sends the contact texts through writeText and inserts the rest directly. Both directions
 * must spell every key alike: a key that differs on one side would be read as missing and silently
 * take its default.
 */
#include "domain/clinic_settings.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace qv::domain {

namespace {

// Each reader gives false when the member is there with a value of the wrong kind; a
// missing or null member leaves the target as it is.

bool readInt(const QJsonObject& json, const QString& key, int& target) {
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isDouble())
        return false;
    // Truncation comes before the range test, so 90.9 gives 90 and 2147483647.5 is still accepted
    // as 2147483647.
    const double truncated = std::trunc(value.toDouble());
    // Checked as a double first: converting an out-of-range double is undefined.
    if (!std::isfinite(truncated) || truncated < double(std::numeric_limits<int>::min()) ||
        truncated > double(std::numeric_limits<int>::max()))
        return false;
    target = int(truncated);
    return true;
}

bool readBool(const QJsonObject& json, const QString& key, bool& target) {
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    // Nothing is converted: a 1 or the text "true" counts as the wrong kind.
    if (!value.isBool())
        return false;
    target = value.toBool();
    return true;
}

bool readText(const QJsonObject& json, const QString& key, std::optional<QString>& target) {
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    target = value.toString();
    return true;
}

void writeText(QJsonObject& json, const QString& key, const std::optional<QString>& value) {
    // A key left out reads back as none, so an empty text becomes none after one write and read.
    if (value && !value->isEmpty())
        json.insert(key, *value);
}

} // namespace

ClinicSettings ClinicSettings::copyWith(const Switches& switches) const {
    ClinicSettings copy = *this;
    // The test is whether the optional is set, not what it holds, so a switch set to false is
    // copied too.
    if (switches.doctorMayEnterAmount)
        copy.doctorMayEnterAmount = *switches.doctorMayEnterAmount;
    if (switches.whatsappEnabled)
        copy.whatsappEnabled = *switches.whatsappEnabled;
    return copy;
}

std::optional<ClinicSettings> ClinicSettings::fromJson(const QJsonObject& json) {
    ClinicSettings s;
    // The chain stops at the first reader that fails. By then s may be partly filled, but it is
    // dropped, so no caller gets a half-read mix.
    const bool ok = readInt(json, QStringLiteral("editWindowMinutes"), s.editWindowMinutes) &&
                    readInt(json, QStringLiteral("averageConsultSeconds"), s.averageConsultSeconds) &&
                    readBool(json, QStringLiteral("doctorMayEnterAmount"), s.doctorMayEnterAmount) &&
                    readText(json, QStringLiteral("address"), s.address) &&
                    readText(json, QStringLiteral("phone"), s.phone) &&
                    readText(json, QStringLiteral("email"), s.email) &&
                    readBool(json, QStringLiteral("whatsappEnabled"), s.whatsappEnabled);
    if (!ok)
        return std::nullopt;
    return s;
}

QJsonObject ClinicSettings::toJson() const {
    QJsonObject json;
    json.insert(QStringLiteral("editWindowMinutes"), qint64(editWindowMinutes));
    json.insert(QStringLiteral("averageConsultSeconds"), qint64(averageConsultSeconds));
    json.insert(QStringLiteral("doctorMayEnterAmount"), doctorMayEnterAmount);
    writeText(json, QStringLiteral("address"), address);
    writeText(json, QStringLiteral("phone"), phone);
    writeText(json, QStringLiteral("email"), email);
    json.insert(QStringLiteral("whatsappEnabled"), whatsappEnabled);
    return json;
}

} // namespace qv::domain
