#include "ui/human_error.h"

#include "domain/errors.h"

#include <array>

namespace qv::ui {

namespace {

const QString kSaveFailed = QStringLiteral(
    "This computer could not save that. Nothing has been lost \u2014 try again, and if it keeps happening, "
    "restart the app.");
const QString kUnreachable =
    QStringLiteral("Could not reach the clinic over the network. Everything already on this computer still works.");
const QString kAlreadyThere = QStringLiteral("That is already on this computer. It may have been added twice.");
const QString kTooSlow = QStringLiteral("That took too long to answer. Try again in a moment.");
const QString kNotAllowed = QStringLiteral("This account is not allowed to do that.");
const QString kSignInAgain = QStringLiteral("Please sign in again.");
const QString kDiskFull = QStringLiteral("The clinic computer's disk is full. Free some space on it, then try again.");

struct Row {
    QString word;
    QString alsoWord; // empty: the first word alone decides
    QString sentence;
};

// Tested in order against the lower-cased text form; the first row that holds wins. The
// database family's own word stands for the local query layer, whose errors carry it.
const std::array<Row, 18>& rows() {
    static const std::array<Row, 18> table{{
        // SQLite's words for SQLITE_FULL, and the system's for a write with no room left.
        {QStringLiteral("disk is full"), {}, kDiskFull},
        {QStringLiteral("no space left on device"), {}, kDiskFull},
        {QStringLiteral("unique"), QStringLiteral("token"),
         QStringLiteral("Somebody else was given that token number just now. Try once more.")},
        {QStringLiteral("unique"), {}, kAlreadyThere},
        {QStringLiteral("duplicate key"), {}, kAlreadyThere},
        {QStringLiteral("sqlite"), {}, kSaveFailed},
        {domain::errorKindWord(domain::ErrorKind::Database), {}, kSaveFailed},
        {QStringLiteral("database"), {}, kSaveFailed},
        {QStringLiteral("socket"), {}, kUnreachable},
        {QStringLiteral("connection"), {}, kUnreachable},
        {QStringLiteral("handshake"), {}, kUnreachable},
        {QStringLiteral("failed host lookup"), {}, kUnreachable},
        {QStringLiteral("timeout"), {}, kTooSlow},
        {QStringLiteral("timed out"), {}, kTooSlow},
        {QStringLiteral("forbidden"), {}, kNotAllowed},
        {QStringLiteral("403"), {}, kNotAllowed},
        {QStringLiteral("unauthor"), {}, kSignInAgain},
        {QStringLiteral("401"), {}, kSignInAgain},
    }};
    return table;
}

QString fallback(const QString& doing) {
    const QString phrase = doing.trimmed();
    if (phrase.isEmpty())
        return QStringLiteral("Something went wrong. Nothing has been lost \u2014 try again.");
    return QStringLiteral("Could not ") + phrase + QStringLiteral(". Nothing has been lost \u2014 try again.");
}

} // namespace

QString humanError(const QString& errorText, const QString& doing) noexcept {
    try {
        const QString text = errorText.toLower();
        for (const Row& row : rows())
            if (text.contains(row.word) && (row.alsoWord.isEmpty() || text.contains(row.alsoWord)))
                return row.sentence;
        return fallback(doing);
    } catch (...) {
        return QStringLiteral("Something went wrong.");
    }
}

QString humanError(const std::exception& error, const QString& doing) noexcept {
    try {
        if (const auto* own = dynamic_cast<const domain::StaffSentence*>(&error))
            return own->staffSentence();
        // A refusal is a whole sentence already (a text past its bound, a move the queue does
        // not allow): "Could not … try again" would hide what to change before trying again.
        if (const auto* refused = dynamic_cast<const domain::CodedRefusal*>(&error))
            if (!refused->message().trimmed().isEmpty())
                return refused->message();
        return humanError(domain::errorText(error), doing);
    } catch (...) {
        return humanError(QString(), doing);
    }
}

QString humanError(const std::exception_ptr& error, const QString& doing) noexcept {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return humanError(e, doing);
    } catch (...) {
        return humanError(QString(), doing); // no text of its own: the general sentence
    }
    return humanError(QString(), doing);
}

} // namespace qv::ui
