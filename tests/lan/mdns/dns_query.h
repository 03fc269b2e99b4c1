#pragma once

// Builds DNS queries byte by byte for the codec and responder tests.

#include "lan/mdns/dns_message.h"

#include <QByteArray>
#include <QList>

namespace qv::test {

inline QByteArray u16(quint16 value) {
    QByteArray bytes;
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xff));
    return bytes;
}

inline QByteArray dnsHeader(quint16 id, quint16 flags, quint16 questions) {
    return u16(id) + u16(flags) + u16(questions) + u16(0) + u16(0) + u16(0);
}

// A question with an already encoded name; class IN with the unicast-response bit if asked.
inline QByteArray dnsQuestion(const QByteArray& name, quint16 type, bool unicast) {
    return name + u16(type) + u16(unicast ? 0x8001 : 0x0001);
}

// A query (flags 0) holding the questions in order, names uncompressed.
inline QByteArray dnsQuery(quint16 id, const QList<lan::Question>& questions) {
    QByteArray bytes = dnsHeader(id, 0, static_cast<quint16>(questions.size()));
    for (const lan::Question& q : questions)
        bytes += dnsQuestion(lan::encodeName(q.name), q.type, q.unicastResponse);
    return bytes;
}

} // namespace qv::test
