#pragma once

// The values reception hands the counter when it registers or edits a patient.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

namespace qv::services {

// The marker of an edit that leaves a value as stored (the tablet sent no such member).
struct KeepStored {};
inline constexpr KeepStored kKeepStored{};

// A value an edit may leave alone: keep the stored one, clear it (none), or set it.
template <typename T> class Keepable {
public:
    Keepable(KeepStored) {}
    Keepable(std::nullopt_t)
        : m_keep(false) {}
    Keepable(std::optional<T> value)
        : m_keep(false)
        , m_value(std::move(value)) {}
    Keepable(T value)
        : m_keep(false)
        , m_value(std::move(value)) {}

    bool keepsStored() const { return m_keep; }
    // The new value; only meaningful when !keepsStored().
    const std::optional<T>& value() const { return m_value; }

private:
    bool m_keep = true;
    std::optional<T> m_value;
};

// A new patient as typed: name and mobile as sent (the counter trims them), the rest
// optional. Ages are whole numbers.
struct NewPatient {
    QString name;
    QString mobile;
    std::optional<QString> gender{};
    std::optional<qint64> ageYears{};
    std::optional<qint64> ageMonths{};
    std::optional<QString> dob{};
    std::optional<QString> address{};
};

// An edit of a stored patient. Gender and years have no keep marker: leaving them out
// clears them.
struct PatientEdit {
    QString name;
    QString mobile;
    std::optional<QString> gender{};
    std::optional<qint64> ageYears{};
    Keepable<qint64> ageMonths = kKeepStored;
    Keepable<QString> dob = kKeepStored;
    Keepable<QString> address = kKeepStored;
};

// The age columns of a patient after settling: years (0 when only months were given),
// months (as given, or worked out from the date of birth), and the trimmed date of birth.
struct SettledAge {
    std::optional<qint64> ageYears;
    std::optional<qint64> ageMonths;
    std::optional<QString> dob;
    bool operator==(const SettledAge&) const = default;
};

// The notice version a consent records when the caller names none.
inline const QString kDefaultNoticeVersion = QStringLiteral("2026-10-21");

} // namespace qv::services
