#pragma once

// Helps the doctor link the pharmacy that will bill the patients, after a new clinic has been
// set up: a tablet on the same Wi-Fi finds this computer by itself, one elsewhere scans a QR
// code the cloud issues. Once a pharmacy is known, the pharmacist's login is created and its
// one-time passcode handed over. Calls no service: everything comes through the callbacks.

#include "async/scheduler.h"
#include "domain/text_bounds.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QList>
#include <QMetaType>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QGridLayout;
class QScrollArea;

namespace qv::ui {
class QvNotice;
class QvQr;
class QvSentenceLine;
} // namespace qv::ui

namespace qv::screens {

// An internet pairing code from the cloud, or the reason there is none.
struct PairingCode {
    std::optional<QString> code;
    qint64 expiresAt = 0; // milliseconds since the epoch; 0 without a code
    std::optional<QString> reason;
};

struct PairedPharmacy {
    QString id;
    QString name;
};

// A pharmacy tablet on the clinic network waiting to be paired.
struct AnnouncedPharmacy {
    QString fingerprint;
    QString name;
    std::optional<QString> platform;
};

// What creating the pharmacist's login answered: a passcode, or a refusal sentence.
struct PharmacistLogin {
    std::optional<QString> error;
    std::optional<QString> passcode;
};

// What the create-pharmacist dialog closes with.
struct PharmacistDetails {
    QString name;
    QString username;
};

// Asks for the pharmacist's name and username (filled from the name until edited by hand).
// Closes its navigator dialog with a PharmacistDetails, or with none when cancelled. Object
// names: "pharmacist-name", "pharmacist-username", "pharmacist-error", "pharmacist-cancel",
// "pharmacist-create".
class CreatePharmacistDialog : public QWidget {
    Q_OBJECT
public:
    explicit CreatePharmacistDialog(QWidget* parent = nullptr);

    // Lower-cased, every run of characters outside a-z and 0-9 removed.
    static QString slug(const QString& text);
    std::optional<QString> error() const { return m_error; }

private:
    void submit();
    // The sentence under the fields; the field it is about takes the keyboard.
    void refuse(QLineEdit* field, const QString& sentence);
    // A field past its bound is refused where its bound already says so.
    bool refusesItsLength(QLineEdit* field, domain::TextKind kind);
    void setError(std::optional<QString> error);

    QLineEdit* m_name;
    QLineEdit* m_username;
    ui::QvSentenceLine* m_errorLabel;
    bool m_usernameByHand = false;
    std::optional<QString> m_error;
};

// Shown inside a QvNavigator: an answer that arrives is applied only while the navigator
// still holds the screen.
// Object names: "pair-continue", "pair-skip", "pair-wifi-status", "pair-qr", "pair-code",
// "pair-reason" (the notice), "pair-fetch-code", "pair-status" (the status panel's first
// line), "pair-status-text", "pair-create-login", "pair-passcode"; the panels "pair-wifi" and
// "pair-internet".
class PairPharmacyScreen : public QWidget {
    Q_OBJECT
public:
    using PharmaciesPaired = std::function<QCoro::Task<QList<PairedPharmacy>>()>;
    using AnnouncedPharmacies = std::function<QCoro::Task<QList<AnnouncedPharmacy>>()>;
    using HasPharmacistLogin = std::function<QCoro::Task<bool>()>;
    using CreatePharmacist = std::function<QCoro::Task<PharmacistLogin>(QString name, QString username)>;
    using CloudCode = std::function<QCoro::Task<PairingCode>(bool forceNew)>;

    static constexpr qint64 kPollEveryMs = 3000;
    static constexpr int kSideBySideWidth = 720;

    // createPharmacist may be empty: the signed-in account may not manage users. The first
    // code fetch, the first look and the poll start when the screen is first shown; the poll
    // runs on the scheduler and ends with the screen.
    PairPharmacyScreen(async::Scheduler& scheduler, QString clinicName, PharmaciesPaired pharmaciesPaired,
                       AnnouncedPharmacies announcedPharmacies, HasPharmacistLogin hasPharmacistLogin,
                       CreatePharmacist createPharmacist, CloudCode cloudCode, std::function<void()> onContinue,
                       std::function<void()> onSkip, qint64 pollEveryMs = kPollEveryMs, QWidget* parent = nullptr);
    ~PairPharmacyScreen() override;

    // A pharmacy's name is known and a login for it exists or was made here.
    bool connected() const;
    std::optional<QString> pharmacyName() const { return m_name; }
    bool polling() const { return m_poll.active(); }
    bool sideBySide() const { return m_sideBySide; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildWifiPanel();
    QWidget* buildInternetPanel();
    QWidget* buildStatusPanel();
    void arrangePanels();
    // Owned by the screen while it is shown.
    async::OwnedTask<void> tick(ui::Shown<PairPharmacyScreen> owner);
    async::OwnedTask<void> fetchCode(ui::Shown<PairPharmacyScreen> owner, bool forceNew);
    async::OwnedTask<void> createLogin(ui::Shown<PairPharmacyScreen> owner);
    void showSnackBar(const QString& text);
    void refresh();

    async::Scheduler& m_scheduler;
    QString m_clinicName;
    PharmaciesPaired m_pharmaciesPaired;
    AnnouncedPharmacies m_announcedPharmacies;
    HasPharmacistLogin m_hasPharmacistLogin;
    CreatePharmacist m_createPharmacist;
    CloudCode m_cloudCode;
    std::function<void()> m_onContinue;
    std::function<void()> m_onSkip;
    qint64 m_pollEveryMs;

    std::optional<QString> m_name;
    bool m_namePaired = false; // the name is a paired device's, not only an announced one's
    bool m_loginExists = false;
    std::optional<QString> m_passcode;
    QString m_pharmacistName;
    bool m_creating = false;
    std::optional<QString> m_code;
    std::optional<QString> m_reason;
    bool m_fetching = false;
    bool m_opened = false;
    bool m_sideBySide = false;
    async::TimerHandle m_poll;

    int m_statusKind = 0; // which of the status panel's states was last shown
    QScrollArea* m_scroll = nullptr;
    QGridLayout* m_panels = nullptr;
    QWidget* m_wifiPanel = nullptr;
    QWidget* m_internetPanel = nullptr;
    QWidget* m_spinner = nullptr;
    QLabel* m_wifiIcon = nullptr;
    QLabel* m_wifiStatus = nullptr;
    ui::QvNotice* m_reasonNotice = nullptr;
    QWidget* m_codeBox = nullptr;
    ui::QvQr* m_qr = nullptr;
    QLabel* m_codeLabel = nullptr;
    QPushButton* m_fetchButton = nullptr;
    QWidget* m_statusBox = nullptr;
    QLabel* m_statusIcon = nullptr;
    QLabel* m_statusTitle = nullptr;
    QLabel* m_statusText = nullptr;
    QPushButton* m_createButton = nullptr;
    QLabel* m_passcodeLabel = nullptr;
    QLabel* m_waiting = nullptr;
    QPushButton* m_continue = nullptr;
};

} // namespace qv::screens

Q_DECLARE_METATYPE(qv::screens::PharmacistDetails)
