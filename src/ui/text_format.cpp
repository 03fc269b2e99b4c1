/*
 * Builds the texts that screens show from titles, moments and names, and measures how wide a text
 * is drawn. The functions share no changing state. The date functions read one month table, and
 * qvWhen takes its time from qvClock. qvInitials works on the pieces that namePieces cuts and
 * isHonorific filters, and qvTextButtonWidth builds on qvTextWidth.
 */
#include "ui/text_format.h"

#include "domain/person_name.h"

#include <QDateTime>
#include <QStringList>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <limits>

namespace qv::ui {

namespace {

// Fixed English names, whatever the computer's language.
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Lower case and without full stops, because isHonorific lowers the piece first and namePieces has
// already cut the stops away.
constexpr std::array<const char*, 5> kHonorifics{"dr", "mr", "mrs", "ms", "prof"};

// The pieces of a name between runs of Unicode white space and full stops.
QStringList namePieces(const QString& name) {
    QStringList pieces;
    QString piece;
    for (const QChar ch : name) {
        if (ch.isSpace() || ch == QLatin1Char('.')) {
            // Separators in a row add no empty piece: "A. K.Rao" gives "A", "K", "Rao".
            if (!piece.isEmpty())
                pieces.append(std::exchange(piece, QString()));
        } else {
            piece.append(ch);
        }
    }
    // The last piece has no separator after it to close it.
    if (!piece.isEmpty())
        pieces.append(piece);
    return pieces;
}

bool isHonorific(const QString& piece) {
    const QString lower = piece.toLower();
    return std::any_of(kHonorifics.begin(), kHonorifics.end(),
                       [&](const char* word) { return lower == QLatin1String(word); });
}

} // namespace

QString qvScreenTitle(const QString& title, const QString& info) {
    QString text = QStringLiteral("Doctor - ") + title;
    const QString detail = info.trimmed();
    if (!detail.isEmpty())
        text += QStringLiteral(" : ") + detail;
    return text;
}

QString qvWhen(qint64 millisSinceEpoch) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millisSinceEpoch, Qt::LocalTime);
    // An invalid date has month 0, which would read before the start of kMonths.
    if (!local.isValid())
        return QString();
    const QDate day = local.date();
    return QStringLiteral("%1 %2 %3, %4")
        .arg(day.day())
        .arg(QLatin1String(kMonths[day.month() - 1]))
        .arg(day.year())
        .arg(qvClock(local.time()));
}

QString qvShortDay(qint64 millisSinceEpoch) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millisSinceEpoch, Qt::LocalTime);
    if (!local.isValid())
        return QString();
    const QDate day = local.date();
    return QStringLiteral("%1 %2 %3").arg(day.day()).arg(QLatin1String(kMonths[day.month() - 1])).arg(day.year());
}

QString qvClock(QTime time) {
    const int hour = time.hour();
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int shown = hour % 12 == 0 ? 12 : hour % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(shown)
        .arg(time.minute(), 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QLatin1String("am") : QLatin1String("pm"));
}

QString qvPlainToolTip(const QString& text) {
    // Text that Qt takes as plain must stay unescaped, or "&" would appear as "&amp;".
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString qvInitials(const QString& name) {
    QStringList pieces = namePieces(name);
    pieces.removeIf(isHonorific);
    // Only honorifics, full stops or blanks were given: "Dr." falls back to its own first letter,
    // "D".
    if (pieces.isEmpty()) {
        const QString trimmed = name.trimmed();
        return trimmed.isEmpty() ? QStringLiteral("?") : domain::leadingCharacters(trimmed, 1).toUpper();
    }
    if (pieces.size() == 1)
        return domain::leadingCharacters(pieces.front(), 2).toUpper();
    // Middle pieces are passed over: "Dr. Asha K. Rao" gives "AR".
    return (domain::leadingCharacters(pieces.front(), 1) + domain::leadingCharacters(pieces.back(), 1)).toUpper();
}

double qvTextWidth(const QString& text, const QFont& font, double scale) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // The line can only be created and sized between beginLayout and endLayout.
    if (line.isValid())
        line.setLineWidth(std::numeric_limits<int>::max() / 4);
    layout.endLayout();
    // The scale multiplies the measured width; the font is not resized.
    return line.isValid() ? line.naturalTextWidth() * scale : 0.0;
}

double qvTextButtonWidth(const QString& label, const QFont& font, double scale) {
    // The 24 equals the text variant's padding and border in the style sheet, 11 + 1 on each side.
    // Only the text is scaled: a width of 30 gives 54, raised to 64, and at scale 2 gives 84.
    return std::max(64.0, qvTextWidth(label, font, scale) + 24);
}

} // namespace qv::ui
