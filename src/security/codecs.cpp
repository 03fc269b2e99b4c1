#include "security/codecs.h"

#include <QStringDecoder>

#include <array>

namespace qv::security {

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<qint8, 128> makeDecodeTable() {
    std::array<qint8, 128> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<qint8>(i);
    return table;
}

constexpr std::array<qint8, 128> kDecodeTable = makeDecodeTable();

int sextet(char16_t u) {
    return u < 128 ? kDecodeTable[u] : -1;
}

// Length of the well-formed UTF-8 sequence that starts at data[i], or 0 when it is not one
// (the ranges of the Unicode standard's table of well-formed byte sequences).
int utf8SequenceLength(const unsigned char* data, qsizetype size, qsizetype i) {
    const unsigned char b0 = data[i];
    if (b0 < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0; // overlong
        else if (b0 == 0xED)
            high = 0x9F; // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90; // overlong
        else if (b0 == 0xF4)
            high = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (size - i < length)
        return 0;
    if (data[i + 1] < low || data[i + 1] > high)
        return 0;
    for (int k = 2; k < length; ++k) {
        if (data[i + k] < 0x80 || data[i + k] > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

QString base64Encode(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray base64Decode(QStringView text) {
    const qsizetype size = text.size();
    if (size % 4 != 0)
        throw DecodingError(QStringLiteral("base64 text length is not a multiple of 4"));
    qsizetype padding = 0;
    if (size > 0 && text[size - 1] == u'=') {
        padding = 1;
        if (text[size - 2] == u'=')
            padding = 2;
    }
    // Sealed columns arrive by the thousand in a pull: the bytes are written in place.
    QByteArray out(size / 4 * 3 - padding, Qt::Uninitialized);
    char* to = out.data();
    const char16_t* from = text.utf16();
    const auto refuse = [] {
        throw DecodingError(QStringLiteral("base64 text holds a character outside its alphabet"));
    };
    const qsizetype whole = padding ? size - 4 : size;
    for (qsizetype i = 0; i < whole; i += 4) {
        const int a = sextet(from[i]);
        const int b = sextet(from[i + 1]);
        const int c = sextet(from[i + 2]);
        const int d = sextet(from[i + 3]);
        if ((a | b | c | d) < 0)
            refuse();
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        *to++ = char(group >> 16);
        *to++ = char(group >> 8);
        *to++ = char(group);
    }
    if (padding) {
        const int a = sextet(from[size - 4]);
        const int b = sextet(from[size - 3]);
        const int c = padding == 1 ? sextet(from[size - 2]) : 0;
        if ((a | b | c) < 0)
            refuse();
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        *to++ = char(group >> 16);
        if (padding == 1)
            *to++ = char(group >> 8);
    }
    return out;
}

QString base64UrlNoPad(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray base64UrlDecode(QStringView text) {
    QString standard;
    standard.reserve(text.size() + 3);
    for (QChar c : text) {
        if (c == u'-')
            standard.append(u'+');
        else if (c == u'_')
            standard.append(u'/');
        else
            standard.append(c);
    }
    while (standard.size() % 4 != 0)
        standard.append(u'=');
    return base64Decode(standard);
}

bool isValidUtf8(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const int length = utf8SequenceLength(data, size, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

QString decodeUtf8Strict(const QByteArray& bytes) {
    if (!isValidUtf8(bytes))
        throw DecodingError(QStringLiteral("text is not well-formed UTF-8"));
    // QString::fromUtf8 drops a leading byte order mark; a decrypted value must come back
    // exactly as it was sealed, so a text that starts with the mark goes through a decoder
    // told to keep it. Any other well-formed text decodes alike either way, and fromUtf8
    // does it without setting up a decoder (every opened field comes through here).
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        return decoder.decode(bytes);
    }
    return QString::fromUtf8(bytes);
}

QByteArray encodeUtf8(QStringView text) {
    QString repaired;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool paired = (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ||
                            (c.isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate());
        if (c.isSurrogate() && !paired) {
            if (repaired.isNull())
                repaired = text.toString();
            repaired[i] = QChar::ReplacementCharacter;
        }
    }
    return repaired.isNull() ? text.toUtf8() : repaired.toUtf8();
}

} // namespace qv::security
