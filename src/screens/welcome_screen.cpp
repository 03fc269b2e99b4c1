/*
 * Builds a page that asks whether to set up a new clinic or add this computer to an existing one,
 * and passes the answer on through one of two callbacks given by the caller. Both answers are rows
 * of the same local button type, which differ in icon, wording, colours and callback. The rows
 * wrap their text, so they take their size from their inner layout and grow taller as the page
 * narrows. The screen keeps no record of the choice; its own state is the first row and whether
 * that row has yet been given the keyboard.
 */
#include "screens/welcome_screen.h"

#include "screens/onboarding_page.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/icons.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace qv::screens {

namespace {

using ui::Colour;
using ui::IconName;
using ui::qvColour;

// One tappable choice: icon, title over subtitle, chevron. The primary one is highlighted.
class Choice : public ui::QvTapArea {
public:
    Choice(IconName icon, const QString& title, const QString& subtitle, bool primary, std::function<void()> onTap)
        : QvTapArea(std::move(onTap), 4, nullptr)
        , m_primary(primary) {
        // Passing this installs the layout on the button, so layout() in the size overrides below
        // is non-null once construction is done.
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 12, 14);
        row->setSpacing(14);
        auto* iconLabel = new QLabel(this);
        iconLabel->setPixmap(ui::qvIcon(icon, qvColour(Colour::Primary), 28).pixmap(28, 28));
        row->addWidget(iconLabel, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel* titleLabel = plainText(title, this);
        titleLabel->setFont(ui::qvFont(ui::TextStyle::TitleMedium));
        QLabel* subtitleLabel = plainText(subtitle, this);
        subtitleLabel->setFont(ui::qvFont(ui::TextStyle::BodySmall));
        // Works on a copy of the label's palette and replaces only WindowText, the role a QLabel
        // draws its text with.
        QPalette palette = subtitleLabel->palette();
        palette.setColor(QPalette::WindowText, qvColour(Colour::Grey));
        subtitleLabel->setPalette(palette);
        texts->addWidget(titleLabel);
        texts->addWidget(subtitleLabel);
        // The texts alone have a stretch, so they take the width left over and push the chevron to
        // the right edge.
        row->addLayout(texts, 1);
        auto* chevron = new QLabel(this);
        chevron->setPixmap(ui::qvIcon(IconName::ChevronRight, qvColour(Colour::Grey), 24).pixmap(24, 24));
        row->addWidget(chevron, 0, Qt::AlignVCenter);
        // The visible words sit in child labels, so the button needs a name of its own for
        // assistive tools.
        setAccessibleName(title);
        // A button holds to its size hint; this row's texts wrap, so it may be narrowed down
        // to its least width and grows taller instead.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // These four overrides hand sizing to the layout, margins included. At a width of 400, margins
    // (28), icon (28), chevron (24) and two gaps (28) leave 292 for the texts, whose wrapping then
    // decides the height.
    bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
    QSize sizeHint() const override { return layout()->totalSizeHint(); }
    QSize minimumSizeHint() const override { return layout()->totalMinimumSize(); }

protected:
    QColor restingFill() const override { return m_primary ? qvColour(Colour::PaleBlue) : qvColour(Colour::White); }
    QColor border() const override { return m_primary ? qvColour(Colour::Primary) : qvColour(Colour::Hairline); }

private:
    // Set once at construction; it affects the fill and border only, not the focus or the action.
    bool m_primary;
};

} // namespace

WelcomeScreen::WelcomeScreen(std::function<void()> onNewClinic, std::function<void()> onAlreadyRegistered,
                             QWidget* parent)
    : QWidget(parent) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QLabel* headline = plainText(QStringLiteral("Hi there"), body);
    headline->setFont(ui::qvFont(ui::TextStyle::HeadlineSmall));
    column->addWidget(headline);
    column->addWidget(
        plainText(QStringLiteral("Would you like to set up a new clinic, or are you already registered?"), body));
    // Adds to the column's spacing of 12, so the gap between question and first row is 16.
    column->addSpacing(4);
    auto* newClinic = new Choice(IconName::DomainAdd, QStringLiteral("Set up a new clinic"),
                                 QStringLiteral("Create your clinic on this computer."), true, std::move(onNewClinic));
    newClinic->setObjectName(QStringLiteral("welcome-new-clinic"));
    // Kept for showEvent, which uses it unchecked, so it must be set here.
    m_first = newClinic;
    column->addWidget(newClinic);
    auto* registered = new Choice(IconName::Devices, QStringLiteral("I’m already registered"),
                                  QStringLiteral("Add this computer to a clinic you already have."), false,
                                  std::move(onAlreadyRegistered));
    registered->setObjectName(QStringLiteral("welcome-already-registered"));
    column->addWidget(registered);

    auto* band = new ui::QvBrandHeader(ui::qvScreenTitle(QStringLiteral("Welcome")),
                                       QStringLiteral("Let’s get your clinic set up."));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(onboardingPage(band, new ui::QvCard(body), 480));
}

void WelcomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A page can be shown more than once; the flag limits the focus move to the first time, so a
    // later show leaves the focus alone.
    if (!m_focused) {
        m_focused = true;
        m_first->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace qv::screens
