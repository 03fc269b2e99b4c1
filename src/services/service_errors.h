#pragma once

// Refusals of the clinic services that name the argument at fault.

#include "domain/errors.h"

#include <QString>

#include <stdexcept>

namespace qv::services {

// An argument a service refuses before writing anything. what() is the sentence to show;
// the argument's name and the value as passed are kept beside it.
class InvalidArgumentError : public std::invalid_argument, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    InvalidArgumentError(QString name, QString value, const QString& message)
        : std::invalid_argument(message.toStdString())
        , m_name(std::move(name))
        , m_value(std::move(value)) {}
    QString message() const { return QString::fromUtf8(what()); }
    const QString& name() const { return m_name; }
    const QString& value() const { return m_value; }

private:
    QString m_name;
    QString m_value;
};

} // namespace qv::services
