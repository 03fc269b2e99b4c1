#pragma once

// The small part of the DNS wire format that the mDNS responder needs: reading the
// questions of a query and writing response messages. Names are written uncompressed and
// read with compression pointers followed only backwards. No state, no I/O.

#include "domain/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <utility>

namespace qv::lan {

// A record or name that cannot be written in DNS form. The message names what was refused.
class DnsFormatError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit DnsFormatError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

namespace dns {
inline constexpr quint16 kTypeA = 1;
inline constexpr quint16 kTypePtr = 12;
inline constexpr quint16 kTypeTxt = 16;
inline constexpr quint16 kTypeAaaa = 28;
inline constexpr quint16 kTypeSrv = 33;
inline constexpr quint16 kTypeAny = 255;
} // namespace dns

struct Question {
    QStringList name; // labels, without the empty root label
    quint16 type = 0;
    bool unicastResponse = false; // top bit of the question class
    bool operator==(const Question&) const = default;
};

// A decoded query or response: only the header's ID and QR bit and the questions are read.
struct Message {
    quint16 id = 0;
    bool isResponse = false;
    QList<Question> questions;
};

// A resource record of class IN to be written; `data` is the already encoded RDATA.
struct Record {
    QStringList name;
    quint16 type = 0;
    quint32 ttl = 0;
    QByteArray data;
    bool cacheFlush = false; // top bit of the record class
    bool operator==(const Record&) const = default;
};

// TXT entries as key and value, in the order they are written.
using TxtEntries = QList<std::pair<QString, QString>>;

// A response (QR and AA set) without questions: the answers, then the additional records.
// Throws DnsFormatError when a record's name cannot be encoded.
QByteArray buildResponse(const QList<Record>& answers, const QList<Record>& additional = {}, quint16 id = 0);

// Decodes a datagram's header and questions; none when they cannot be read. Never throws.
std::optional<Message> parseMessage(const QByteArray& bytes);

// Labels as length-prefixed UTF-8, closed by a zero byte; never compressed, case and any
// dot inside a label kept. Throws DnsFormatError for a label over 63 bytes or an empty one.
QByteArray encodeName(const QStringList& labels);

// The four bytes of A record data from dotted-decimal text. Throws DnsFormatError.
QByteArray aData(const QString& address);

// SRV record data: priority 0, weight 0, the port and the target name.
QByteArray srvData(quint16 port, const QStringList& target);

// TXT record data: one "key=value" string per entry in order; one empty string when there
// are no entries. Throws DnsFormatError for an entry over 255 bytes.
QByteArray txtData(const TxtEntries& entries);

// One part of a dotted-decimal IPv4 address: 0 to 255 in ASCII digits; -1 for anything else.
int ipv4Part(QStringView part);

// Whether two names are the same, ignoring case.
bool sameName(const QStringList& a, const QStringList& b);

// The name reader behind parseMessage, visible for its tests.
struct NameRead {
    QStringList labels;
    qsizetype next = 0; // the position just after the name (after the first pointer, if any)
};
std::optional<NameRead> readName(const QByteArray& message, qsizetype position);

} // namespace qv::lan
