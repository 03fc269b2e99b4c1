#pragma once

// The page on which the doctor writes one visit of one patient: symptoms, test results, a
// free-text prescription (one medicine a line), notes, the next visit and, when the clinic
// lets the doctor enter it, the consultation amount; around it the patient's header, last
// visits, flags and the others on the same mobile number. A draft is saved as the doctor
// types and signed with one button or Shift+Enter; a signed visit may be amended until the
// pharmacy collects payment, after which the page only shows. The page calls no service:
// its host's callbacks do.

#include "async/scheduler.h"
#include "domain/visit.h"
#include "screens/family_card.h"
#include "screens/patient_brief.h"
#include "screens/prescription_line.h"
#include "services/consultation_patient.h"
#include "services/live_view.h"
#include "services/patient_reader.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace qv::ui {
class QvField;
class QvFlag;
class QvKeyShortcuts;
class QvPageHead;
} // namespace qv::ui

namespace qv::screens {

class HistoryTable;
class NextVisitPicker;
class PatientFilePanel;

using RecordView = services::LiveView<std::optional<services::PatientRecord>>;

// What a draft store writes on the open visit. Texts are passed as typed (untrimmed).
struct DraftValues {
    std::optional<QString> chiefComplaint; // what the patient said at the counter, unchanged
    QString vitals;                        // test results
    QString diagnosis;                     // symptoms
    QString notes;
    std::optional<qint64> suggestedAmountPaise;
    std::optional<QString> followUpDate; // year-month-day; none when cleared

    friend bool operator==(const DraftValues&, const DraftValues&) = default;
};

// What signing a draft or saving an amendment passes on. An amendment stores no draft
// first: its texts and next visit travel here, to be stored with it or not at all.
struct SignValues {
    QString diagnosis;
    std::optional<qint64> suggestedAmountPaise;
    QString vitals;
    QString notes;
    std::optional<QString> followUpDate;

    friend bool operator==(const SignValues&, const SignValues&) = default;
};

// The visit the page is opened on.
struct ConsultationValues {
    bool paid = false; // signed, and the pharmacy has collected payment
    services::ConsultationPatient patient;
    domain::Visit visit = domain::DraftVisit();
    // The stored prescription. The host keeps the list: before every draft store and at
    // signing the page rebuilds it from the prescription text, and the host stores it.
    std::shared_ptr<QList<PrescriptionLine>> lines = std::make_shared<QList<PrescriptionLine>>();
    std::optional<QString> diagnosis; // symptoms as stored
    std::optional<QString> vitals;    // test results as stored
    std::optional<QString> notes;
    std::optional<qint64> suggestedAmountPaise;
    std::optional<QString> followUpDate;
    std::unique_ptr<RecordView> record; // the patient's live record; may be given later
    QHash<QString, QString> doctorNames;
    bool doctorMayEnterAmount = false;
};

// The host's operations. Absent ones hide their controls (flags become read-only, no edit,
// consult, add or no-show action). The awaited ones may throw: the page shows the sentence
// and is no longer busy.
struct ConsultationCallbacks {
    FlagAdd onAddFlag;
    FlagEdit onEditFlag;
    FlagRemove onRemoveFlag;
    std::function<void(const services::PatientSummary& patient)> onEditPatient;
    OthersOnNumber othersOnNumber; // answers at once from memory
    PatientChosen onConsultOther;
    std::function<void(const QString& mobile)> onAddPatient;
    // Stores the draft values and the page's shared lines on the open visit (drafts only).
    std::function<QCoro::Task<void>(DraftValues values)> onSaveDraft;
    // Stores the shared lines, then signs a draft or amends a signed visit and closes the
    // page on success; gives the sentence to show when it did not go through.
    std::function<QCoro::Task<std::optional<QString>>(SignValues values)> onSign;
    std::function<void()> onBeginConsulting; // once, at the first edit of a draft
    std::function<QCoro::Task<void>()> onCancelNoShow;
};

// Object names: the editors "field-symptoms", "field-test-results", "field-prescription",
// "field-notes", "field-amount"; "sign-button", "cancel-no-show", "consult-status",
// "consult-error", "payment-banner", "patient-file-drawer", "open-patient-file",
// "edit-patient", "head-age", "head-sex" (their texts
// with "-text"), "consult-history", "consult-flags", and those of
// the next-visit picker and the family card.
class ConsultationScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kAutosaveDelayMs = 800;
    // Window widths: field pairs side by side from the first, no end drawer from the second.
    static constexpr int kPairedWidth = 760;
    static constexpr int kThreeColumnWidth = 1000;

    ConsultationScreen(ConsultationValues values, ConsultationCallbacks callbacks, async::Scheduler& scheduler,
                       QWidget* parent = nullptr);
    // A draft store still waiting for its timer is started now, not dropped.
    ~ConsultationScreen() override;

    // Stores the edits not yet stored (one waiting for its timer, or whose store failed)
    // at once, and completes when they are stored (a failure passes on); completes at once
    // when everything typed is stored.
    QCoro::Task<void> flushDraft();
    // An edit has not been stored yet.
    bool draftPending() const;

    // What was typed on a draft that no store can keep as it stands (a text past its bound),
    // one sentence for each, in the order of the fields ("The notes are 68 characters over
    // their limit and cannot be saved."); empty when all of it can be kept. A draft store
    // keeps everything else: such a text keeps what was stored for it before.
    QStringList unkeptSentences() const;
    // A draft stored now would hold something (a text, a medicine, the next visit), so that
    // the visit is no longer the untouched one its opening made.
    bool keepsSomething() const;
    // Puts the cursor in the first field holding what cannot be kept, on the line at fault,
    // with the field and the line under it that counts what is over in view.
    void showUnkept();

    // Follows another stream of the patient's record in place of the one before.
    void setRecordStream(std::unique_ptr<RecordView> record);
    // A record delivered (public for hosts that feed it themselves, and for tests).
    void showRecord(const std::optional<services::PatientRecord>& record);

    // Signs a draft or saves an amendment, as the main button does.
    void sign();

    const std::shared_ptr<QList<PrescriptionLine>>& lines() const { return m_lines; }
    bool busy() const { return m_busy; }
    std::optional<QString> errorText() const { return m_error; }
    QString statusText() const { return m_status; }
    std::optional<QString> nextVisit() const { return m_nextVisit; }
    bool threeColumn() const { return m_threeColumn; }
    bool paired() const { return m_paired; }
    bool drawerOpen() const;
    PatientFilePanel* patientFile() const { return m_file; }
    NextVisitPicker* nextVisitPicker() const { return m_picker; }
    FamilyCard* familyCard() const { return m_family; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A text past its bound: where it is, and how it is put to the doctor.
    struct Unkept {
        QPlainTextEdit* edit = nullptr;
        int block = -1; // the prescription's text line at fault; -1 for a whole field
        int line = 0;   // that line's number among the prescription's lines, from 1
        qsizetype over = 0;
        QString sentence; // when leaving
        QString refusal;  // the text rule's own sentence, as signing refuses it
    };
    // Every text past its bound, in the order of the fields (signed visits too).
    QList<Unkept> unkept() const;
    // The first text past its bound, with the cursor put on it (on its line, in the
    // prescription); none when everything keeps to its bounds.
    std::optional<Unkept> placeOnUnkept();

    bool isSigned() const;
    bool locked() const;
    QString today() const;
    std::optional<qint64> suggestedPaise() const;
    DraftValues currentDraft();
    // The editor's text as a draft stores it: past its bound, `stored`, what was stored before.
    static QString keptText(const QPlainTextEdit* edit, const QString& stored);
    void applyText();
    // The prescription's own line under it names a line past its bound, as the other
    // fields' counts do theirs.
    void showLineBound();
    void queueSave();
    void startAutosave();
    void setFollowUp(std::optional<QString> day);
    void pickFollowUp();
    void openFile();
    void escape();
    void applyWidth();
    void refresh();
    void refreshHead();
    void setBusy(bool busy);
    // What the shown error refuses signing for; it goes once mended.
    enum class Refusal { none, bounds, symptoms, date, amount, lines };
    // The refusal shown, when its cause has been mended, goes.
    void recheckRefusal();
    // Shows the sentence in the flag above the button and hands the keyboard to what mends
    // it: `at` is the field at fault, or the control that was pressed; none leaves the
    // keyboard with the sentence.
    void refuse(Refusal cause, QString sentence, QWidget* at);
    // `pressed`: the control the action came from, when there is one.
    void guarded(const std::function<void()>& action, const QString& doing, QWidget* pressed);
    void failed(std::exception_ptr error, const QString& doing, QWidget* pressed);

    static QCoro::Task<void> storeDraft(QPointer<ConsultationScreen> self,
                                        std::function<QCoro::Task<void>(DraftValues)> save, DraftValues values,
                                        quint64 generation, bool rethrow);
    static async::OwnedTask<void> signFlow(ui::Shown<ConsultationScreen> self);
    static async::OwnedTask<void> pickDay(ui::Shown<ConsultationScreen> self);
    static async::OwnedTask<void> cancelNoShow(ui::Shown<ConsultationScreen> self,
                                               std::function<QCoro::Task<void>()> cancel);

    ConsultationValues m_values;
    ConsultationCallbacks m_callbacks;
    async::Scheduler& m_scheduler;
    std::shared_ptr<QList<PrescriptionLine>> m_lines;
    std::unique_ptr<RecordView> m_recordView;
    std::optional<std::optional<services::PatientRecord>> m_record; // outer: nothing delivered yet

    QPlainTextEdit* m_symptoms;
    QPlainTextEdit* m_vitals;
    QPlainTextEdit* m_prescription;
    QPlainTextEdit* m_notes;
    ui::QvField* m_prescriptionField = nullptr;
    QLineEdit* m_amount = nullptr;
    QString m_lastApplied;

    async::TimerHandle m_autosave;
    quint64 m_editGeneration = 0;
    quint64 m_storedGeneration = 0; // the newest edit known stored
    // The texts as last stored: what a store keeps for a text past its bound.
    struct StoredTexts {
        QString symptoms;
        QString testResults;
        QString notes;
    };
    StoredTexts m_stored;
    int m_storesRunning = 0;
    bool m_busy = false;
    std::optional<QString> m_nextVisit;
    std::optional<QString> m_error;
    Refusal m_refusal = Refusal::none;
    // The prescription's line bound as last put under it: what else shows there is not ours.
    std::optional<QString> m_lineBound;
    QString m_status;
    bool m_beganConsulting = false;
    bool m_threeColumn = true;
    bool m_paired = true;
    bool m_layoutKnown = false;
    bool m_focusedOnce = false;
    bool m_compact = false;

    ui::QvKeyShortcuts* m_keys;
    ui::QvPageHead* m_head;
    QLabel* m_headAge;
    QLabel* m_headAgeIcon = nullptr;
    QLabel* m_headSex;
    QLabel* m_headSexIcon = nullptr;
    QLabel* m_headCode;
    QToolButton* m_editAction;
    QToolButton* m_fileAction;
    HistoryTable* m_history;
    PatientBrief* m_brief;
    QList<QBoxLayout*> m_pairs;
    NextVisitPicker* m_picker;
    FamilyCard* m_family;
    ui::QvFlag* m_errorFlag;
    QPushButton* m_signButton = nullptr;
    QLabel* m_signKey = nullptr;
    QPushButton* m_cancelNoShow = nullptr;
    QLabel* m_statusLabel;
    QScrollArea* m_scroll;
    PatientFilePanel* m_file;
};

// Whether a draft can store the line: its medicine and the texts of its dose keep to their
// bounds. A line past them is left out of the draft, and the page names it when leaving.
bool fitsItsBounds(const PrescriptionLine& line);

// The amount as typed, in paise, read exactly from its decimal digits (never through a
// binary fraction): "12.5" is 1250, "0.29" is 29; a third decimal rounds half up. Nothing
// for a blank text, a lone point, a sign, or anything but digits with at most one point.
std::optional<qint64> readAmountPaise(const QString& text);
// The stored amount for the amount field: whole rupees as a plain integer (50000 gives
// "500"), else with two decimals (12345 gives "123.45"); empty for 0 or none.
QString amountFieldText(std::optional<qint64> paise);
// "1y 2m" gives "1 year 2 months", "0y 3m" "3 months"; a label without either is unchanged.
QString ageInWords(const QString& ageLabel);
// "M" or "male" gives "Male", "F" "Female", "O" "Other", anything else capitalised; nothing
// for a blank value.
std::optional<QString> sexInWords(const std::optional<QString>& gender);
// A year-month-day day as "5 Mar 2026"; empty when it is not a day.
QString dayInWords(const QString& day);

} // namespace qv::screens
