#pragma once

// The other patients registered on the consulting patient's mobile number (families often
// share one), with their flags, a button to consult one of them and one to register another
// patient on the number.

#include "services/patient_summary.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qv::ui {
class QvSectionHead;
}

namespace qv::screens {

using OthersOnNumber = std::function<QList<services::PatientSummary>(const QString& mobile)>;
using PatientChosen = std::function<void(const services::PatientSummary& patient)>;

// Object names: the card "family-card", "family-add", "family-none", one line per patient
// "family-" + id, its button "family-consult-" + id.
class FamilyCard : public QWidget {
    Q_OBJECT
public:
    // mobile: as stored (an empty one hides the card and asks nothing). othersOnNumber must
    // answer at once from memory.
    FamilyCard(QString mobile, QString name, OthersOnNumber othersOnNumber, PatientChosen onConsultOther,
               std::function<void(const QString& mobile)> onAddPatient, QWidget* parent = nullptr);

    // Asks othersOnNumber again (the page calls it at each of its refreshes); the lines are
    // drawn again only when the answer changed.
    void refresh();

    // The patients listed now, in order.
    const QList<services::PatientSummary>& listed() const { return m_listed; }

private:
    void redraw();

    QString m_mobile;
    QString m_name;
    OthersOnNumber m_othersOnNumber;
    PatientChosen m_onConsultOther;
    std::function<void(const QString&)> m_onAddPatient;
    std::optional<QList<services::PatientSummary>> m_shown;
    QList<services::PatientSummary> m_listed;
    QWidget* m_lines = nullptr;
    QVBoxLayout* m_linesLayout = nullptr;
};

} // namespace qv::screens
