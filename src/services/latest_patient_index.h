#pragma once

// The clinic's patient index kept current for whoever asks: the workspace's patient search
// and the counter's searches from the tablets share one, so one build serves both and no
// search opens sealed values of its own.

#include "db/database.h"
#include "security/field_crypto.h"
#include "services/patient_index.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

#include <optional>

namespace qv::services {

class LatestPatientIndex : public QObject {
    Q_OBJECT

public:
    // Builds: PatientIndex::build unless told otherwise.
    using Build = std::function<QCoro::Task<PatientIndex>(db::ClinicDatabase&, security::TenantKeys)>;

    LatestPatientIndex(db::ClinicDatabase& db, security::TenantKeys keys, Build build = {}, QObject* parent = nullptr);
    // Whoever still waits for a build is told that the index has closed.
    ~LatestPatientIndex() override;

    // The index as the database stands now: the kept one when none of indexedTables (the
    // patients, their flags, the visits) was written since it was made; after writes of
    // visits alone, the kept one with the last visits of the patients whose signed visits
    // changed read again (PatientIndex::withLastVisits); otherwise a new build. One build
    // or refresh runs at a time; whoever asks during one waits for it, and if a write came
    // after it began, for one more that all those waiting share. A failed build fails the
    // askers of that build; the next ask builds again.
    QCoro::Task<PatientIndex> current();

    // The last index built, whether current or not; none before the first build.
    const std::optional<PatientIndex>& kept() const { return m_kept; }
    // Builds started so far (refreshes of the last visits not counted).
    int builds() const { return m_builds; }

signals:
    // A build has ended, well or not.
    void buildEnded();

private:
    static QCoro::Task<PatientIndex> currentOf(QPointer<LatestPatientIndex> self);

    db::ClinicDatabase& m_db;
    security::TenantKeys m_keys;
    Build m_build;
    std::optional<PatientIndex> m_kept;
    quint64 m_notices = 0;        // change notices of patients or flags so far
    quint64 m_visitNotices = 0;   // change notices of visits so far
    quint64 m_keptAsOf = 0;       // m_notices when the kept index's build began
    quint64 m_keptVisitsAsOf = 0; // m_visitNotices when the kept index was made
    // How far the connection's trail of signed visits' changes was read for the kept index:
    // the file's data version then (another connection's commit is in no trail), its last row.
    qint64 m_trailVersion = 0;
    qint64 m_trailRow = 0;
    qint64 m_trailReader = 0; // this index's name among the trail's readers, which may remove what all have read
    bool m_building = false;
    bool m_closing = false;
    int m_builds = 0;
};

} // namespace qv::services
