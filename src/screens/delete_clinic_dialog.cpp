/*
 * Carries a clinic's deletion from a card with a red button to the final notice, through a dialog
 * whose steps are explain, typeCode, working and done. Button handlers and the coroutines
 * askBackup(), send() and runDelete() change the members and then call rebuild(), which discards
 * the widgets on show and draws the step anew from m_step, m_backupOffered, m_sending and
 * m_problem. The backup question has to be answered before a code can be asked for, and a code has
 * to be sent before the deletion can be. A failed send stays on explain and a failed deletion
 * returns to typeCode, with the reason drawn at the foot. The two line edits outlive the redraws,
 * so what was typed is still there for another try.
 */
#include "screens/delete_clinic_dialog.h"

#include "async/start.h"
#include "screens/settings_cards.h"
#include "screens/toggle_switch.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/email_sentence.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace qv::screens {

namespace {

// The top byte is the alpha, FF, so the red is opaque; the style sheets below take it as #AARRGGBB
// text through HexArgb.
const QColor kErrorRed = QColor::fromRgba(0xFFC02718);
constexpr int kContentWidth = 440;
constexpr int kMinimumWidth = 280;
// The body grows with its text up to this height; beyond it fitBody() holds the height and lets
// the body scroll.
constexpr int kTallestBody = 480;

// The steps' column: 440 wide where the window has the room, narrower where it has not.
class ContentColumn : public QWidget {
public:
    // Only the width is fixed as a wish; the height still comes from the layout, so it follows
    // whatever step is drawn.
    QSize sizeHint() const override { return QSize(kContentWidth, QWidget::sizeHint().height()); }
};

// One arg() call fills both %1 markers, background and border alike. The disabled colours are
// written out with their own alpha, so a disabled button does not stay red.
QString redButtonCss() {
    return QStringLiteral("QPushButton { background-color: %1; border-color: %1; color: white; }"
                          "QPushButton:disabled { background-color: #1F050419; border-color: #00000000;"
                          " color: #61050419; }")
        .arg(kErrorRed.name(QColor::HexArgb));
}

// A small ring with a gap: deleting is under way.
class ProgressCircle : public QWidget {
public:
    explicit ProgressCircle(QWidget* parent)
        : QWidget(parent) {
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ui::qvColour(ui::Colour::Primary), 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, from three o'clock, positive being
        // anticlockwise. This starts at 90 degrees, the top, and runs 270 clockwise to nine
        // o'clock, which leaves the upper left quarter open. The pen is 2.5 wide, so the ring
        // reaches from 0.75 to 19.25 and is not clipped by the 20 pixel widget.
        painter.drawArc(QRectF(2, 2, 16, 16), 90 * 16, -270 * 16);
    }
};

// Turns the dialog's task into one without a result, for a caller that has no use for the answer.
// The task is taken by value, so the coroutine's own frame keeps it alive until the dialog closes.
QCoro::Task<void> untilClosed(QCoro::Task<ui::PageResult> dialog) {
    co_await std::move(dialog);
}

// Runs a callback after the dialog that held it is gone: from copies, never members.
void callOut(std::function<void(std::optional<QString>)> callback, std::optional<QString> savedTo) {
    // Calling an empty std::function throws, so a host that gave no callback is passed over.
    if (callback)
        callback(std::move(savedTo));
}

} // namespace

// The card keeps the name, code and actions for as long as it stands, since the dialog is made
// afresh on a click and needs its own set.
DeleteClinicCard::DeleteClinicCard(QString clinicName, QString clinicCode, DeleteClinicActions actions, QWidget* parent)
    : QWidget(parent)
    , m_clinicName(std::move(clinicName))
    , m_clinicCode(std::move(clinicCode))
    , m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("delete-clinic-card"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new ui::QvSectionHead(QStringLiteral("Delete this clinic"), nullptr, body));
    column->addWidget(
        plainText(QStringLiteral("Deletes the clinic and every record it holds from Vostrel, and empties this "
                                 "computer. This cannot be undone."),
                  12, 400, body));
    auto* open = new QPushButton(QStringLiteral("Delete this clinic"), body);
    open->setObjectName(QStringLiteral("delete-clinic"));
    open->setProperty("variant", QStringLiteral("outlined"));
    open->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(kErrorRed.name(QColor::HexArgb)));
    open->setIcon(ui::qvIcon(ui::IconName::DeleteForever, kErrorRed, 18));
    column->addWidget(open, 0, Qt::AlignLeft);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ui::QvCard(body, QMargins(16, 16, 16, 16), std::nullopt, this));
    // The members are passed as copies and not moved, so a second click after "Keep this clinic"
    // finds them whole.
    connect(open, &QPushButton::clicked, this,
            [this] { DeleteClinicDialog::open(this, m_clinicName, m_clinicCode, m_actions); });
}

// Does nothing when no navigator is found from the widget; the dialog is created only once there
// is one to show it.
void DeleteClinicDialog::open(QWidget* from, QString clinicName, QString clinicCode, DeleteClinicActions actions) {
    if (ui::QvNavigator* navigator = ui::QvNavigator::of(from))
        async::start(untilClosed(navigator->showDialog(
            new DeleteClinicDialog(std::move(clinicName), std::move(clinicCode), std::move(actions)), false)));
}

// Builds the frame that stays through the steps: title, scrolling body, row of actions and the two
// fields. What stands inside the body and the row is left to rebuild().
DeleteClinicDialog::DeleteClinicDialog(QString clinicName, QString clinicCode, DeleteClinicActions actions,
                                       QWidget* parent)
    : QWidget(parent)
    , m_clinicName(std::move(clinicName))
    , m_clinicCode(std::move(clinicCode))
    , m_actions(std::move(actions))
    , m_bodyWidth(kContentWidth) {
    setObjectName(QStringLiteral("delete-clinic-dialog"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    // As wide as the window less its margins allows, up to 488.
    setMinimumWidth(kMinimumWidth);
    // The 48 is the layout's left and right margin, 24 each, so at full width the body gets
    // exactly 440.
    setMaximumWidth(kContentWidth + 48);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 16);
    outer->setSpacing(16);
    m_title = plainText(QString(), 20, 700, this);
    m_title->setObjectName(QStringLiteral("delete-clinic-title"));
    outer->addWidget(m_title);
    auto* scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    m_contentBox = new ContentColumn;
    m_contentBox->setMaximumWidth(kContentWidth);
    m_content = new QVBoxLayout(m_contentBox);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(12);
    scroll->setWidget(m_contentBox);
    outer->addWidget(scroll, 1);
    // The buttons stand outside the scroll area, so they stay in reach when the body is long
    // enough to scroll.
    m_actionsBox = new QWidget(this);
    auto* actionsRow = new QHBoxLayout(m_actionsBox);
    actionsRow->setContentsMargins(0, 0, 0, 0);
    actionsRow->setSpacing(8);
    outer->addWidget(m_actionsBox);

    // Both fields are made once, as hidden children of the dialog, and are lent to the typeCode
    // step when it is drawn.
    m_code = new QLineEdit(this);
    m_code->setObjectName(QStringLiteral("delete-clinic-code"));
    m_code->setMaxLength(6);
    // The pattern allows zero to six digits, because a code half typed must be accepted while it
    // is typed. That all six are there is for ready() to decide.
    m_code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), m_code));
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->hide();
    m_confirm = new QLineEdit(this);
    m_confirm->setObjectName(QStringLiteral("delete-clinic-confirm"));
    // Only a hint to an on-screen keyboard: small letters can still be typed, and ready() compares
    // without regard to case.
    m_confirm->setInputMethodHints(Qt::ImhPreferUppercase);
    m_confirm->hide();
    for (QLineEdit* edit : {m_code, m_confirm})
        connect(edit, &QLineEdit::textChanged, this, [this] {
            // rebuild() replaces this button, so it is looked up by name at the change rather than
            // kept as a pointer; in a step that has none the lookup may find nothing.
            if (auto* go = findChild<QPushButton*>(QStringLiteral("delete-clinic-go")))
                go->setEnabled(ready());
        });
    // Has to follow the making of the fields, the body and the action row, since rebuild() uses
    // them all without checking for null.
    rebuild();
    // The first read waits until the screen is shown.
    ui::qvOnFirstShow(this, [this] { async::start(askBackup(QPointer<DeleteClinicDialog>(this), m_actions)); });
    // A click beside the dialog never closes it, but Escape is "Keep this clinic" wherever
    // the focus is, while that can be pressed: not while a code is sent or the clinic is
    // being deleted, nor once it is gone.
    new ui::QvKeyShortcuts({ui::QvKeyBinding{QKeyCombination(Qt::Key_Escape),
                                             [this] {
                                                 // Buttons replaced by rebuild() linger hidden until
                                                 // the event loop deletes them, so several may bear
                                                 // this name; only one that is visible and enabled
                                                 // counts.
                                                 for (QPushButton* keep :
                                                      findChildren<QPushButton*>(QStringLiteral("delete-clinic-keep")))
                                                     if (keep->isVisible() && keep->isEnabled()) {
                                                         close();
                                                         // Leaves at once, as the dialog has been closed and
                                                         // the list of its buttons should not be walked
                                                         // further.
                                                         return;
                                                     }
                                             }}},
                           this);
}

// With no name known the titles still read as sentences: "Delete this clinic?" or "Deleting this
// clinic".
QString DeleteClinicDialog::name() const {
    return m_clinicName.isEmpty() ? QStringLiteral("this clinic") : m_clinicName;
}

// The one test behind the red button, asked when it is drawn, at each change of text and again at
// the click. The code must be exactly six digits, and the typed confirmation must equal the clinic
// code apart from case and outer spaces: for the code AB12, " ab12 " passes and "AB1" does not.
bool DeleteClinicDialog::ready() const {
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    return sixDigits.match(m_code->text().trimmed()).hasMatch() &&
           m_confirm->text().trimmed().toUpper() == m_clinicCode.toUpper();
}

// Settles m_backupOffered, which stays empty until this has run. The actions are a copy in the
// coroutine's frame, so the callback is not read from the dialog while the answer is awaited.
async::OwnedTask<void> DeleteClinicDialog::askBackup(ui::Shown<DeleteClinicDialog> self, DeleteClinicActions actions) {
    bool offered = false;
    try {
        // A host that gave no such callback counts as one that answered no.
        if (actions.backupOffered)
            offered = co_await actions.backupOffered();
    } catch (...) {
        offered = false; // without an answer the clinic is deleted without a backup
    }
    // Either answer, yes or no, ends the "Checking" line and lets the code be asked for; only an
    // empty value holds the step back.
    self->m_backupOffered = offered;
    self->rebuild();
}

// Expects m_sending to be set by the caller and clears it whatever comes of the sending. The
// presence of sentTo, and not the absence of a reason, is what moves the dialog on to typeCode.
async::OwnedTask<void> DeleteClinicDialog::send(ui::Shown<DeleteClinicDialog> self, DeleteClinicActions actions) {
    services::DeletionCodeResult answer;
    try {
        answer = co_await actions.sendCode();
    } catch (...) {
        // std::current_exception() yields the failure only inside the handler, so the sentence is
        // made here and then travels the same way as a refusal from the host.
        answer.reason = ui::humanError(std::current_exception(), QStringLiteral("send the code"));
    }
    // Cleared before rebuild(), which would otherwise draw "Sending…" again with both buttons
    // disabled.
    self->m_sending = false;
    self->m_sentTo = answer.sentTo;
    self->m_problem = answer.reason;
    if (answer.sentTo)
        self->m_step = Step::typeCode;
    self->rebuild();
    // Focus comes after rebuild(), which hides the field and moves it to a new parent on the way;
    // given earlier, it would be lost.
    if (self->m_step == Step::typeCode)
        self->m_code->setFocus(Qt::OtherFocusReason);
    else if (self->m_problem)
        // The sentence at the foot of the body says why no code came: "Email me a code" asks
        // again when both are seen together, else the sentence holds the keyboard in view.
        ui::qvShowRefusal(self->current(QStringLiteral("delete-clinic-problem")),
                          self->current(QStringLiteral("delete-clinic-email")));
}

// Code, confirmation and backup choice come as values fixed at the click, so nothing here depends
// on fields that rebuild() has since hidden.
async::OwnedTask<void> DeleteClinicDialog::runDelete(ui::Shown<DeleteClinicDialog> self, DeleteClinicActions actions,
                                                     QString code, QString typed, bool keepBackup) {
    services::DeletionResult answer;
    try {
        QCoro::Task<services::DeletionResult> deleting =
            actions.deleteClinic(std::move(code), std::move(typed), keepBackup);
        answer = co_await std::move(deleting);
    } catch (...) {
        // A thrown failure takes the form of an ordinary refusal, not deleted, a reason and no
        // saved file, so the lines below handle both alike.
        answer = {false, ui::humanError(std::current_exception(), QStringLiteral("delete the clinic")), std::nullopt};
    }
    // Back on typeCode the fields still hold their text, so ready() enables the red button and a
    // retry needs no retyping.
    if (!answer.deleted) {
        self->m_problem = answer.reason;
        self->m_step = Step::typeCode;
    } else {
        self->m_savedTo = answer.savedTo;
        self->m_step = Step::done;
    }
    self->rebuild();
    // The sentence says why, under the fields: "Delete clinic" tries again when both are seen
    // together, else the sentence holds the keyboard in view.
    if (!answer.deleted && self->m_problem)
        ui::qvShowRefusal(self->current(QStringLiteral("delete-clinic-problem")),
                          self->current(QStringLiteral("delete-clinic-go")));
}

// Gives the widget of that name which the latest rebuild() drew, or null. It asks isHidden() and
// not isVisible(), so a widget counts once it has been shown itself, even if a parent is not on
// screen yet.
QWidget* DeleteClinicDialog::current(const QString& name) const {
    // What the step before put up waits, hidden, to be deleted.
    for (QWidget* widget : findChildren<QWidget*>(name))
        if (!widget->isHidden())
            return widget;
    return nullptr;
}

void DeleteClinicDialog::close() {
    if (ui::QvNavigator* navigator = ui::QvNavigator::of(this))
        navigator->closeDialog(this);
}

// Call it after the members have been changed, since it draws only from them. It may be called
// from a click or toggle of a widget it is about to replace.
void DeleteClinicDialog::rebuild() {
    // The two fields live on across steps: take them out before the old content goes.
    for (QLineEdit* edit : {m_code, m_confirm}) {
        edit->hide();
        edit->setParent(this);
    }
    // takeAt() hands over the layout item but not its widget, so the two are disposed of
    // separately; the stretch at the end is an item with no widget.
    while (QLayoutItem* item = m_content->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Deferred because the caller may be a signal of this very widget, such as the check
            // box's toggled; deleting it here would destroy it while it is still emitting.
            widget->deleteLater();
        }
        delete item;
    }
    // Direct children are enough, as deleting a button takes its own children along. The row's
    // layout is no widget and so survives.
    for (QWidget* old : m_actionsBox->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        old->hide();
        old->deleteLater();
    }
    // The cast holds because the constructor gave this box a QHBoxLayout and nothing replaces it.
    auto* actionsRow = static_cast<QHBoxLayout*>(m_actionsBox->layout());
    while (QLayoutItem* item = actionsRow->takeAt(0))
        delete item;
    // Placed first, the stretch pushes the buttons added after it to the right.
    actionsRow->addStretch(1);

    // The object name and the enabled state also steer Escape, which closes the dialog only
    // through a button made here.
    const auto keepButton = [this, actionsRow](bool enabled) {
        auto* keep = new QPushButton(QStringLiteral("Keep this clinic"), m_actionsBox);
        keep->setObjectName(QStringLiteral("delete-clinic-keep"));
        keep->setProperty("variant", QStringLiteral("text"));
        keep->setEnabled(enabled);
        connect(keep, &QPushButton::clicked, this, [this] { close(); });
        actionsRow->addWidget(keep);
    };
    const auto redButton = [this, actionsRow](const QString& text, const QString& objectName, bool enabled) {
        auto* button = new QPushButton(text, m_actionsBox);
        button->setObjectName(objectName);
        button->setStyleSheet(redButtonCss());
        button->setEnabled(enabled);
        actionsRow->addWidget(button);
        return button;
    };

    switch (m_step) {
    case Step::explain: {
        m_title->setText(QStringLiteral("Delete ") + name() + QStringLiteral("?"));
        m_content->addWidget(plainText(QStringLiteral("Every patient, visit, prescription, bill and login of ") +
                                           name() +
                                           QStringLiteral(" is deleted from Vostrel, now, and this computer is emptied "
                                                          "back to first-time setup. Paired tablets stop working."),
                                       14, 400, m_contentBox));
        // Three states: empty while the question is open, then true or false. The check box is
        // drawn only for true.
        if (!m_backupOffered) {
            auto* checking = plainText(QStringLiteral("Checking with Vostrel…"), 14, 400, m_contentBox);
            checking->setObjectName(QStringLiteral("delete-clinic-checking"));
            m_content->addWidget(checking);
        } else if (*m_backupOffered) {
            auto* row = new QWidget(m_contentBox);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(10);
            auto* box = new QCheckBox(row);
            box->setObjectName(QStringLiteral("delete-clinic-keep-backup"));
            box->setChecked(m_keepBackup);
            box->setEnabled(!m_sending);
            line->addWidget(box, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->addWidget(plainText(QStringLiteral("Save a complete backup on this computer"), 14, 600, row));
            texts->addWidget(plainText(m_keepBackup
                                           ? QStringLiteral("Saved first, in Documents › Quorvanta backups. Keep "
                                                            "it: Vostrel keeps no other copy, and restoring the "
                                                            "clinic later needs that file.")
                                           : QStringLiteral("Nothing is kept: Vostrel keeps no copy either. This "
                                                            "cannot be undone."),
                                       12, 400, row));
            line->addLayout(texts, 1);
            // Connected after setChecked(), so restoring a tick does not start rebuild() from
            // within itself. The redraw is needed because the sentence beside the box changes with
            // the tick.
            connect(box, &QCheckBox::toggled, this, [this](bool on) {
                m_keepBackup = on;
                rebuild();
            });
            m_content->addWidget(row);
        } else {
            auto* none =
                plainText(QStringLiteral("Nothing is kept: no backup is saved, and Vostrel keeps no copy. This "
                                         "cannot be undone."),
                          14, 600, m_contentBox);
            none->setObjectName(QStringLiteral("delete-clinic-no-backup"));
            m_content->addWidget(none);
        }
        m_content->addWidget(plainText(QStringLiteral("To confirm, Vostrel emails a code to the clinic’s registered "
                                                      "address."),
                                       14, 400, m_contentBox));
        keepButton(!m_sending);
        // m_backupOffered is tested here for holding an answer, not for its value: with m_sending
        // false and an answer of false the button is enabled, while with no answer it is not.
        QPushButton* email = redButton(m_sending ? QStringLiteral("Sending…") : QStringLiteral("Email me a code"),
                                       QStringLiteral("delete-clinic-email"), !m_sending && m_backupOffered);
        ui::qvSetDefaultButton(this, email);
        connect(email, &QPushButton::clicked, this, [this] {
            if (m_sending || !m_backupOffered)
                return;
            // Set before send() starts, because send() clears it; set afterwards, an answer that
            // came at once would leave the step stuck on "Sending…".
            m_sending = true;
            m_problem.reset();
            rebuild();
            async::start(send(QPointer<DeleteClinicDialog>(this), m_actions));
        });
        break;
    }
    case Step::typeCode: {
        m_title->setText(QStringLiteral("Delete ") + name() + QStringLiteral("?"));
        auto* sentTo = new ui::QvEmailSentence(m_contentBox);
        sentTo->setFont(ui::qvSizedFont(ui::TextStyle::BodyMedium, 14, 400));
        if (m_sentTo)
            sentTo->setSentence(QStringLiteral("Vostrel sent a six-digit code to "), *m_sentTo, QStringLiteral("."));
        else
            sentTo->setSentence(QStringLiteral("Vostrel sent a six-digit code to the clinic’s email."), QString(),
                                QString());
        m_content->addWidget(sentTo);
        m_content->addWidget(
            new ui::QvField(QStringLiteral("Code from the email"), m_code, QString(), QString(), m_contentBox));
        m_content->addWidget(new ui::QvField(QStringLiteral("Type ") + m_clinicCode + QStringLiteral(" to confirm"),
                                             m_confirm, QString(), QString(), m_contentBox));
        // Needed because rebuild() hid the fields explicitly, and the loop at its end shows only
        // the widgets standing directly in the layout, not those inside them.
        m_code->show();
        m_confirm->show();
        keepButton(true);
        // The state is asked for now because textChanged reports only later edits, and the fields
        // may already be filled from an earlier try.
        QPushButton* go = redButton(QStringLiteral("Delete clinic"), QStringLiteral("delete-clinic-go"), ready());
        // Enter in either field deletes once both are right.
        ui::qvSetDefaultButton(this, go);
        connect(go, &QPushButton::clicked, this, [this] {
            // The step is checked as well as the text, so a second click after m_step has become
            // working cannot start a second deletion.
            if (!ready() || m_step != Step::typeCode)
                return;
            // The tick counts only where a backup was offered: with an answer of false, keep is
            // false even if m_keepBackup is true.
            const bool keep = m_backupOffered.value_or(false) && m_keepBackup;
            m_backupAsked = keep;
            m_step = Step::working;
            m_problem.reset();
            // Trimmed just as ready() trims them, but the letters keep the case in which they were
            // typed.
            const QString code = m_code->text().trimmed();
            const QString typed = m_confirm->text().trimmed();
            rebuild();
            async::start(runDelete(QPointer<DeleteClinicDialog>(this), m_actions, code, typed, keep));
        });
        break;
    }
    // Draws no buttons, so there is nothing to press, and Escape finds no "Keep this clinic" to
    // act for.
    case Step::working: {
        m_title->setText(QStringLiteral("Deleting ") + name());
        auto* row = new QWidget(m_contentBox);
        row->setObjectName(QStringLiteral("delete-clinic-working"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(new ProgressCircle(row));
        line->addWidget(plainText(m_backupAsked ? QStringLiteral("Saving the backup on this computer, then deleting…")
                                                : QStringLiteral("Deleting…"),
                                  14, 400, row),
                        1);
        m_content->addWidget(row);
        break;
    }
    case Step::done: {
        m_title->setText(name() + QStringLiteral(" was deleted"));
        if (!m_savedTo) {
            auto* erased =
                plainText(QStringLiteral("Every record was erased from Vostrel and from this computer. No copy "
                                         "was kept."),
                          14, 400, m_contentBox);
            erased->setObjectName(QStringLiteral("delete-clinic-erased"));
            m_content->addWidget(erased);
        } else {
            m_content->addWidget(plainText(QStringLiteral("Its complete backup is saved at:"), 14, 400, m_contentBox));
            auto* path = plainText(*m_savedTo, 14, 600, m_contentBox);
            path->setObjectName(QStringLiteral("delete-clinic-saved-to"));
            // Lets the path be selected with the mouse and copied, which a plain label does not
            // allow.
            path->setTextInteractionFlags(Qt::TextSelectableByMouse);
            m_content->addWidget(path);
            m_content->addWidget(
                plainText(QStringLiteral("Keep this file. To bring the clinic back, send it to Vostrel."), 14, 400,
                          m_contentBox));
        }
        auto* ok = new QPushButton(QStringLiteral("OK"), m_actionsBox);
        ok->setObjectName(QStringLiteral("delete-clinic-done"));
        actionsRow->addWidget(ok);
        connect(ok, &QPushButton::clicked, this, [this] {
            // Taken out before close(), after which the dialog's members are not to be relied on.
            // The host hears of the deletion here, when OK is pressed, and not when runDelete()
            // ends.
            std::function<void(std::optional<QString>)> onDeleted = m_actions.onDeleted;
            std::optional<QString> savedTo = m_savedTo;
            close();
            callOut(std::move(onDeleted), std::move(savedTo));
        });
        break;
    }
    }
    // Drawn again on every redraw until the next attempt resets m_problem, so toggling the backup
    // box does not wipe the sentence away.
    if (m_problem) {
        auto* problem = plainText(*m_problem, 14, 500, m_contentBox);
        problem->setObjectName(QStringLiteral("delete-clinic-problem"));
        problem->setStyleSheet(QStringLiteral("color: %1;").arg(kErrorRed.name(QColor::HexArgb)));
        m_content->addWidget(problem);
    }
    // Shown now rather than at the layout's next turn, so the step reads whole at once.
    for (int i = 0; i < m_content->count(); ++i)
        if (QWidget* widget = m_content->itemAt(i)->widget())
            widget->show();
    // Item 0 is the stretch, which has no widget, hence the check.
    for (int i = 0; i < actionsRow->count(); ++i)
        if (QWidget* widget = actionsRow->itemAt(i)->widget())
            widget->show();
    // Takes up spare height, so a short step stays at the top of the body.
    m_content->addStretch(1);
    m_actionsBox->setVisible(m_step != Step::working);
    // Comes last because a layout leaves hidden widgets out of its measure; before the loops
    // above, the new texts would count for nothing.
    fitBody();
}

// Sets the body's height from its text as wrapped at m_bodyWidth. A body of 300 gets 300 and no
// scroll bar; one of 600 gets 480 and may scroll.
void DeleteClinicDialog::fitBody() {
    const int tall = m_content->hasHeightForWidth() ? m_content->totalHeightForWidth(m_bodyWidth)
                                                    : m_content->totalSizeHint().height();
    // Scrolling only beyond what a window can hold. Short of that no scroll bar shows, not even
    // while the body is laid out at a passing width: a bar once shown narrows the text, which
    // then wraps onto one more line than the body holds, and keeps the bar.
    m_scroll->setVerticalScrollBarPolicy(tall > kTallestBody ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    m_scroll->setFixedHeight(std::min(tall, kTallestBody));
}

void DeleteClinicDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout has placed the body by now: in a narrow window it is narrower than the column,
    // and its text wraps onto more lines.
    const int width = std::min(m_scroll->width(), kContentWidth);
    // Ends the round that fitBody() starts: its new height can bring another resize, but at the
    // same width. Narrowed from 440 to 400, the body is measured once more, and the resize that
    // follows finds 400 again and stops here.
    if (width == m_bodyWidth)
        return;
    m_bodyWidth = width;
    fitBody();
}

} // namespace qv::screens
