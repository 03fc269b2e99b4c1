#pragma once

// WhatsApp messages to patients, for a super administrator: the card on the settings page
// and the page it opens, where the clinic's WhatsApp Business number, its access token and
// the approved template of each message kind are edited. The cloud alone keeps these
// settings; every action is a callback of the shell.

#include "ui/async.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv::screens {

class ToggleSwitch;

// What the cloud answered: a view of the settings, or the sentence why there is none.
struct WhatsAppAnswer {
    std::optional<QString> reason;
    std::optional<QJsonObject> view;
};

struct WhatsAppActions {
    std::function<QCoro::Task<WhatsAppAnswer>()> load;
    std::function<QCoro::Task<WhatsAppAnswer>(QJsonObject change)> save;
    // The reason the test was not sent; none when the cloud accepted it.
    std::function<QCoro::Task<std::optional<QString>>(QString mobile)> test;
    // Stores whether messaging is on as the clinic setting, when it differs.
    std::function<QCoro::Task<void>(bool enabled)> onEnabledChanged;
};

// The message kinds' wire words, in the order they are always handled.
const QStringList& whatsappKinds();

// What the page holds, turned into the change sent on "Save".
struct WhatsAppForm {
    bool enabled = false;
    QString phoneNumberId;
    QString accessToken;
    QString language = QStringLiteral("en");
    QMap<QString, QString> templates; // kind to the template-name field
    QMap<QString, bool> kinds;        // kind to its switch
};
// Trimmed fields; a blank token is left out (the stored one is kept), a blank language is
// "en", blank template names are left out, every kind's switch is sent.
QJsonObject whatsappChange(const WhatsAppForm& form);

// Object names: "whatsapp-card-status", "open-whatsapp".
class WhatsAppCard : public QWidget {
    Q_OBJECT
public:
    WhatsAppCard(WhatsAppActions actions, bool enabled, QWidget* parent = nullptr);

private:
    WhatsAppActions m_actions;
};

// Object names: "wa-enabled", "wa-phone-id", "wa-token", "wa-language", "wa-kind-<kind>",
// "wa-template-<kind>", "wa-save", "wa-test-mobile", "wa-test", "wa-problem", "wa-notice",
// "wa-progress", "wa-recent", "wa-token-hint", "wa-connected".
class WhatsAppSettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit WhatsAppSettingsScreen(WhatsAppActions actions, QWidget* parent = nullptr);

    bool loading() const { return m_loading; }
    bool saving() const { return m_saving; }
    std::optional<QJsonObject> view() const { return m_view; }
    std::optional<QString> problem() const { return m_problem; }
    std::optional<QString> notice() const { return m_notice; }
    WhatsAppForm form() const;

private:
    static async::OwnedTask<void> load(ui::Shown<WhatsAppSettingsScreen> self, WhatsAppActions actions);
    static async::OwnedTask<void> save(ui::Shown<WhatsAppSettingsScreen> self, WhatsAppActions actions,
                                       QJsonObject change);
    // Saves the change and, once the cloud kept it, the switch; a failure becomes the reason.
    static QCoro::Task<WhatsAppAnswer> store(WhatsAppActions actions, QJsonObject change);
    static async::OwnedTask<void> sendTest(ui::Shown<WhatsAppSettingsScreen> self, WhatsAppActions actions,
                                           QString mobile);
    void buildForm();
    // A field past its length refuses the press in place: the first of them down the page
    // takes the keyboard. True when one did.
    bool refuseTooLong(const QList<QWidget*>& edits);
    // The controls of the page a sentence of the cloud speaks of, as the page names them.
    QList<QWidget*> controlsNamedIn(const QString& sentence) const;
    // The answer to a press where the person sees it: a refusal naming fields of the page
    // hands the keyboard to the first of them down the page; any other sentence comes into
    // view with the button pressed.
    void showAnswer(QPushButton* pressed);
    void focusFirstControl();
    void show(const QJsonObject& view);
    void refresh();

    WhatsAppActions m_actions;
    bool m_loading = true;
    bool m_saving = false;
    std::optional<QJsonObject> m_view;
    std::optional<QString> m_problem;
    std::optional<QString> m_notice;

    QWidget* m_progress = nullptr;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_messages = nullptr;
    ToggleSwitch* m_enabled = nullptr;
    QLabel* m_connected = nullptr;
    QLineEdit* m_phoneId = nullptr;
    QLineEdit* m_token = nullptr;
    QLabel* m_tokenHint = nullptr;
    QLineEdit* m_language = nullptr;
    QMap<QString, ToggleSwitch*> m_kindSwitches;
    QMap<QString, QLineEdit*> m_templateFields;
    QMap<QString, QLabel*> m_variables;
    QPushButton* m_save = nullptr;
    QLineEdit* m_testMobile = nullptr;
    QPushButton* m_test = nullptr;
    QVBoxLayout* m_recent = nullptr;
};

} // namespace qv::screens
