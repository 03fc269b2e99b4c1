#pragma once

// The page on which the doctor registers a patient, mobile number first: the other fields
// open once the number has ten digits, and the patients already on that number are listed.
// The patient must have agreed to how their details are kept before the form saves. The page
// closes with a NewPatientOutcome saying which button saved.

#include "domain/clock.h"
#include "screens/form_correction.h"
#include "screens/patient_details.h"
#include "services/patient_summary.h"
#include "ui/async.h"

#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv::ui {
class QvAgeController;
class QvAgeInput;
class QvConsentNotice;
class QvField;
} // namespace qv::ui

namespace qv::screens {

enum class NewPatientOutcome { added, addedAndConsult };

// The patients already registered on a number, given the mobile field's text.
using OthersOnNumber = std::function<QList<services::PatientSummary>(const QString& mobileText)>;

class NewPatientScreen : public QWidget {
    Q_OBJECT
public:
    NewPatientScreen(std::optional<QString> initialMobile, OthersOnNumber othersOnNumber, SaveNewPatient onSave,
                     domain::Clock clock = nullptr, QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    // More than nine decimal digits anywhere in the mobile field's text.
    bool mobileReady() const;
    std::optional<QString> formError() const { return m_formError; }
    std::optional<QString> ageError() const { return m_ageError; }
    // Runs the save of the button that gives the outcome.
    void save(NewPatientOutcome outcome);

protected:
    void showEvent(QShowEvent* event) override;

private:
    static async::OwnedTask<void> saveAndClose(ui::Shown<NewPatientScreen> self, PatientDetails details,
                                               NewPatientOutcome outcome, SaveNewPatient onSave);
    void redraw();
    void refreshFamily();
    void setBusy(bool busy);
    void setFormError(std::optional<QString> error);
    void showFirstRefusal();
    void refuseShortMobile();
    void giveChecks();
    bool addressPastItsBound() const;

    QString m_initialMobile;
    OthersOnNumber m_othersOnNumber;
    SaveNewPatient m_onSave;
    domain::Clock m_clock;
    ClearsRefusalOnCorrection m_refusals;
    CheckedForm m_form;

    QLineEdit* m_mobile;
    QAction* m_clear;
    QWidget* m_family;
    QVBoxLayout* m_familyLines;
    QLineEdit* m_name;
    GenderChoice* m_gender;
    ui::QvAgeController* m_age;
    ui::QvAgeInput* m_ageInput;
    QLineEdit* m_address;
    ui::QvField* m_addressField;
    ui::QvConsentNotice* m_consent;
    ErrorLine* m_formErrorLine;
    QPushButton* m_addAndConsult;
    QPushButton* m_add;

    bool m_busy = false;
    bool m_shown = false;
    bool m_consentTicked = false;
    std::optional<QString> m_formError;
    std::optional<QString> m_ageError;
    QList<services::PatientSummary> m_familyShown;
};

} // namespace qv::screens

Q_DECLARE_METATYPE(qv::screens::NewPatientOutcome)
