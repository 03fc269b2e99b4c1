#pragma once

// The labels of audit actions that the audit-log viewer shows, and the actions it marks as
// problems or the retention job treats as diagnostic.

#include <QString>
#include <QStringList>

namespace qv::services {

// The label the audit-log viewer shows for an action: the known actions' own labels, any
// other action built from its words ("sync.recovered" gives "Sync Recovered").
QString auditLabel(const QString& action);

// The actions whose rows the viewer highlights as problems.
bool isProblemAction(const QString& action);

// The diagnostic actions, whose rows the retention job deletes when they are old.
const QStringList& diagnosticAuditActions();

} // namespace qv::services
