/*
 * Encodes DNS responses and decodes the header and questions of queries. Writing goes through
 * Writer, which collects bytes in one buffer: encodeName and the data builders for SRV and TXT
 * make record data with it, and buildResponse wraps such data into whole records. Reading goes
 * through readName, whose next position tells parseMessage where a question's type and class
 * begin. The encoders throw DnsFormatError on input they refuse, while the readers return nullopt.
 */
#include "lan/mdns/dns_message.h"

namespace qv::lan {

namespace {

constexpr int kMaxLabelBytes = 63;
constexpr int kMaxTxtEntryBytes = 255;
constexpr int kHeaderBytes = 12;
// Backward pointers alone do not rule out a loop: a one-byte label at 12 followed at 14 by a
// pointer to 12 meets that pointer again and again. The seventeenth hop ends it.
constexpr int kMaxPointers = 16;
// The longest name DNS allows, counted in wire form (length bytes and the closing zero).
// Without it a datagram full of questions pointing at one long name would decode into
// a number of labels that grows with the square of its size.
constexpr qsizetype kMaxNameWireBytes = 255;

// A growing byte buffer with big-endian fields.
class Writer {
public:
    void u8(quint8 value) { m_bytes.append(static_cast<char>(value)); }
    void u16(quint16 value) {
        u8(static_cast<quint8>(value >> 8));
        u8(static_cast<quint8>(value & 0xff));
    }
    void u32(quint32 value) {
        u16(static_cast<quint16>(value >> 16));
        u16(static_cast<quint16>(value & 0xffff));
    }
    void bytes(const QByteArray& data) { m_bytes.append(data); }
    void name(const QStringList& labels) {
        for (const QString& label : labels) {
            const QByteArray utf8 = label.toUtf8();
            if (utf8.size() > kMaxLabelBytes)
                throw DnsFormatError(QStringLiteral("label too long for DNS: \"%1\"").arg(label));
            // A zero length byte would end the name early and turn the rest into garbage.
            if (utf8.isEmpty())
                throw DnsFormatError(QStringLiteral("empty label in a DNS name"));
            u8(static_cast<quint8>(utf8.size()));
            m_bytes.append(utf8);
        }
        u8(0);
    }
    // Leaves the writer empty, so the bytes move out without a copy.
    QByteArray take() { return std::exchange(m_bytes, {}); }

private:
    QByteArray m_bytes;
};

void writeRecord(Writer& out, const Record& record) {
    out.name(record.name);
    out.u16(record.type);
    // Class IN is 1. The top bit added in 0x8001 tells receivers to replace what they have cached
    // for this name and type instead of adding to it.
    out.u16(record.cacheFlush ? 0x8001 : 0x0001);
    out.u32(record.ttl);
    out.u16(static_cast<quint16>(record.data.size()));
    out.bytes(record.data);
}

// The caller must have checked that at + 1 lies inside the buffer. The casts to quint8 stop a byte
// such as 0xff from being sign-extended where char is signed.
quint16 readU16(const QByteArray& bytes, qsizetype at) {
    return static_cast<quint16>((static_cast<quint8>(bytes[at]) << 8) | static_cast<quint8>(bytes[at + 1]));
}

} // namespace

QByteArray buildResponse(const QList<Record>& answers, const QList<Record>& additional, quint16 id) {
    Writer out;
    out.u16(id);
    // 0x8000 marks a response and 0x0400 an authoritative one; the response code stays 0.
    out.u16(0x8400);
    out.u16(0);
    out.u16(static_cast<quint16>(answers.size()));
    out.u16(0);
    out.u16(static_cast<quint16>(additional.size()));
    for (const Record& record : answers)
        writeRecord(out, record);
    for (const Record& record : additional)
        writeRecord(out, record);
    return out.take();
}

std::optional<NameRead> readName(const QByteArray& message, qsizetype position) {
    const qsizetype size = message.size();
    NameRead result;
    qsizetype wireBytes = 1; // the closing zero
    qsizetype afterFirstPointer = -1;
    int pointers = 0;
    while (position >= 0 && position < size) {
        const quint8 length = static_cast<quint8>(message[position]);
        if (length == 0) {
            // A pointer closes the name where it stands, so reading resumes after the first
            // pointer and not where the jumps led.
            result.next = afterFirstPointer >= 0 ? afterFirstPointer : position + 1;
            return result;
        }
        if (length >= 0xc0) {
            if (position + 1 >= size || ++pointers > kMaxPointers)
                return std::nullopt;
            // The low 14 bits are an offset from the start of the message: the bytes c0 0c give
            // 12, the first byte after the header.
            const qsizetype target = (qsizetype(length & 0x3f) << 8) | static_cast<quint8>(message[position + 1]);
            if (target >= position)
                return std::nullopt;
            if (afterFirstPointer < 0)
                afterFirstPointer = position + 2;
            position = target;
            continue;
        }
        const qsizetype end = position + 1 + length;
        if (end > size)
            return std::nullopt;
        // Counted across jumps too, so a compressed name is measured at its expanded length.
        wireBytes += 1 + length;
        if (wireBytes > kMaxNameWireBytes)
            return std::nullopt;
        result.labels.append(QString::fromUtf8(message.constData() + position + 1, length));
        position = end;
    }
    return std::nullopt;
}

std::optional<Message> parseMessage(const QByteArray& bytes) {
    if (bytes.size() < kHeaderBytes)
        return std::nullopt;
    Message message;
    message.id = readU16(bytes, 0);
    message.isResponse = (static_cast<quint8>(bytes[2]) & 0x80) != 0;
    const int questionCount = readU16(bytes, 4);
    qsizetype position = kHeaderBytes;
    for (int i = 0; i < questionCount; ++i) {
        std::optional<NameRead> name = readName(bytes, position);
        // The 4 bytes are the question's type and class. One cut-off question refuses the whole
        // datagram, which also stops a question count larger than the data.
        if (!name || name->next + 4 > bytes.size())
            return std::nullopt;
        Question question;
        question.name = std::move(name->labels);
        question.type = readU16(bytes, name->next);
        question.unicastResponse = (readU16(bytes, name->next + 2) & 0x8000) != 0;
        message.questions.append(std::move(question));
        position = name->next + 4;
    }
    return message;
}

QByteArray encodeName(const QStringList& labels) {
    Writer out;
    out.name(labels);
    return out.take();
}

QByteArray aData(const QString& address) {
    const QList<QStringView> parts = QStringView(address).split(u'.');
    QByteArray bytes;
    // A wrong part count or a bad part leaves fewer than four bytes, so the one size check below
    // catches both.
    if (parts.size() == 4) {
        for (QStringView part : parts) {
            const int value = ipv4Part(part);
            if (value < 0)
                break;
            bytes.append(static_cast<char>(value));
        }
    }
    if (bytes.size() != 4)
        throw DnsFormatError(QStringLiteral("not an IPv4 address: %1").arg(address));
    return bytes;
}

QByteArray srvData(quint16 port, const QStringList& target) {
    Writer out;
    out.u16(0);
    out.u16(0);
    out.u16(port);
    out.name(target);
    return out.take();
}

QByteArray txtData(const TxtEntries& entries) {
    Writer out;
    // TXT data must hold at least one string, and a lone zero length byte is the empty one.
    if (entries.isEmpty())
        out.u8(0);
    for (const auto& [key, value] : entries) {
        const QByteArray entry = key.toUtf8() + '=' + value.toUtf8();
        // The length prefix is a single byte, and the limit covers key, equals sign and value
        // together.
        if (entry.size() > kMaxTxtEntryBytes)
            throw DnsFormatError(QStringLiteral("TXT entry too long: \"%1\"").arg(key));
        out.u8(static_cast<quint8>(entry.size()));
        out.bytes(entry);
    }
    return out.take();
}

int ipv4Part(QStringView part) {
    if (part.isEmpty())
        return -1;
    int value = 0;
    for (QChar c : part) {
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
        // Checked after each digit, so a long run of digits is refused before value can overflow.
        // Leading zeros pass: "007" gives 7.
        if (value > 255)
            return -1;
    }
    return value;
}

// Compares label by label, so a dot inside a label never counts as a separator.
bool sameName(const QStringList& a, const QStringList& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].toLower() != b[i].toLower())
            return false;
    }
    return true;
}

} // namespace qv::lan
