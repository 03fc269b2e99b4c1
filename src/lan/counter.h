#pragma once

// CounterService: the business logic behind the clinic's LAN API. This holds the clinic's
// identity and the audit entry point that the LAN server records its own events through;
// the counter's queue, patient and billing operations build on the same class.

#include "domain/errors.h"
#include "lan/audit_event.h"

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <stdexcept>

namespace qv::lan {

// A refusal the caller must see: the HTTP status, a stable upper-case code and a sentence
// for the user. The LAN answers it as {"error": code, "message": message}.
class CounterError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    CounterError(int status, QString error, QString message)
        : std::runtime_error(message.toStdString())
        , m_status(status)
        , m_error(std::move(error))
        , m_message(std::move(message)) {}
    int status() const { return m_status; }
    const QString& error() const { return m_error; }
    const QString& message() const { return m_message; }

private:
    int m_status;
    QString m_error;
    QString m_message;
};

struct CounterInputs {
    QString clinicCode;
    QString clinicName;
    // Writes one audit row (the clinic's audit writer); its failures are swallowed here.
    AuditWriter audit;
};

class CounterService {
public:
    explicit CounterService(CounterInputs inputs);

    const QString& clinicCode() const { return m_inputs.clinicCode; }
    const QString& clinicName() const { return m_inputs.clinicName; }

    // {"code": the clinic code, "name": the clinic name}, a new object on every call.
    QJsonObject clinic() const;

    // Records one audit event in the given request context; completes when the attempt has
    // ended and never fails.
    QCoro::Task<void> recordEvent(AuditContext context, AuditEvent event) const;

private:
    CounterInputs m_inputs;
};

} // namespace qv::lan
