/*
 * Turns a finished day report into one JSON object in a single pass: takings by payment mode
 * become an object keyed by mode, pharmacists and doctors become arrays, and the day's totals are
 * copied beside them as given, neither recomputed nor checked against the rows.
 */
#include "lan/routes/day_report_json.h"

#include <QJsonArray>

namespace qv::lan {

QJsonObject dayReportJson(const services::DayReport& report) {
    QJsonObject modes;
    // An object holds one value per key, so the report must list a mode once: two rows of 300 and
    // 200 for the same mode would leave 200, not 500.
    for (const services::ModeTakings& mode : report.byMode)
        modes.insert(mode.mode, mode.paise);
    // Arrays, unlike the object above, keep the report's own order of rows.
    QJsonArray pharmacists;
    for (const services::PharmacistTakings& p : report.pharmacists)
        pharmacists.append(QJsonObject{{QStringLiteral("userId"), p.userId},
                                       {QStringLiteral("name"), p.name},
                                       {QStringLiteral("bills"), p.bills},
                                       {QStringLiteral("cashPaise"), p.cashPaise},
                                       {QStringLiteral("digitalPaise"), p.digitalPaise},
                                       {QStringLiteral("totalPaise"), p.totalPaise}});
    QJsonArray doctors;
    for (const services::DoctorTakings& d : report.doctors)
        doctors.append(QJsonObject{{QStringLiteral("userId"), d.userId},
                                   {QStringLiteral("name"), d.name},
                                   {QStringLiteral("consulted"), d.consulted},
                                   {QStringLiteral("billed"), d.billed},
                                   {QStringLiteral("medicinesPaise"), d.medicinesPaise},
                                   {QStringLiteral("totalPaise"), d.totalPaise}});
    // The lists are written even when empty, as {} or [], so a reader need not handle missing
    // keys.
    return QJsonObject{{QStringLiteral("bills"), report.bills},
                       {QStringLiteral("paidBills"), report.paidBills},
                       {QStringLiteral("collectedPaise"), report.collectedPaise},
                       {QStringLiteral("unpaidPaise"), report.unpaidPaise},
                       {QStringLiteral("byMode"), modes},
                       {QStringLiteral("pharmacists"), pharmacists},
                       {QStringLiteral("doctors"), doctors}};
}

} // namespace qv::lan
