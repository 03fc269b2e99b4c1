/*
 * Turns a clinic's messaging settings into a form and sends edits back through the callbacks in
 * WhatsAppActions. Loading, saving and testing are coroutines: each awaits a callback, turns an
 * exception into a readable sentence, writes the outcome into m_problem, m_notice or m_view, and
 * then calls refresh(), which redraws the widgets from those members. Editable fields are filled
 * by show() from the view that came back, so after a save the page holds the stored values, not
 * the typed ones. buildForm() has to run before refresh() or show(), because both dereference the
 * widgets it creates. The list from whatsappKinds() ties the rows, the maps of widgets and the
 * JSON keys together.
 */
#include "screens/whatsapp_settings.h"

#include "async/start.h"
#include "screens/settings_cards.h"
#include "screens/toggle_switch.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/rail.h"
#include "ui/refusal_parts.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv::screens {

namespace {

// fromRgba() reads the number as alpha, red, green, blue, so the leading FF makes the colour
// opaque.
const QColor kSuccessGreen = QColor::fromRgba(0xFF157F4F);
const QColor kErrorRed = QColor::fromRgba(0xFFC02718);
const QColor kInk = QColor::fromRgba(0xFF050419);

// Plain pointers to string literals, which live as long as the program, so copies of this struct
// can be passed around freely. The texts hold non-ASCII characters such as the long dash and must
// be read with QString::fromUtf8().
struct KindText {
    const char* title;
    const char* example;
    const char* label;
};

// A word that matches none of the tests gets the reminder's texts, not an empty result. A caller
// holding a word from outside has to check it against whatsappKinds() first, as recentLine() does.
// A new kind needs its own branch here as well as its entry in that list.
KindText textsOf(const QString& kind) {
    if (kind == QLatin1String("welcome"))
        return {"Welcome, when a patient is registered",
                "Hello {{1}}, welcome to {{2}}. Your Patient ID is {{3}} — please keep it for your visits.", "Welcome"};
    if (kind == QLatin1String("token"))
        return {"Token number, when a consultation is booked",
                "Hello {{1}}, your token number is {{2}} for {{3}} at {{4}}. We will message you when the doctor is "
                "ready.",
                "Token"};
    if (kind == QLatin1String("called"))
        return {"When the doctor calls the patient",
                "Hello {{1}}, token {{2}}: {{3}} is ready to see you now. Please come to {{4}}.", "Doctor called"};
    if (kind == QLatin1String("prescription"))
        return {"The prescription the pharmacist writes",
                "Hello {{1}}, here is your prescription from {{2}}: {{3}}. Get well soon.", "Prescription"};
    return {"A reminder the day before a next visit",
            "Hello {{1}}, a reminder that {{2}} asked you to come back on {{3}}. We look forward to seeing you at "
            "{{4}}.",
            "Visit reminder"};
}

// A line of the answers over the form: a sentence the refusal kit can hear, so that a field far
// from it repeats it while it stands.
ui::QvSentenceLine* answerLine(const QString& objectName, const QColor& colour, QWidget* parent) {
    auto* line = new ui::QvSentenceLine(parent);
    line->setFont(ui::qvSizedFont(ui::TextStyle::BodyMedium, 14, 500));
    line->setObjectName(objectName);
    line->setStyleSheet(colourCss(colour));
    return line;
}

// The edit starts without a parent and is handed to a QvField by the caller. refuseTooLong() later
// looks for that QvField as the direct parent of the edit.
QLineEdit* lineEdit(const QString& objectName) {
    auto* edit = new QLineEdit;
    edit->setObjectName(objectName);
    return edit;
}

// Kinds are on unless told otherwise, except the reminder, which has to be switched on. The fresh
// form, a view lacking a kind and a change lacking a kind all take their value from here, so the
// three cannot disagree.
bool kindDefault(const QString& kind) {
    return kind != QLatin1String("reminder");
}

// "dd/MM HH:mm · Welcome · ••1234 · SENT"
QString recentLine(const QJsonObject& entry) {
    // JSON numbers are doubles; milliseconds since 1970 fit in one exactly. A missing time reads
    // as 0 and prints as the start of 1970 in local time.
    const qint64 at = static_cast<qint64>(entry.value(QStringLiteral("createdAt")).toDouble(0));
    const QString kind = entry.value(QStringLiteral("kind")).toString();
    // A kind this page does not know is printed as the raw word, since textsOf() would label it as
    // a visit reminder.
    const QString label = whatsappKinds().contains(kind) ? QString::fromUtf8(textsOf(kind).label) : kind;
    const QJsonValue last4 = entry.value(QStringLiteral("toLast4"));
    return QDateTime::fromMSecsSinceEpoch(at).toString(QStringLiteral("dd/MM HH:mm")) + QStringLiteral(" · ") + label +
           QStringLiteral(" · ••") + (last4.isString() ? last4.toString() : QStringLiteral("—")) +
           QStringLiteral(" · ") + entry.value(QStringLiteral("status")).toString();
}

// Drops the page's result so that the click handler can start a task that returns nothing. The
// task is taken by value, so this coroutine's frame owns it until the page closes.
QCoro::Task<void> untilClosed(QCoro::Task<ui::PageResult> page) {
    co_await std::move(page);
}

} // namespace

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. The order is also the order of the rows on the page, and of the template names tried in
// controlsNamedIn().
const QStringList& whatsappKinds() {
    static const QStringList kinds{QStringLiteral("welcome"), QStringLiteral("token"), QStringLiteral("called"),
                                   QStringLiteral("prescription"), QStringLiteral("reminder")};
    return kinds;
}

// Works only on the form it is given, with no widget involved. A form with a token of two spaces,
// a blank language and an empty kinds map gives no "accessToken" key, "language" as "en", and
// "kinds" with the reminder false and the other four true.
QJsonObject whatsappChange(const WhatsAppForm& form) {
    QJsonObject change;
    change.insert(QStringLiteral("enabled"), form.enabled);
    change.insert(QStringLiteral("phoneNumberId"), form.phoneNumberId.trimmed());
    const QString token = form.accessToken.trimmed();
    // show() empties the token field each time it fills the form, so a blank field means
    // "unchanged". Sending an empty string instead would no longer say that.
    if (!token.isEmpty())
        change.insert(QStringLiteral("accessToken"), token);
    const QString language = form.language.trimmed();
    change.insert(QStringLiteral("language"), language.isEmpty() ? QStringLiteral("en") : language);
    QJsonObject templates;
    QJsonObject kinds;
    for (const QString& kind : whatsappKinds()) {
        const QString name = form.templates.value(kind).trimmed();
        if (!name.isEmpty())
            templates.insert(kind, name);
        kinds.insert(kind, form.kinds.value(kind, kindDefault(kind)));
    }
    change.insert(QStringLiteral("templates"), templates);
    change.insert(QStringLiteral("kinds"), kinds);
    return change;
}

// The status sentence is chosen once, from the value passed in; nothing in the card changes it
// afterwards.
WhatsAppCard::WhatsAppCard(WhatsAppActions actions, bool enabled, QWidget* parent)
    : QWidget(parent)
    , m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("whatsapp-card"));
    SettingsCard card = settingsCard(QStringLiteral("WhatsApp messages to patients"), QString(), this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card.card);
    auto* status =
        plainText(enabled ? QStringLiteral("On. Patients get their welcome, token, the doctor’s call and their "
                                           "prescription on WhatsApp.")
                          : QStringLiteral("Off. Connect your clinic’s WhatsApp Business number to message "
                                           "patients."),
                  12, 400, card.body);
    status->setObjectName(QStringLiteral("whatsapp-card-status"));
    card.column->addWidget(status);
    auto* open = new QPushButton(QStringLiteral("WhatsApp settings"), card.body);
    open->setObjectName(QStringLiteral("open-whatsapp"));
    open->setProperty("variant", QStringLiteral("outlined"));
    open->setIcon(ui::qvIcon(ui::IconName::Chat, ui::qvColour(ui::Colour::Ink), 18));
    card.column->addWidget(open, 0, Qt::AlignLeft);
    // The screen receives its own copy of the callbacks, so it does not depend on the card's copy.
    // Without a navigator above the card, the click does nothing.
    connect(open, &QPushButton::clicked, this, [this] {
        if (ui::QvNavigator* navigator = ui::QvNavigator::of(this))
            async::start(untilClosed(navigator->push(new WhatsAppSettingsScreen(m_actions))));
    });
}

WhatsAppSettingsScreen::WhatsAppSettingsScreen(WhatsAppActions actions, QWidget* parent)
    : QWidget(parent)
    , m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("whatsapp-settings"));
    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    // The back callback holds a QPointer, which turns null when the screen is destroyed, so a late
    // call finds nothing to act on instead of a dangling pointer.
    QPointer<WhatsAppSettingsScreen> self(this);
    page->addWidget(new ui::QvPageHead(QStringLiteral("WhatsApp"), std::nullopt, nullptr, {}, [self] {
        if (self)
            if (ui::QvNavigator* navigator = ui::QvNavigator::of(self))
                navigator->requestBack();
    }));

    // The progress block and the scroll area share the page's free space, and refresh() shows one
    // or the other according to m_loading.
    m_progress = new QWidget(content);
    m_progress->setObjectName(QStringLiteral("wa-progress"));
    auto* spin = new QVBoxLayout(m_progress);
    auto* bar = new QProgressBar(m_progress);
    // A range of 0 to 0 makes Qt draw a busy bar with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(160, 4);
    spin->addStretch(1);
    spin->addWidget(bar, 0, Qt::AlignCenter);
    spin->addStretch(1);
    page->addWidget(m_progress, 1);

    auto* scroll = new QScrollArea(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_body = new QWidget;
    m_column = new QVBoxLayout(m_body);
    m_column->setContentsMargins(16, 16, 16, 16);
    m_column->setSpacing(16);
    // The form is built before setWidget(), because a scroll area needs its widget's layout in
    // place by then.
    buildForm();
    scroll->setWidget(m_body);
    scroll->hide();
    page->addWidget(scroll, 1);
    // No member keeps the scroll area, so it is left as a property on m_body, where refresh()
    // picks it up to show or hide it.
    m_body->setProperty("scroll", QVariant::fromValue<QObject*>(scroll));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ui::QvDesk(new ui::QvWindow(content)));
    // Safe to call only now that buildForm() has made the widgets. With m_loading still true, it
    // leaves the progress bar visible and Save disabled.
    refresh();
    // Escape goes back as the back arrow does.
    new ui::QvEscapeCloses(this);
    // The first read waits until the screen is shown.
    ui::qvOnFirstShow(this, [this] { async::start(load(QPointer<WhatsAppSettingsScreen>(this), m_actions)); });
}

void WhatsAppSettingsScreen::buildForm() {
    // Both lines are found again by object name under m_messages, in refresh() and showAnswer(),
    // so the names here and there must match.
    const auto messages = [this](const QString& name) {
        auto* box = new QWidget(m_body);
        box->setObjectName(name);
        auto* l = new QVBoxLayout(box);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        l->addWidget(answerLine(QStringLiteral("wa-problem"), kErrorRed, box));
        l->addWidget(answerLine(QStringLiteral("wa-notice"), kSuccessGreen, box));
        return box;
    };
    // Only a starting place: refresh() moves this box as soon as there is a view.
    m_messages = messages(QStringLiteral("wa-messages"));
    m_column->addWidget(m_messages);

    {
        SettingsCard card = settingsCard(QString(), QString(), m_body);
        m_enabled = new ToggleSwitch;
        m_enabled->setObjectName(QStringLiteral("wa-enabled"));
        QWidget* row =
            switchRow(QStringLiteral("Send WhatsApp messages to patients"), QStringLiteral(" "), m_enabled, card.body);
        // The label is used on the next line without a null check, so switchRow() has to provide
        // one named "switch-subtitle" here. The single space passed as its text is replaced by
        // refresh(). After the renaming it can no longer be found under the old name.
        m_connected = row->findChild<QLabel*>(QStringLiteral("switch-subtitle"));
        m_connected->setObjectName(QStringLiteral("wa-connected"));
        card.column->addWidget(row);
        m_phoneId = lineEdit(QStringLiteral("wa-phone-id"));
        auto* phoneField =
            new ui::QvField(QStringLiteral("Phone number ID"), m_phoneId, QString(),
                            QStringLiteral("Meta for Developers › your app › WhatsApp › API Setup"), card.body);
        new ui::QvTextBound(m_phoneId, domain::TextKind::line, phoneField);
        card.column->addWidget(phoneField);
        m_token = lineEdit(QStringLiteral("wa-token"));
        m_token->setEchoMode(QLineEdit::Password);
        auto* tokenField = new ui::QvField(QStringLiteral("Access token"), m_token, QString(), QString(), card.body);
        // refresh() finds the field by this name to change its help text between the saved token's
        // ending and the advice for a first one.
        tokenField->setObjectName(QStringLiteral("wa-token-field"));
        new ui::QvTextBound(m_token, domain::TextKind::secret, tokenField);
        card.column->addWidget(tokenField);
        m_language = lineEdit(QStringLiteral("wa-language"));
        m_language->setText(QStringLiteral("en"));
        auto* languageField =
            new ui::QvField(QStringLiteral("Template language code"), m_language, QString(),
                            QStringLiteral("As your templates are approved: en, en_US, ml, hi…"), card.body);
        new ui::QvTextBound(m_language, domain::TextKind::line, languageField);
        card.column->addWidget(languageField);
        m_column->addWidget(card.card);
    }
    {
        SettingsCard card = settingsCard(QStringLiteral("Messages"), QString(), m_body);
        card.column->addWidget(
            plainText(QStringLiteral("Each message is a template you create and get approved in Meta "
                                     "Business Manager. Name it here, and write it with the variables "
                                     "in this order."),
                      14, 400, card.body));
        // One pass builds a whole row for a kind and files its switch, name field and variables
        // line under the kind's word. form() and show() take the widgets out of these maps without
        // a null check, so each kind needs an entry in all three.
        for (const QString& kind : whatsappKinds()) {
            const KindText texts = textsOf(kind);
            auto* line = new QFrame(card.body);
            line->setFrameShape(QFrame::HLine);
            line->setFixedHeight(1);
            line->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                                    .arg(ui::qvColour(ui::Colour::Hairline).name(QColor::HexArgb)));
            card.column->addWidget(line);
            auto* toggle = new ToggleSwitch;
            toggle->setObjectName(QStringLiteral("wa-kind-") + kind);
            // Stands until show() sets the switch from the view.
            toggle->setChecked(kindDefault(kind));
            m_kindSwitches.insert(kind, toggle);
            card.column->addWidget(switchRow(QString::fromUtf8(texts.title), QString(), toggle, card.body));
            auto* name = lineEdit(QStringLiteral("wa-template-") + kind);
            m_templateFields.insert(kind, name);
            auto* nameField = new ui::QvField(QStringLiteral("Template name"), name, QString(), QString(), card.body);
            new ui::QvTextBound(name, domain::TextKind::line, nameField);
            card.column->addWidget(nameField);
            auto* variables = plainText(QString(), 12, 400, card.body);
            variables->setObjectName(QStringLiteral("wa-variables-") + kind);
            // Stays hidden until a view lists variables for this kind.
            variables->hide();
            m_variables.insert(kind, variables);
            card.column->addWidget(variables);
            auto* exampleRow = new QWidget(card.body);
            auto* exampleLine = new QHBoxLayout(exampleRow);
            exampleLine->setContentsMargins(0, 0, 0, 0);
            const QString exampleText = QString::fromUtf8(texts.example);
            auto* example = plainText(QStringLiteral("e.g. ") + exampleText, 13, 400, exampleRow);
            example->setTextInteractionFlags(Qt::TextSelectableByMouse);
            exampleLine->addWidget(example, 1);
            auto* copy = new QToolButton(exampleRow);
            copy->setObjectName(QStringLiteral("wa-copy-") + kind);
            copy->setAutoRaise(true);
            copy->setToolTip(QStringLiteral("Copy this text"));
            copy->setIcon(ui::qvIcon(ui::IconName::Copy, ui::qvColour(ui::Colour::Ink), 18));
            // The text is captured by value, since the local string is gone after this turn of the
            // loop. What is copied is the bare template, without the "e.g. " shown before it.
            connect(copy, &QToolButton::clicked, this,
                    [exampleText] { QGuiApplication::clipboard()->setText(exampleText); });
            exampleLine->addWidget(copy, 0, Qt::AlignTop);
            card.column->addWidget(exampleRow);
        }
        m_column->addWidget(card.card);
    }
    m_save = new QPushButton(QStringLiteral("Save"), m_body);
    m_save->setObjectName(QStringLiteral("wa-save"));
    m_column->addWidget(m_save);
    // The press is checked, then marked as running, then started. The change is taken from the
    // widgets at that moment, so whatever is typed while the request runs is not part of it.
    connect(m_save, &QPushButton::clicked, this, [this] {
        // Without a view the fields hold only defaults, and saving those would overwrite settings
        // that were never read. The m_saving test keeps a second request from starting while one
        // runs.
        if (m_saving || !m_view)
            return;
        // Listed in page order, because refuseTooLong() takes the first refused entry as the
        // topmost one. The test number is left out: it is not part of what is saved.
        QList<QWidget*> saved{m_phoneId, m_token, m_language};
        for (const QString& kind : whatsappKinds())
            saved << m_templateFields.value(kind);
        if (refuseTooLong(saved))
            return;
        // The flag goes up and the old answer goes away before refresh(), so the button changes to
        // its checking text at once and no earlier sentence stands beside it.
        m_saving = true;
        m_problem.reset();
        m_notice.reset();
        refresh();
        async::start(save(QPointer<WhatsAppSettingsScreen>(this), m_actions, whatsappChange(form())));
    });
    {
        SettingsCard card = settingsCard(QStringLiteral("Send a test"), QString(), m_body);
        auto* row = new QWidget(card.body);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        m_testMobile = lineEdit(QStringLiteral("wa-test-mobile"));
        m_testMobile->setInputMethodHints(Qt::ImhDialableCharactersOnly);
        auto* mobileField = new ui::QvField(QStringLiteral("Mobile number"), m_testMobile, QString(), QString(), row);
        new ui::QvTextBound(m_testMobile, domain::TextKind::line, mobileField);
        line->addWidget(mobileField, 1);
        m_test = new QPushButton(QStringLiteral("Send test"), row);
        m_test->setObjectName(QStringLiteral("wa-test"));
        m_test->setProperty("variant", QStringLiteral("outlined"));
        line->addWidget(m_test, 0, Qt::AlignBottom);
        card.column->addWidget(row);
        card.column->addWidget(
            plainText(QStringLiteral("Sends the welcome template with sample details."), 13, 400, card.body));
        // Only the test number is checked here, and m_saving is not touched, so the Save button
        // keeps its state during a test.
        connect(m_test, &QPushButton::clicked, this, [this] {
            if (refuseTooLong({m_testMobile}))
                return;
            m_problem.reset();
            m_notice.reset();
            refresh();
            async::start(sendTest(QPointer<WhatsAppSettingsScreen>(this), m_actions, m_testMobile->text().trimmed()));
        });
        m_column->addWidget(card.card);
    }
    {
        SettingsCard card = settingsCard(QStringLiteral("Recent messages"), QString(), m_body);
        auto* box = new QWidget(card.body);
        box->setObjectName(QStringLiteral("wa-recent"));
        m_recent = new QVBoxLayout(box);
        m_recent->setContentsMargins(0, 0, 0, 0);
        m_recent->setSpacing(8);
        card.column->addWidget(box);
        m_column->addWidget(card.card);
    }
    // Takes up spare height at the bottom, so the cards stay together at the top on a tall window.
    m_column->addStretch(1);
}

// Returns the texts as typed; trimming and defaults are left to whatsappChange().
WhatsAppForm WhatsAppSettingsScreen::form() const {
    WhatsAppForm form;
    form.enabled = m_enabled->isChecked();
    form.phoneNumberId = m_phoneId->text();
    form.accessToken = m_token->text();
    form.language = m_language->text();
    for (const QString& kind : whatsappKinds()) {
        form.templates.insert(kind, m_templateFields.value(kind)->text());
        form.kinds.insert(kind, m_kindSwitches.value(kind)->isChecked());
    }
    return form;
}

async::OwnedTask<void> WhatsAppSettingsScreen::load(ui::Shown<WhatsAppSettingsScreen> self, WhatsAppActions actions) {
    // Both outcomes end in one answer, so the lines after the try block serve success and failure
    // alike. After a failure m_view stays empty: the form appears with the problem at its top and
    // Save disabled.
    WhatsAppAnswer answer;
    try {
        answer = co_await actions.load();
    } catch (...) {
        answer = {ui::humanError(std::current_exception(), QStringLiteral("read the WhatsApp settings")), std::nullopt};
    }
    self->m_loading = false;
    self->m_problem = answer.reason;
    if (answer.view)
        self->show(*answer.view);
    // refresh() makes the scroll area visible first, so the control that gets the focus next is
    // already on show.
    self->refresh();
    self->focusFirstControl();
}

// The form appears once the settings are read: until then only the back arrow can hold the
// focus, and it hands it on to the form's first control unless the user moved it meanwhile.
void WhatsAppSettingsScreen::focusFirstControl() {
    // With nothing focused, or with the back arrow focused, the switch takes the focus. A control
    // inside the form keeps it, and so does a widget outside this page, such as one on a page
    // opened meanwhile.
    QWidget* focused = QApplication::focusWidget();
    const bool elsewhere = focused != nullptr && focused != this && !isAncestorOf(focused);
    if (elsewhere || (focused != nullptr && m_body->isAncestorOf(focused)))
        return;
    m_enabled->setFocus(Qt::OtherFocusReason);
}

// Not owned by the page: the switch follows what the cloud kept even when the page has gone
// between the two.
QCoro::Task<WhatsAppAnswer> WhatsAppSettingsScreen::store(WhatsAppActions actions, QJsonObject change) {
    // Declared outside the try block so that a view already received survives an exception from
    // onEnabledChanged(). The caller can then get a view and a reason together.
    WhatsAppAnswer answer;
    try {
        QCoro::Task<WhatsAppAnswer> saving = actions.save(std::move(change));
        answer = co_await std::move(saving);
        // The local switch follows the value in the returned view, not the one requested, and a
        // missing "enabled" counts as off. If the save gave no view, onEnabledChanged() is not
        // called.
        if (answer.view) {
            const bool enabled = answer.view->value(QStringLiteral("enabled")).toBool(false);
            co_await actions.onEnabledChanged(enabled);
        }
    } catch (...) {
        // A failure storing the switch here leaves the cloud's view standing.
        answer.reason = ui::humanError(std::current_exception(), QStringLiteral("save the WhatsApp settings"));
    }
    co_return answer;
}

async::OwnedTask<void> WhatsAppSettingsScreen::save(ui::Shown<WhatsAppSettingsScreen> self, WhatsAppActions actions,
                                                    QJsonObject change) {
    // store() catches what its callbacks throw and returns it as a reason, so no try block is
    // needed here and the line that clears m_saving is reached after a failed save too.
    QCoro::Task<WhatsAppAnswer> storing = store(std::move(actions), std::move(change));
    const WhatsAppAnswer answer = co_await std::move(storing);
    self->m_saving = false;
    self->m_problem = answer.reason;
    // A view can come with a reason, when the cloud kept the change but storing the switch failed.
    // The fields are then updated and the problem is shown, without the "Saved" notice.
    if (answer.view) {
        // Comes before the notice is chosen, because that reads m_enabled. If the user switched
        // messaging on and the view says off, the notice says messages are off.
        self->show(*answer.view);
        if (!answer.reason)
            self->m_notice = self->m_enabled->isChecked() ? QStringLiteral("Saved. Patients are messaged from now on.")
                                                          : QStringLiteral("Saved. WhatsApp messages are off.");
    }
    self->refresh();
    self->showAnswer(self->m_save);
}

async::OwnedTask<void> WhatsAppSettingsScreen::sendTest(ui::Shown<WhatsAppSettingsScreen> self, WhatsAppActions actions,
                                                        QString mobile) {
    // Empty means accepted. The view is not read again after a test, so the recent list stays as
    // the last load or save left it.
    std::optional<QString> reason;
    try {
        QCoro::Task<std::optional<QString>> testing = actions.test(std::move(mobile));
        reason = co_await std::move(testing);
    } catch (...) {
        reason = ui::humanError(std::current_exception(), QStringLiteral("send the test message"));
    }
    self->m_problem = reason;
    if (!reason)
        self->m_notice = QStringLiteral(
            "WhatsApp accepted the test message. It usually arrives within a minute. If it does not, open WhatsApp "
            "Manager in Meta and check that the welcome template is Active and its category is Utility (Meta often "
            "holds back Marketing messages), and that this number is on your test number's recipient list.");
    self->refresh();
    self->showAnswer(self->m_test);
}

// Looks at the error each field already shows and measures nothing itself, so any error on a
// listed field stops the press, whatever its cause.
bool WhatsAppSettingsScreen::refuseTooLong(const QList<QWidget*>& edits) {
    QList<QWidget*> refused;
    QWidget* first = nullptr;
    for (QWidget* edit : edits) {
        // An edit whose direct parent is not a QvField is passed over as if it had no error.
        auto* field = qobject_cast<ui::QvField*>(edit->parentWidget());
        if (field == nullptr || !field->error())
            continue;
        refused << edit;
        // Keeps the first refused field, the one with the sentence, while the list collects the
        // edits inside the fields.
        first = first ? first : field;
    }
    if (refused.isEmpty())
        return false;
    ui::qvShowRefusal(first, refused);
    return true;
}

// Searches a working copy of the sentence and cuts out each phrase it finds, so longer phrases
// have to be tried before the shorter ones they contain.
QList<QWidget*> WhatsAppSettingsScreen::controlsNamedIn(const QString& sentence) const {
    QString rest = sentence;
    const auto names = [&rest](const QString& words) {
        // The words go into the pattern as they are, with | between alternatives, so a word with
        // regular expression characters would need escaping. The word boundaries keep "token" from
        // matching inside "tokens".
        const QRegularExpression pattern(QStringLiteral("\\b(") + words + QStringLiteral(")\\b"),
                                         QRegularExpression::CaseInsensitiveOption);
        if (!rest.contains(pattern))
            return false;
        // Said once: "the token template" is not the access token as well.
        rest.replace(pattern, QStringLiteral(" "));
        return true;
    };
    QList<QWidget*> named;
    // Templates come first. In "The token template is paused", "token template" is found and cut
    // out, so the later search for "token" finds nothing and only the template field is named.
    for (const QString& kind : whatsappKinds())
        if (names(kind + QStringLiteral(" template|") + QString::fromUtf8(textsOf(kind).label) +
                  QStringLiteral(" template")))
            named << m_templateFields.value(kind);
    // Must come before the search for "phone number" below. Otherwise a sentence about the phone
    // number ID would also point at the test number.
    if (names(QStringLiteral("phone number id")))
        named << m_phoneId;
    if (names(QStringLiteral("access token|token")))
        named << m_token;
    if (names(QStringLiteral("language")))
        named << m_language;
    if (names(QStringLiteral("mobile|phone number")))
        named << m_testMobile;
    if (names(QStringLiteral("switched off|turned off")))
        named << m_enabled;
    return named;
}

void WhatsAppSettingsScreen::showAnswer(QPushButton* pressed) {
    // A page covered meanwhile leaves the keyboard where the person went.
    if (!isVisible())
        return;
    // A problem wins over a notice. "The access token has expired" names the token field, so the
    // refusal goes there; a sentence that names no control goes to the pressed button.
    if (m_problem) {
        auto* problem = m_messages->findChild<ui::QvSentenceLine*>(QStringLiteral("wa-problem"));
        const QList<QWidget*> named = controlsNamedIn(*m_problem);
        if (named.isEmpty())
            ui::qvShowRefusal(problem, pressed);
        else
            ui::qvShowRefusal(problem, named);
    } else if (m_notice) {
        ui::qvShowRefusal(m_messages->findChild<ui::QvSentenceLine*>(QStringLiteral("wa-notice")), pressed);
    }
}

// Fills only the editable fields and the variables lines. The connected line, token help, recent
// list and messages are drawn from m_view by refresh(), so callers run that afterwards. The name
// hides QWidget::show() for calls made through this class.
void WhatsAppSettingsScreen::show(const QJsonObject& view) {
    m_view = view;
    m_enabled->setChecked(view.value(QStringLiteral("enabled")).toBool(false));
    m_phoneId->setText(view.value(QStringLiteral("phoneNumberId")).toString());
    // The stored token is never put back into the field. Leaving it blank also makes the next save
    // keep the stored one.
    m_token->clear();
    // "en" stands in only when the language is absent or not a string; an empty string is shown as
    // empty, and whatsappChange() turns it into "en" on saving.
    m_language->setText(view.value(QStringLiteral("language")).toString(QStringLiteral("en")));
    const QJsonObject templates = view.value(QStringLiteral("templates")).toObject();
    const QJsonObject kinds = view.value(QStringLiteral("kinds")).toObject();
    const QJsonObject variables = view.value(QStringLiteral("variables")).toObject();
    for (const QString& kind : whatsappKinds()) {
        m_templateFields.value(kind)->setText(templates.value(kind).toString());
        // Tested for a real boolean, so a missing kind falls back to its default: off for the
        // reminder, on for the others.
        const QJsonValue on = kinds.value(kind);
        m_kindSwitches.value(kind)->setChecked(on.isBool() ? on.toBool() : kindDefault(kind));
        QStringList names;
        const QJsonArray list = variables.value(kind).toArray();
        // Template variables count from 1 while the array counts from 0. A list of "name" and
        // "clinic" becomes "{{1}} name · {{2}} clinic".
        for (int i = 0; i < list.size(); ++i)
            names << QStringLiteral("{{%1}} ").arg(i + 1) + list[i].toString();
        m_variables.value(kind)->setText(names.join(QStringLiteral(" · ")));
        m_variables.value(kind)->setVisible(!names.isEmpty());
    }
}

// Redraws from the members alone and can be called any number of times. Code that changes
// m_loading, m_saving, m_view, m_problem or m_notice has to call it for the page to follow.
void WhatsAppSettingsScreen::refresh() {
    if (auto* scroll = qobject_cast<QWidget*>(m_body->property("scroll").value<QObject*>()))
        scroll->setVisible(!m_loading);
    m_progress->setVisible(m_loading);

    // The messages stand first while there is no view, under "Save" once there is one.
    m_column->removeWidget(m_messages);
    // The index of Save is taken after the box has left the layout. With a view, the two cards are
    // at 0 and 1 and Save is at 2, so the box goes in at 3, just above the test card. Taken before
    // the removal, the index could be one too high.
    m_column->insertWidget(m_view ? m_column->indexOf(m_save) + 1 : 0, m_messages);
    auto* problem = m_messages->findChild<ui::QvSentenceLine*>(QStringLiteral("wa-problem"));
    auto* notice = m_messages->findChild<ui::QvSentenceLine*>(QStringLiteral("wa-notice"));
    problem->setSentence(m_problem.value_or(QString()));
    problem->setVisible(m_problem.has_value());
    notice->setSentence(m_notice.value_or(QString()));
    notice->setVisible(m_notice.has_value());
    m_messages->setVisible(m_problem || m_notice);

    QStringList connected;
    // The name comes first, then the number; a value that is not a string is skipped. With
    // neither, the general sentence is shown.
    for (const char* key : {"verifiedName", "displayPhone"}) {
        const QJsonValue value = m_view ? m_view->value(QLatin1String(key)) : QJsonValue();
        if (value.isString())
            connected << value.toString();
    }
    m_connected->setText(connected.isEmpty()
                             ? QStringLiteral("Uses your clinic’s WhatsApp Business number, through Meta’s WhatsApp "
                                              "Cloud API.")
                             : QStringLiteral("Connected: ") + connected.join(QStringLiteral(" · ")));
    auto* tokenField = m_body->findChild<ui::QvField*>(QStringLiteral("wa-token-field"));
    const QJsonValue hint = m_view ? m_view->value(QStringLiteral("accessToken")) : QJsonValue();
    // Whatever the cloud sends, no more than the last four characters of a token are shown.
    QString tail = hint.toString();
    // Bullets already in the hint are removed so they are not counted among the last four
    // characters. "••••wxyz" becomes "wxyz" and is shown as "Saved: ••••wxyz"; a longer value is
    // cut to its ending too.
    tail.remove(QChar(0x2022));
    tokenField->setHelp(
        hint.isString() ? QStringLiteral("Saved: ••••") + tail.right(4) + QStringLiteral(" — leave blank to keep it")
                        : QStringLiteral("A permanent token from a system user in Meta Business Settings"));

    m_save->setText(m_saving ? QStringLiteral("Checking with WhatsApp…") : QStringLiteral("Save"));
    // The same two conditions as in the click handler, shown here as a disabled button.
    m_save->setEnabled(!m_saving && m_view.has_value());

    // takeAt() hands over the layout item, but deleting the item does not delete its widget. Both
    // are deleted, or old lines would stay in the box under the new ones.
    while (QLayoutItem* item = m_recent->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QJsonArray recent = m_view ? m_view->value(QStringLiteral("recent")).toArray() : QJsonArray();
    if (recent.isEmpty())
        m_recent->addWidget(plainText(QStringLiteral("None yet."), 14, 400, nullptr));
    for (const QJsonValue& value : recent) {
        const QJsonObject entry = value.toObject();
        const QString status = entry.value(QStringLiteral("status")).toString();
        // Created without a parent; adding it to m_recent gives it to the box that holds the
        // layout, and the loop above deletes it on the next refresh().
        auto* line = plainText(recentLine(entry), 13, 600, nullptr);
        line->setObjectName(QStringLiteral("wa-recent-line"));
        // Only the exact words "SENT" and "FAILED" get a colour of their own; any other status, or
        // none, is drawn in ink.
        line->setStyleSheet(colourCss(status == QLatin1String("SENT")     ? kSuccessGreen
                                      : status == QLatin1String("FAILED") ? kErrorRed
                                                                          : kInk));
        m_recent->addWidget(line);
        const QString error = entry.value(QStringLiteral("error")).toString();
        if (!error.isEmpty())
            m_recent->addWidget(plainText(error, 12, 400, nullptr));
    }
}

} // namespace qv::screens
