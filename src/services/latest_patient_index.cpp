#include "services/latest_patient_index.h"

#include "services/patient_reader.h"

#include <QCoroSignal>
#include <QPointer>

#include <stdexcept>

namespace qv::services {

LatestPatientIndex::LatestPatientIndex(db::ClinicDatabase& db, security::TenantKeys keys, Build build, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_keys(std::move(keys))
    , m_build(build ? std::move(build) : Build(&PatientIndex::build)) {
    // A write's notice reaches the loop before the writer resumes, so whoever searches after
    // a write finds the kept index out of date.
    connect(&db, &db::ClinicDatabase::tablesChanged, this,
            [this, indexed = indexedTables(db)](const QSet<QString>& changed) {
                if (changed.intersects(indexed))
                    ++m_notices;
            });
}

LatestPatientIndex::~LatestPatientIndex() {
    m_closing = true;
    emit buildEnded();
}

QCoro::Task<PatientIndex> LatestPatientIndex::current() {
    return currentOf(QPointer<LatestPatientIndex>(this));
}

QCoro::Task<PatientIndex> LatestPatientIndex::currentOf(QPointer<LatestPatientIndex> self) {
    for (;;) {
        if (!self || self->m_closing)
            throw std::runtime_error("The patient index has closed.");
        if (self->m_kept && self->m_keptAsOf == self->m_notices) {
            PatientIndex index = *self->m_kept;
            co_return index;
        }
        if (self->m_building) {
            co_await qCoro(self.data(), &LatestPatientIndex::buildEnded);
            continue;
        }
        // Counted before the build's read is posted: a write queued before it is read by
        // it, and its notice, arriving later, only makes the next ask build again.
        const quint64 asOf = self->m_notices;
        self->m_building = true;
        ++self->m_builds;
        std::optional<PatientIndex> built;
        std::exception_ptr failure;
        try {
            QCoro::Task<PatientIndex> building = self->m_build(self->m_db, self->m_keys);
            built.emplace(co_await std::move(building));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || self->m_closing) {
            if (failure)
                std::rethrow_exception(failure);
            PatientIndex index = std::move(*built);
            co_return index;
        }
        self->m_building = false;
        if (built) {
            // An older build never replaces a newer one (only one runs at a time, in order).
            self->m_kept = *built;
            self->m_keptAsOf = asOf;
        }
        emit self->buildEnded();
        if (failure)
            std::rethrow_exception(failure);
        if (self->m_keptAsOf == self->m_notices) {
            PatientIndex index = *self->m_kept;
            co_return index;
        }
        // Written to during the build: the askers share the next build.
    }
}

} // namespace qv::services
