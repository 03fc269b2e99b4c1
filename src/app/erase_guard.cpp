/*
 * Guards the erase of this computer's clinic behind a dialog, and holds the throttled password
 * checks used at this desk. askToErase counts unsent changes and usable accounts, then builds the
 * dialog from those two numbers. Inside it, confirm checks the clinic code where one is needed,
 * then goes through verifyAndErase, or straight to erase once an account is verified or none is
 * needed. The busy flag keeps one run going at a time, and the outcome returns to askToErase as
 * the dialog's result. Both password functions open a throttle attempt before the services see a
 * password, then settle it by the answer.
 */
#include "app/erase_guard.h"

#include "app/doctor_services.h"
#include "async/start.h"
#include "db/database.h"
#include "screens/password_field.h"
#include "services/local_auth.h"
#include "services/sign_in_throttle.h"
#include "services/staff_service.h"
#include "ui/async.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/refusal_parts.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::app {

namespace {

QLabel* wrappedText(const QString& text, ui::TextStyle style, QWidget* parent) {
    return ui::qvPlainLabel(text, ui::qvFont(style), parent, true);
}

QLineEdit* plainEdit(const QString& key, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(key);
    return edit;
}

// Rewords the one refusal that depends on what is asked for here; the rest keep the sign-in's own
// sentences.
QString refusalSentence(services::SignInFailure failure) {
    if (failure == services::SignInFailure::notADoctor)
        return QStringLiteral("Only an account that manages users can do this.");
    return services::signInRefusalSentence(failure);
}

} // namespace

// The lock is looked up under the same key that begin is given below, the username with no second
// part. A different key here would report the time left of some other lock.
QString deskLockSentence(const services::SignInThrottle& throttle, qint64 now, const QString& username) {
    return services::tooManyAttemptsSentence(throttle.lockedFor(username, std::nullopt, now));
}

QCoro::Task<std::optional<services::SignInResult>> checkAtThisComputer(services::LocalAuth& auth,
                                                                       services::SignInThrottle& throttle,
                                                                       domain::Clock clock, QString username,
                                                                       QString password, domain::Permission requiring) {
    // Counted from here, before the password is looked at, as the tablets' sign-in counts; by
    // the account alone, so one person's wrong passwords lock nobody else out of this desk.
    std::optional<services::SignInThrottle::Attempt> attempt = throttle.begin(username, std::nullopt, clock());
    // While the account is locked the password goes no further, so even a correct one gets no
    // answer from auth.
    if (!attempt)
        co_return std::nullopt;
    // The username is moved away here, so anything that needs it, such as the throttle's begin,
    // has to come earlier.
    QCoro::Task<services::SignInResult> checking = auth.signIn(std::move(username), std::move(password), requiring);
    // A check that throws ends the attempt as neither a refusal nor a success.
    const services::SignInResult result = co_await std::move(checking);
    if (std::holds_alternative<services::SignInRefused>(result))
        attempt->refused(clock());
    else
        attempt->succeeded();
    co_return result;
}

QCoro::Task<std::optional<QString>> changeOwnPasswordAtThisComputer(services::StaffService& staff,
                                                                    services::SignInThrottle& throttle,
                                                                    domain::Clock clock, services::AuditContext context,
                                                                    QString username, QString current,
                                                                    QString replacement) {
    // Shares its throttle key with checkAtThisComputer: wrong passwords typed in either place
    // count towards the same lock.
    std::optional<services::SignInThrottle::Attempt> attempt = throttle.begin(username, std::nullopt, clock());
    if (!attempt)
        co_return deskLockSentence(throttle, clock(), username);
    // Unlike signIn, which returns its refusals, the staff service throws them. A StaffError
    // becomes the sentence to show; any other exception passes on to the caller, with the attempt
    // marked neither refused nor succeeded.
    try {
        QCoro::Task<void> changing =
            staff.changeOwnPassword(std::move(context), std::move(current), std::move(replacement));
        co_await std::move(changing);
    } catch (const services::StaffError& refusal) {
        // Only a wrong current password counts; a new one too short says nothing of it.
        if (refusal.code() == QLatin1String("WRONG_PASSWORD"))
            attempt->refused(clock());
        co_return refusal.message();
    }
    // Reached only when the change went through without throwing, which also proves the current
    // password was right.
    attempt->succeeded();
    co_return std::nullopt;
}

// Meant for counts from 1 up: 0 would read "0 changes made…", so the constructor passes an empty
// text instead when nothing is unsent.
QString unsentChangesSentence(qint64 count) {
    if (count == 1)
        return QStringLiteral("1 change made on this computer has not reached Vostrel yet and will be lost.");
    return QString::number(count) +
           QStringLiteral(" changes made on this computer have not reached Vostrel yet and will be lost.");
}

// auth and throttle are kept as references and must outlive the dialog. m_needsCode reads
// clinicCode before m_clinicCode takes its contents, which holds because members are initialised
// in the order the class declares them. With 3 unsent changes and a code, the code is needed; with
// 3 and an empty code it is not, as there would be nothing to type.
EraseGuardDialog::EraseGuardDialog(EraseQuestion question, services::LocalAuth& auth,
                                   services::SignInThrottle& throttle, domain::Clock clock, qint64 unsentChanges,
                                   QString clinicCode, EraseAction erase, bool needsAccount, QWidget* parent)
    : UserDialogFrame(question.title, true, parent)
    , m_auth(auth)
    , m_throttle(throttle)
    , m_clock(std::move(clock))
    , m_eraseAction(std::move(erase))
    , m_eraseLabel(question.eraseLabel)
    , m_needsCode(unsentChanges > 0 && !clinicCode.isEmpty())
    , m_clinicCode(std::move(clinicCode))
    , m_needsAccount(needsAccount)
    , m_verified(!needsAccount) {
    setObjectName(QStringLiteral("erase-dialog"));
    content()->addWidget(wrappedText(question.text, ui::TextStyle::BodyMedium, this));
    // Created even with nothing unsent, because askForCode fills and shows it when changes turn up
    // later.
    m_pending = wrappedText(unsentChanges > 0 ? unsentChangesSentence(unsentChanges) : QString(),
                            ui::TextStyle::TitleMedium, this);
    m_pending->setObjectName(QStringLiteral("erase-pending"));
    m_pending->setStyleSheet(QStringLiteral("color: %1;").arg(ui::qvCssColour(ui::Colour::Red)));
    m_pending->setVisible(unsentChanges > 0);
    content()->addWidget(m_pending);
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
    // Made in every case: changes may arrive while the dialog is open, and the erase then
    // asks for the code after all.
    m_code = plainEdit(QStringLiteral("erase-code"), this);
    // Reads the member, not the parameter: clinicCode was moved from in the initialiser list and
    // no longer holds the code.
    m_codeField = new ui::QvField(QStringLiteral("Clinic code"), m_code, QString(),
                                  QStringLiteral("Type ") + m_clinicCode + QStringLiteral(" to confirm."));
    // Placed first: shown while it has no parent, it would open as a window of its own and take
    // the keyboard's window away from the clinic's.
    content()->addWidget(m_codeField);
    m_codeField->setVisible(m_needsCode);
    m_errorLine = new ui::QvSentenceLine(this);
    m_errorLine->setFont(ui::qvFont(ui::TextStyle::BodyMedium));
    m_errorLine->setObjectName(QStringLiteral("erase-error"));
    m_errorLine->setStyleSheet(QStringLiteral("color: %1;").arg(ui::qvCssColour(ui::Colour::Red)));
    m_errorLine->hide();
    content()->addWidget(m_errorLine);

    m_keep = addButton(question.keepLabel, QStringLiteral("erase-keep"), false, [this] {
        if (!m_busy && !m_recordsGone)
            finish(QVariant(false));
    });
    m_erase = addButton(question.eraseLabel, QStringLiteral("erase-confirm"), true, [this] { confirm(); });
    if (question.warning)
        m_erase->setProperty("variant", QStringLiteral("danger"));
    // The username and password edits stay null when no account is needed, hence the null check in
    // the loop.
    for (QLineEdit* edit : {m_username, m_password, m_code})
        if (edit != nullptr) {
            connect(edit, &QLineEdit::returnPressed, this, [this] { confirm(); });
            ui::qvOwnEnter(edit);
        }
    // A check or an erase under way finishes before the dialog can close.
    ui::QvNavigator::setBackHook(this, [this] { return !m_busy && !m_recordsGone; });
}

void EraseGuardDialog::confirm() {
    // Enter in a field calls this too, and disabling the buttons does not stop that, so the flag
    // has to be checked here.
    if (m_busy)
        return;
    // Spaces around the code and letter case are forgiven: for AB12, " ab12 " passes. Checking it
    // before the password means a mistyped code costs no throttle attempt.
    if (m_needsCode && m_code->text().trimmed().compare(m_clinicCode, Qt::CaseInsensitive) != 0) {
        setError(QStringLiteral("Type the clinic code exactly as shown (") + m_clinicCode +
                 QStringLiteral(") to confirm."));
        ui::qvShowRefusal(m_errorLine, m_code);
        return;
    }
    // m_verified starts true when no account is needed, so the other branch runs only where the
    // username and password edits exist. It also stays true after a failed erase, so trying again
    // does not ask for the password again.
    if (m_verified)
        async::start(erase(QPointer<EraseGuardDialog>(this)));
    else
        async::start(verifyAndErase(QPointer<EraseGuardDialog>(this), m_username->text(), m_password->text()));
}

async::OwnedTask<void> EraseGuardDialog::verifyAndErase(ui::Shown<EraseGuardDialog> self, QString username,
                                                        QString password) {
    self->setBusy(true, QStringLiteral("Checking…"));
    self->setError(std::nullopt);
    std::optional<QString> refusal;
    // What mends the refusal: the password typed again (after a lock's wait too), another
    // account's username, or, when the check itself failed, the button that tries again.
    QWidget* mend = self->m_password;
    try {
        QCoro::Task<std::optional<services::SignInResult>> checking =
            checkAtThisComputer(self->m_auth, self->m_throttle, self->m_clock, username, std::move(password),
                                domain::Permission::manageUsers);
        const std::optional<services::SignInResult> result = co_await std::move(checking);
        if (!result) {
            refusal = deskLockSentence(self->m_throttle, self->m_clock(), username);
        } else if (const auto* refused = std::get_if<services::SignInRefused>(&*result)) {
            refusal = refusalSentence(refused->failure);
            // The password field stays the place to mend only for wrong credentials under a typed
            // username. A blank username, or a refusal such as notADoctor, which retyping the
            // password cannot change, points to the username instead.
            if (refused->failure != services::SignInFailure::wrongCredentials || username.trimmed().isEmpty())
                mend = self->m_username;
        }
    } catch (...) {
        refusal = ui::humanError(std::current_exception(), QStringLiteral("check that account"));
        mend = self->m_erase;
    }
    if (refusal) {
        // Comes before the refusal is shown because mend may be the erase button, which is
        // disabled while busy.
        self->setBusy(false);
        self->setError(refusal);
        ui::qvShowRefusal(self->m_errorLine, mend);
        co_return;
    }
    self->m_verified = true;
    // The dialog is still busy from the check, so no second confirm can slip in between verifying
    // and erasing.
    co_await erase(self);
}

async::OwnedTask<void> EraseGuardDialog::erase(ui::Shown<EraseGuardDialog> self) {
    if (!self)
        co_return;
    self->setBusy(true, QStringLiteral("Erasing…"));
    self->setError(std::nullopt);
    // Discard is passed when confirm has already matched the code, or when there is no code to ask
    // for. Otherwise the erase is told to refuse. Say the dialog opened with 0 unsent and 2 arrive
    // since: an UnsentChangesError with count 2 leads to askForCode(2), and the next confirm, with
    // the code typed, passes discard.
    const UnsentChanges unsent =
        self->m_needsCode || self->m_clinicCode.isEmpty() ? UnsentChanges::discard : UnsentChanges::refuse;
    std::optional<qint64> arrived;
    std::optional<QString> failure;
    try {
        // An empty action is turned into a failure that the last handler below words and shows,
        // rather than a dialog closing as if it had erased.
        if (!self->m_eraseAction)
            throw std::runtime_error("nothing to erase with");
        QCoro::Task<void> erasing = self->m_eraseAction(unsent);
        co_await std::move(erasing);
    } catch (const UnsentChangesError& refused) {
        arrived = refused.count();
    } catch (const KeysRemainError& remain) {
        // The records are gone already: the general sentence would say nothing was lost, and
        // keeping the clinic is no longer there to choose. Only this dialog's erase still
        // knows the clinic whose keys to remove.
        failure = remain.message();
        // From here neither the keep button nor going back closes the dialog; only an erase that
        // succeeds finishes it.
        self->m_recordsGone = true;
        self->m_keep->hide();
        self->m_pending->hide(); // the changes it counted went with the records

    } catch (...) {
        failure = ui::humanError(std::current_exception(), QStringLiteral("erase this computer"));
    }
    if (arrived) {
        self->setBusy(false);
        self->askForCode(*arrived);
        co_return;
    }
    if (failure) {
        // Set before setBusy(false), which picks the button's text from this flag.
        self->m_failed = true;
        self->setBusy(false);
        self->setError(failure);
        // "Try again" is what goes on from here.
        ui::qvShowRefusal(self->m_errorLine, self->m_erase);
        co_return;
    }
    // m_busy is left true, so a late Enter cannot start another erase while the dialog closes.
    self->finish(QVariant(true));
}

void EraseGuardDialog::askForCode(qint64 unsentChanges) {
    // Makes confirm insist on the code from now on, and through that makes the next erase pass
    // discard instead of refuse.
    m_needsCode = true;
    m_pending->setText(unsentChangesSentence(unsentChanges));
    m_pending->show();
    m_codeField->show();
    // The sentence sits by the field, where the scrolled dialog shows it, and says why.
    setError(unsentChangesSentence(unsentChanges) + QStringLiteral(" Type ") + m_clinicCode +
             QStringLiteral(" to confirm."));
    ui::qvShowRefusal(m_errorLine, m_code);
}

void EraseGuardDialog::setBusy(bool busy, const QString& busyLabel) {
    m_busy = busy;
    m_keep->setEnabled(!busy);
    m_erase->setEnabled(!busy);
    // m_failed is not cleared once set, so after a first failed erase the idle button keeps
    // reading "Try again", even when a later attempt ends in a request for the code.
    m_erase->setText(busy ? busyLabel : (m_failed ? QStringLiteral("Try again") : m_eraseLabel));
}
// No value both clears the sentence and hides its line; m_error keeps the same state for error().
void EraseGuardDialog::setError(std::optional<QString> error) {
    m_error = std::move(error);
    m_errorLine->setSentence(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
}

async::OwnedTask<bool> askToErase(ui::Shown<QWidget> from, EraseQuestion question, DoctorServices* services,
                                  services::SignInThrottle* throttle, EraseAction erase,
                                  std::optional<QString> clinicCode) {
    // Filled inside the try and read after it: either both counts hold a value or failure does.
    std::optional<qint64> unsent;
    std::optional<qint64> accounts;
    std::optional<QString> failure;
    try {
        db::ClinicDatabase& db = services->db();
        QCoro::Task<qint64> counting = db.count(db.outbox());
        unsent = co_await std::move(counting);
        // The accounts that could sign in to confirm: live ones, of this clinic once it has an
        // identity, as the sign-in finds them.
        const db::UsersTable& users = db.users();
        db::Expr live = users.deletedAt.isNull();
        if (services->identity())
            live = live && users.tenantId.eq(services->identity()->tenantId);
        QCoro::Task<qint64> countingAccounts = db.count(users, live);
        accounts = co_await std::move(countingAccounts);
    } catch (...) {
        failure = ui::humanError(std::current_exception(), QStringLiteral("count the changes not yet sent"));
    }
    // Looked up after the counts, since the widget may have left its navigator during the waits.
    // Without one there is nowhere to show a dialog or even the failure, and the answer is false
    // with nothing erased.
    ui::QvNavigator* navigator = ui::QvNavigator::of(from);
    if (navigator == nullptr)
        co_return false;
    if (failure) {
        navigator->showSnackBar(*failure);
        co_return false;
    }
    // The identity's code wins over the caller's. With neither, the code is empty, and the dialog
    // then asks for none even when changes are unsent.
    const QString code = services->identity() ? services->identity()->code : clinicCode.value_or(QString());
    // Both counts can be read because a failed one has returned above. With 0 live accounts the
    // last argument is false and the dialog skips the sign-in.
    auto* dialog = new EraseGuardDialog(std::move(question), services->auth(), *throttle, services->clock(), *unsent,
                                        code, std::move(erase), *accounts > 0);
    const ui::PageResult answer = co_await navigator->showDialog(dialog);
    // A dismissed dialog may give no value at all, which counts as false just like the keep
    // button's answer.
    co_return answer && answer->toBool();
}

} // namespace qv::app
