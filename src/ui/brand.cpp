/*
 * Builds and draws a family of small Qt widgets that show identity, links and notices. The painted
 * ones work out their geometry from the current widget size when a paint event arrives; the
 * composed ones create their labels and buttons once in the constructor, and later setters change
 * text or state in place. Child widgets start without a parent and get one when a layout attached
 * to a widget takes them, so they must be in the layout before they are made visible. Clicks
 * travel outwards through std::function members, which are tested for empty at the moment of the
 * click. Setters that change what a paintEvent reads end with update().
 */
#include "ui/brand.h"

#include "qv/build_info.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>

#include <qrencode.h>

#include <cmath>
#include <memory>

#ifdef QV_MAKER_LOGO_BUILT_IN
// Resource initialisers live in the global namespace.
static void initMakerLogoResource() {
    // The macro declares the initialiser function at the point of use, so inside qv::ui it would
    // name a function of that namespace and fail to link. That is why this wrapper stands outside
    // it.
    Q_INIT_RESOURCE(qv_maker_logo);
}
#endif

namespace qv::ui {

namespace {

// The label has no parent yet; the layout it is added to gives it one and with that its owner. The
// colour goes in through the palette, so a style sheet rule that sets a text colour wins over it.
QLabel* plainLabel(const QFont& font, const QColor& colour, bool wrap) {
    auto* label = new QLabel;
    label->setFont(font);
    // The default format guesses whether a text is markup; plain text shows characters such as <
    // and & exactly as given.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// The two sheared squares in design units, and the box they fill.
struct MarkShapes {
    // Both paths are stored after the shear, and the box is measured from those sheared paths, so
    // fitting the box to a widget fits what is really drawn.
    QPainterPath back;
    QPainterPath front;
    QRectF box;
};

// Built on the first call and shared by all marks from then on; nothing in it depends on a
// widget's size.
const MarkShapes& markShapes() {
    static const MarkShapes shapes = [] {
        // Each point moves sideways by tan(-16 degrees) times its height.
        const QTransform shear(1, 0, std::tan(qDegreesToRadians(-16.0)), 1, 0, 0);
        // The back square is the front one moved by 8 to the right and 8 down. With y growing
        // downwards and tan(-16 degrees) about -0.287, a point at height 8 moves left by about 2.3
        // and one at 50 by about 14.3, so the shapes lean to the right.
        QPainterPath back;
        back.addRoundedRect(QRectF(22, 16, 34, 34), 8, 8);
        QPainterPath front;
        front.addRoundedRect(QRectF(14, 8, 34, 34), 8, 8);
        MarkShapes result{shear.map(back), shear.map(front), {}};
        // The box comes out at roughly 45.5 wide and 42 high (8 to 50), so the width is the longer
        // side and decides the scale in QvMark::paintEvent.
        result.box = result.back.boundingRect().united(result.front.boundingRect());
        return result;
    }();
    return shapes;
}

} // namespace

QString qvPrivacyPolicyAddress() {
    // The path is joined on as it stands, so kCloudUrl has to end without a slash; otherwise the
    // address would contain two in a row.
    return QString::fromUtf8(kCloudUrl) + QStringLiteral("/privacy");
}

QString qvTermsAddress() {
    return QString::fromUtf8(kCloudUrl) + QStringLiteral("/terms");
}

// ---- QvMark

QvMark::QvMark(int size, QWidget* parent)
    : QWidget(parent) {
    setMarkSize(size);
    setAccessibleName(QStringLiteral("Quorvanta"));
}

void QvMark::setMarkSize(int size) {
    // The fixed size is the one place the mark's size is kept: markSize() reads it back from
    // width().
    setFixedSize(size, size);
    update();
}

void QvMark::paintEvent(QPaintEvent*) {
    const MarkShapes& shapes = markShapes();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    const double scale = side / std::max(shapes.box.width(), shapes.box.height());
    // Painter transforms apply to a point in the reverse of the order written here: the box's
    // centre first moves to the origin, then the shape is scaled, then it moves to the widget's
    // centre. In another order the scale would also stretch the offsets and push the mark off
    // centre.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale, scale);
    painter.translate(-shapes.box.center());
    painter.fillPath(shapes.back, qvColour(Colour::Primary));
    // Set after the back square is filled, so that one stays opaque and shows faintly through the
    // front one where they overlap.
    painter.setOpacity(0.93);
    painter.fillPath(shapes.front, qvColour(Colour::MarkTeal));
}

// ---- QvWordmark

QvWordmark::QvWordmark(const QString& productName, QWidget* parent)
    : QWidget(parent)
    , m_name(new QvElidedLabel(productName)) {
    auto* tile = new QWidget;
    tile->setFixedSize(34, 34);
    tile->setObjectName(QStringLiteral("wordmark-tile"));
    // The rule selects by object name, so the white background applies to the tile and does not
    // cascade to the mark inside it.
    tile->setStyleSheet(
        QStringLiteral("#wordmark-tile { background-color: %1; border-radius: 4px; }").arg(qvCssColour(Colour::White)));
    tile->setAttribute(Qt::WA_StyledBackground);
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new QvMark(22), 0, Qt::AlignCenter);

    m_name->setFont(qvSizedFont(TextStyle::HeadlineSmall, 20, 700, 0.0));
    m_name->setColour(qvColour(Colour::White));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(tile);
    // The stretch gives the name all the width left after the tile and the gap: in a row 300 wide
    // that is 300 - 34 - 12 = 254.
    row->addWidget(m_name, 1);
}

void QvWordmark::setProductName(const QString& productName) {
    m_name->setText(productName);
}

QString QvWordmark::productName() const {
    return m_name->text();
}

// ---- QvBrandHeader

QvBrandHeader::QvBrandHeader(const QString& title, const QString& subtitle, const QString& productName, QWidget* parent)
    : QWidget(parent)
    , m_wordmark(new QvWordmark(productName))
    , m_title(plainLabel(qvSizedFont(TextStyle::HeadlineSmall, 20, 600, -0.2), qvColour(Colour::White), true))
    , m_subtitle(
          plainLabel(qvSizedFont(TextStyle::BodyMedium, 15, 400), QColor(255, 255, 255, qRound(0.85 * 255)), true)) {
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 60);
    column->setSpacing(0);
    column->addWidget(m_wordmark);
    column->addSpacing(24);
    column->addWidget(m_title);
    column->addSpacing(8);
    column->addWidget(m_subtitle);
    // Spare height in the surrounding layout goes to other widgets and does not stretch the blue
    // band.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void QvBrandHeader::setTitle(const QString& title) {
    m_title->setText(title);
}

void QvBrandHeader::setSubtitle(const QString& subtitle) {
    m_subtitle->setText(subtitle);
}

void QvBrandHeader::setProductName(const QString& productName) {
    m_wordmark->setProductName(productName);
}

void QvBrandHeader::paintEvent(QPaintEvent*) {
    // Square at the top, rounded by 8 at the two bottom corners.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath band;
    const QRectF all(rect());
    band.addRoundedRect(all, 8, 8);
    // Covers the upper half and so squares off the two top corners. In a band 200 high it reaches
    // from 0 to 100, while the curves in the last 8 pixels at the bottom stay as they are.
    band.addRect(all.adjusted(0, 0, 0, -all.height() / 2));
    // The two shapes overlap. Under the default odd-even rule the overlap would count as outside
    // and leave the upper half unpainted; the winding rule joins them. It must be set before
    // simplified(), which uses it to merge the outlines.
    band.setFillRule(Qt::WindingFill);
    painter.fillPath(band.simplified(), qvColour(Colour::Primary));
}

// ---- QvQr

QvQr::QvQr(const QString& data, int size, const QString& semanticLabel, QWidget* parent)
    : QWidget(parent) {
    setFixedSize(size, size);
    setSemanticLabel(semanticLabel);
    setData(data);
}

void QvQr::setSemanticLabel(const QString& semanticLabel) {
    setAccessibleName(semanticLabel);
    setAccessibleDescription(semanticLabel);
}

// The old code is dropped before encoding, so a failure leaves m_modules at 0 and the panel blank
// and never shows the previous data's code. data() still returns the text that was asked for.
void QvQr::setData(const QString& data) {
    m_data = data;
    m_modules = 0;
    m_dark.clear();
    // The length passed on is that of the UTF-8 bytes, not of the QString, so text outside ASCII
    // uses up capacity faster. The 0 for the version lets the library take the smallest one that
    // fits. Empty or too long input gives a null result, which the test below catches.
    const QByteArray bytes = data.toUtf8();
    // Byte mode with the length given, so any text (a NUL included) is encoded as it is.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (code && code->width > 0) {
        m_modules = code->width;
        // The code is square: the smallest one is 21 modules wide and takes 441 bytes. The library
        // keeps the colour of a module in the lowest bit of its byte and uses the other bits for
        // its own bookkeeping, so they are masked off.
        m_dark.resize(qsizetype(m_modules) * m_modules);
        for (qsizetype i = 0; i < m_dark.size(); ++i)
            m_dark[i] = static_cast<char>(code->data[i] & 1);
    }
    update();
}

void QvQr::paintEvent(QPaintEvent*) {
    qvPaintPanel(this, qvColour(Colour::White), qvColour(Colour::FaintLine), 4);
    // The panel is drawn before the early returns, so it is visible even when there is no code to
    // show.
    if (m_modules == 0)
        return;
    // Whole pixels per module, the code and its quiet zone of 4 modules inside the padding.
    const int inner = std::min(width(), height()) - 2 * 12;
    // Division rounds down to whole pixels. At size 180, inner is 156; a code of 21 modules gets
    // 156 / 29 = 5 pixels each. The largest code, 177 modules, gets 156 / 185 = 0, and then the
    // panel stays empty although modules() is not 0.
    const int pixels = inner / (m_modules + 8);
    if (pixels < 1)
        return;
    const int side = pixels * m_modules;
    // Centring the code shares out the pixels lost to rounding: 21 modules of 5 pixels make 105,
    // so left is (180 - 105) / 2 = 37. That is beyond the padding of 12 and the quiet zone of 20
    // together.
    const int left = (width() - side) / 2;
    const int top = (height() - side) / 2;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor ink(Qt::black);
    for (int y = 0; y < m_modules; ++y)
        for (int x = 0; x < m_modules; ++x)
            if (m_dark[qsizetype(y) * m_modules + x] != 0)
                painter.fillRect(left + x * pixels, top + y * pixels, pixels, pixels, ink);
}

// ---- QvLegalLinks

QvLegalLinks::QvLegalLinks(std::function<void(const QString&)> onOpen, QWidget* parent)
    : QWidget(parent)
    , m_onOpen(std::move(onOpen)) {
    auto* flow = new QvFlowLayout(8, 8, this);
    // One row per button. The address is held as a function and called at the click, so the table
    // itself stores no address.
    const struct {
        const char* key;
        const char* label;
        IconName icon;
        QString (*address)();
    } links[] = {
        {"privacy-policy", "Privacy policy", IconName::PrivacyTip, &qvPrivacyPolicyAddress},
        {"terms-of-service", "Terms of service", IconName::Description, &qvTermsAddress},
    };
    for (const auto& link : links) {
        auto* button = new QPushButton(QString::fromUtf8(link.label));
        button->setObjectName(QString::fromLatin1(link.key));
        button->setProperty("variant", "text");
        button->setIcon(qvIcon(link.icon, qvColour(Colour::Primary), 18));
        button->setIconSize(QSize(18, 18));
        button->setCursor(Qt::PointingHandCursor);
        // The function pointer is copied into the lambda because the table is gone once the
        // constructor returns. m_onOpen is read through this at each click, so a callback set
        // later by setOnOpen also serves the buttons that already exist.
        connect(button, &QPushButton::clicked, this, [this, address = link.address] {
            if (m_onOpen)
                m_onOpen(address());
        });
        flow->addWidget(button);
    }
}

void QvLegalLinks::setOnOpen(std::function<void(const QString&)> onOpen) {
    m_onOpen = std::move(onOpen);
}

// ---- QvMadeBy

QvMadeBy::QvMadeBy(const QString& version, std::function<void()> onTap, QWidget* parent)
    : QvTapArea(std::move(onTap), 4, parent)
    , m_version(plainLabel(qvSizedFont(TextStyle::BodySmall, 12, 400), qvColour(Colour::Ink), false)) {
    // Makes Qt repaint the widget when the pointer enters or leaves it.
    setAttribute(Qt::WA_Hover);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(0);
#ifdef QV_MAKER_LOGO_BUILT_IN
    // Has to run before the pixmap is loaded, since a built-in image cannot be found until its
    // resource is registered.
    initMakerLogoResource();
#endif
    const QPixmap logo(QString::fromUtf8(kMakerLogo));
    // A missing or unreadable image gives a null pixmap; the logo and the gap below it are then
    // both left out, and the text starts at the top.
    if (!logo.isNull()) {
        auto* image = new QLabel;
        // The width follows in proportion: an image of 200 by 100 becomes 68 by 34.
        image->setPixmap(logo.scaledToHeight(34, Qt::SmoothTransformation));
        image->setAccessibleName(QString::fromUtf8(kMakerName) + QStringLiteral(" logo"));
        column->addWidget(image, 0, Qt::AlignLeft);
        column->addSpacing(12);
    }
    QLabel* maker = plainLabel(qvSizedFont(TextStyle::BodySmall, 13, 400), qvColour(Colour::Ink), true);
    maker->setText(QStringLiteral("Developed by %1").arg(QString::fromUtf8(kMakerName)));
    column->addWidget(maker);
    column->addSpacing(4);
    QLabel* address = plainLabel(qvSizedFont(TextStyle::BodySmall, 13, 600), qvColour(Colour::Primary), false);
    address->setObjectName(QStringLiteral("made-by-address"));
    // A label inside a button takes the button's text colour from the style sheet over its
    // own palette; a rule of its own keeps it blue.
    address->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Primary)));
    address->setText(QString::fromUtf8(kMakerUrl));
    column->addWidget(address);
    column->addSpacing(12);
    column->addWidget(m_version);
    // Mouse events pass through the labels to the tap area, so the whole block acts as one target.
    // The loop must come after the last addWidget, because it finds only labels that are already
    // children of this widget.
    for (QLabel* label : findChildren<QLabel*>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setVersion(version);
    setAccessibleName(QStringLiteral("Open ") + QString::fromUtf8(kMakerUrl));
    // The block may become narrower than its hint but not wider, so the clickable area does not
    // spread over empty space beside the text.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void QvMadeBy::setVersion(const QString& version) {
    m_version->setText(QStringLiteral("Quorvanta ") + version);
}

// Takes the size from the labels stacked in the layout instead of from the base class. The
// constructor installs that layout, so it is there for any later call.
QSize QvMadeBy::sizeHint() const {
    return layout()->sizeHint();
}

// ---- QvUpdateNotice

QvUpdateNotice::QvUpdateNotice(bool downloaded, const QString& version, std::function<void()> onAction,
                               std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent)
    , m_downloaded(downloaded)
    , m_version(version)
    , m_onAction(std::move(onAction))
    , m_onDismiss(std::move(onDismiss))
    , m_message(plainLabel(qvSizedFont(TextStyle::BodySmall, 13, 500), qvColour(Colour::Ink), true))
    , m_action(new QPushButton)
    , m_dismiss(new QToolButton) {
    auto* icon = new QLabel;
    icon->setPixmap(qvIcon(IconName::Download, qvColour(Colour::Primary), 18).pixmap(18, 18));
    icon->setFixedSize(18, 18);

    m_action->setObjectName(QStringLiteral("update-action"));
    m_action->setProperty("variant", "text");
    m_action->setCursor(Qt::PointingHandCursor);
    connect(m_action, &QPushButton::clicked, this, [this] {
        if (m_onAction)
            m_onAction();
    });
    m_dismiss->setObjectName(QStringLiteral("update-dismiss"));
    m_dismiss->setAutoRaise(true);
    m_dismiss->setIcon(qvIcon(IconName::Close, qvColour(Colour::Ink), 18));
    m_dismiss->setIconSize(QSize(18, 18));
    m_dismiss->setToolTip(QStringLiteral("Not now"));
    m_dismiss->setAccessibleName(QStringLiteral("Not now"));
    m_dismiss->setCursor(Qt::PointingHandCursor);
    // The notice does not hide itself on a click; taking it away is left to the callback.
    connect(m_dismiss, &QToolButton::clicked, this, [this] {
        if (m_onDismiss)
            m_onDismiss();
    });

    auto* row = new QHBoxLayout(this);
    // The extra pixel at the bottom is the row where paintEvent draws the dividing line, so the
    // content keeps a clear 8 above it.
    row->setContentsMargins(12, 8, 12, 8 + 1);
    row->setSpacing(0);
    row->addWidget(icon);
    row->addSpacing(8);
    row->addWidget(m_message, 1);
    row->addSpacing(8);
    row->addWidget(m_action);
    row->addWidget(m_dismiss);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Sets both texts for the first time; up to here the message and the button are empty.
    refresh();
}

void QvUpdateNotice::setDownloaded(bool downloaded) {
    m_downloaded = downloaded;
    refresh();
}

void QvUpdateNotice::setVersion(const QString& version) {
    m_version = version;
    refresh();
}

QString QvUpdateNotice::message() const {
    return m_message->text();
}

QString QvUpdateNotice::actionText() const {
    return m_action->text();
}

// Both texts are derived here from m_downloaded and m_version, so the setters store their value
// and then call this, which keeps sentence and button in step. For version 2.1 not yet downloaded
// they read "Version 2.1 is ready to download." and "Get it".
void QvUpdateNotice::refresh() {
    m_message->setText(m_downloaded
                           ? QStringLiteral("Version %1 has been downloaded and is ready to install.").arg(m_version)
                           : QStringLiteral("Version %1 is ready to download.").arg(m_version));
    m_action->setText(m_downloaded ? QStringLiteral("Install now") : QStringLiteral("Get it"));
}

void QvUpdateNotice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), qvColour(Colour::PaleBlue));
    // Painted after the background, which would otherwise cover it.
    painter.fillRect(QRect(0, height() - 1, width(), 1), qvColour(Colour::Hairline));
}

// ---- QvConsentNotice

QStringList QvConsentNotice::points() {
    // The constructor makes one bulleted row for each entry, in this order, so a changed or added
    // entry appears in the notice without further work. The list is built anew on each call.
    return {
        QStringLiteral(
            "This clinic keeps your name, mobile number, age or date of birth, gender, address, allergies and "
            "conditions, and the details of your visits, prescriptions and bills."),
        QStringLiteral("They are used only to register you, run the queue, treat you, dispense your medicines and bill "
                       "you, and, if the clinic uses WhatsApp, to message you about your visit."),
        QStringLiteral("They are stored encrypted by Vostrel, which runs this software for the clinic. They are never "
                       "sold or used for advertising."),
        QStringLiteral("You can ask the clinic to see, correct or erase your details, to stop WhatsApp messages, to "
                       "withdraw this consent, or to let someone act for you. Medical records the law requires the "
                       "clinic to keep are kept."),
        QStringLiteral("Complaints go to the clinic, or to Vostrel\u2019s Grievance Officer at ") +
            QString::fromUtf8(kGrievanceEmail) +
            QStringLiteral(", and you may complain to the Data Protection Board of India."),
    };
}

QvConsentNotice::QvConsentNotice(bool agreed, std::function<void(bool)> onChanged, const QString& tickLabel,
                                 const std::optional<QString>& errorText, QWidget* parent)
    : QWidget(parent)
    , m_onChanged(std::move(onChanged))
    , m_tick(new QCheckBox)
    , m_tickLabel(new QvClampedText(tickLabel, 0))
    , m_error(plainLabel(qvSizedFont(TextStyle::BodySmall, 12, 400), qvColour(Colour::Red), true)) {
    setObjectName(QStringLiteral("consent-notice"));
    auto* column = new QVBoxLayout(this);
    // One pixel more than the inner space of 12 on each side, to leave room for the border that
    // paintEvent draws along the edge.
    column->setContentsMargins(12 + 1, 12 + 1, 12 + 1, 12 + 1);
    column->setSpacing(0);

    QLabel* heading = plainLabel(qvSizedFont(TextStyle::BodyMedium, 15, 700), qvColour(Colour::Ink), true);
    heading->setText(QStringLiteral("Tell the patient"));
    column->addWidget(heading);
    column->addSpacing(4);

    const QFont pointFont = qvSizedFont(TextStyle::BodySmall, 13, 400);
    for (const QString& point : points()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        // The bullet is a text of the same line height, so it sits on the first line's baseline.
        auto* bullet = new QvClampedText(QStringLiteral("\u2022  "), 1);
        bullet->setFont(pointFont);
        bullet->setLineHeight(1.35);
        // The bullet keeps its own width and the words take the rest, so wrapped lines start under
        // the first word and not under the bullet.
        bullet->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(bullet, 0, Qt::AlignTop);
        // Drawn line by line: a rich-text label with a line height is measured shorter than it
        // draws and loses the tops of its lines.
        auto* words = new QvClampedText(point, 0);
        words->setObjectName(QStringLiteral("consent-point"));
        words->setFont(pointFont);
        words->setLineHeight(1.35);
        row->addWidget(words, 1);
        column->addLayout(row);
        column->addSpacing(4);
    }

    QLabel* policy = plainLabel(qvSizedFont(TextStyle::BodySmall, 12, 400), qvColour(Colour::Ink), true);
    policy->setText(QStringLiteral("Full policy: ") + qvPrivacyPolicyAddress());
    // The address is plain text, not a link; this lets the user select and copy it.
    policy->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(policy);
    column->addSpacing(4);

    // The box, then its label, which wraps in a narrow window (a check box's own text never
    // does) and ticks the box when clicked as the box's own text would.
    auto* tickRow = new QWidget;
    tickRow->setObjectName(QStringLiteral("consent-tick-row"));
    auto* tickLayout = new QHBoxLayout(tickRow);
    tickLayout->setContentsMargins(0, 0, 0, 0);
    tickLayout->setSpacing(8);
    m_tick->setObjectName(QStringLiteral("consent-tick"));
    // The box carries no text of its own, so assistive technology needs the label's wording here.
    // setTickLabel updates both for the same reason.
    m_tick->setAccessibleName(tickLabel);
    m_tick->setChecked(agreed);
    // Only the user's click reports; a cleared box counts as false.
    connect(m_tick, &QCheckBox::clicked, this, [this](bool checked) {
        if (m_onChanged)
            m_onChanged(checked);
    });
    m_tickLabel->setObjectName(QStringLiteral("consent-tick-label"));
    m_tickLabel->setFont(qvSizedFont(TextStyle::BodyMedium, 15, 600));
    // The box sits on the middle of the label's first line, however many lines follow.
    const int lift = std::max(0, m_tickLabel->lineStep() - m_tick->sizeHint().height()) / 2;
    auto* boxColumn = new QVBoxLayout;
    boxColumn->setContentsMargins(0, lift, 0, 0);
    boxColumn->addWidget(m_tick);
    // Takes up the height of any further label lines, which keeps the box at the top.
    boxColumn->addStretch(1);
    tickLayout->addLayout(boxColumn);
    m_tickLabel->setCursor(Qt::PointingHandCursor);
    m_tickLabel->installEventFilter(this);
    tickLayout->addWidget(m_tickLabel, 1);
    column->addWidget(tickRow);
    column->addWidget(m_error);
    // Must follow the addWidget above: the label has no parent before that, and making it visible
    // then would open it as a window of its own.
    setErrorText(errorText);
    // Its height follows its width (wrapped points); a fixed policy would hold it to the height
    // of its widest layout.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void QvConsentNotice::setAgreed(bool agreed) {
    // Changing the state from code does not emit clicked, so onChanged is not called.
    m_tick->setChecked(agreed);
}

bool QvConsentNotice::agreed() const {
    return m_tick->isChecked();
}

void QvConsentNotice::setTickLabel(const QString& tickLabel) {
    m_tickLabel->setText(tickLabel);
    m_tick->setAccessibleName(tickLabel);
}

QString QvConsentNotice::tickLabel() const {
    return m_tickLabel->text();
}

bool QvConsentNotice::eventFilter(QObject* watched, QEvent* event) {
    // The type is tested before the cast, since only a mouse event may be read as one. A disabled
    // box lets the release go on to the base class.
    if (watched == m_tickLabel && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && m_tick->isEnabled()) {
        // click() flips the box and emits clicked, so a click on the label reaches onChanged just
        // as one on the box does; setChecked would change the box without reporting it.
        m_tick->click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Whether a value is present decides, not its text: an empty string still turns the border red,
// while nullopt hides the label and frees its space in the layout.
void QvConsentNotice::setErrorText(const std::optional<QString>& errorText) {
    m_errorText = errorText;
    m_error->setText(errorText.value_or(QString()));
    m_error->setVisible(errorText.has_value());
    update();
}

void QvConsentNotice::showRefusal() {
    // Without a visible error label the whole notice is the target to bring into view. The cast
    // gives both branches the same pointer type, which the conditional needs.
    qvShowRefusal(m_error->isVisible() ? static_cast<QWidget*>(m_error) : this, m_tick);
}

void QvConsentNotice::paintEvent(QPaintEvent*) {
    // The transparent fill lets the parent's background show through, so the border is all that
    // this draws.
    qvPaintPanel(this, Qt::transparent, qvColour(m_errorText ? Colour::Red : Colour::Hairline), 4);
}

} // namespace qv::ui
