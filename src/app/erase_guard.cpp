#include "app/erase_guard.h"

#include "app/doctor_services.h"
#include "db/database.h"
#include "lan/http/sign_in_throttle.h"
#include "screens/password_field.h"
#include "services/local_auth.h"
#include "ui/async.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace qv::app {

namespace {

// Every attempt from this computer counts against one address, so guessing under many
// usernames is slowed down as much as guessing one password.
const QString kThisComputer = QStringLiteral("this computer");

QLabel* wrappedText(const QString& text, ui::TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(ui::qvFont(style));
    return label;
}

QLineEdit* plainEdit(const QString& key, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(key);
    return edit;
}

QString refusalSentence(services::SignInFailure failure) {
    if (failure == services::SignInFailure::notADoctor)
        return QStringLiteral("Only an account that manages users can do this.");
    return services::signInRefusalSentence(failure);
}

} // namespace

QString unsentChangesSentence(qint64 count) {
    if (count == 1)
        return QStringLiteral("1 change made on this computer has not reached Vostrel yet and will be lost.");
    return QString::number(count) +
           QStringLiteral(" changes made on this computer have not reached Vostrel yet and will be lost.");
}

EraseGuardDialog::EraseGuardDialog(EraseQuestion question, services::LocalAuth& auth, lan::SignInThrottle& throttle,
                                   domain::Clock clock, qint64 unsentChanges, QString clinicCode, QWidget* parent,
                                   bool needsAccount)
    : UserDialogFrame(question.title, true, parent)
    , m_auth(auth)
    , m_throttle(throttle)
    , m_clock(std::move(clock))
    , m_eraseLabel(question.eraseLabel)
    , m_needsCode(unsentChanges > 0 && !clinicCode.isEmpty())
    , m_clinicCode(std::move(clinicCode))
    , m_needsAccount(needsAccount) {
    setObjectName(QStringLiteral("erase-dialog"));
    content()->addWidget(wrappedText(question.text, ui::TextStyle::BodyMedium, this));
    if (unsentChanges > 0) {
        QLabel* pending = wrappedText(unsentChangesSentence(unsentChanges), ui::TextStyle::TitleMedium, this);
        pending->setObjectName(QStringLiteral("erase-pending"));
        pending->setStyleSheet(QStringLiteral("color: %1;").arg(ui::qvCssColour(ui::Colour::Red)));
        content()->addWidget(pending);
    }
    if (m_needsAccount) {
        content()->addWidget(
            wrappedText(QStringLiteral("An account that manages users confirms this with its username and password."),
                        ui::TextStyle::BodySmall, this));
        m_username = plainEdit(QStringLiteral("erase-username"), this);
        content()->addWidget(new ui::QvField(QStringLiteral("Username"), m_username));
        auto* password = new screens::PasswordEdit(QStringLiteral("erase-password"), this);
        m_password = password->edit();
        content()->addWidget(new ui::QvField(QStringLiteral("Password"), password));
    } else {
        content()->addWidget(wrappedText(QStringLiteral("No account has reached this computer, so there is nobody to "
                                                        "sign in for this."),
                                         ui::TextStyle::BodySmall, this));
    }
    if (m_needsCode) {
        m_code = plainEdit(QStringLiteral("erase-code"), this);
        content()->addWidget(new ui::QvField(QStringLiteral("Clinic code"), m_code, QString(),
                                             QStringLiteral("Type ") + m_clinicCode + QStringLiteral(" to confirm.")));
    }
    m_errorLine = wrappedText(QString(), ui::TextStyle::BodyMedium, this);
    m_errorLine->setObjectName(QStringLiteral("erase-error"));
    m_errorLine->setStyleSheet(QStringLiteral("color: %1;").arg(ui::qvCssColour(ui::Colour::Red)));
    m_errorLine->hide();
    content()->addWidget(m_errorLine);

    m_keep = addButton(question.keepLabel, QStringLiteral("erase-keep"), false, [this] {
        if (!m_busy)
            finish(QVariant(false));
    });
    m_erase = addButton(question.eraseLabel, QStringLiteral("erase-confirm"), true, [this] { confirm(); });
    if (question.warning)
        m_erase->setStyleSheet(QStringLiteral("QPushButton { background-color: #C02718; color: #FFFFFF; }"
                                              "QPushButton:disabled { background-color: #61C02718; }"));
    for (QLineEdit* edit : {m_username, m_password, m_code})
        if (edit != nullptr) {
            connect(edit, &QLineEdit::returnPressed, this, [this] { confirm(); });
            ui::qvOwnEnter(edit);
        }
    // A check under way finishes before the dialog can close.
    ui::QvNavigator::setBackHook(this, [this] { return !m_busy; });
}

void EraseGuardDialog::confirm() {
    if (m_busy)
        return;
    if (m_needsCode && m_code->text().trimmed().compare(m_clinicCode, Qt::CaseInsensitive) != 0) {
        setError(QStringLiteral("Type the clinic code exactly as shown (") + m_clinicCode +
                 QStringLiteral(") to confirm."));
        return;
    }
    if (!m_needsAccount) {
        finish(QVariant(true));
        return;
    }
    ui::qvStart(verify(QPointer<EraseGuardDialog>(this), m_username->text(), m_password->text()));
}

QCoro::Task<void> EraseGuardDialog::verify(QPointer<EraseGuardDialog> self, QString username, QString password) {
    std::optional<lan::SignInThrottle::Attempt> attempt =
        self->m_throttle.begin(username, kThisComputer, self->m_clock());
    if (!attempt) {
        self->setError(QStringLiteral("Too many attempts. Wait a little and try again."));
        co_return;
    }
    self->setBusy(true);
    self->setError(std::nullopt);
    ui::QvStillShown shown(self);
    const domain::Clock clock = self->m_clock;
    std::optional<QString> refusal;
    try {
        QCoro::Task<services::SignInResult> checking =
            self->m_auth.signIn(username, password, domain::Permission::manageUsers);
        const services::SignInResult result = co_await std::move(checking);
        if (const auto* refused = std::get_if<services::SignInRefused>(&result)) {
            attempt->refused(clock());
            refusal = refusalSentence(refused->failure);
        } else {
            attempt->succeeded();
        }
    } catch (...) {
        refusal = ui::humanError(std::current_exception(), QStringLiteral("check that account"));
    }
    if (!shown || !self)
        co_return;
    self->setBusy(false);
    if (refusal) {
        self->setError(refusal);
        co_return;
    }
    self->finish(QVariant(true));
}

void EraseGuardDialog::setBusy(bool busy) {
    m_busy = busy;
    m_keep->setEnabled(!busy);
    m_erase->setEnabled(!busy);
    m_erase->setText(busy ? QStringLiteral("Checking…") : m_eraseLabel);
}

void EraseGuardDialog::setError(std::optional<QString> error) {
    m_error = std::move(error);
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
    // The refusal sits under the fields, which may have scrolled it out of sight.
    if (m_error)
        if (auto* scroll = findChild<QScrollArea*>()) {
            QPointer<QScrollArea> guard(scroll);
            QPointer<QLabel> line(m_errorLine);
            QTimer::singleShot(0, scroll, [guard, line] {
                if (guard && line)
                    guard->ensureWidgetVisible(line, 0, 16);
            });
        }
}

QCoro::Task<bool> askToErase(QPointer<QWidget> from, EraseQuestion question, DoctorServices* services,
                             lan::SignInThrottle* throttle, std::optional<QString> clinicCode) {
    ui::QvStillShown shown(from);
    QCoro::Task<qint64> counting = services->db().count(services->db().outbox());
    const qint64 unsent = co_await std::move(counting);
    const db::UsersTable& users = services->db().users();
    QCoro::Task<qint64> countingAccounts = services->db().count(users, users.deletedAt.isNull());
    const qint64 accounts = co_await std::move(countingAccounts);
    if (!shown || !from)
        co_return false;
    ui::QvNavigator* navigator = ui::QvNavigator::of(from);
    if (navigator == nullptr)
        co_return false;
    const QString code = services->identity() ? services->identity()->code : clinicCode.value_or(QString());
    auto* dialog = new EraseGuardDialog(std::move(question), services->auth(), *throttle, services->clock(), unsent,
                                        code, nullptr, accounts > 0);
    const ui::PageResult answer = co_await navigator->showDialog(dialog);
    co_return answer && answer->toBool();
}

} // namespace qv::app
