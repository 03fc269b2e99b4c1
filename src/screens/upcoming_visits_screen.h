#pragma once

// The body of the Follow ups tab: every patient asked to come back, from the follow-ups'
// live view, in the kit's follow-up list, with the actions to mark, call, write on
// WhatsApp and open the history.

#include "domain/follow_up.h"
#include "services/follow_ups.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace qv::ui {
class QvFollowUpList;
class QvNotice;
} // namespace qv::ui

namespace qv::screens {

// The host of the click-to-chat address: "https://" + host + "/91" + the ten digits.
inline constexpr const char* kWhatsAppChatHost = "wa.me";

// "tel:+91" + the subscriber digits of the trimmed mobile; nothing when it is not a mobile
// number.
std::optional<QString> callAddressFor(const QString& mobile);
// The click-to-chat address for the number; nothing when it is not a mobile number.
std::optional<QString> chatAddressFor(const QString& mobile);

// Object names: "follow-ups-head", "progress", "follow-ups-error", "follow-ups-list".
class UpcomingVisitsScreen : public QWidget {
    Q_OBJECT
public:
    using UpcomingView = services::LiveView<QList<services::UpcomingVisit>>;
    using LoadUpcoming = std::function<std::unique_ptr<UpcomingView>()>;
    using MarkAction = std::function<QCoro::Task<void>(QString visitId, domain::FollowUpMark mark)>;
    using AddressAction = std::function<void(const QString& address)>;

    // loadUpcoming is called once, now. onMark absent hides the mark buttons; onCall and
    // onWhatsApp absent make those buttons inactive. now gives the time the ages and today
    // are read at (the wall clock when absent).
    UpcomingVisitsScreen(LoadUpcoming loadUpcoming, std::function<void(const QString& patientId)> onOpenHistory,
                         MarkAction onMark, AddressAction onCall, AddressAction onWhatsApp,
                         QHash<QString, QString> doctorNames, std::function<qint64()> now = nullptr,
                         QWidget* parent = nullptr);
    ~UpcomingVisitsScreen() override;

    // The visit ids whose mark is being stored.
    const QSet<QString>& busy() const { return m_busy; }
    ui::QvFollowUpList* list() const { return m_list; }

    // The staff's names by id, for the entries' doctors; the list is drawn again with them.
    void setDoctorNames(QHash<QString, QString> doctorNames);
    // A new day has begun: the list is drawn again, its days counted from the new one.
    void showNewDay();

    // What the live view delivers (public for the owner's own feeds and for tests).
    void showUpcoming(const QList<services::UpcomingVisit>& visits);
    void showReadError(const QString& message);

private:
    async::OwnedTask<void> mark(ui::Shown<UpcomingVisitsScreen> owner, QString visitId, domain::FollowUpMark mark);
    struct Drawing;
    struct Drawn;
    class Entries;
    void redraw();
    async::OwnedTask<void> drawAside(QPointer<UpcomingVisitsScreen> self, quint64 drawingNumber, Drawing drawing);
    static Drawn drawnFor(UpcomingVisitsScreen* screen, const Drawing& drawing);
    void showDrawn(Drawn drawn);
    // In place of the list until the next list arrives.
    void showError(const QString& sentence);
    // The entry at a place of the list shown, or nothing.
    const services::UpcomingVisit* entryAt(qsizetype place) const;

    LoadUpcoming m_load;
    std::function<void(const QString&)> m_onOpenHistory;
    MarkAction m_onMark;
    AddressAction m_onCall;
    AddressAction m_onWhatsApp;
    QHash<QString, QString> m_doctorNames;
    std::function<qint64()> m_now;
    std::unique_ptr<UpcomingView> m_upcoming;
    std::optional<QList<services::UpcomingVisit>> m_visits;
    QList<services::UpcomingVisit> m_drawn; // what the list shows, in the items' order
    quint64 m_drawings = 0;                 // lists drawn so far; a drawing made aside shows if still the last
    QSet<QString> m_busy;
    QWidget* m_progress;
    ui::QvNotice* m_error;
    ui::QvFollowUpList* m_list = nullptr;
    QVBoxLayout* m_column;
};

} // namespace qv::screens
