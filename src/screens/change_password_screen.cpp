/*
 * Builds the form for replacing a password and carries one change at a time from the fields to the
 * given callback and back. A text change runs refresh(), which redraws the checklist from
 * requirements() and enables saving when ready() agrees. submit() marks the screen busy and starts
 * run(), which awaits the callback, shows its refusal or failure below the rules and frees the
 * button again. One constructor serves both the forced and the chosen form; the callbacks it is
 * given decide which ways out appear.
 */
#include "screens/change_password_screen.h"

#include "async/start.h"
#include "domain/text_bounds.h"
#include "screens/centred_column.h"
#include "screens/password_field.h"
#include "services/staff_service.h"
#include "ui/basic_components.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/refusal_parts.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace qv::screens {

using namespace qv::ui;

namespace {

const QColor kMetGreen = QColor::fromRgba(0xFF157F4F);
const QColor kErrorRed = QColor::fromRgba(0xFFC02718);

// The checklist's mark: a filled circle with a white tick when met, an empty ring when not.
QPixmap ruleMark(bool met) {
    // The pixmap holds 40 by 40 device pixels but is painted and shown as 20 by 20, so the
    // coordinates below are in the smaller units and the mark stays sharp on a dense display.
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(20, 20) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring(2, 2, 16, 16);
    if (met) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(kMetGreen);
        painter.drawEllipse(ring);
        QPen tick(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(tick);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(QPolygonF({QPointF(6, 10.2), QPointF(8.8, 13), QPointF(14, 7.4)}));
    } else {
        painter.setPen(QPen(qvColour(Colour::Ink), 1.6));
        painter.setBrush(Qt::NoBrush);
        // A pen of 1.6 straddles its path, so the path moves in by 0.8 on each side: 14.4 across
        // plus 1.6 of pen gives the same 16 as the filled circle, and the mark keeps its size when
        // a rule becomes met.
        painter.drawEllipse(ring.adjusted(0.8, 0.8, -0.8, -0.8));
    }
    return pixmap;
}

// Runs a callback that may delete the screen holding it: from a copy, never the member.
void callOut(std::function<void()> callback) {
    if (callback)
        callback();
}

QLabel* wrapped(const QString& text, QWidget* parent) {
    return ui::qvPlainLabel(text, parent, true);
}

} // namespace

ChangePasswordScreen::ChangePasswordScreen(ChangePassword change, bool forced, std::optional<QString> clinicName,
                                           std::function<void()> onSignOut, std::function<void()> onCancel,
                                           QWidget* parent)
    : QWidget(parent)
    , m_change(std::move(change))
    , m_forced(forced)
    , m_onSignOut(std::move(onSignOut))
    , m_onCancel(std::move(onCancel)) {
    setObjectName(QStringLiteral("change-password-screen"));
    // The page has no parent yet; framed() puts it into the scroll area further down, and the
    // outer layout then adopts the whole frame.
    auto* page = new CentredColumn(460, 16, 24);
    QVBoxLayout* column = page->column();

    if (clinicName) {
        auto* clinic = wrapped(*clinicName, page);
        clinic->setObjectName(QStringLiteral("change-password-clinic"));
        clinic->setFont(qvFont(TextStyle::TitleMedium));
        column->addWidget(clinic);
        column->addSpacing(12);
    }

    auto* cardBody = new QWidget;
    auto* card = new QVBoxLayout(cardBody);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(12);
    card->addWidget(new QvSectionHead(QStringLiteral("Doctor - Change Password"), nullptr, cardBody));
    auto* lead = wrapped(forced ? QStringLiteral("The password you were given is temporary. Choose your own before "
                                                 "seeing patients — every prescription and bill is recorded against "
                                                 "the person who made it.")
                                : QStringLiteral("Your current password is needed to change it."),
                         cardBody);
    lead->setObjectName(QStringLiteral("change-password-lead"));
    card->addWidget(lead);
    auto* oldEdit = new PasswordEdit(QStringLiteral("old-password"), cardBody);
    auto* newEdit = new PasswordEdit(QStringLiteral("new-password"), cardBody);
    auto* againEdit = new PasswordEdit(QStringLiteral("repeat-password"), cardBody);
    // The checklist reads these inner edits, not the wrappers around them, so they must be set
    // before requirements() is called for the labels below.
    m_old = oldEdit->edit();
    m_new = newEdit->edit();
    m_again = againEdit->edit();
    // Chosen from the settings, the password to give is the one in use now; forced, it is
    // the temporary one that was given.
    card->addWidget(new QvField(forced ? QStringLiteral("Old password") : QStringLiteral("Current password"), oldEdit,
                                QString(), QString(), cardBody));
    card->addWidget(new QvField(QStringLiteral("New password"), newEdit, QString(),
                                QStringLiteral("This account can see patient records."), cardBody));
    card->addWidget(new QvField(QStringLiteral("And again"), againEdit, QString(), QString(), cardBody));

    // These names pair with requirements() by position, so a rule added or moved there has to be
    // matched here. A rule past the end of this list would get an empty name, as value() returns a
    // default out of range.
    const QStringList ruleNames{QStringLiteral("rule-length"), QStringLiteral("rule-different"),
                                QStringLiteral("rule-match")};
    // Only the labels are used at this point. The fields are still empty, so no rule is met, and
    // the icons stay blank until refresh() runs at the end of the constructor.
    const QList<PasswordRule> rules = requirements();
    for (int i = 0; i < rules.size(); ++i) {
        auto* row = new QWidget(cardBody);
        row->setObjectName(ruleNames.value(i));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* icon = new QLabel(row);
        icon->setFixedSize(20, 20);
        line->addWidget(icon);
        line->addWidget(wrapped(rules[i].label, row), 1);
        m_ruleIcons.append(icon);
        card->addWidget(row);
    }

    m_messageLine = new ui::QvSentenceLine(cardBody);
    m_messageLine->setObjectName(QStringLiteral("change-password-message"));
    m_messageLine->setStyleSheet(QStringLiteral("color: %1;").arg(kErrorRed.name(QColor::HexArgb)));
    m_messageLine->hide();
    card->addWidget(m_messageLine);
    m_save = new QPushButton(QStringLiteral("Set my password"), cardBody);
    m_save->setObjectName(QStringLiteral("set-password"));
    card->addWidget(m_save);
    // The way out stays with the button, above the help: in a window as short as 728 the page
    // shows every button without scrolling.
    if (m_onSignOut) {
        auto* signOut = new QPushButton(QStringLiteral("Sign in as somebody else"), cardBody);
        signOut->setObjectName(QStringLiteral("change-password-sign-out"));
        signOut->setProperty("variant", QStringLiteral("text"));
        card->addWidget(signOut, 0, Qt::AlignLeft);
        connect(signOut, &QPushButton::clicked, this, [this] { callOut(m_onSignOut); });
    }
    if (m_onCancel) {
        m_cancel = new QPushButton(QStringLiteral("Cancel"), cardBody);
        m_cancel->setObjectName(QStringLiteral("change-password-cancel"));
        m_cancel->setProperty("variant", QStringLiteral("text"));
        card->addWidget(m_cancel, 0, Qt::AlignLeft);
        connect(m_cancel, &QPushButton::clicked, this, [this] { callOut(m_onCancel); });
        // Escape cancels from anywhere on the page, a focused field and a save under way too.
        new QvKeyShortcuts({QvKeyBinding{QKeyCombination(Qt::Key_Escape), [this] { callOut(m_onCancel); }}}, this);
    }
    column->addWidget(new QvCard(cardBody, QMargins(16, 16, 16, 16), std::nullopt, page));

    auto* helpBody = new QWidget;
    auto* help = new QVBoxLayout(helpBody);
    help->setContentsMargins(0, 0, 0, 0);
    help->setSpacing(12);
    help->addWidget(new QvSectionHead(QStringLiteral("If you have forgotten it"), nullptr, helpBody));
    auto* helpText = wrapped(QStringLiteral("A password reset cannot be self-served — it has to be authorised. Ask "
                                            "your clinic’s super admin to issue a new one on the Users tab. If they "
                                            "are unavailable, Vostrel support can do it."),
                             helpBody);
    helpText->setObjectName(QStringLiteral("change-password-help"));
    help->addWidget(helpText);
    column->addSpacing(16);
    column->addWidget(new QvCard(helpBody, QMargins(16, 16, 16, 16), std::nullopt, page));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page->framed());

    // Any of the three fields can change a rule: retyping the current password, for example, can
    // turn "different" from met to unmet while the new one stays as it was.
    for (QLineEdit* edit : {m_old, m_new, m_again})
        connect(edit, &QLineEdit::textChanged, this, &ChangePasswordScreen::refresh);
    connect(m_again, &QLineEdit::returnPressed, this, &ChangePasswordScreen::submit);
    qvOwnEnter(m_again);
    // Enter in the other fields saves as the button does.
    qvSetDefaultButton(this, m_save);
    connect(m_save, &QPushButton::clicked, this, &ChangePasswordScreen::submit);
    // The first call draws the empty rings and disables the button, since no text change has
    // happened yet to do it.
    refresh();
}

// Passes no cancel callback, so the form has neither a Cancel button nor the Escape binding. The
// screen is returned without a parent, and the caller has to place it or delete it.
ChangePasswordScreen* ChangePasswordScreen::forcedForm(ChangePassword change, std::optional<QString> clinicName,
                                                       std::function<void()> onSignOut) {
    return new ChangePasswordScreen(std::move(change), true, std::move(clinicName), std::move(onSignOut), nullptr);
}

// Passes no sign-out callback, so the form offers Cancel and Escape instead. As with forcedForm(),
// the result has no parent.
ChangePasswordScreen* ChangePasswordScreen::chosenForm(ChangePassword change, std::optional<QString> clinicName,
                                                       std::function<void()> onCancel) {
    return new ChangePasswordScreen(std::move(change), false, std::move(clinicName), nullptr, std::move(onCancel));
}

void ChangePasswordScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first field takes the keyboard on the first showing only; when the screen is hidden and
    // shown again, the focus is not pulled back from the field being typed in.
    if (!m_focused) {
        m_focused = true;
        m_old->setFocus(Qt::OtherFocusReason);
    }
}

// Works from the raw texts, so a leading or trailing space counts as part of the password. Old
// "abcde", new "abcdef" and repeat "abcdef" meet all three rules; new "abcd" with the same repeat
// fails the length rule alone. The empty checks keep two blank fields from counting as a match
// before anything is typed.
QList<PasswordRule> ChangePasswordScreen::requirements() const {
    const QString replacement = m_new ? m_new->text() : QString();
    const QString current = m_old ? m_old->text() : QString();
    const QString again = m_again ? m_again->text() : QString();
    return {
        {QStringLiteral("At least five characters"), replacement.size() >= 5},
        {m_forced ? QStringLiteral("Different from the one you were given")
                  : QStringLiteral("Different from your current password"),
         !replacement.isEmpty() && replacement != current},
        {QStringLiteral("Both entries match"), !replacement.isEmpty() && replacement == again},
    };
}

// The current password must be given although it has no line in the checklist; its absence shows
// only in the disabled button. While a change is under way the answer is false, which is what
// stops a second one from starting.
bool ChangePasswordScreen::ready() const {
    if (m_busy || m_old->text().isEmpty())
        return false;
    for (const PasswordRule& rule : requirements())
        if (!rule.met)
            return false;
    return true;
}

void ChangePasswordScreen::refresh() {
    const QList<PasswordRule> rules = requirements();
    // The double bound lets this run with fewer icons than rules, leaving the extra rules without
    // a mark instead of reading past the list.
    for (int i = 0; i < rules.size() && i < m_ruleIcons.size(); ++i) {
        QLabel* icon = m_ruleIcons[i];
        icon->setProperty("met", rules[i].met);
        icon->setPixmap(ruleMark(rules[i].met));
    }
    m_save->setEnabled(ready());
    // Only the form with a cancel callback has this button. It is disabled during a save, while
    // Escape still works then.
    if (m_cancel)
        m_cancel->setEnabled(!m_busy);
}

void ChangePasswordScreen::setBusy(bool busy) {
    // The flag must change before refresh(), because ready() reads it to decide whether the button
    // is enabled.
    m_busy = busy;
    m_save->setText(busy ? QStringLiteral("Saving…") : QStringLiteral("Set my password"));
    refresh();
}

void ChangePasswordScreen::submit() {
    // Enter can arrive here while the button is disabled, so the rules are checked again and an
    // incomplete form or a second press is dropped without a message.
    if (!ready())
        return;
    m_message.reset();
    m_messageLine->hide();
    setBusy(true);
    // Both texts are taken now, so typing during the save does not alter what is sent.
    async::start(run(QPointer<ChangePasswordScreen>(this), m_change, m_old->text(), m_new->text()));
}

// Being static with its callback and texts passed by value, the coroutine keeps its own copies in
// its frame, and the callback it runs does not depend on the screen's member staying alive.
async::OwnedTask<void> ChangePasswordScreen::run(ui::Shown<ChangePasswordScreen> self, ChangePassword change,
                                                 QString current, QString replacement) {
    std::optional<QString> answer;
    // A thrown failure is turned into a sentence here, so from this point it is handled like a
    // refusal: an empty answer means changed, a filled one is shown.
    try {
        QCoro::Task<std::optional<QString>> changing = change(std::move(current), std::move(replacement));
        answer = co_await std::move(changing);
    } catch (...) {
        answer = humanError(std::current_exception(), QStringLiteral("change your password"));
    }
    self->m_message = answer;
    self->m_messageLine->setSentence(answer.value_or(QString()));
    self->m_messageLine->setVisible(answer.has_value());
    // Busy ends before the refusal is pointed out, so the buttons are already usable when the
    // keyboard is moved. On success the line stays hidden and nothing more happens here; leaving
    // the screen is not done by this method.
    self->setBusy(false);
    if (answer)
        ui::qvShowRefusal(self->m_messageLine, self->fieldRefused(*answer));
}

// Refusals arrive as plain sentences, so they are recognised by comparing with the exact text of
// the service's errors. A sentence that was reworded or added to on its way here would match none
// of them and might fall through to no field.
QLineEdit* ChangePasswordScreen::fieldRefused(const QString& refusal) const {
    using services::StaffError;
    if (refusal == StaffError::wrongPassword().message())
        return m_old;
    // The new password too short, too long or the one in use: the service's rules over what
    // the checklist lets through.
    if (refusal == StaffError::tooShort().message() || refusal == StaffError::samePassword().message() ||
        domain::textFault(m_new->text(), domain::TextKind::secret).has_value())
        return m_new;
    return nullptr;
}

} // namespace qv::screens
