#pragma once

// The in-window dialog that corrects a registered patient's details: name, mobile number,
// gender, age or date of birth, and address. It hands the corrections to its save callback
// and closes when that callback reports success.

#include "domain/clock.h"
#include "domain/text_bounds.h"
#include "screens/patient_details.h"
#include "services/patient_summary.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qv::ui {
class QvAgeController;
class QvAgeInput;
class QvField;
} // namespace qv::ui

namespace qv::screens {

// The dialog's panel; showEditPatientDialog is the way to open it.
class EditPatientDialog : public QWidget {
    Q_OBJECT
public:
    EditPatientDialog(services::PatientSummary patient, SavePatientEdit onSave, domain::Clock clock,
                      QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    std::optional<QString> errorLine() const { return m_error; }
    // Runs the save as the "Save" button does.
    void save();

private:
    static async::OwnedTask<void> saveAndClose(ui::Shown<EditPatientDialog> self, QString id, PatientDetails details,
                                               SavePatientEdit onSave);
    void setBusy(bool busy);
    void setError(std::optional<QString> error);
    // Refuses the field's text when it is past the bound of its kind: the keyboard to the
    // field, its bound's line under it. False when within the bound.
    bool refusePastItsBound(ui::QvField* field, const QString& text, domain::TextKind kind);

    services::PatientSummary m_patient;
    SavePatientEdit m_onSave;
    QLineEdit* m_name;
    ui::QvField* m_nameField;
    QLineEdit* m_mobile;
    QPlainTextEdit* m_address;
    ui::QvField* m_addressField;
    GenderChoice* m_gender;
    ui::QvAgeController* m_age;
    ui::QvAgeInput* m_ageInput;
    ErrorLine* m_errorLine;
    QPushButton* m_cancel;
    QPushButton* m_save;
    bool m_busy = false;
    std::optional<QString> m_error;
    std::optional<QString> m_ageError;
};

// Shows the dialog over the context's window and completes with true when it closed after a
// successful save, false when it was cancelled or dismissed. A patient whose stored values
// could not be opened here is refused at once (false): the dialog would show placeholders,
// and a save would write them, or empty values, over the sealed ones. While its save runs the
// dialog cannot be closed. Without a navigator around the context, false.
QCoro::Task<bool> showEditPatientDialog(QWidget* context, SavePatientEdit onSave, services::PatientSummary patient,
                                        domain::Clock clock = nullptr);

} // namespace qv::screens
