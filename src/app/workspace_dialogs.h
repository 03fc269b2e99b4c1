#pragma once

// The questions and lists the workspace's queue and patient actions put in front of the
// doctor: a two-answer question (skip, no-show, leave, withdraw consent) and the list of
// signed consultations the pharmacy has not billed yet.

#include "screens/user_dialogs.h"
#include "services/queue_reader.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QListView;

namespace qv::ui {
class QvNavigator;
}

namespace qv::app {

// The yes/no question every controller asks (screens/user_dialogs.h).
using screens::ask;
using screens::Question;
using screens::QuestionKeys;

// The line under a consultation's name in the awaiting-billing list: the token, the
// patient code, the amount and, for another doctor's consultation, that doctor's name
// ("Another doctor" when it is not known), those that apply joined by " · ".
QString awaitingSubtitle(const services::AwaitingConsultation& item, const QString& userId,
                         const QHash<QString, QString>& doctorNames);
// Only the doctor's own consultations with a known token can be changed from the list.
bool awaitingEditable(const services::AwaitingConsultation& item, const QString& userId);

// What the awaiting-billing list's model gives for a row besides the patient's name (the
// display role): the line below it and whether the row has an "Edit".
enum AwaitingRole { kAwaitingLineRole = Qt::UserRole + 1, kAwaitingEditableRole };

// Where the row's "Edit" lies in the awaiting-billing list's viewport (the row may lie outside
// it); empty when the row has none or the view is not that list.
QRect awaitingEditRect(const QListView& list, int row);

// The awaiting-billing dialog ("awaiting-billing-dialog", closed by "awaiting-close"): one
// painted view ("awaiting-list") over the consultations, a row each, its "Edit" pressed by a
// click or by Enter or Space on the current row. Gives the consultation whose "Edit" was
// pressed, none when closed otherwise.
QCoro::Task<std::optional<services::AwaitingConsultation>>
showAwaitingBilling(ui::QvNavigator& navigator, QList<services::AwaitingConsultation> items, QString userId,
                    QHash<QString, QString> doctorNames);

} // namespace qv::app
