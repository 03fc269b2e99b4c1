/*
 * Shows the staff accounts as a table or as cards, depending on the width, and runs the actions on
 * them. A click reaches a flow coroutine through act() or addUser(); the flow asks in a dialog
 * where one is needed and hands the service call to runReporting(). That turns a staff refusal
 * into a notice and a returned text, and after a success reads the list again, which rebuilds the
 * rows. Row widgets therefore don't outlive a reload: the flows hold their account by value and
 * find controls by object name.
 */
#include "screens/users_screen.h"

#include "async/start.h"
#include "screens/user_dialogs.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QAction>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace qv::screens {

namespace {

// Both widths are used by cellRow() to lay out a row and by tableNeeds() to decide whether the
// table fits, so a change here also moves the point at which the cards take over.
constexpr int kNumberColumn = 44;
constexpr int kGap = 12;

// The table rows and the cards share these texts, so an account's state reads the same in both
// layouts.
const QString kDisabledText = QStringLiteral("Disabled · records retained");
const QString kMustChangeText = QStringLiteral("Has not set their own password yet");

// A line of text that never widens its column: cut with an ellipsis (and struck through
// when asked).
ui::QvElidedLabel* elided(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new ui::QvElidedLabel(text, parent);
    label->setFont(font);
    // With an ignored horizontal policy the layout disregards the text's own width, so a long text
    // is cut instead of pushing its neighbours aside.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

// The account's initials on a circle.
class Avatar : public QWidget {
public:
    Avatar(QString initials, bool active, QWidget* parent)
        : QWidget(parent)
        , m_initials(std::move(initials))
        , m_active(active) {
        // The ellipse fills the widget's whole rectangle, so it is a circle only while width and
        // height are equal.
        setFixedSize(40, 40);
        setFont(ui::qvSizedFont(ui::TextStyle::TitleMedium, 14, 600));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The circle is filled without a pen so that it gets no outline; the pen for the initials
        // is set only afterwards.
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_active ? QColor(0xED, 0xF2, 0xFF) : QColor(0xF2, 0xF2, 0xF2));
        painter.drawEllipse(rect());
        painter.setPen(ui::qvColour(m_active ? ui::Colour::DeepBlue : ui::Colour::Grey));
        ui::qvDrawAvatarInitials(painter, QRectF(rect()), m_initials, font());
    }

private:
    QString m_initials;
    bool m_active;
};

// Marks the signed-in user's own account. Both layouts add it only when the member's id equals
// m_currentUserId.
QWidget* youBadge(QWidget* parent) {
    auto* badge = new ui::QvBadge(QStringLiteral("SKIPPED"), QStringLiteral("you"), parent);
    badge->setObjectName(QStringLiteral("you-badge"));
    return badge;
}

// The role badges (and the department after them, when given) wrapped 4 apart.
QWidget* roleBadges(const services::StaffMember& member, bool withDepartment, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* flow = new ui::QvFlowLayout(4, 4, box);
    flow->setContentsMargins(0, 0, 0, 0);
    for (domain::Role role : member.roles)
        flow->addWidget(new ui::QvBadge(domain::wireWord(role), std::nullopt, box));
    // A missing department and an empty one are treated alike: neither adds a label.
    if (withDepartment && member.department && !member.department->isEmpty())
        flow->addWidget(ui::qvPlainLabel(*member.department, ui::qvSizedFont(ui::TextStyle::BodySmall, 11, 400), box));
    // The box takes the width its column gives it, and the badges wrap inside that; otherwise an
    // account with many roles would ask for a wider column than the others.
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return box;
}

QPushButton* textButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("variant", QStringLiteral("text"));
    // Keeps the button from becoming the default one that Enter presses when it stands in a
    // dialog.
    button->setAutoDefault(false);
    return button;
}

// One row of the table: the fixed "#" column, the three flexible ones and the action column,
// laid out the same for the head and every account.
QHBoxLayout* cellRow(QWidget* row, QWidget* number, QWidget* name, QWidget* username, QWidget* roles, QWidget* action,
                     int actionWidth) {
    // The row's own margins are zero because a card adds its padding around it. The head has no
    // card, so tableHead() sets matching margins on the returned layout.
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    number->setFixedWidth(kNumberColumn);
    layout->addWidget(number);
    // Only the vertical policy is kept. Ignoring the cells' own widths leaves the stretches 4, 3
    // and 3 to share out the room, so 400 free pixels become 160, 120 and 120 whatever the texts
    // are. That is what keeps the columns of separate rows in line.
    for (QWidget* flexible : {name, username, roles})
        flexible->setSizePolicy(QSizePolicy::Ignored, flexible->sizePolicy().verticalPolicy());
    layout->addWidget(name, 4);
    layout->addSpacing(kGap);
    layout->addWidget(username, 3);
    layout->addSpacing(kGap);
    layout->addWidget(roles, 3);
    layout->addSpacing(kGap);
    // The head and the rows must be given the same width here, or the flexible columns before this
    // one would end in different places.
    action->setFixedWidth(actionWidth);
    layout->addWidget(action);
    return layout;
}

// The controls that start an action, by name, the account's own row button first: the table
// has "Edit" and "Reset password" in the row, the rest (and everything in the cards) is in the
// account's menu. Looked up when a refusal comes back, for the rows may have been rebuilt.
QStringList actionControls(const QString& memberId, const QString& value) {
    // For the id "7", "edit" gives "edit-7" and then "account-menu-7", while "toggle" gives
    // "account-menu-7" alone. In the cards no "edit-7" exists, so showRefusal() moves on to the
    // menu button. The names must match those set in tableRow() and menu().
    QStringList names;
    if (value == QLatin1String("edit") || value == QLatin1String("reset"))
        names << value + QStringLiteral("-") + memberId;
    names << QStringLiteral("account-menu-") + memberId;
    return names;
}

const QStringList kAddControls{QStringLiteral("add-user")};

} // namespace

// The flows pass the service's address on and may still be waiting for it when the screen has
// gone, so the service has to outlive the screen and the calls it started.
UsersScreen::UsersScreen(services::StaffService& staff, QString currentUserId, std::function<void()> onChanged,
                         QWidget* parent)
    : QWidget(parent)
    , m_staff(staff)
    , m_currentUserId(std::move(currentUserId))
    , m_onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("users-screen"));
    // A plain QWidget paints its palette's window colour only with this switched on; the palette
    // alone would change nothing.
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 16, 20, 4);
    m_count = ui::qvPlainLabel(QString(), ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400), header);
    m_count->setObjectName(QStringLiteral("users-count"));
    headerRow->addWidget(m_count, 1);
    auto* add = new QPushButton(QStringLiteral("Add user"), header);
    add->setObjectName(QStringLiteral("add-user"));
    add->setIcon(ui::qvIcon(ui::IconName::PersonAdd, Qt::white, 18));
    add->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, [this] { addUser(); });
    headerRow->addWidget(add);
    outer->addWidget(header);

    m_noticeBox = new ui::QvNotice(QString());
    m_noticeBox->setObjectName(QStringLiteral("users-notice"));
    // The holder is hidden rather than the notice itself, so that the margins around the notice
    // disappear with it.
    m_noticeHolder = new QWidget(this);
    auto* noticeLayout = new QVBoxLayout(m_noticeHolder);
    noticeLayout->setContentsMargins(20, 8, 20, 0);
    noticeLayout->addWidget(m_noticeBox);
    m_noticeHolder->hide();
    outer->addWidget(m_noticeHolder);

    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("users-loading"));
    // An equal minimum and maximum make Qt show a busy bar without a percentage, as list() gives
    // its result in one go and no progress before it.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(160, 6);
    m_progress = new QWidget(this);
    auto* progressLayout = new QVBoxLayout(m_progress);
    progressLayout->addWidget(progress, 0, Qt::AlignCenter);
    // The progress area and the list have the same stretch and fill the same place; setAccounts()
    // shows one and hides the other according to m_loading.
    outer->addWidget(m_progress, 1);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("users-list"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The list always takes the viewport's width. As there is no horizontal scroll bar either,
    // rows have to fit that width, which is why their texts are elided or wrapped.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    list->setAutoFillBackground(true);
    list->setPalette(white);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(20, 12, 20, 20);
    listLayout->setSpacing(0);
    // The accounts have an area and a layout of their own, so rebuildAccounts() can empty it
    // without touching the explanation card below.
    m_accountsArea = new QWidget(list);
    m_accountsLayout = new QVBoxLayout(m_accountsArea);
    m_accountsLayout->setContentsMargins(0, 0, 0, 0);
    m_accountsLayout->setSpacing(0);
    listLayout->addWidget(m_accountsArea);
    listLayout->addSpacing(20);
    auto* why = new QWidget;
    auto* whyLayout = new QVBoxLayout(why);
    whyLayout->setContentsMargins(0, 0, 0, 0);
    whyLayout->addWidget(new ui::QvSectionHead(QStringLiteral("Why disabled, not deleted"), nullptr, why));
    auto* whyText = ui::qvPlainLabel(
        QStringLiteral("A disabled user loses access at once but stays on the prescriptions and bills they signed."),
        ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400), why);
    whyText->setWordWrap(true);
    whyLayout->addWidget(whyText);
    listLayout->addWidget(new ui::QvCard(why, QMargins(16, 16, 16, 16), std::nullopt, list));
    listLayout->addStretch(1);
    m_scroll->setWidget(list);
    m_scroll->hide();
    outer->addWidget(m_scroll, 1);

    // Brings the count, the progress area and the list into line with an empty account list before
    // anything is read. It has to stay below the creation of the widgets and layouts it uses.
    setAccounts({});
    // The first read waits until the screen is shown.
    ui::qvOnFirstShow(this, [this] { async::start(reload(QPointer<UsersScreen>(this), &m_staff)); });
}

// How much larger this screen's font is than the base text style: a base of 15 pixels and an own
// size of 18 give 1.2. QFontInfo is asked for the own size because QFont::pixelSize() is -1 for a
// font set in points. Without two usable sizes the scale is 1.
double UsersScreen::textScale() const {
    const double base = ui::qvFont(ui::TextStyle::BodyMedium).pixelSize();
    const double own = QFontInfo(font()).pixelSize();
    return base > 0 && own > 0 ? own / base : 1.0;
}

// The width of the row's two text buttons at the current text scale, plus 48 pixels that leave
// room for the menu button. Callers round it up, so 213.2 becomes 214 and no label loses part of a
// pixel.
double UsersScreen::actionWidth() const {
    const QFont label = ui::qvFont(ui::TextStyle::LabelLarge);
    const double scale = textScale();
    return ui::qvTextButtonWidth(QStringLiteral("Edit"), label, scale) +
           ui::qvTextButtonWidth(QStringLiteral("Reset password"), label, scale) + 48;
}

// The narrowest room in which the table is used. The fixed parts are the action column, the 44 of
// the number column and three gaps of 12, 36 in all. Of the remaining 480, the cards' side padding
// takes 32, which leaves at most 448 for name, username and roles: about 179, 134 and 134.
double UsersScreen::tableNeeds() const {
    return actionWidth() + kNumberColumn + 3 * kGap + 480;
}

// Goes with each call that changes an account (create, update, setPassword, setActive and
// resetPassword), naming the signed-in user as the one who acts.
services::AuditContext UsersScreen::context() const {
    return services::AuditContext{.actorUserId = m_currentUserId, .device = std::nullopt};
}

void UsersScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    decideLayout();
}

// A new font changes textScale() and so the width the table needs; the same window width may then
// call for the other layout.
void UsersScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        decideLayout();
}

void UsersScreen::decideLayout() {
    // The width the accounts area is given: the list's, less its side margins.
    const double room = width() - 40;
    const bool table = room >= tableNeeds();
    // Most resize steps stay on the same side of the limit, and rebuilding for them would replace
    // each row for nothing. An empty layout is let through, so that the first decision does build
    // something.
    if (table == m_table && m_accountsLayout->count() > 0)
        return;
    m_table = table;
    rebuildAccounts();
}

// None empties the message and hides the box. The flows call it that way before each attempt, so
// that an earlier refusal isn't taken for the answer to the new one.
void UsersScreen::setNotice(std::optional<QString> notice) {
    m_notice = std::move(notice);
    m_noticeBox->setMessage(m_notice.value_or(QString()));
    m_noticeHolder->setVisible(m_notice.has_value());
}

// Expects the notice to be set already, by setNotice() or runReporting(). The names are tried in
// order and the first visible widget wins; when none is found, the control passed on is null.
void UsersScreen::showRefusal(const QStringList& controls) {
    QWidget* control = nullptr;
    for (const QString& name : controls) {
        auto* found = findChild<QWidget*>(name);
        if (found != nullptr && found->isVisible()) {
            control = found;
            break;
        }
    }
    // The notice sits above the list: the control keeps the keyboard when both are seen.
    ui::qvShowRefusal(m_noticeBox, control);
}

// Takes a list as the new state of the screen. m_loading must have its new value before the call,
// because the progress area and the list are shown or hidden by it here.
void UsersScreen::setAccounts(QList<services::StaffMember> accounts) {
    m_accounts = std::move(accounts);
    m_count->setText(m_accounts.size() == 1 ? QStringLiteral("One account")
                                            : QString::number(m_accounts.size()) + QStringLiteral(" accounts"));
    m_progress->setVisible(m_loading);
    m_scroll->setVisible(!m_loading);
    // Set directly instead of through decideLayout(), which returns early when the layout kind
    // stays the same; new accounts need new rows in either case.
    m_table = (width() - 40) >= tableNeeds();
    rebuildAccounts();
}

// Builds the accounts area anew from m_accounts and m_table, so both must be up to date before it
// is called.
void UsersScreen::rebuildAccounts() {
    while (QLayoutItem* item = m_accountsLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the screen at once, so nothing finds the old rows; deleted once the event
            // that led here (a click in one of them, say) is over.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt() hands over the layout item but leaves its widget alone, so the two are disposed
        // of separately. The spacings between rows are items without a widget and need only this.
        delete item;
    }
    if (m_table) {
        m_accountsLayout->addWidget(tableHead());
        // Rows are numbered from 1 by their place in the list, so a number belongs to the position
        // and may pass to another account after a reload.
        for (int i = 0; i < m_accounts.size(); ++i) {
            m_accountsLayout->addWidget(tableRow(m_accounts[i], i + 1));
            m_accountsLayout->addSpacing(8);
        }
    } else {
        for (const services::StaffMember& member : m_accounts) {
            m_accountsLayout->addWidget(tile(member));
            m_accountsLayout->addSpacing(8);
        }
    }
}

QWidget* UsersScreen::tableHead() {
    auto* head = new QWidget(m_accountsArea);
    head->setObjectName(QStringLiteral("users-table-head"));
    auto* column = new QVBoxLayout(head);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(6);
    auto* row = new QWidget(head);
    const QFont font = ui::qvSizedFont(ui::TextStyle::LabelSmall, 11, 600, 1.0);
    auto label = [&](const QString& text) { return ui::qvPlainLabel(text, font, row); };
    // The head's cells sit where the rows' cells sit inside their cards' 16 of padding.
    auto* layout = cellRow(row, label(QStringLiteral("#")), label(QStringLiteral("NAME")),
                           label(QStringLiteral("USER NAME")), label(QStringLiteral("ROLES")),
                           label(QStringLiteral("ACTION")), static_cast<int>(std::ceil(actionWidth())));
    layout->setContentsMargins(16, 0, 16, 0);
    column->addWidget(row);
    auto* hairline = new QFrame(head);
    // The frame has no shape set; its one pixel of height and the background colour make the line.
    hairline->setFixedHeight(1);
    hairline->setStyleSheet(QStringLiteral("background-color: %1;").arg(ui::qvCssColour(ui::Colour::Hairline)));
    column->addWidget(hairline);
    return head;
}

// Builds one account's cells, lines them up through cellRow() and wraps them in a card. The inner
// row is named "user-row-" plus the id, and the card "user-" plus the id, as in tile(), so an
// account's card has the same name in both layouts.
QWidget* UsersScreen::tableRow(const services::StaffMember& member, int position) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("user-row-") + member.id);

    auto* number =
        ui::qvPlainLabel(QString::number(position), ui::qvSizedFont(ui::TextStyle::BodyMedium, 15, 600), row);

    auto* nameCell = new QWidget(row);
    auto* nameLayout = new QHBoxLayout(nameCell);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(8);
    QFont nameFont = ui::qvSizedFont(ui::TextStyle::BodyMedium, 15, 600);
    // Besides the note under the username, a disabled account is marked by its name being struck
    // through.
    nameFont.setStrikeOut(!member.active);
    auto* name = elided(member.name, nameFont, nameCell);
    name->setObjectName(QStringLiteral("user-name"));
    // The name gives way to the badge beside it, which follows the name's end.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    nameLayout->addWidget(name);
    if (member.id == m_currentUserId)
        nameLayout->addWidget(youBadge(nameCell));
    // Takes up the room left over, so that the badge stays next to a short name instead of
    // drifting across the column.
    nameLayout->addStretch(1);

    auto* userCell = new QWidget(row);
    auto* userLayout = new QVBoxLayout(userCell);
    userLayout->setContentsMargins(0, 0, 0, 0);
    userLayout->setSpacing(2);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(14);
    userLayout->addWidget(elided(member.username, mono, userCell));
    // There is one line for the state, and being disabled comes first: a disabled account that
    // must also change its password shows only the disabled text here, whereas tile() lists both.
    const QString under = !member.active ? kDisabledText : member.mustChangePassword ? kMustChangeText : QString();
    if (!under.isEmpty()) {
        auto* note = elided(under, ui::qvSizedFont(ui::TextStyle::BodySmall, 11, 400), userCell);
        note->setObjectName(QStringLiteral("user-state"));
        userLayout->addWidget(note);
    }

    auto* roles = roleBadges(member, true, row);

    auto* action = new QWidget(row);
    auto* actionLayout = new QHBoxLayout(action);
    actionLayout->setContentsMargins(0, 0, 0, 0);
    actionLayout->setSpacing(0);
    auto* edit = textButton(QStringLiteral("Edit"), action);
    edit->setObjectName(QStringLiteral("edit-") + member.id);
    edit->setToolTip(ui::qvPlainToolTip(QStringLiteral("Edit ") + member.name));
    // The lambda keeps its own copy of the member, as m_accounts is replaced with each reload and
    // a reference into it would not last.
    connect(edit, &QPushButton::clicked, this, [this, member] { act(member, QStringLiteral("edit")); });
    auto* reset = textButton(QStringLiteral("Reset password"), action);
    reset->setObjectName(QStringLiteral("reset-") + member.id);
    reset->setToolTip(ui::qvPlainToolTip(QStringLiteral("Reset ") + member.name + QStringLiteral("’s password")));
    connect(reset, &QPushButton::clicked, this, [this, member] { act(member, QStringLiteral("reset")); });
    actionLayout->addWidget(edit);
    actionLayout->addWidget(reset);
    actionLayout->addStretch(1);
    // Edit and reset have their own buttons in this row, so the menu is asked for without them.
    actionLayout->addWidget(menu(member, false));

    cellRow(row, number, nameCell, userCell, roles, action, static_cast<int>(std::ceil(actionWidth())));
    auto* card = new ui::QvCard(row, QMargins(16, 16, 16, 16), std::nullopt, m_accountsArea);
    card->setObjectName(QStringLiteral("user-") + member.id);
    return card;
}

// Builds the card used when the table doesn't fit. In a compact window the roles go on a line of
// their own below the text; otherwise they stand beside it, sharing the width 3 to 2.
QWidget* UsersScreen::tile(const services::StaffMember& member) {
    const bool compact = ui::qvIsCompact(this);
    auto* body = new QWidget;
    auto* avatar = new Avatar(member.initials(), member.active, body);

    auto* name = ui::qvPlainLabel(member.name, ui::qvSizedFont(ui::TextStyle::BodyMedium, 15, 600), body);
    name->setObjectName(QStringLiteral("user-name"));
    name->setWordWrap(true);
    const int nameLines = compact ? 6 : 2;
    // Caps the wrapped name at a number of lines: with a line spacing of 20 pixels that is 120
    // when compact and 40 otherwise. A very long name can't stretch the card beyond that.
    name->setMaximumHeight(nameLines * QFontMetrics(name->font()).lineSpacing());
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    // The parts that apply are joined into one text. A username "anna" in the department "Ward 2"
    // whose password is still to be changed gives "Username — anna · Ward 2 · Has not set their
    // own password yet".
    QStringList details{QStringLiteral("Username — ") + member.username};
    if (member.department && !member.department->isEmpty())
        details << *member.department;
    if (!member.active)
        details << kDisabledText;
    if (member.mustChangePassword)
        details << kMustChangeText;
    auto* detail =
        ui::qvPlainLabel(details.join(QStringLiteral(" · ")), ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400), body);
    detail->setObjectName(QStringLiteral("user-detail"));
    detail->setWordWrap(true);
    detail->setMaximumHeight(2 * QFontMetrics(detail->font()).lineSpacing());
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    QWidget* you = member.id == m_currentUserId ? youBadge(body) : nullptr;
    QWidget* roles = roleBadges(member, false, body);
    QWidget* menuButton = menu(member, true);
    // menu() returns its button without a parent. Here it gets one before it is placed; in
    // tableRow() the layout that takes it sees to that.
    menuButton->setParent(body);

    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    auto* outer = new QVBoxLayout(body);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(avatar, 0, Qt::AlignTop);
    row->addSpacing(12);
    if (compact) {
        text->addWidget(name);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(detail, 1);
        if (you != nullptr)
            line->addWidget(you, 0, Qt::AlignTop);
        text->addLayout(line);
        row->addLayout(text, 1);
        row->addWidget(menuButton, 0, Qt::AlignTop);
        outer->addLayout(row);
        // Without roles the box stays out of the layout, so that it doesn't cost the card another
        // 8 of spacing. It is still a child of the body, so it is hidden as well.
        if (!member.roles.isEmpty())
            outer->addWidget(roles);
        else
            roles->hide();
    } else {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(name, 1);
        if (you != nullptr) {
            // The badge follows the name rather than the card's far side.
            name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
            // The name may now shrink in favour of the badge, and this keeps a piece of it visible
            // in a narrow card.
            name->setMinimumWidth(40);
            // The name was added with a stretch of 1 and would take the whole line. With 0 it
            // keeps to its own width, and the stretch added after the badge takes the rest.
            line->setStretch(0, 0);
            line->addWidget(you, 0, Qt::AlignVCenter);
            line->addStretch(1);
        }
        text->addLayout(line);
        text->addWidget(detail);
        row->addLayout(text, 3);
        row->addSpacing(12);
        row->addWidget(roles, 2);
        row->addSpacing(8);
        row->addWidget(menuButton, 0, Qt::AlignTop);
        outer->addLayout(row);
    }
    auto* card = new ui::QvCard(body, QMargins(16, 16, 16, 16), std::nullopt, m_accountsArea);
    card->setObjectName(QStringLiteral("user-") + member.id);
    return card;
}

// Makes the account's menu button. With `full` the menu also holds edit and reset, which the cards
// offer nowhere else. The button has no parent yet, so the caller must place it in one.
QWidget* UsersScreen::menu(const services::StaffMember& member, bool full) {
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("account-menu-") + member.id);
    button->setToolTip(ui::qvPlainToolTip(QStringLiteral("Manage ") + member.name));
    button->setIcon(ui::qvIcon(ui::IconName::Settings, ui::qvColour(ui::Colour::Grey), 20));
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    // The button is the menu's parent because setMenu() doesn't take ownership; this way the menu
    // goes when its row is rebuilt.
    auto* entries = new QMenu(button);
    entries->setObjectName(QStringLiteral("account-menu"));
    QList<std::pair<QString, QString>> choices;
    if (full) {
        choices << std::pair{QStringLiteral("Edit"), QStringLiteral("edit")}
                << std::pair{QStringLiteral("Reset password"), QStringLiteral("reset")};
    }
    // The toggle's label follows the account's state but its value doesn't: toggleFlow() works out
    // the direction from the same member copy, so label and effect agree.
    choices << std::pair{QStringLiteral("Set a password"), QStringLiteral("set")}
            << std::pair{member.active ? QStringLiteral("Disable") : QStringLiteral("Enable"),
                         QStringLiteral("toggle")};
    for (const auto& [label, value] : choices) {
        QAction* entry = entries->addAction(label);
        entry->setData(value);
        // Queued: the flow may open a dialog, which must not happen inside the menu's own loop.
        connect(
            entry, &QAction::triggered, this, [this, member, value] { act(member, value); }, Qt::QueuedConnection);
    }
    button->setMenu(entries);
    return button;
}

// Picks the flow for an action's value and gives start() the words for an error message and the
// controls to go back to. Whatever isn't "edit", "set" or "toggle" runs the reset, so a new menu
// value needs a branch of its own above that.
void UsersScreen::act(const services::StaffMember& member, const QString& value) {
    QPointer<UsersScreen> self(this);
    const QStringList controls = actionControls(member.id, value);
    if (value == QLatin1String("edit"))
        start(editFlow(self, member), QStringLiteral("save the account"), controls);
    else if (value == QLatin1String("set"))
        start(setPasswordFlow(self, member), QStringLiteral("set the password"), controls);
    else if (value == QLatin1String("toggle"))
        start(toggleFlow(self, member),
              member.active ? QStringLiteral("disable the account") : QStringLiteral("enable the account"), controls);
    else
        start(resetFlow(self, member), QStringLiteral("reset the password"), controls);
}

void UsersScreen::addUser() {
    start(addFlow(QPointer<UsersScreen>(this)), QStringLiteral("add the account"), kAddControls);
}

// Runs a flow and reports an exception that escapes it. A StaffError from the service call
// normally doesn't get this far, as runReporting() has already made a notice of it; other failures
// do. The callback holds a QPointer because the screen may have gone by the time the flow ends.
void UsersScreen::start(QCoro::Task<void> flow, const QString& doing, const QStringList& controls) {
    QPointer<UsersScreen> self(this);
    async::start(std::move(flow), [self, doing, controls](std::exception_ptr error) {
        if (self && ui::QvStillShown(self)) {
            self->setNotice(ui::humanError(error, doing));
            self->showRefusal(controls);
        }
    });
}

async::OwnedTask<void> UsersScreen::reload(ui::Shown<UsersScreen> self, services::StaffService* staff) {
    try {
        QList<services::StaffMember> accounts = co_await staff->list();
        // Must come before setAccounts(), which reads it to swap the progress area for the list.
        self->m_loading = false;
        self->setAccounts(std::move(accounts));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        self->m_loading = false;
        // After a failed read the accounts known so far are shown again, which also takes the
        // progress area away. The error ends here as a notice and isn't thrown on, so
        // runReporting() still counts the change before it as made.
        self->setAccounts(self->m_accounts);
        self->setNotice(ui::humanError(error, QStringLiteral("read the staff accounts")));
    }
}

// Not an owned operation: it hands the refusal back to its caller even when the page has gone.
QCoro::Task<std::optional<QString>> UsersScreen::runReporting(QPointer<UsersScreen> self, services::StaffService* staff,
                                                              QCoro::Task<void> action) {
    // Awaits the action and returns the refusal's text, or none when it went through. Only
    // StaffError is caught; other exceptions pass through the flow to the handler in start().
    try {
        co_await std::move(action);
    } catch (const services::StaffError& refusal) {
        const QString message = refusal.message();
        // The screen may have closed while the service was working. The notice is then skipped,
        // but the caller still gets the message.
        if (self && ui::QvStillShown(self))
            self->setNotice(message);
        co_return message;
    }
    // Only a success reads the list again. After a refusal nothing is rebuilt, so the row and its
    // buttons stay as they were.
    co_await reload(self, staff);
    // Checked afresh because the reload was another wait during which the screen may have gone.
    // m_onChanged may also be empty, and it is told only after the reload has finished.
    if (self && ui::QvStillShown(self) && self->m_onChanged)
        self->m_onChanged();
    co_return std::nullopt;
}

namespace {

// Keeps what a service call gives, so that the call can run as a plain action.
QCoro::Task<void> keepResult(QCoro::Task<QString> call, std::shared_ptr<QString> out) {
    *out = co_await std::move(call);
}

} // namespace

// Asks for a new account until the service accepts it or the dialog is cancelled. The first round
// starts with neither entries nor a refusal.
async::OwnedTask<void> UsersScreen::addFlow(ui::Shown<UsersScreen> self) {
    if (!ui::QvStillShown(self))
        co_return;
    services::StaffService* staff = &self->m_staff;
    std::optional<NewUser> previous;
    std::optional<QString> refusal;
    for (;;) {
        ui::QvNavigator* navigator = ui::QvNavigator::of(self);
        const std::optional<NewUser> entries = co_await AddUserDialog::ask(*navigator, previous, refusal);
        if (!entries)
            co_return;
        self->setNotice(std::nullopt);
        // Shared between this flow and keepResult(), so the place the password is written to
        // exists for as long as either of them does.
        auto password = std::make_shared<QString>();
        QCoro::Task<void> create = keepResult(
            staff->create(self->context(), entries->name, entries->roles, entries->username, entries->department),
            password);
        QCoro::Task<std::optional<QString>> reporting = runReporting(self, staff, std::move(create));
        const std::optional<QString> refused = co_await std::move(reporting);
        // A refusal goes back into the dialog: the next round opens it with the same entries and
        // the refusal's text, so nothing has to be typed again. That is why there is no
        // showRefusal() here, unlike in the other flows.
        if (refused) {
            previous = entries;
            refusal = refused;
            continue;
        }
        // Reached only after a success, when the list has been read again, so the new account is
        // already among the rows behind the password dialog.
        co_await showOnce(self, entries->name, *password);
        co_return;
    }
}

// The member is a copy of the account as it was when its button was pressed; the id and the
// dialog's starting values come from it even if the list is reloaded meanwhile.
async::OwnedTask<void> UsersScreen::editFlow(ui::Shown<UsersScreen> self, services::StaffMember member) {
    services::StaffService* staff = &self->m_staff;
    const std::optional<UserEdits> edits = co_await EditUserDialog::ask(*ui::QvNavigator::of(self), member);
    if (!edits)
        co_return;
    self->setNotice(std::nullopt);
    QCoro::Task<void> update = staff->update(self->context(), member.id, edits->department, edits->name, edits->roles);
    QCoro::Task<std::optional<QString>> reporting = runReporting(self, staff, std::move(update));
    const std::optional<QString> refused = co_await std::move(reporting);
    // runReporting() has already set the notice; what is left is to bring it into view and go back
    // to the control, which is looked up by name now and not remembered from the click.
    if (refused)
        self->showRefusal(actionControls(member.id, QStringLiteral("edit")));
}

async::OwnedTask<void> UsersScreen::setPasswordFlow(ui::Shown<UsersScreen> self, services::StaffMember member) {
    services::StaffService* staff = &self->m_staff;
    const std::optional<QString> password = co_await SetPasswordDialog::ask(*ui::QvNavigator::of(self), member);
    if (!password)
        co_return;
    self->setNotice(std::nullopt);
    QCoro::Task<void> set = staff->setPassword(self->context(), member.id, *password);
    QCoro::Task<std::optional<QString>> reporting = runReporting(self, staff, std::move(set));
    const std::optional<QString> refused = co_await std::move(reporting);
    if (refused) {
        self->showRefusal(actionControls(member.id, QStringLiteral("set")));
        co_return;
    }
    // Comes after the service accepted the password and the list was read again, so a refusal
    // never gets this message.
    ui::QvNavigator::of(self)->showSnackBar(member.name + QStringLiteral(" can sign in with it now."));
}

// Acts at once, without a question. `self` is used unchecked up to the first wait, so the screen
// must be alive on entry; after the wait it has to be tested, as a plain QPointer may have become
// null.
QCoro::Task<void> UsersScreen::toggleFlow(QPointer<UsersScreen> self, services::StaffMember member) {
    services::StaffService* staff = &self->m_staff;
    self->setNotice(std::nullopt);
    // The target is the opposite of the state the menu showed: an account that was active when
    // "Disable" was chosen is set to false, even if the list has changed since.
    QCoro::Task<void> toggle = staff->setActive(self->context(), member.id, !member.active);
    QCoro::Task<std::optional<QString>> reporting = runReporting(self, staff, std::move(toggle));
    const std::optional<QString> refused = co_await std::move(reporting);
    if (refused && self && ui::QvStillShown(self))
        self->showRefusal(actionControls(member.id, QStringLiteral("toggle")));
}

async::OwnedTask<void> UsersScreen::resetFlow(ui::Shown<UsersScreen> self, services::StaffMember member) {
    services::StaffService* staff = &self->m_staff;
    Question question{QStringLiteral("reset-dialog"),
                      QStringLiteral("Reset ") + member.name + QStringLiteral("’s password?"),
                      member.name + QStringLiteral("’s current password stops working straight away. You will be "
                                                   "given a temporary one to hand over, and they choose their own "
                                                   "the first time they sign in."),
                      QStringLiteral("Go back"),
                      QStringLiteral("Reset it"),
                      false};
    // The names given here take the place of the defaults, which would be "reset-dialog-back" and
    // "reset-dialog-confirm".
    QCoro::Task<bool> asking = ask(*ui::QvNavigator::of(self), std::move(question),
                                   QuestionKeys{QStringLiteral("dialog-go-back"), QStringLiteral("dialog-reset")});
    const bool confirmed = co_await std::move(asking);
    if (!confirmed)
        co_return;
    self->setNotice(std::nullopt);
    auto password = std::make_shared<QString>();
    QCoro::Task<void> reset = keepResult(staff->resetPassword(self->context(), member.id), password);
    QCoro::Task<std::optional<QString>> reporting = runReporting(self, staff, std::move(reset));
    const std::optional<QString> refused = co_await std::move(reporting);
    if (refused)
        self->showRefusal(actionControls(member.id, QStringLiteral("reset")));
    // After a refusal there is no password, and an empty one would open a dialog with nothing to
    // hand over, so both end the flow here.
    if (refused || password->isEmpty())
        co_return;
    co_await showOnce(self, member.name, *password);
}

// Not an owned operation: the clipboard is cleared after the dialog even when the page has gone.
QCoro::Task<void> UsersScreen::showOnce(QPointer<UsersScreen> self, QString name, QString password) {
    // The flows come here after several waits, so the screen is tested before its navigator is
    // looked up. From then on only the navigator and the copied name and password are used, not
    // the screen.
    ui::QvStillShown shown(self);
    if (!shown)
        co_return;
    ui::QvNavigator* navigator = ui::QvNavigator::of(self);
    QPointer<ui::QvNavigator> navigatorGuard(navigator);
    auto* dialog = new UserDialogFrame(QStringLiteral("Temporary password for ") + name, false);
    dialog->setObjectName(QStringLiteral("temporary-password-dialog"));
    auto* intro =
        new QLabel(QStringLiteral("Give this to them in person. It is not stored anywhere and cannot be shown "
                                  "again — issue a new one if it is lost."));
    intro->setWordWrap(true);
    intro->setFont(ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400));
    dialog->content()->addWidget(intro);
    auto* shownPassword = new QLabel(password);
    shownPassword->setObjectName(QStringLiteral("temporary-password"));
    // Without this QLabel would guess the format, and a password that looks like markup, such as
    // one containing "<b>", could be displayed with characters missing.
    shownPassword->setTextFormat(Qt::PlainText);
    shownPassword->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    shownPassword->setFont(ui::qvSizedFont(ui::TextStyle::HeadlineSmall, 22, 700, 1.5));
    dialog->content()->addWidget(shownPassword);
    auto* after = new QLabel(QStringLiteral("They will be asked to choose their own the first time they sign in."));
    after->setWordWrap(true);
    after->setFont(ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400));
    dialog->content()->addWidget(after);
    // Copying leaves the dialog open. The handler has its own copy of the password and a guarded
    // navigator pointer, so the message is skipped if the navigator has gone.
    QPushButton* copy =
        dialog->addButton(QStringLiteral("Copy"), QStringLiteral("password-copy"), false, [navigatorGuard, password] {
            QGuiApplication::clipboard()->setText(password);
            if (navigatorGuard)
                navigatorGuard->showSnackBar(QStringLiteral("Password copied"), 4000);
        });
    copy->setIcon(ui::qvIcon(ui::IconName::Copy, ui::qvColour(ui::Colour::Primary), 18));
    dialog->addButton(QStringLiteral("I have written it down"), QStringLiteral("password-done"), true,
                      [dialog] { dialog->finish(std::nullopt); });
    // Suspends until the dialog closes, so the clipboard check below runs after the last chance to
    // press Copy.
    co_await navigator->showDialog(dialog, false);
    // The password must not outlive the dialog on the clipboard; text copied since is left.
    if (QGuiApplication::clipboard()->text() == password)
        QGuiApplication::clipboard()->clear();
}

} // namespace qv::screens
