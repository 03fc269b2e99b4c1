#pragma once

// The window's home page: it decides what the computer shows (onboarding, key recovery,
// password help, sign-in, the forced password change, the first-run pharmacy pairing, the
// signed-in page) and holds who is signed in. Reopening the clinic composes the services
// anew on the same database and hands them to its owner, which shows a fresh root over them
// in place of this one.

#include "app/start_pages.h"
#include "db/tables.h"
#include "domain/permissions.h"
#include "screens/pair_pharmacy_screen.h"
#include "screens/password_help_screen.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv::app {

class DoctorServices;
enum class UnsentChanges;

// Builds the page shown while someone is signed in. onSignOut returns to sign-in; onReopen
// composes the clinic anew (after the clinic was deleted).
using SignedInPage = std::function<QWidget*(DoctorServices& services, const db::User& user,
                                            std::function<void()> onSignOut, std::function<void()> onReopen)>;

// What the root asks of the composition beyond its services: emptying the computer for
// another clinic and the operations of the first-run pairing. clinicActions() gives the
// composition's own; tests replace any of them.
struct ClinicActions {
    std::function<QCoro::Task<void>(DoctorServices&, UnsentChanges)> wipeForNewClinic;
    std::function<QCoro::Task<QList<screens::PairedPharmacy>>(DoctorServices&)> pharmaciesPaired;
    std::function<QList<screens::AnnouncedPharmacy>(DoctorServices&)> announcedPharmacies;
    std::function<QCoro::Task<screens::PairingCode>(DoctorServices&, bool forceNew)> cloudCode;
    std::function<QCoro::Task<void>(DoctorServices&)> clearPairingPrompt;
};
ClinicActions clinicActions();

struct RootOptions {
    SignedInPage signedInPage = signedInPlaceholder;
    ClinicActions actions = clinicActions();
    // The poll of the pairing screen.
    qint64 pairingPollMs = screens::PairPharmacyScreen::kPollEveryMs;
};

class RootScreen : public QWidget {
    Q_OBJECT

public:
    // Which page is shown.
    enum class Page { reopening, onboarding, keyRecovery, passwordHelp, signIn, passwordChange, pairing, signedIn };

    // What a reopen made: the owner shows a fresh root over the new composition in place of
    // this root, then lets this root and the composition it ran on go.
    using Reopened = std::function<void(std::unique_ptr<DoctorServices>)>;

    RootScreen(DoctorServices& services, RootOptions options, Reopened reopened, QWidget* parent = nullptr);
    ~RootScreen() override;

    // Shown to someone signed in while the first-run pairing is due who may not pair.
    static QString pairedByAdministratorSentence();
    static constexpr qint64 kPairedByAdministratorMs = 8000;

    Page page() const { return m_page; }
    QWidget* current() const { return m_current; }
    const std::optional<db::User>& user() const { return m_user; }
    const QList<screens::ResetAuthoriser>& authorisers() const { return m_authorisers; }

private:
    static async::OwnedTask<void> loadAuthorisers(QPointer<RootScreen> self);
    static async::OwnedTask<std::optional<QString>> signIn(ui::Shown<RootScreen> self, QString username,
                                                           QString password);
    static async::OwnedTask<std::optional<QString>> changePassword(ui::Shown<RootScreen> self, QString current,
                                                                   QString replacement);
    static QCoro::Task<screens::PharmacistLogin> createPharmacist(QPointer<RootScreen> self, QString name,
                                                                  QString username);
    static async::OwnedTask<void> setUpDifferentClinic(ui::Shown<RootScreen> self);
    static async::OwnedTask<void> finishPairing(ui::Shown<RootScreen> self);

    Page wanted() const;
    void rebuild();
    QWidget* build(Page page);
    QWidget* passwordHelpPage();
    QWidget* signInPage();
    QWidget* pairingPage();
    void reopen();
    void signOut();
    void recordAuthEvent(const QString& action, const QString& userId);
    bool holds(domain::Permission permission) const;
    bool managesUsers() const;
    // The pairing step (its code, QR, new code and skip) is for manage-clinic-settings.
    bool mayPairPharmacy() const;

    DoctorServices& m_services;
    RootOptions m_options;
    Reopened m_reopened;

    std::optional<db::User> m_user;
    bool m_reopening = false;
    bool m_mustChangePassword = false;
    QList<screens::ResetAuthoriser> m_authorisers;
    bool m_passwordHelp = false;
    std::optional<QString> m_helpUsername;

    Page m_page = Page::signIn;
    bool m_built = false;
    QPointer<QWidget> m_current;
};

} // namespace qv::app
