/*
 * Gives a receipt as input data and, separately, the exact text its layout must produce. Neither
 * is derived from the other, so a change to the data needs the same change made by hand in the
 * text. The printed lines are at most 42 columns wide, the length of the dashed rules, and amounts
 * are padded to end in the last column. Words that would pass that edge move to the next line.
 */
#pragma once

// One receipt that passes through every optional step of the layout, with its text
// written out by hand, column by column (for the text test and the receipts service test).
// The time is 14:05 on 3 March 2026 in India (08:35 UTC).

#include "services/reception/receipt_text.h"

#include <QStringList>

namespace qv::test {

inline constexpr qint64 kGoldenAt = 1'772'526'900'000; // 2026-03-03T08:35:00Z

// Values are given raw where the layout has to work on them: the clinic name is printed in
// capitals, FEMALE becomes "Female", and the time is shown as Indian local time.
inline services::ReceiptData goldenReceiptData() {
    using domain::Paise;
    services::ReceiptData data;
    data.billNumber = QStringLiteral("SUN-2026-0042");
    data.at = kGoldenAt;
    // A no-break space, a tab, doubled blanks and an ideographic space all split words.
    data.clinic = {QStringLiteral("Sunrise Clinic"),
                   QStringLiteral("  12\u00A0MG Road,\tnear the  old bus stand,\u3000Bengaluru 560001 Karnataka "),
                   QStringLiteral("080 2345 6789")};
    data.patient = {QStringLiteral("Asha Rao"), QStringLiteral("SUN-0007"), 34, QStringLiteral("FEMALE")};
    data.doctorName = QStringLiteral("Meera Iyer");
    // The first line has directions, printed under its name. The second has none, but its name is
    // too long for one row and its amount shows the Indian grouping, 12,34,567.89. The third costs
    // nothing, so the expected text gives its name without a quantity and price row.
    data.lines = {
        {QStringLiteral("Paracetamol 500 mg tablet"), QStringLiteral("Twice daily, after food, 5 days"), 10, Paise(250),
         Paise(2500)},
        {QStringLiteral("Amoxicillin and clavulanate potassium 625 mg tablets, strip of ten"), std::nullopt, 1,
         Paise(123456789), Paise(123456789)},
        {QStringLiteral("Follow-up advice"), std::nullopt, 1, Paise(0), Paise(0)},
    };
    // The figures agree with the lines: 2500 + 123456789 + 0 = 123459289, and less the discount of
    // 1289 that leaves 123458000. They are written out here, not computed.
    data.subtotal = Paise(123459289);
    data.discount = Paise(1289);
    data.total = Paise(123458000);
    data.paymentMode = QStringLiteral("UPI");
    data.billedBy = QStringLiteral("Ravi Kumar");
    return data;
}

inline QString goldenReceiptText() {
    const QStringList lines{
        QStringLiteral("SUNRISE CLINIC"),
        QStringLiteral("12 MG Road, near the old bus stand,"),
        QStringLiteral("Bengaluru 560001 Karnataka"),
        QStringLiteral("080 2345 6789"),
        QStringLiteral(""),
        QStringLiteral("Receipt                      SUN-2026-0042"),
        QStringLiteral("3 March 2026 at 02:05 pm"),
        QStringLiteral("------------------------------------------"),
        QStringLiteral("Asha Rao"),
        QStringLiteral("SUN-0007 \u00B7 34 years \u00B7 Female"),
        QStringLiteral("Dr: Meera Iyer"),
        QStringLiteral("------------------------------------------"),
        QStringLiteral("Paracetamol 500 mg tablet"),
        QStringLiteral("Twice daily, after food, 5 days"),
        QStringLiteral("  10 x \u20B92.50                        \u20B925.00"),
        QStringLiteral("Amoxicillin and clavulanate potassium 625"),
        QStringLiteral("mg tablets, strip of ten"),
        QStringLiteral("  1 x \u20B912,34,567.89          \u20B912,34,567.89"),
        QStringLiteral("Follow-up advice"),
        QStringLiteral("------------------------------------------"),
        QStringLiteral("Subtotal                     \u20B912,34,592.89"),
        QStringLiteral("Discount                          - \u20B912.89"),
        QStringLiteral("TOTAL PAID                   \u20B912,34,580.00"),
        QStringLiteral("UPI"),
        QStringLiteral("------------------------------------------"),
        QStringLiteral("Billed by Ravi Kumar"),
        QStringLiteral("This is a computer-generated receipt and"),
        QStringLiteral("is valid without a physical signature."),
        QStringLiteral(""),
    };
    // The newline goes between entries, so the empty last entry is what makes the text end with
    // one newline. Dropping it would change the expected text.
    return lines.join(QLatin1Char('\n'));
}

} // namespace qv::test
