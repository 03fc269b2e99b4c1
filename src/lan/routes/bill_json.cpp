/*
 * Translates between the counter's bill values and the JSON the tablets exchange, in both
 * directions. Going out, billJson assembles one bill from lineJson, flagsJson and textsJson, and
 * closedBillsJson writes a shorter form for a list; coming in, billLinesFrom turns a tablet's
 * array into inputs for the counter. Nothing is stored or looked up here, so a result depends on
 * the argument alone. Values that may be missing pass through orNull, while amounts go out as the
 * view holds them, with no arithmetic.
 */
#include "lan/routes/bill_json.h"
#include "lan/routes/json_values.h"

#include "domain/json_members.h"

namespace qv::lan {

namespace {

// Keeps order and duplicates; an empty list gives [], which a reader can tell from null.
QJsonArray textsJson(const QStringList& texts) {
    QJsonArray out;
    for (const QString& text : texts)
        out.append(text);
    return out;
}

// amountPaise is copied from the view, not worked out from quantity and unitPricePaise, so the
// view must already hold the right figure.
QJsonObject lineJson(const services::BillLineView& line) {
    QJsonObject item{{QStringLiteral("id"), line.id},
                     {QStringLiteral("description"), line.description},
                     {QStringLiteral("quantity"), line.quantity},
                     {QStringLiteral("unitPricePaise"), line.unitPricePaise},
                     {QStringLiteral("amountPaise"), line.amountPaise},
                     {QStringLiteral("linkedPrescriptionItemId"), orNull(line.linkedPrescriptionItemId)},
                     {QStringLiteral("dispenseStatus"), orNull(line.dispenseStatus)}};
    // The six extra members are left out altogether for a line without prescribed details, not
    // sent as null. A tablet can thus tell a line with no prescription item behind it from one
    // whose item merely lacks, say, a timing.
    if (const std::optional<services::PrescribedDetails>& p = line.prescribed) {
        item.insert(QStringLiteral("prescribed"), p->prescribed);
        item.insert(QStringLiteral("timing"), orNull(p->timing));
        item.insert(QStringLiteral("mealRelation"), orNull(p->mealRelation));
        item.insert(QStringLiteral("durationDays"), orNull(p->durationDays));
        item.insert(QStringLiteral("instructions"), orNull(p->instructions));
        item.insert(QStringLiteral("detail"), orNull(p->detail));
    }
    return item;
}

} // namespace

// Shared by the bill map and the billing queue, so a change of keys here shows in both answers.
QJsonArray flagsJson(const QList<services::PatientFlagView>& flags) {
    QJsonArray out;
    for (const services::PatientFlagView& flag : flags)
        out.append(QJsonObject{{QStringLiteral("id"), flag.id},
                               {QStringLiteral("kind"), flag.kind},
                               {QStringLiteral("label"), flag.label},
                               {QStringLiteral("severity"), flag.severity}});
    return out;
}

QJsonObject billJson(const services::BillView& bill) {
    QJsonArray items;
    for (const services::BillLineView& line : bill.items)
        items.append(lineJson(line));
    // prescribedNow has three forms: null when the view holds no list, [] when it holds an empty
    // one, and otherwise the texts in order. Both arms are wrapped in QJsonValue because the
    // conditional operator needs one common type.
    return QJsonObject{{QStringLiteral("id"), bill.id},
                       {QStringLiteral("billNumber"), bill.billNumber},
                       {QStringLiteral("complaint"), orNull(bill.complaint)},
                       {QStringLiteral("diagnosis"), orNull(bill.diagnosis)},
                       {QStringLiteral("notes"), orNull(bill.notes)},
                       {QStringLiteral("followUpDate"), orNull(bill.followUpDate)},
                       {QStringLiteral("flags"), flagsJson(bill.flags)},
                       {QStringLiteral("prescriptionChanged"), bill.prescriptionChanged},
                       {QStringLiteral("prescribedNow"),
                        bill.prescribedNow ? QJsonValue(textsJson(*bill.prescribedNow)) : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("medicinesIssuedAt"), orNull(bill.medicinesIssuedAt)},
                       {QStringLiteral("medicinesIssuedByUserId"), orNull(bill.medicinesIssuedByUserId)},
                       {QStringLiteral("patientMobile"), orNull(bill.patientMobile)},
                       {QStringLiteral("patientAgeYears"), orNull(bill.patientAgeYears)},
                       {QStringLiteral("patientAgeMonths"), orNull(bill.patientAgeMonths)},
                       {QStringLiteral("patientGender"), orNull(bill.patientGender)},
                       {QStringLiteral("subtotalPaise"), bill.subtotalPaise},
                       {QStringLiteral("discountPaise"), bill.discountPaise},
                       {QStringLiteral("totalPaise"), bill.totalPaise},
                       {QStringLiteral("amountSource"), bill.amountSource},
                       {QStringLiteral("status"), bill.status},
                       {QStringLiteral("paymentMode"), orNull(bill.paymentMode)},
                       {QStringLiteral("paidAt"), orNull(bill.paidAt)},
                       {QStringLiteral("pharmacistRemarks"), orNull(bill.pharmacistRemarks)},
                       {QStringLiteral("patientInstructions"), orNull(bill.patientInstructions)},
                       {QStringLiteral("items"), items}};
}

// Reads all or nothing: the first unreadable line throws, and the lines read before it go with the
// local list. For example, [{"description": "Syrup", "unitPricePaise": 4500}] gives one line with
// quantity 1, price 4500 and dispenseStatusGiven false.
QList<services::BillLineInput> billLinesFrom(const QJsonArray& lines) {
    QList<services::BillLineInput> out;
    for (const QJsonValue& value : lines) {
        // toObject() on a number or a text gives an empty object, so without this check [5] would
        // pass as a line with quantity 1 and price 0.
        if (!value.isObject())
            throw domain::MemberTypeError(QStringLiteral("a line is not an object"));
        const QJsonObject o = value.toObject();
        services::BillLineInput line;
        line.description = domain::textMember(o, QStringLiteral("description")).value_or(QString());
        line.quantity = domain::wholeNumberMember(o, QStringLiteral("quantity")).value_or(1);
        line.unitPricePaise = domain::wholeNumberMember(o, QStringLiteral("unitPricePaise")).value_or(0);
        line.linkedPrescriptionItemId = domain::textMember(o, QStringLiteral("linkedPrescriptionItemId"));
        // An empty dispenseStatus alone cannot say whether the tablet left the member out or sent
        // null. The flag keeps the two apart: {} gives false, {"dispenseStatus": null} gives true.
        line.dispenseStatusGiven = o.contains(QStringLiteral("dispenseStatus"));
        line.dispenseStatus = domain::textMember(o, QStringLiteral("dispenseStatus"));
        out.append(std::move(line));
    }
    return out;
}

QJsonArray closedBillsJson(const QList<services::ClosedBill>& bills) {
    QJsonArray out;
    for (const services::ClosedBill& bill : bills) {
        QJsonArray statuses;
        // A missing status still takes its place in the array, so the later ones do not move up.
        // textsJson does not fit here, as it takes plain texts only.
        for (const std::optional<QString>& status : bill.medicineStatuses)
            statuses.append(orNull(status));
        out.append(QJsonObject{{QStringLiteral("id"), bill.id},
                               {QStringLiteral("billNumber"), bill.billNumber},
                               {QStringLiteral("patientId"), bill.patientId},
                               {QStringLiteral("patientName"), bill.patientName},
                               {QStringLiteral("patientCode"), bill.patientCode},
                               {QStringLiteral("doctorName"), bill.doctorName},
                               {QStringLiteral("tokenNumber"), orNull(bill.tokenNumber)},
                               {QStringLiteral("totalPaise"), bill.totalPaise},
                               {QStringLiteral("paymentMode"), orNull(bill.paymentMode)},
                               {QStringLiteral("paidAt"), orNull(bill.paidAt)},
                               {QStringLiteral("createdAt"), bill.createdAt},
                               {QStringLiteral("pharmacistName"), bill.pharmacistName},
                               {QStringLiteral("medicines"), textsJson(bill.medicines)},
                               {QStringLiteral("medicineStatuses"), statuses},
                               {QStringLiteral("pharmacistRemarks"), orNull(bill.pharmacistRemarks)}});
    }
    return out;
}

} // namespace qv::lan
