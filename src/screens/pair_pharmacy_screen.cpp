/*
 * Waits for a pharmacy to be paired or announced, shows a code and its QR for pairing over the
 * internet, and offers to create the pharmacist's login. The first showing starts fetchCode and
 * tick, and a timer repeats tick until connected() holds. These two and createLogin are coroutines
 * that store their results in members and then call refresh, which derives the panels' texts and
 * visibility from those members. The dialog only checks the name and username and hands them back;
 * createLogin sends the request. Continue opens once a pharmacy's name is known together with a
 * login or a passcode.
 */
#include "screens/pair_pharmacy_screen.h"

#include "domain/error_log.h"
#include "screens/logging.h"

#include "async/start.h"
#include "domain/pairing_link.h"
#include "domain/text_bounds.h"
#include "screens/onboarding_page.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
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

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace qv::screens {

namespace {

using ui::Colour;
using ui::qvColour;
using ui::TextStyle;

// The sentence in submit spells this number out as "three", so the two must change together.
constexpr int kMinUsernameLength = 3;

QLabel* styled(const QString& text, QFont font, QWidget* parent = nullptr) {
    QLabel* label = plainText(text, parent);
    label->setFont(font);
    return label;
}

void colourText(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* iconLabel(ui::IconName icon, const QColor& colour, int size) {
    auto* label = new QLabel;
    label->setPixmap(ui::qvIcon(icon, colour, size).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// Sets the paragraph's line height as a multiple of the font's.
void lineHeight(QLabel* label, double factor) {
    // Qt's labels take a line height only from rich text, so the plain text is escaped and wrapped
    // in markup; a "<" in it stays a character. A factor of 1.4 becomes 140%. Call this after the
    // text is final: a later setText would drop the line height and have its text read as markup.
    label->setTextFormat(Qt::RichText);
    label->setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>")
                       .arg(qRound(factor * 100))
                       .arg(label->text().toHtmlEscaped()));
}

// A pale-blue box without a border: the status panel's highlighted states.
class Box : public QWidget {
public:
    explicit Box(QWidget* parent = nullptr)
        : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override { ui::qvPaintPanel(this, qvColour(Colour::PaleBlue), Qt::transparent, 4); }
};

// The number of a numbered instruction in a small pale-blue circle.
class StepNumber : public QWidget {
public:
    explicit StepNumber(int number)
        : m_number(number) {
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(qvColour(Colour::PaleBlue));
        painter.drawEllipse(rect());
        painter.setPen(qvColour(Colour::Primary));
        painter.setFont(ui::qvSizedFont(TextStyle::LabelLarge, 12, 700));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(m_number));
    }

private:
    int m_number;
};

QWidget* stepLine(int number, const QString& text) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    // The 8 below each line is the gap between the steps; the layout that stacks them has a
    // spacing of 0.
    row->setContentsMargins(0, 0, 0, 8);
    row->setSpacing(12);
    row->addWidget(new StepNumber(number), 0, Qt::AlignTop);
    QLabel* label = styled(text, ui::qvSizedFont(TextStyle::BodyMedium, 14, 400));
    lineHeight(label, 1.4);
    row->addWidget(label, 1);
    return line;
}

// Hands back two things: the new widget as the result and its layout through the pointer, which
// must not be null. The widget has no parent yet, so the caller must put it into a layout or
// another widget.
QWidget* vbox(QVBoxLayout** layout, int spacing, QMargins margins = {}) {
    auto* widget = new QWidget;
    *layout = new QVBoxLayout(widget);
    (*layout)->setContentsMargins(margins);
    (*layout)->setSpacing(spacing);
    return widget;
}

} // namespace

// ---- the dialog

CreatePharmacistDialog::CreatePharmacistDialog(QWidget* parent)
    : QWidget(parent)
    , m_name(new QLineEdit)
    , m_username(new QLineEdit)
    , m_errorLabel(nullptr) {
    // As wide as the window allows, up to 440.
    setMinimumWidth(280);
    setMaximumWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(14);
    layout->addWidget(styled(QStringLiteral("Create the pharmacist’s login"), ui::qvFont(TextStyle::HeadlineSmall)));
    m_name->setObjectName(QStringLiteral("pharmacist-name"));
    auto* nameField = new ui::QvField(QStringLiteral("Pharmacist’s name"), m_name);
    new ui::QvTextBound(m_name, domain::TextKind::name, nameField);
    layout->addWidget(nameField);
    m_username->setObjectName(QStringLiteral("pharmacist-username"));
    m_username->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    auto* usernameField = new ui::QvField(QStringLiteral("Username"), m_username, QString(),
                                          QStringLiteral("What they type to sign in."));
    new ui::QvTextBound(m_username, domain::TextKind::line, usernameField);
    layout->addWidget(usernameField);
    m_errorLabel = new ui::QvSentenceLine;
    m_errorLabel->setFont(ui::qvSizedFont(TextStyle::BodySmall, 13, 400));
    m_errorLabel->setObjectName(QStringLiteral("pharmacist-error"));
    colourText(m_errorLabel, qvColour(Colour::Red));
    m_errorLabel->hide();
    layout->addWidget(m_errorLabel);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("pharmacist-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    cancel->setAutoDefault(false);
    auto* create = new QPushButton(QStringLiteral("Create login"));
    create->setObjectName(QStringLiteral("pharmacist-create"));
    create->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    layout->addLayout(buttons);

    // textEdited fires for the user's typing but not for setText, so filling the username here
    // does not count as an edit by hand. Once the username has been typed in, the name leaves it
    // alone for good, even if it is emptied again; submit covers that case.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString& name) {
        if (!m_usernameByHand)
            m_username->setText(slug(name));
        setError(std::nullopt);
    });
    connect(m_username, &QLineEdit::textEdited, this, [this] { m_usernameByHand = true; });
    // No details go back with this, so createLogin stops at its check of the dialog's result.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (ui::QvNavigator* nav = ui::QvNavigator::of(this))
            nav->closeDialog(this);
    });
    connect(create, &QPushButton::clicked, this, &CreatePharmacistDialog::submit);
    // Enter in a field creates the login.
    ui::qvSetDefaultButton(this, create);
    m_name->setFocus();
}

// Drops whatever is not a-z or 0-9 after lowercasing and does not transliterate: "Zoë K. 7" gives
// "zok7". A name written wholly in another script gives an empty string, which submit then refuses
// as too short when no username was typed.
QString CreatePharmacistDialog::slug(const QString& text) {
    QString kept;
    for (QChar c : text.toLower())
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            kept += c;
    return kept;
}

void CreatePharmacistDialog::submit() {
    const QString name = m_name->text().trimmed();
    QString username = m_username->text().trimmed();
    // An emptied username falls back to the one made from the name. Only the local value changes;
    // the field stays empty on screen.
    if (username.isEmpty())
        username = slug(name);
    // Judged down the dialog: the first field at fault takes the keyboard, the sentence beside it.
    if (name.isEmpty()) {
        refuse(m_name, QStringLiteral("Enter the pharmacist’s name."));
        return;
    }
    if (refusesItsLength(m_name, domain::TextKind::name))
        return;
    // Counts the trimmed username or the one made from the name: "al" is refused, "ali" passes.
    if (username.size() < kMinUsernameLength) {
        refuse(m_username, QStringLiteral("The username needs at least three characters."));
        return;
    }
    if (refusesItsLength(m_username, domain::TextKind::line))
        return;
    // The details travel as the dialog's result in a QVariant, and createLogin unpacks them; no
    // request is made from here. Outside a navigator nothing happens.
    if (ui::QvNavigator* nav = ui::QvNavigator::of(this))
        nav->closeDialog(this, QVariant::fromValue(PharmacistDetails{name, username}));
}

// The sentence is set and its label made visible before qvShowRefusal is handed that label
// together with the field.
void CreatePharmacistDialog::refuse(QLineEdit* field, const QString& sentence) {
    setError(sentence);
    ui::qvShowRefusal(m_errorLabel, field);
}

// Answers true when it has refused the field, and the caller must then stop. Only a text that is
// too long counts here; the other checks belong to submit.
bool CreatePharmacistDialog::refusesItsLength(QLineEdit* field, domain::TextKind kind) {
    if (domain::textFault(field->text(), kind) != domain::TextFault::tooLong)
        return false;
    // Its bound says under it by how much it is too long; an older sentence would speak of
    // something else.
    setError(std::nullopt);
    // The field's parent is passed as the notice because this sentence belongs to the bound and
    // not to m_errorLabel, which has just been hidden.
    ui::qvShowRefusal(field->parentWidget(), field);
    return true;
}

// Keeps m_error and its label in step, so change the error through here. Without an error the
// label is emptied and hidden, which also gives its room in the layout back.
void CreatePharmacistDialog::setError(std::optional<QString> error) {
    m_error = std::move(error);
    m_errorLabel->setSentence(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

// ---- the screen

PairPharmacyScreen::PairPharmacyScreen(async::Scheduler& scheduler, QString clinicName,
                                       PharmaciesPaired pharmaciesPaired, AnnouncedPharmacies announcedPharmacies,
                                       HasPharmacistLogin hasPharmacistLogin, CreatePharmacist createPharmacist,
                                       CloudCode cloudCode, std::function<void()> onContinue,
                                       std::function<void()> onSkip, qint64 pollEveryMs, QWidget* parent)
    : QWidget(parent)
    , m_scheduler(scheduler)
    , m_clinicName(std::move(clinicName))
    , m_pharmaciesPaired(std::move(pharmaciesPaired))
    , m_announcedPharmacies(std::move(announcedPharmacies))
    , m_hasPharmacistLogin(std::move(hasPharmacistLogin))
    , m_createPharmacist(std::move(createPharmacist))
    , m_cloudCode(std::move(cloudCode))
    , m_onContinue(std::move(onContinue))
    , m_onSkip(std::move(onSkip))
    , m_pollEveryMs(pollEveryMs) {
    QVBoxLayout* content = nullptr;
    QWidget* body = vbox(&content, 16, QMargins(16, 16, 16, 16));
    auto* panels = new QWidget;
    m_panels = new QGridLayout(panels);
    m_panels->setContentsMargins(0, 0, 0, 0);
    m_panels->setSpacing(16);
    // The two panels are only made here. They enter the grid when arrangePanels runs, at the end
    // of this constructor.
    m_wifiPanel = buildWifiPanel();
    m_internetPanel = buildInternetPanel();
    content->addWidget(panels);
    content->addWidget(buildStatusPanel());
    content->addStretch(1);

    auto* scroll = new QScrollArea;
    m_scroll = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(body);
    QPalette white = scroll->viewport()->palette();
    white.setColor(QPalette::Window, Qt::white);
    scroll->viewport()->setPalette(white);
    body->setAutoFillBackground(true);
    body->setPalette(white);

    QVBoxLayout* footer = nullptr;
    QWidget* footerBox = vbox(&footer, 8, QMargins(16, 16, 16, 16));
    m_continue = new QPushButton(QStringLiteral("Continue"));
    m_continue->setObjectName(QStringLiteral("pair-continue"));
    // The button is disabled while connected() is false; the rule is asked again at the click, and
    // a missing callback makes the click do nothing.
    connect(m_continue, &QPushButton::clicked, this, [this] {
        if (connected() && m_onContinue)
            m_onContinue();
    });
    auto* skip = new QPushButton(QStringLiteral("I don’t have a pharmacy — set up later"));
    skip->setObjectName(QStringLiteral("pair-skip"));
    skip->setProperty("variant", QStringLiteral("text"));
    connect(skip, &QPushButton::clicked, this, [this] {
        if (m_onSkip)
            m_onSkip();
    });
    footer->addWidget(m_continue);
    footer->addWidget(skip);

    QVBoxLayout* page = nullptr;
    QWidget* pageBox = vbox(&page, 0);
    page->addWidget(new ui::QvPageHead(ui::qvScreenTitle(QStringLiteral("Pair Pharmacy")),
                                       QStringLiteral("Link the pharmacy that will bill your patients.")));
    page->addWidget(scroll, 1);
    page->addWidget(footerBox);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ui::QvDesk(new ui::QvWindow(pageBox)));
    // These come last because refresh writes to widgets from all three panels and to m_continue,
    // and the panels have no place in the grid before arrangePanels.
    arrangePanels();
    refresh();
}

// The poll's callback captures this, so the poll must end with the screen.
PairPharmacyScreen::~PairPharmacyScreen() {
    m_poll.cancel();
}

// Builds the parts but leaves the status text and icon blank; refresh fills them and decides
// whether the spinner or the icon shows.
QWidget* PairPharmacyScreen::buildWifiPanel() {
    QVBoxLayout* layout = nullptr;
    QWidget* body = vbox(&layout, 12);
    layout->addWidget(new ui::QvSectionHead(QStringLiteral("On the same Wi-Fi")));
    auto* status = new QHBoxLayout;
    status->setSpacing(10);
    m_spinner = new ui::QvSpinner(22, 2.5);
    m_wifiIcon = new QLabel;
    // The same 22 as the spinner it takes turns with, so the status text keeps its place when one
    // replaces the other.
    m_wifiIcon->setFixedSize(22, 22);
    m_wifiStatus = styled(QString(), ui::qvSizedFont(TextStyle::BodyMedium, 15, 400));
    m_wifiStatus->setObjectName(QStringLiteral("pair-wifi-status"));
    status->addWidget(m_spinner);
    status->addWidget(m_wifiIcon);
    status->addWidget(m_wifiStatus, 1);
    layout->addLayout(status);
    layout->addSpacing(4);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(0);
    steps->addWidget(stepLine(1, QStringLiteral("Install the Quorvanta Pharmacy app on an Android phone or tablet.")));
    steps->addWidget(stepLine(2, QStringLiteral("Put it on the same Wi-Fi as this computer.")));
    steps->addWidget(stepLine(3, QStringLiteral("Sign in on the tablet — it finds this computer on its own.")));
    layout->addLayout(steps);
    layout->addStretch(1);
    auto* card = new ui::QvCard(body);
    card->setObjectName(QStringLiteral("pair-wifi"));
    return card;
}

// The notice and the code box are alternatives: refresh shows the code only while there is no
// reason against it. Before the first answer neither is visible.
QWidget* PairPharmacyScreen::buildInternetPanel() {
    QVBoxLayout* layout = nullptr;
    QWidget* body = vbox(&layout, 12);
    layout->addWidget(new ui::QvSectionHead(QStringLiteral("Over the internet")));
    layout->addWidget(styled(
        QStringLiteral("For a pharmacy that is not on this Wi-Fi. Scan this, or type the code, in the Pharmacy app."),
        ui::qvSizedFont(TextStyle::BodySmall, 13, 400)));
    m_reasonNotice = new ui::QvNotice(QString());
    m_reasonNotice->setObjectName(QStringLiteral("pair-reason"));
    layout->addWidget(m_reasonNotice);

    QVBoxLayout* codeLayout = nullptr;
    m_codeBox = vbox(&codeLayout, 6);
    m_qr = new ui::QvQr(QString(), 180);
    m_qr->setObjectName(QStringLiteral("pair-qr"));
    codeLayout->addWidget(m_qr, 0, Qt::AlignHCenter);
    m_codeLabel = styled(QString(), ui::qvSizedFont(TextStyle::BodyMedium, 22, 700, 3));
    m_codeLabel->setObjectName(QStringLiteral("pair-code"));
    m_codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_codeLabel->setAlignment(Qt::AlignHCenter);
    colourText(m_codeLabel, qvColour(Colour::Primary));
    codeLayout->addWidget(m_codeLabel);
    QLabel* single = styled(QStringLiteral("Single use."), ui::qvSizedFont(TextStyle::BodySmall, 12, 400));
    single->setAlignment(Qt::AlignHCenter);
    codeLayout->addWidget(single);
    layout->addWidget(m_codeBox);

    m_fetchButton = new QPushButton;
    m_fetchButton->setObjectName(QStringLiteral("pair-fetch-code"));
    m_fetchButton->setProperty("variant", QStringLiteral("outlined"));
    // Passes true to ask for a new code, where the request at opening passes false. The check
    // keeps a second request from starting while either kind is still under way, since both would
    // write the same members.
    connect(m_fetchButton, &QPushButton::clicked, this, [this] {
        if (!m_fetching)
            async::start(fetchCode(this, true));
    });
    layout->addWidget(m_fetchButton, 0, Qt::AlignLeft);
    layout->addStretch(1);
    auto* card = new ui::QvCard(body);
    card->setObjectName(QStringLiteral("pair-internet"));
    return card;
}

// The status box and the waiting line take turns. Everything in the box is made once here, and
// refresh shows the parts that fit the state: the button for creating a login, the passcode, or
// the title alone.
QWidget* PairPharmacyScreen::buildStatusPanel() {
    QVBoxLayout* layout = nullptr;
    QWidget* panel = vbox(&layout, 0);
    m_statusBox = new Box;
    auto* box = new QVBoxLayout(m_statusBox);
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    m_statusIcon = iconLabel(ui::IconName::Check, qvColour(Colour::Green), 22);
    m_statusTitle = styled(QString(), ui::qvSizedFont(TextStyle::BodyMedium, 15, 600));
    m_statusTitle->setObjectName(QStringLiteral("pair-status"));
    titleRow->addWidget(m_statusIcon, 0, Qt::AlignTop);
    titleRow->addWidget(m_statusTitle, 1);
    box->addLayout(titleRow);
    m_statusText = styled(QString(), ui::qvSizedFont(TextStyle::BodySmall, 13, 400));
    m_statusText->setObjectName(QStringLiteral("pair-status-text"));
    box->addWidget(m_statusText);
    m_createButton = new QPushButton;
    m_createButton->setObjectName(QStringLiteral("pair-create-login"));
    m_createButton->setIcon(ui::qvIcon(ui::IconName::PersonAdd, qvColour(Colour::White), 18));
    connect(m_createButton, &QPushButton::clicked, this, [this] { async::start(createLogin(this)); });
    box->addWidget(m_createButton, 0, Qt::AlignLeft);
    m_passcodeLabel = styled(QString(), ui::qvSizedFont(TextStyle::BodyMedium, 30, 700, 8));
    m_passcodeLabel->setObjectName(QStringLiteral("pair-passcode"));
    m_passcodeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_passcodeLabel->setAlignment(Qt::AlignHCenter);
    colourText(m_passcodeLabel, qvColour(Colour::Primary));
    box->addWidget(m_passcodeLabel);
    layout->addWidget(m_statusBox);

    m_waiting = styled(QStringLiteral("You can continue once a pharmacy has connected."),
                       ui::qvSizedFont(TextStyle::BodySmall, 13, 400));
    m_waiting->setObjectName(QStringLiteral("pair-waiting"));
    m_waiting->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_waiting);
    return panel;
}

// The rule behind Continue and the poll. A name alone is not enough, whether paired or only
// announced. The login counts when tick has seen that one exists or when createLogin has received
// a passcode, which does not set m_loginExists itself.
bool PairPharmacyScreen::connected() const {
    return m_name.has_value() && (m_loginExists || m_passcode.has_value());
}

void PairPharmacyScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    arrangePanels();
    // Later showings only rearrange the panels. Without this flag each return to the screen would
    // ask for another code and start another poll.
    if (m_opened)
        return;
    // Opening is the first showing: a result that arrives must find the screen in its
    // navigator, which it is not while it is being made.
    m_opened = true;
    async::start(fetchCode(this, false));
    async::start(tick(this));
    // With a pharmacy and a login already known tick would return at once, so no timer is started
    // for it.
    if (!connected())
        m_poll = m_scheduler.periodic(this, m_pollEveryMs, [this] { async::start(tick(this)); });
}

void PairPharmacyScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrangePanels();
}

// Runs in the constructor, on each showing and on each resize, so it returns early when nothing
// changes. The count is 0 on the first call, which makes the panels enter the grid whatever
// m_sideBySide holds. The width judged is that of the whole window, not of this widget.
void PairPharmacyScreen::arrangePanels() {
    const bool sideBySide = window()->width() >= kSideBySideWidth;
    if (sideBySide == m_sideBySide && m_panels->count() == 2)
        return;
    m_sideBySide = sideBySide;
    // removeWidget takes a panel out of the grid without deleting it, so it keeps its contents and
    // can be added again in its new cell.
    m_panels->removeWidget(m_wifiPanel);
    m_panels->removeWidget(m_internetPanel);
    // A stretch belongs to the column and outlives the widget in it. Left at 1 after a change to
    // one column, the empty second column would still claim part of the width.
    m_panels->setColumnStretch(1, 0);
    if (sideBySide) {
        m_panels->addWidget(m_wifiPanel, 0, 0);
        m_panels->addWidget(m_internetPanel, 0, 1);
        m_panels->setColumnStretch(0, 1);
        m_panels->setColumnStretch(1, 1);
    } else {
        m_panels->addWidget(m_wifiPanel, 0, 0);
        m_panels->addWidget(m_internetPanel, 1, 0);
        m_panels->setColumnStretch(0, 1);
    }
    // Equal widths side by side whatever their contents ask for.
    for (QWidget* panel : {m_wifiPanel, m_internetPanel})
        panel->setSizePolicy(sideBySide ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// One look for a pharmacy and its login. It waits up to three times, so results are gathered in
// locals and written to the members together at the end; a refresh from elsewhere meanwhile still
// shows the last complete look. Looks can overlap, because the poll starts a new one without
// asking whether the last has ended.
async::OwnedTask<void> PairPharmacyScreen::tick(ui::Shown<PairPharmacyScreen> owner) {
    Q_UNUSED(owner);
    if (connected())
        co_return;
    try {
        const QList<PairedPharmacy> paired = co_await m_pharmaciesPaired();
        std::optional<QString> candidate;
        bool fromPaired = false;
        // A paired pharmacy goes before an announced one, and the first of a list is taken. With A
        // and B paired the name is A and fromPaired is true; with none paired and C announced it
        // is C and false, and refresh words the two differently.
        if (!paired.isEmpty()) {
            candidate = paired.first().name;
            fromPaired = true;
        } else {
            const QList<AnnouncedPharmacy> announced = co_await m_announcedPharmacies();
            if (!announced.isEmpty())
                candidate = announced.first().name;
        }
        bool loginExists = m_loginExists;
        // Asked only until a login has been seen; after that the answer is kept and the request
        // saved.
        if (!loginExists) {
            loginExists = co_await m_hasPharmacistLogin();
        }
        // A tick that was under way while a passcode was handed over leaves that state alone.
        if (connected())
            co_return;
        // The candidate may be empty: a pharmacy that is no longer listed takes its name away
        // again, and refresh goes back to the search.
        m_name = candidate;
        m_namePaired = fromPaired;
        // Joined with the member's present value, so that an overlapping look which found the
        // login meanwhile is not overruled by this older answer.
        m_loginExists = m_loginExists || loginExists;
        if (connected())
            m_poll.cancel();
        refresh();
    } catch (...) {
        // A failed look ends this tick; the poll goes on.
        qCDebug(lcScreens).noquote() << "A look for the paired pharmacy failed:"
                                     << domain::errorText(std::current_exception());
    }
}

// Gets a pairing code and shows it, or the reason there is none. The earlier reason goes at once,
// while an earlier code stays on show until the answer replaces it. An answer without a code
// therefore also removes the old one.
async::OwnedTask<void> PairPharmacyScreen::fetchCode(ui::Shown<PairPharmacyScreen> owner, bool forceNew) {
    Q_UNUSED(owner);
    m_fetching = true;
    m_reason.reset();
    refresh();
    PairingCode answer;
    try {
        answer = co_await m_cloudCode(forceNew);
    } catch (...) {
        // A failure takes the shape of an ordinary answer with a reason and no code, so the lines
        // below serve both cases.
        answer = PairingCode{};
        answer.reason = ui::humanError(std::current_exception(), QStringLiteral("get a pairing code"));
    }
    m_fetching = false;
    m_code = answer.code;
    m_reason = answer.reason;
    // Must come before the refusal is shown: it makes the notice visible and enables the button
    // again, and a disabled button cannot take the keyboard. At opening, with forceNew false, the
    // reason just appears and the keyboard stays where it is.
    refresh();
    // Asked for by the button: the sentence why no code came stands beside it.
    if (forceNew && m_reason)
        ui::qvShowRefusal(m_reasonNotice, m_fetchButton);
}

// Asks for the details in a dialog, then has the login made. Nothing happens without a pharmacy's
// name, while a creation is running, or when no m_createPharmacist was given.
async::OwnedTask<void> PairPharmacyScreen::createLogin(ui::Shown<PairPharmacyScreen> owner) {
    Q_UNUSED(owner);
    if (!m_name || m_creating || !m_createPharmacist)
        co_return;
    ui::QvNavigator* nav = ui::QvNavigator::of(this);
    if (nav == nullptr)
        co_return;
    // The coroutine rests here until the dialog closes, while the poll goes on and may change the
    // name and the login state.
    const ui::PageResult result = co_await nav->showDialog(new CreatePharmacistDialog);
    if (!result || !result->canConvert<PharmacistDetails>())
        co_return;
    const PharmacistDetails details = result->value<PharmacistDetails>();
    // Set only now, after the dialog, so "Creating…" stands for the request alone and a cancelled
    // dialog leaves the button as it was.
    m_creating = true;
    refresh();
    PharmacistLogin answer;
    std::optional<QString> failure;
    try {
        answer = co_await m_createPharmacist(details.name, details.username);
    } catch (...) {
        // After a throw the answer holds neither passcode nor error, so both branches below are
        // passed over and only this sentence is shown.
        failure = ui::humanError(std::current_exception(), QStringLiteral("create the pharmacist’s login"));
    }
    m_creating = false;
    // A passcode is what marks success: refresh then shows it for handing over, and the search
    // ends. On an error or a throw the poll and the button stay, so the doctor can try again.
    if (answer.passcode) {
        m_passcode = answer.passcode;
        m_pharmacistName = details.name;
        m_poll.cancel();
    } else if (answer.error) {
        showSnackBar(*answer.error);
    }
    if (failure)
        showSnackBar(*failure);
    refresh();
}

void PairPharmacyScreen::showSnackBar(const QString& text) {
    if (ui::QvNavigator* nav = ui::QvNavigator::of(this))
        nav->showSnackBar(text);
}

// Writes the whole display from the members, whatever it showed before, so it can be called after
// any change and repeated without harm. Code that changes a member shown here has to call it;
// nothing else updates these widgets.
void PairPharmacyScreen::refresh() {
    const bool found = m_name.has_value();
    // Wi-Fi panel.
    m_spinner->setVisible(!found);
    m_wifiIcon->setVisible(found);
    if (found) {
        m_wifiIcon->setPixmap(m_namePaired
                                  ? ui::qvIcon(ui::IconName::Check, qvColour(Colour::Green), 22).pixmap(22, 22)
                                  : ui::qvIcon(ui::IconName::Search, qvColour(Colour::Primary), 22).pixmap(22, 22));
    }
    m_wifiStatus->setText(!found         ? QStringLiteral("Looking for a pharmacy on this network…")
                          : m_namePaired ? QStringLiteral("A pharmacy is connected.")
                                         : QStringLiteral("A pharmacy was found on this network."));
    QFont statusFont = m_wifiStatus->font();
    statusFont.setWeight(found ? QFont::DemiBold : QFont::Normal);
    m_wifiStatus->setFont(statusFont);

    // Internet panel.
    m_reasonNotice->setVisible(m_reason.has_value());
    m_reasonNotice->setMessage(m_reason.value_or(QString()));
    // A reason hides the code even when there is one. While a new code is being fetched the reason
    // is empty, so the earlier code remains visible.
    const bool showCode = !m_reason && m_code;
    m_codeBox->setVisible(showCode);
    if (showCode) {
        // The QR carries the clinic's name along with the code; the label below shows the code
        // alone, for typing.
        m_qr->setData(domain::PairingLink(*m_code, m_clinicName).encode());
        m_qr->setSemanticLabel(QStringLiteral("Pairing code ") + *m_code + QStringLiteral(" as a QR"));
        m_codeLabel->setText(*m_code);
    }
    m_fetchButton->setEnabled(!m_fetching);
    m_fetchButton->setText(m_fetching ? QStringLiteral("Asking Vostrel…")
                           : m_code   ? QStringLiteral("Show a new code")
                                      : QStringLiteral("Show a code"));

    // Status panel.
    const bool prompt = found && !m_loginExists && !m_passcode;
    // At most one of prompt, handover and waiting holds. A name without login or passcode is
    // prompt; a passcode is handover; a login without a name is still waiting. A name with an
    // existing login is none of them, the connected state. m_name is read below only in prompt and
    // in that last state, where it is set.
    const bool handover = !prompt && m_passcode.has_value();
    const bool waiting = !prompt && !handover && !connected();
    m_statusBox->setVisible(!waiting);
    m_waiting->setVisible(waiting);
    m_statusIcon->setVisible(!prompt && !handover && m_namePaired);
    // Without m_createPharmacist the prompt still appears, but with the advice to ask someone else
    // in place of the button.
    const bool creates = prompt && m_createPharmacist;
    // Gone for good once the login is made: the keyboard it holds goes first to Continue, the
    // step that follows.
    m_continue->setEnabled(connected());
    // The order matters: Continue is enabled above, because a disabled button takes no focus, and
    // the create button is hidden below, because hiding it first would let Qt move the keyboard on
    // by itself.
    if (m_createButton->hasFocus() && !creates && m_continue->isEnabled())
        m_continue->setFocus(Qt::OtherFocusReason);
    m_createButton->setVisible(creates);
    m_passcodeLabel->setVisible(handover);
    m_statusText->setVisible(prompt || handover);
    if (prompt) {
        m_statusTitle->setText(*m_name + (m_namePaired ? QStringLiteral(" is connected and needs a login.")
                                                       : QStringLiteral(" was found and needs a login.")));
        m_statusText->setText(
            m_createPharmacist
                ? QStringLiteral(
                      "Create the pharmacist’s account. You’ll get a one-time 5-digit passcode to give them; "
                      "they set their own password when they sign in.")
                : QStringLiteral("Ask someone who manages users to create the pharmacist’s login."));
        m_createButton->setText(m_creating ? QStringLiteral("Creating…")
                                           : QStringLiteral("Create the pharmacist’s login"));
        m_createButton->setEnabled(!m_creating);
    } else if (handover) {
        m_statusTitle->setText(QStringLiteral("Login ready for ") + m_pharmacistName + QLatin1Char('.'));
        m_statusText->setText(QStringLiteral(
            "Give them this one-time passcode. They set their own password the first time they sign in."));
        m_passcodeLabel->setText(*m_passcode);
    } else if (!waiting) {
        m_statusTitle->setText(
            *m_name + (m_namePaired ? QStringLiteral(" connected.") : QStringLiteral(" found on this network.")));
    }

    // In a short window the status panel lies below the fold: bring each new state of it into
    // view, above all the passcode to hand over.
    const int kind = prompt ? 1 : handover ? 2 : waiting ? 0 : 3;
    // Compares with the kind shown last, so a tick that changes nothing does not pull back a
    // doctor who has scrolled away: 1 to 2, prompt to passcode, scrolls, while 1 to 1 does not.
    // The call is queued so that the layout can first take in the parts just shown and their new
    // texts; with this as its context it is dropped if the screen goes before then.
    if (kind != m_statusKind && kind != 0)
        QMetaObject::invokeMethod(
            this, [this] { m_scroll->ensureWidgetVisible(m_statusBox, 0, 16); }, Qt::QueuedConnection);
    m_statusKind = kind;
}

} // namespace qv::screens
