#pragma once

// Strict decoders for everything that must be exact: keys, salts, tokens and decrypted
// values. Qt's own decoders skip bad base64 characters and replace bad UTF-8, which would
// let a damaged value pass as a different one.

#include "domain/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <stdexcept>

namespace qv::security {

// A text that is not in the expected encoding.
class DecodingError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit DecodingError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Standard base64 (RFC 4648 alphabet) with "=" padding.
QString base64Encode(const QByteArray& bytes);

// Decodes standard padded base64: the length must be a multiple of 4, padding may only
// close the text, and nothing outside the alphabet is skipped. The empty text decodes to
// no bytes. Throws DecodingError.
QByteArray base64Decode(QStringView text);

// Base64url (RFC 4648 section 5) with every "=" removed.
QString base64UrlNoPad(const QByteArray& bytes);

// Reads base64url with or without its padding: the URL letters are turned back into the
// standard ones, "=" is appended up to a multiple of 4, and the result is decoded as
// standard padded base64. Throws DecodingError.
QByteArray base64UrlDecode(QStringView text);

// Decodes UTF-8 and refuses malformed input: bad lead or continuation bytes, truncated
// sequences, overlong forms, surrogates and code points above U+10FFFF. A leading byte
// order mark is kept as a character. Throws DecodingError.
QString decodeUtf8Strict(const QByteArray& bytes);

// Whether the bytes are well-formed UTF-8 (the rule of decodeUtf8Strict).
bool isValidUtf8(const QByteArray& bytes);

// The text as UTF-8, with each lone surrogate written as U+FFFD, as other clients'
// encoders write it (Qt's own encoder writes "?"). Every text that is sealed, hashed,
// signed or compared becomes bytes through this.
QByteArray encodeUtf8(QStringView text);

} // namespace qv::security
