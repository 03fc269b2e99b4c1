#include "services/patient_reader.h"

namespace qv::services {

std::unique_ptr<db::TableWatch> patientChanges(db::ClinicDatabase& db) {
    return std::make_unique<db::TableWatch>(db,
                                            QSet<QString>{db.patients().entityName(), db.patientFlags().entityName()});
}

} // namespace qv::services
