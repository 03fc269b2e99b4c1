#pragma once

// A patient's signed visits as a paged table (date, token, symptoms, test results, what was
// prescribed and what the pharmacy gave, notes, the pharmacy's note, amount), and the full
// page that adds the patient's standing: the next visit asked for and the consent.

#include "services/patient_reader.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace qv::ui {
class QvSectionHead;
class QvPageHead;
} // namespace qv::ui

namespace qv::screens {

class HistoryRow;

// What the pharmacy gave for the visit's prescription: each line's medicine, or the medicine
// dispensed in its place + " (instead of " + the medicine + ")", matched without regard to
// case, joined by ", "; "—" without lines.
QString dispensedText(const services::VisitEntry& visit);

// "Consent: not recorded", "Consent withdrawn on 7 Mar 2026", "Consent given at the desk on
// 7 Mar 2026" (or "on the QR page", "at the pharmacy counter").
QString consentText(const std::optional<services::ConsentEntry>& consent);

// The page shown of n rows: the index held to range, its first (inclusive) and end
// (exclusive) positions and the number of pages.
struct HistoryPage {
    int index = 0;
    int first = 0;
    int end = 0;
    int pages = 0;
};
HistoryPage historyPageOf(int count, int pageSize, int pageIndex);

// Object names: "history-head", "history-full-screen", "history-first-visit",
// "history-scroll", "history-page-size", "history-range", "history-newer", "history-older".
class HistoryTable : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTableWidth = 1040;
    static const QList<int>& pageSizes(); // 5, 10, 20, 50, 100

    // record: absent while being read (nothing is drawn). onFullScreen: shows "Full screen".
    // pageSize: the size to start with, one of pageSizes().
    explicit HistoryTable(std::optional<services::PatientRecord> record, std::function<void()> onFullScreen = nullptr,
                          int pageSize = 10, QWidget* parent = nullptr);
    ~HistoryTable() override;

    // Keeps the page size and the page, held to the new range.
    void setRecord(std::optional<services::PatientRecord> record);
    const std::optional<services::PatientRecord>& record() const { return m_record; }

    int pageSize() const { return m_pageSize; }
    int pageIndex() const { return m_pageIndex; }
    // The user's choices: a page size (back to the first page), the newer and older pages.
    void choosePageSize(int size);
    void showNewer();
    void showOlder();

    QString headingText() const;
    QString rangeText() const;
    // The cell texts of the rows shown, header first, as shown (cut cells end in "…").
    QList<QStringList> shownRows() const;
    QScrollArea* tableScroll() const { return m_scroll; }
    // The body cell of the row shown (0: first body row) and column (0 to 7).
    QLabel* cell(int row, int column) const;

private:
    QList<services::VisitEntry> signedVisits() const;
    void refresh();

    std::optional<services::PatientRecord> m_record;
    int m_pageSize;
    int m_pageIndex = 0;
    QWidget* m_first;
    QWidget* m_card;
    ui::QvSectionHead* m_head;
    QScrollArea* m_scroll;
    QWidget* m_grid;
    QVBoxLayout* m_rowsLayout;
    HistoryRow* m_headerRow;
    QList<HistoryRow*> m_rows;
    QComboBox* m_sizes;
    QLabel* m_range;
    QToolButton* m_newer;
    QToolButton* m_older;
};

// The pushed page of a patient's history: title "History" with the patient's name, "Edit
// details" (only for a patient whose stored values all open), the standing line, and the
// table at 20 rows. Escape asks the navigator to go back. Object names: "edit-details",
// "record-next-visit", "record-consent", "withdraw-consent", "history-table".
class HistoryFullScreen : public QWidget {
    Q_OBJECT
public:
    using PatientAction = std::function<void(const services::PatientSummary&)>;

    explicit HistoryFullScreen(std::optional<services::PatientRecord> record, PatientAction onEditPatient = nullptr,
                               PatientAction onWithdrawConsent = nullptr, QWidget* parent = nullptr);
    ~HistoryFullScreen() override;

    void setRecord(std::optional<services::PatientRecord> record);
    HistoryTable* table() const { return m_table; }
    QString title() const;

private:
    void refresh();

    std::optional<services::PatientRecord> m_record;
    PatientAction m_onEditPatient;
    PatientAction m_onWithdrawConsent;
    ui::QvPageHead* m_head;
    QWidget* m_standing;
    QWidget* m_standingGap;
    HistoryTable* m_table;
};

} // namespace qv::screens
