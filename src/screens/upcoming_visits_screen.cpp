#include "screens/upcoming_visits_screen.h"

#include "domain/mobile_number.h"
#include "domain/patient_age.h"
#include "screens/patient_views_support.h"
#include "ui/basic_components.h"
#include "ui/follow_up_list.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

#include <QDateTime>
#include <QPointer>
#include <QVBoxLayout>

namespace qv::screens {

using domain::FollowUpMark;
using services::UpcomingVisit;
using namespace qv::ui;

std::optional<QString> callAddressFor(const QString& mobile) {
    const QString trimmed = mobile.trimmed();
    if (!domain::isMobileNumber(trimmed))
        return std::nullopt;
    return QStringLiteral("tel:+91") + domain::subscriberDigits(trimmed);
}

std::optional<QString> chatAddressFor(const QString& mobile) {
    const QString trimmed = mobile.trimmed();
    if (!domain::isMobileNumber(trimmed))
        return std::nullopt;
    return QStringLiteral("https://") + QLatin1String(kWhatsAppChatHost) + QStringLiteral("/91") +
           domain::subscriberDigits(trimmed);
}

UpcomingVisitsScreen::UpcomingVisitsScreen(LoadUpcoming loadUpcoming, std::function<void(const QString&)> onOpenHistory,
                                           MarkAction onMark, AddressAction onCall, AddressAction onWhatsApp,
                                           QHash<QString, QString> doctorNames, std::function<qint64()> now,
                                           QWidget* parent)
    : QWidget(parent)
    , m_load(std::move(loadUpcoming))
    , m_onOpenHistory(std::move(onOpenHistory))
    , m_onMark(std::move(onMark))
    , m_onCall(std::move(onCall))
    , m_onWhatsApp(std::move(onWhatsApp))
    , m_doctorNames(std::move(doctorNames))
    , m_now(now ? std::move(now) : std::function<qint64()>([] { return QDateTime::currentMSecsSinceEpoch(); })) {
    setObjectName(QStringLiteral("follow-ups-screen"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(16, 16, 16, 0);
    m_column->setSpacing(12);
    auto* head = new QvSectionHead(QStringLiteral("Follow ups"));
    head->setObjectName(QStringLiteral("follow-ups-head"));
    m_column->addWidget(head);
    m_progress = busyIndicator();
    m_column->addWidget(m_progress);
    m_error = new QvNotice(QString());
    m_error->setObjectName(QStringLiteral("follow-ups-error"));
    m_error->hide();
    m_column->addWidget(m_error);
    m_column->addStretch(1);

    if (m_load)
        m_upcoming = m_load();
    if (m_upcoming) {
        QPointer<UpcomingVisitsScreen> self(this);
        m_upcoming->subscribe(
            this,
            [self](const QList<UpcomingVisit>& visits) {
                if (self)
                    self->showUpcoming(visits);
            },
            [self](const QString& message) {
                if (self)
                    self->showReadError(message);
            });
    }
}

UpcomingVisitsScreen::~UpcomingVisitsScreen() = default;

void UpcomingVisitsScreen::showUpcoming(const QList<UpcomingVisit>& visits) {
    m_visits = visits;
    redraw();
}

void UpcomingVisitsScreen::setDoctorNames(QHash<QString, QString> doctorNames) {
    m_doctorNames = std::move(doctorNames);
    // A read error stays until the next list.
    if (!m_error->isVisibleTo(this))
        redraw();
}

void UpcomingVisitsScreen::showReadError(const QString& message) {
    // In place of the list until the next list arrives; the reader's own text stays out.
    m_error->setMessage(humanError(message, QStringLiteral("read the follow-ups")));
    m_error->show();
    m_progress->hide();
    if (m_list != nullptr)
        m_list->hide();
}

void UpcomingVisitsScreen::redraw() {
    if (!m_visits)
        return;
    const qint64 now = m_now();
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(now);
    const QString today = domain::followUpToday(at);
    // Every age is read on one day: the local day is found once, not once per entry.
    const std::optional<domain::CalendarDay> day = domain::CalendarDay::localDayOf(now);
    // The entries' actions find their visit by its place in m_visits, which the items are
    // made from and replaced with at once; the rows that call them are this screen's own.
    // (A pointer and a place: small enough to need no allocation per action.)
    const QList<UpcomingVisit>& visits = *m_visits;
    QList<QvFollowUpItem> items;
    items.reserve(visits.size());
    for (qsizetype place = 0; place < visits.size(); ++place) {
        const UpcomingVisit& visit = visits[place];
        QvFollowUpItem item;
        item.id = visit.visitId;
        item.patientName = visit.patientName;
        item.details = visit.patientCode;
        item.mobile = visit.patientMobile;
        item.followUpDate = visit.followUpDate;
        item.age = day ? domain::displayAge(visit.dob, domain::AgeYears(visit.ageYears),
                                            domain::AgeMonths(visit.ageMonths), *day)
                       : visit.age(now);
        if (const auto name = m_doctorNames.constFind(visit.doctorUserId); name != m_doctorNames.constEnd())
            item.doctorName = *name;
        item.note = visit.diagnosis;
        item.mark = visit.mark;
        if (m_onMark)
            item.onMark = [this, place](FollowUpMark chosen) {
                if (const UpcomingVisit* entry = entryAt(place))
                    startGuarded(this, mark(this, entry->visitId, chosen), QStringLiteral("save this mark"));
            };
        const bool reachable = domain::isMobileNumber(visit.patientMobile.trimmed());
        if (reachable && m_onCall)
            item.onCall = [this, place] {
                if (const UpcomingVisit* entry = entryAt(place))
                    if (const auto address = callAddressFor(entry->patientMobile))
                        m_onCall(*address);
            };
        if (reachable && m_onWhatsApp)
            item.onWhatsApp = [this, place] {
                if (const UpcomingVisit* entry = entryAt(place))
                    if (const auto address = chatAddressFor(entry->patientMobile))
                        m_onWhatsApp(*address);
            };
        item.onHistory = [this, place] {
            if (const UpcomingVisit* entry = entryAt(place); entry && m_onOpenHistory)
                m_onOpenHistory(entry->patientId);
        };
        items << std::move(item);
    }
    if (m_list == nullptr) {
        // Made empty and laid out first, so that the entries are arranged once, at the
        // list's real width.
        m_list = new QvFollowUpList({}, today, m_busy);
        m_list->setObjectName(QStringLiteral("follow-ups-list"));
        // The list scrolls by itself: it takes the room the stretch had.
        m_column->insertWidget(m_column->indexOf(m_error) + 1, m_list, 1);
        delete m_column->takeAt(m_column->count() - 1);
    }
    m_progress->hide();
    m_error->hide();
    m_list->show();
    if (isVisible())
        m_column->activate();
    m_list->setToday(today);
    m_list->setItems(std::move(items));
    m_list->setBusy(m_busy);
}

const UpcomingVisit* UpcomingVisitsScreen::entryAt(qsizetype place) const {
    if (!m_visits || place < 0 || place >= m_visits->size())
        return nullptr;
    return &m_visits->at(place);
}

async::OwnedTask<void> UpcomingVisitsScreen::mark(ui::Shown<UpcomingVisitsScreen> owner, QString visitId,
                                                  FollowUpMark chosen) {
    Q_UNUSED(owner);
    if (!m_onMark)
        co_return;
    m_busy.insert(visitId);
    if (m_list != nullptr)
        m_list->setBusy(m_busy);
    MarkAction onMark = m_onMark;
    QString failure;
    try {
        QCoro::Task<void> storing = onMark(visitId, chosen);
        co_await std::move(storing);
    } catch (...) {
        failure = humanError(std::current_exception(), QStringLiteral("save this mark"));
    }
    if (!failure.isEmpty())
        if (QvNavigator* nav = QvNavigator::of(this))
            nav->showSnackBar(failure);
    m_busy.remove(visitId);
    if (m_list != nullptr)
        m_list->setBusy(m_busy);
}

} // namespace qv::screens
