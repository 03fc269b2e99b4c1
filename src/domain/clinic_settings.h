#pragma once

// The clinic's configuration as one value: what the settings screen edits and the services
// read (the edit window, the average consultation, WhatsApp, the clinic's contact details).
// It is kept as one JSON object in the clinic's synced row.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace qv::domain {

struct ClinicSettings {
    bool whatsappEnabled = false;
    int editWindowMinutes = 60;      // allowed 0 to 1440
    int averageConsultSeconds = 380; // allowed 60 to 3600
    bool doctorMayEnterAmount = true;
    std::optional<QString> address;
    std::optional<QString> phone;
    std::optional<QString> email;

    bool operator==(const ClinicSettings&) const = default;

    // The two switches a caller may change in one go; a field left unset keeps its value.
    struct Switches {
        std::optional<bool> doctorMayEnterAmount = std::nullopt;
        std::optional<bool> whatsappEnabled = std::nullopt;
    };
    ClinicSettings copyWith(const Switches& switches) const;

    // Reads the stored object key by key: a missing or null key takes its default; a number
    // is truncated to an int. A value of another type, or a number outside the int range,
    // fails the whole conversion (none).
    static std::optional<ClinicSettings> fromJson(const QJsonObject& json);
    // The stored object; address, phone and e-mail are left out when empty; numbers are
    // written as integers.
    QJsonObject toJson() const;
};

// Every field at its default, no address, phone or e-mail.
inline const ClinicSettings kDefaultClinicSettings{};

} // namespace qv::domain
