/*
 * Each list of queue rows goes through showRows, which picks the current patient, lets follow open
 * that patient's record view, and hands the rows to the dashboard. Each record read then goes
 * through showRecord to redrawBelow, which fills the widgets under the patient card. The billing
 * count runs beside this and touches neither. The queue and record views are reset before the
 * fields they feed are cleared, so a change of day or patient starts from nothing.
 */
#include "app/consultation_home.h"

#include "app/doctor_services.h"
#include "domain/follow_up.h"
#include "screens/history_table.h"
#include "screens/home_dashboard.h"
#include "screens/patient_brief.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QLabel>
#include <QVBoxLayout>

namespace qv::app {

using services::PatientRecord;
using services::QueueRow;

ConsultationHome::ConsultationHome(DoctorServices& services, db::User user, QString sessionDate,
                                   ConsultationHomeActions actions, QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_user(std::move(user))
    , m_sessionDate(std::move(sessionDate))
    , m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("consultation-home"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The actions are looked up when they run, so a host that replaces them is heard.
    auto forward = [this](std::function<void(const QueueRow&)> ConsultationHomeActions::*member) {
        return [this, member](const QueueRow& row) {
            if (const auto& action = m_actions.*member)
                action(row);
        };
    };
    // The callbacks are matched by position, and the four made by forward share one type: two of
    // them swapped would still compile.
    m_dashboard = new screens::ConsultationHomeScreen(
        {}, forward(&ConsultationHomeActions::onPause), forward(&ConsultationHomeActions::onOpen),
        forward(&ConsultationHomeActions::onCall), forward(&ConsultationHomeActions::onSkip), nullptr, 0,
        [this] {
            if (m_actions.onAwaitingBilling)
                m_actions.onAwaitingBilling();
        },
        this);
    layout->addWidget(m_dashboard);

    // Has to follow the dashboard's creation, since showRows writes to it before watchQueue
    // returns.
    watchQueue();
    // Opened once for the widget's life: the count takes neither doctor nor day, so setSessionDate
    // leaves it running.
    m_awaitingView = services::watchAwaitingBilling(m_services.db());
    m_awaitingView->subscribe(
        this,
        [this](const qint64& count) {
            m_awaiting = count;
            m_dashboard->setAwaitingBillingCount(count);
        },
        [](const QString&) {});
}

// The views are members, so they go before the QWidget base deletes the child widgets their
// callbacks write to.
ConsultationHome::~ConsultationHome() = default;

std::optional<QueueRow> ConsultationHome::nextRow(const QList<QueueRow>& rows) {
    return screens::currentQueueRow(rows);
}

void ConsultationHome::setSessionDate(QString sessionDate) {
    if (sessionDate == m_sessionDate)
        return;
    m_sessionDate = std::move(sessionDate);
    watchQueue();
}

void ConsultationHome::watchQueue() {
    // The old day's view ends first: a late read of it must not land on the new day.
    m_queue.reset();
    // No rows means no current patient, so this also clears the old patient's record and widgets,
    // and leaves the page empty when there are no keys.
    showRows({});
    const std::optional<security::TenantKeys>& keys = m_services.keys();
    if (!keys)
        return;
    m_queue = services::watchQueue(m_services.db(), *keys, m_user.id, m_sessionDate);
    // A failed read keeps what is shown; the next change reads again.
    m_queue->subscribe(
        this, [this](const QList<QueueRow>& rows) { showRows(rows); }, [](const QString&) {});
}

void ConsultationHome::showRows(const QList<QueueRow>& rows) {
    m_rows = rows;
    const std::optional<QueueRow> current = nextRow(m_rows);
    // Runs before setRows, so the old patient's history is let go by the time the dashboard gets
    // the new rows.
    follow(current ? std::optional<QString>(current->patientId) : std::nullopt);
    m_dashboard->setRows(m_rows);
}

void ConsultationHome::follow(const std::optional<QString>& patientId) {
    // A queue change that keeps the patient ends here, and the record view stays open. The second
    // test catches a patient followed while the keys were missing: the id is equal but m_below is
    // null, so false == true fails and the view is tried again.
    if (patientId == m_patientId && (m_below != nullptr) == patientId.has_value())
        return;
    // A new current patient ends the old record's view; its late reads are dropped.
    m_recordView.reset();
    m_record.reset();
    m_patientId = patientId;
    // Only forgotten, not deleted: the dashboard owns m_below, and the other four sit inside it.
    m_below = nullptr;
    m_followUp = nullptr;
    m_history = nullptr;
    m_flagsGap = nullptr;
    m_flags = nullptr;
    const std::optional<security::TenantKeys>& keys = m_services.keys();
    if (!patientId || !keys) {
        m_dashboard->setBelowPatient(nullptr);
        return;
    }
    m_below = new QWidget;
    m_below->setObjectName(QStringLiteral("below-patient"));
    auto* column = new QVBoxLayout(m_below);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_history = new screens::HistoryTable(std::nullopt, nullptr, 10);
    m_history->setObjectName(QStringLiteral("below-history"));
    column->addWidget(m_history);
    m_dashboard->setBelowPatient(m_below);

    // Comes last, because a record's arrival writes to m_history and to m_below's layout.
    m_recordView = services::watchPatientRecord(m_services.db(), *keys, *patientId);
    m_recordView->subscribe(
        this, [this](const std::optional<PatientRecord>& record) { showRecord(record); }, [](const QString&) {});
}

void ConsultationHome::showRecord(const std::optional<PatientRecord>& record) {
    m_record = record;
    redrawBelow();
}

// Worked out at each call from m_record and the clock, so an old record is still measured against
// the current day.
std::optional<QString> ConsultationHome::followUpText() const {
    if (!m_record)
        return std::nullopt;
    const std::optional<services::NextVisit> next = m_record->nextVisit();
    // Only the newest visit's request counts: an older one was answered by the visits since.
    if (!next || next->fromOlderVisit)
        return std::nullopt;
    const QString today = domain::followUpToday(QDateTime::fromMSecsSinceEpoch(m_services.clock()()));
    const std::optional<QString> when = domain::formatFollowUp(next->day, today);
    if (!when)
        return std::nullopt;
    return *when;
}

void ConsultationHome::redrawBelow() {
    if (m_below == nullptr)
        return;
    auto* column = static_cast<QVBoxLayout*>(m_below->layout());
    m_history->setRecord(m_record);

    // The follow-up line, made afresh: it is three small pieces.
    if (m_followUp != nullptr) {
        // Out of the layout at once, deleted later from the event loop; clearing the pointer keeps
        // the next redraw off the dying widget.
        column->removeWidget(m_followUp);
        m_followUp->deleteLater();
        m_followUp = nullptr;
    }
    if (const std::optional<QString> when = followUpText()) {
        // A text from followUpText means that m_record and its next visit are both set, so neither
        // is tested again.
        const std::optional<services::NextVisit> next = m_record->nextVisit();
        const QString today = domain::followUpToday(QDateTime::fromMSecsSinceEpoch(m_services.clock()()));
        m_followUp = new QWidget;
        m_followUp->setObjectName(QStringLiteral("follow-up-line"));
        auto* outer = new QVBoxLayout(m_followUp);
        outer->setContentsMargins(0, 0, 0, 12);
        auto* flow = new ui::QvFlowLayout(8, 8);
        auto* icon = new QLabel;
        icon->setPixmap(ui::qvIcon(ui::IconName::EventRepeat, ui::qvColour(ui::Colour::Ink), 18).pixmap(18, 18));
        flow->addWidget(icon);
        auto* text = new QLabel(QStringLiteral("Follow-up asked for ") + *when);
        text->setObjectName(QStringLiteral("follow-up-text"));
        text->setTextFormat(Qt::PlainText);
        text->setFont(ui::qvSizedFont(ui::TextStyle::BodyMedium, 15, 600));
        flow->addWidget(text);
        if (const std::optional<domain::FollowUpState> state = domain::followUpState(next->day, today, false)) {
            auto* badge = new ui::QvBadge(state->wire());
            badge->setObjectName(QStringLiteral("follow-up-badge"));
            flow->addWidget(badge);
        }
        outer->addLayout(flow);
        // Index 0 keeps the line above the history, giving the order line, history, gap, flags
        // whichever of them was made first.
        column->insertWidget(0, m_followUp);
    }

    const QList<services::PatientFlagSummary> flags =
        m_record ? m_record->summary.flags : QList<services::PatientFlagSummary>();
    if (flags.isEmpty()) {
        // m_flagsGap is made and dropped together with m_flags, so one test covers both.
        if (m_flags != nullptr) {
            column->removeWidget(m_flagsGap);
            column->removeWidget(m_flags);
            m_flagsGap->deleteLater();
            m_flags->deleteLater();
            m_flagsGap = nullptr;
            m_flags = nullptr;
        }
    } else if (m_flags == nullptr) {
        // The column's spacing is 0, so the 16 pixels between history and flags are a widget of
        // their own, which goes away with the flags.
        m_flagsGap = new QWidget;
        m_flagsGap->setFixedHeight(16);
        column->addWidget(m_flagsGap);
        m_flags = new screens::PatientBrief(flags);
        m_flags->setObjectName(QStringLiteral("below-flags"));
        column->addWidget(m_flags);
    } else {
        m_flags->setFlags(flags);
    }
}

} // namespace qv::app
