/*
 * Lays a bill's data out as a list of printed rows and turns that list into the receipt's text.
 * renderThermalReceipt fills the list from top to bottom: descriptions, doses and the address go
 * through wrap, label-and-value rows through pad, and the date and patient rows through formatters
 * of their own. The rows are cleaned when the list is complete, then joined. Amounts are printed
 * as given; none is worked out here.
 */
#include "services/reception/receipt_text.h"

#include "domain/text_bounds.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace qv::services {

namespace {

const QString kRule = QString(kReceiptWidth, QLatin1Char('-'));

// Indexed by the month number minus one: March, month 3, is entry 2.
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// The first code unit upper case, the rest lower case.
QString titleCase(const QString& text) {
    if (text.isEmpty())
        return text;
    // Just the first letter of the whole text is raised, not of each word: "MALE" gives "Male".
    return QString(text.at(0)).toUpper() + text.mid(1).toLower();
}

QString twoDigits(int value) {
    // Pads but never cuts: 5 gives "05", 12 stays "12".
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

} // namespace

QStringList wrap(const QString& text) {
    // QChar::isSpace is Unicode's White_Space (no-break, ideographic, line and paragraph
    // separators included); Qt's "\s" would see ASCII blanks only. No white space lies
    // outside the Basic Multilingual Plane, so code units are enough.
    QStringList words;
    QString word;
    for (const QChar ch : text) {
        if (ch.isSpace()) {
            // The exchange takes the word and empties it in one step, so further white space in
            // the same run finds nothing to add and no empty word arises.
            if (!word.isEmpty())
                words.append(std::exchange(word, QString()));
        } else {
            word.append(ch);
        }
    }
    // A text that does not end in white space still holds its last word here.
    if (!word.isEmpty())
        words.append(word);

    QStringList lines;
    QString line;
    for (const QString& w : words) {
        if (line.isEmpty()) {
            line = w;
        } else if (line.size() + 1 + w.size() <= kReceiptWidth) {
            // The 1 in the test is this joining blank: a line of 36 takes a word of 5 (36 + 1 + 5
            // = 42) but not one of 6.
            line += QLatin1Char(' ') + w;
        } else {
            lines.append(line);
            line = w;
        }
    }
    // The loop stores a line when the next word overflows it, so the last one is still pending.
    if (!line.isEmpty())
        lines.append(line);
    return lines;
}

QString pad(const QString& left, const QString& right) {
    // "Receipt" (7) and a bill number of 10 get 25 blanks. Sides that together pass 41 keep one
    // blank, and the row grows wider than 42 instead of losing text.
    const qsizetype blanks = std::max<qsizetype>(1, kReceiptWidth - left.size() - right.size());
    return left + QString(blanks, QLatin1Char(' ')) + right;
}

QString formatReceiptDate(qint64 msSinceEpoch) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::LocalTime);
    const QDate date = local.date();
    const QTime time = local.time();
    const int hour = time.hour();
    // Hours 0 and 12 both show as 12: 00:05 is "12:05 am", 12:05 is "12:05 pm", and 14:05 is
    // "02:05 pm".
    const int clockHour = hour % 12 == 0 ? 12 : hour % 12;
    return QString::number(date.day()) + QLatin1Char(' ') + QLatin1String(kMonths[date.month() - 1]) +
           QLatin1Char(' ') + QString::number(date.year()) + QStringLiteral(" at ") + twoDigits(clockHour) +
           QLatin1Char(':') + twoDigits(time.minute()) + QLatin1Char(' ') +
           (hour < 12 ? QStringLiteral("am") : QStringLiteral("pm"));
}

QString patientLine(const ReceiptPatient& patient) {
    QStringList parts{patient.patientCode};
    // Tests whether an age is present, not its value, so an infant's 0 prints as "0 years".
    if (patient.ageYears)
        parts.append(QString::number(*patient.ageYears) + QStringLiteral(" years"));
    if (patient.gender && !patient.gender->isEmpty())
        parts.append(titleCase(*patient.gender));
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString renderThermalReceipt(const ReceiptData& data) {
    using domain::formatRupees;
    QStringList out;
    out.append(data.clinic.name.toUpper());
    if (data.clinic.address)
        out.append(wrap(*data.clinic.address));
    if (data.clinic.phone)
        out.append(*data.clinic.phone);
    out.append(QString());
    out.append(pad(QStringLiteral("Receipt"), data.billNumber));
    out.append(formatReceiptDate(data.at));
    out.append(kRule);
    out.append(data.patient.name);
    out.append(patientLine(data.patient));
    if (data.doctorName)
        out.append(QStringLiteral("Dr: ") + *data.doctorName);
    out.append(kRule);
    for (const ReceiptLine& line : data.lines) {
        out.append(wrap(line.description));
        if (line.detail)
            out.append(wrap(*line.detail));
        // A line with neither price nor amount prints its text alone. Either one above zero brings
        // this row, so an item with a price but a zero amount still shows both.
        if (line.amount.value() > 0 || line.unitPrice.value() > 0) {
            const QString left = QStringLiteral("  ") + QString::number(line.quantity) + QStringLiteral(" x ") +
                                 formatRupees(line.unitPrice);
            out.append(pad(left, formatRupees(line.amount)));
        }
    }
    out.append(kRule);
    out.append(pad(QStringLiteral("Subtotal"), formatRupees(data.subtotal)));
    if (data.discount.value() > 0)
        out.append(pad(QStringLiteral("Discount"), QStringLiteral("- ") + formatRupees(data.discount)));
    out.append(pad(QStringLiteral("TOTAL PAID"), formatRupees(data.total)));
    if (data.paymentMode)
        out.append(*data.paymentMode);
    out.append(kRule);
    out.append(QStringLiteral("Billed by ") + data.billedBy);
    out.append(wrap(QStringLiteral("This is a computer-generated receipt and is valid without a physical signature.")));
    // This empty last entry makes the join end in a line feed: "A" and "" give "A\n".
    out.append(QString());
    // Stored texts came from tablets and the desktop: no control character or direction
    // override of theirs may reach the printer, where it would act instead of print.
    for (QString& line : out)
        line = domain::printableText(line);
    // Joined after the cleaning, because the line feeds between rows are control characters too.
    return out.join(QLatin1Char('\n'));
}

} // namespace qv::services
