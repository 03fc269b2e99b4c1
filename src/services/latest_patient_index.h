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
    // patients, their flags, the signatures of visits) was written since its build began,
    // otherwise a new build. One build runs at a time; whoever asks
    // during a build waits for it, and if a write came after it began, for one more that all
    // those waiting share. A failed build fails the askers of that build; the next ask
    // builds again.
    QCoro::Task<PatientIndex> current();

    // The last index built, whether current or not; none before the first build.
    const std::optional<PatientIndex>& kept() const { return m_kept; }
    // Builds started so far.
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
    quint64 m_notices = 0;  // change notices of indexedTables so far
    quint64 m_keptAsOf = 0; // m_notices when the kept index's build began
    bool m_building = false;
    bool m_closing = false;
    int m_builds = 0;
};

} // namespace qv::services
