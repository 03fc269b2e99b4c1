#include "screens/upcoming_visits_screen.h"

#include "async/start.h"
#include "domain/mobile_number.h"
#include "domain/patient_age.h"
#include "screens/patient_views_support.h"
#include "ui/basic_components.h"
#include "ui/follow_up_list.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent>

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

void UpcomingVisitsScreen::showNewDay() {
    // A read error stays until the next list.
    if (!m_error->isVisibleTo(this))
        redraw();
}

void UpcomingVisitsScreen::showReadError(const QString& message) {
    // The reader's own text stays out.
    showError(humanError(message, QStringLiteral("read the follow-ups")));
}

void UpcomingVisitsScreen::showError(const QString& sentence) {
    // A list still being drawn is not shown over the error.
    ++m_drawings;
    // In place of the list until the next list arrives.
    m_error->setMessage(sentence);
    m_error->show();
    m_progress->hide();
    if (m_list != nullptr)
        m_list->hide();
}

// What a list's items are made from: read on the UI loop, used on the pool for a long list.
struct UpcomingVisitsScreen::Drawing {
    QList<UpcomingVisit> visits;
    QHash<QString, QString> doctorNames;
    qint64 now = 0;
    std::optional<domain::CalendarDay> day; // the local day of now, for every age
    QString today;
    bool marks = false;
    bool calls = false;
    bool chats = false;
};

// The entries prepared for the list, and the list of them its actions find their visits in.
struct UpcomingVisitsScreen::Drawn {
    QList<UpcomingVisit> visits;
    QvFollowUpPrepared prepared;
    QString today;
};

namespace {

// Lists up to this long are drawn at once; longer ones have their ages written and their
// views ordered on the pool, so that a clinic of many years keeps its UI loop free meanwhile.
constexpr qsizetype kDrawInPlace = 2000;

} // namespace

void UpcomingVisitsScreen::redraw() {
    if (!m_visits)
        return;
    Drawing drawing;
    drawing.visits = *m_visits;
    drawing.doctorNames = m_doctorNames;
    drawing.now = m_now();
    drawing.day = domain::CalendarDay::localDayOf(drawing.now);
    drawing.today = domain::followUpToday(QDateTime::fromMSecsSinceEpoch(drawing.now));
    drawing.marks = static_cast<bool>(m_onMark);
    drawing.calls = static_cast<bool>(m_onCall);
    drawing.chats = static_cast<bool>(m_onWhatsApp);
    const quint64 drawingNumber = ++m_drawings;
    if (drawing.visits.size() <= kDrawInPlace)
        showDrawn(drawnFor(this, drawing));
    else
        async::start(drawAside(this, drawingNumber, std::move(drawing)));
}

async::OwnedTask<void> UpcomingVisitsScreen::drawAside(QPointer<UpcomingVisitsScreen> self, quint64 drawingNumber,
                                                       Drawing drawing) {
    // Only the screen's address goes to the pool, kept for the items' actions; nothing there
    // reads the screen.
    QFuture<Drawn> making = QtConcurrent::run(QThreadPool::globalInstance(), &UpcomingVisitsScreen::drawnFor,
                                              self.data(), std::move(drawing));
    co_await qCoro(making).waitForFinished();
    // A newer list, or a read error, came meanwhile: this one is not shown.
    if (drawingNumber != m_drawings)
        co_return;
    Drawn drawn;
    try {
        drawn = making.takeResult();
    } catch (...) {
        showError(humanError(std::current_exception(), QStringLiteral("show the follow-ups")));
        co_return;
    }
    showDrawn(std::move(drawn));
}

// The entries drawn, read by the list where they are: an entry's item, with its actions, is
// made only for a row, so that a list of many years makes a handful of items, not one each.
class UpcomingVisitsScreen::Entries final : public QvFollowUpEntries {
public:
    Entries(UpcomingVisitsScreen* screen, const Drawing& drawing)
        : m_screen(screen)
        , m_visits(drawing.visits)
        , m_doctorNames(drawing.doctorNames)
        , m_marks(drawing.marks)
        , m_calls(drawing.calls)
        , m_chats(drawing.chats) {
        // Every age is read here, since the list fits its age column to all of them. Ages from
        // dates of birth repeat across thousands of patients: each is written once.
        QHash<domain::PatientAge, std::optional<QString>> written;
        m_ages.reserve(m_visits.size());
        for (const UpcomingVisit& visit : std::as_const(m_visits)) {
            const std::optional<domain::PatientAge> fromDob =
                drawing.day ? domain::ageFromDob(visit.dob, *drawing.day) : domain::ageFromDob(visit.dob, drawing.now);
            if (!fromDob) {
                m_ages << domain::formatAge(domain::AgeYears(visit.ageYears), domain::AgeMonths(visit.ageMonths));
                continue;
            }
            auto known = written.constFind(*fromDob);
            if (known == written.constEnd())
                known = written.insert(*fromDob, domain::formatAge(*fromDob));
            m_ages << *known;
        }
    }

    qsizetype size() const override { return m_visits.size(); }
    const QString& id(qsizetype place) const override { return m_visits[place].visitId; }
    const QString& followUpDate(qsizetype place) const override { return m_visits[place].followUpDate; }
    const QString& mobile(qsizetype place) const override { return m_visits[place].patientMobile; }
    const std::optional<QString>& age(qsizetype place) const override { return m_ages[place]; }

    QvFollowUpItem item(qsizetype place) const override {
        // The actions find their visit by its place in the list drawn (m_drawn), which the
        // entries are shown with at once; the rows that call them are the screen's own.
        UpcomingVisitsScreen* screen = m_screen;
        const UpcomingVisit& visit = m_visits[place];
        QvFollowUpItem item;
        item.id = visit.visitId;
        item.patientName = visit.patientName;
        item.details = visit.patientCode;
        item.mobile = visit.patientMobile;
        item.followUpDate = visit.followUpDate;
        item.age = m_ages[place];
        if (const auto name = m_doctorNames.constFind(visit.doctorUserId); name != m_doctorNames.constEnd())
            item.doctorName = *name;
        item.note = visit.diagnosis;
        item.mark = visit.mark;
        if (m_marks)
            item.onMark = [screen, place](FollowUpMark chosen) {
                if (const UpcomingVisit* entry = screen->entryAt(place))
                    startGuarded(screen, screen->mark(screen, entry->visitId, chosen),
                                 QStringLiteral("save this mark"));
            };
        const bool reachable = domain::isMobileNumber(visit.patientMobile.trimmed());
        if (reachable && m_calls)
            item.onCall = [screen, place] {
                if (const UpcomingVisit* entry = screen->entryAt(place))
                    if (const auto address = callAddressFor(entry->patientMobile))
                        screen->m_onCall(*address);
            };
        if (reachable && m_chats)
            item.onWhatsApp = [screen, place] {
                if (const UpcomingVisit* entry = screen->entryAt(place))
                    if (const auto address = chatAddressFor(entry->patientMobile))
                        screen->m_onWhatsApp(*address);
            };
        item.onHistory = [screen, place] {
            if (const UpcomingVisit* entry = screen->entryAt(place); entry && screen->m_onOpenHistory)
                screen->m_onOpenHistory(entry->patientId);
        };
        return item;
    }

private:
    UpcomingVisitsScreen* m_screen;
    const QList<UpcomingVisit> m_visits;
    QList<std::optional<QString>> m_ages;
    const QHash<QString, QString> m_doctorNames;
    const bool m_marks;
    const bool m_calls;
    const bool m_chats;
};

UpcomingVisitsScreen::Drawn UpcomingVisitsScreen::drawnFor(UpcomingVisitsScreen* screen, const Drawing& drawing) {
    return Drawn{drawing.visits,
                 QvFollowUpList::prepare(std::make_shared<const Entries>(screen, drawing), drawing.today),
                 drawing.today};
}

void UpcomingVisitsScreen::showDrawn(Drawn drawn) {
    m_drawn = std::move(drawn.visits);
    if (m_list == nullptr) {
        // Made empty and laid out first, so that the entries are arranged once, at the
        // list's real width.
        m_list = new QvFollowUpList({}, drawn.today, m_busy);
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
    m_list->setBusy(m_busy);
    m_list->setPrepared(std::move(drawn.prepared));
}

const UpcomingVisit* UpcomingVisitsScreen::entryAt(qsizetype place) const {
    if (place < 0 || place >= m_drawn.size())
        return nullptr;
    return &m_drawn.at(place);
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
