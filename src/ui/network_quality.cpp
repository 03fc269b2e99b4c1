/*
 * Samples the network at intervals, judges from the latest samples whether it is poor, and shows a
 * warning card at the lower left of the navigator while it is. A timer drives check(), which
 * awaits the probe and passes one good or bad sample to record(); a changed verdict is emitted as
 * changed(). The overlay answers that signal by reading the verdict again in refresh(), which
 * combines it with the user's choice to hide the card. The overlay also watches the navigator's
 * events, because it is added without fill and has to place itself.
 */
#include "ui/network_quality.h"

#include "async/start.h"
#include "domain/error_log.h"
#include "ui/icons.h"
#include "ui/logging.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>

namespace qv::ui {

namespace {

constexpr int kEdge = 12;
constexpr int kMaxCardWidth = 380;
constexpr int kShadow = 4; // room the raised card's shadow takes below and beside it

} // namespace

// ---- NetworkQuality ----

NetworkQuality::NetworkQuality(async::Scheduler& scheduler, Probe probe, QObject* parent)
    : QObject(parent)
    , m_scheduler(scheduler)
    , m_probe(std::move(probe)) {}

// A repeated call keeps the running timer but still asks for a check at once.
void NetworkQuality::start() {
    if (!m_timer.active()) {
        m_timer = m_scheduler.periodic(this, kIntervalMs, [this] { async::start(check()); });
    }
    async::start(check());
}

async::OwnedTask<void> NetworkQuality::check() {
    // Checks never overlap: one that comes due while a slow probe is still awaited returns without
    // adding a sample.
    if (m_busy)
        co_return;
    m_busy = true;
    std::optional<std::chrono::microseconds> elapsed;
    try {
        // The task is held in a local so that it lives in the coroutine frame for the whole await.
        QCoro::Task<std::optional<std::chrono::microseconds>> measuring = m_probe();
        elapsed = co_await measuring;
    } catch (...) {
        // A probe that fails counts as a bad sample.
        qCDebug(lcUi).noquote() << "A network probe failed:" << domain::errorText(std::current_exception());
        elapsed.reset();
    }
    // No measurement counts as bad, just like one above the limit; a time exactly equal to
    // kSlowAfter is still good.
    const bool bad = !elapsed || *elapsed > kSlowAfter;
    try {
        record(bad);
    } catch (...) {
        // The sample is lost; the strip shows the samples before it until the next check.
        qCWarning(lcUi).noquote() << "A network sample was not recorded:"
                                  << domain::errorText(std::current_exception());
    }
    // Reached after a failure too, since both steps above catch everything. If an exception
    // skipped this line, every later check would return at the top and sampling would stop.
    m_busy = false;
}

// Drops the oldest samples beyond the window, then judges the rest. A single sample is never
// enough for poor: two samples must both be bad, while of three any two suffice, so bad, good, bad
// gives a count of 2 and is poor.
void NetworkQuality::record(bool bad) {
    m_samples.push_back(bad);
    while (static_cast<int>(m_samples.size()) > kWindow)
        m_samples.pop_front();
    const auto badCount = std::count(m_samples.begin(), m_samples.end(), true);
    bool poor = false;
    if (m_samples.size() == 3)
        poor = badCount >= 2;
    else if (m_samples.size() == 2)
        poor = badCount == 2;
    // Only a flip of the verdict is emitted, and m_poor is stored first so that slots which read
    // the state back see the new value.
    if (poor != m_poor) {
        m_poor = poor;
        emit changed(poor);
    }
}

// ---- QvNetworkWarning ----

const QString QvNetworkWarning::kText = QStringLiteral(
    "The internet is not stable. This might affect doctor\u2013pharmacy communications. Please connect to a faster "
    "network.");

QvNetworkWarning::QvNetworkWarning(std::function<void()> onHide, QWidget* parent)
    : QWidget(parent)
    , m_onHide(std::move(onHide)) {
    setObjectName(QStringLiteral("network-warning"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 4, 8);
    row->setSpacing(8);

    auto* icon = new QLabel(this);
    icon->setPixmap(qvIcon(IconName::WifiOff, qvColour(Colour::Amber), 18).pixmap(18, 18));
    icon->setContentsMargins(0, 2, 0, 0);
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* text = new QLabel(kText, this);
    text->setObjectName(QStringLiteral("network-warning-text"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    QFont font = qvFont(TextStyle::BodySmall);
    font.setWeight(QFont::Medium);
    text->setFont(font);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Ink)));
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(text, 1, Qt::AlignTop);

    auto* hide = new QToolButton(this);
    hide->setObjectName(QStringLiteral("network-warning-hide"));
    hide->setAutoRaise(true);
    hide->setIcon(qvIcon(IconName::Close, qvColour(Colour::Ink), 16));
    hide->setIconSize(QSize(16, 16));
    hide->setToolTip(QStringLiteral("Hide"));
    hide->setAccessibleName(QStringLiteral("Hide"));
    hide->setCursor(Qt::PointingHandCursor);
    row->addWidget(hide, 0, Qt::AlignTop);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 60));
    setGraphicsEffect(shadow);

    connect(hide, &QToolButton::clicked, this, [this] {
        if (m_onHide)
            m_onHide();
    });
}

QSize QvNetworkWarning::sizeHint() const {
    return QSize(kMaxCardWidth, heightForWidth(kMaxCardWidth));
}

int QvNetworkWarning::heightForWidth(int width) const {
    // The layout's total includes its margins, and the wrapped text makes the card taller as the
    // width shrinks.
    return layout()->totalHeightForWidth(width);
}

void QvNetworkWarning::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so that the outline, one pixel wide and centred on the path, is not
    // cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 10, 10);
    painter.fillPath(path, qvColour(Colour::PaleAmber));
    painter.setPen(QPen(qvColour(Colour::Amber), 1));
    painter.drawPath(path);
}

// ---- QvNetworkWarningOverlay ----

QvNetworkWarningOverlay::QvNetworkWarningOverlay(NetworkQuality& quality, QvNavigator& navigator)
    : QWidget(nullptr)
    , m_quality(&quality)
    , m_navigator(&navigator)
    , m_card(new QvNetworkWarning(
          [this] {
              // Lasts for the rest of this poor spell; onQualityChanged clears it once the network
              // is good again.
              m_hidden = true;
              refresh();
          },
          this)) {
    setObjectName(QStringLiteral("network-warning-overlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* box = new QHBoxLayout(this);
    // Matches the kShadow that place() adds to the width and height, so the card itself gets
    // exactly the size computed there.
    box->setContentsMargins(0, 0, kShadow, kShadow);
    box->addWidget(m_card);
    navigator.addOverlay(this, false, QvNavigator::OverlayLayer::AboveDialogs);
    navigator.installEventFilter(this);
    connect(&quality, &NetworkQuality::changed, this, &QvNetworkWarningOverlay::onQualityChanged);
    // The quality may already be poor, in which case no changed() would come to show the card.
    refresh();
}

bool QvNetworkWarningOverlay::cardShown() const {
    return isVisible() && m_card->isVisible();
}

bool QvNetworkWarningOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Only observes: the event still goes on to the navigator, whose new size moves the card.
    if (watched == m_navigator && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        place();
    return QWidget::eventFilter(watched, event);
}

void QvNetworkWarningOverlay::onQualityChanged(bool poor) {
    if (!poor)
        m_hidden = false; // the next poor spell shows the card again
    refresh();
}

void QvNetworkWarningOverlay::refresh() {
    const bool show = m_quality && m_quality->poor() && !m_hidden;
    setVisible(show);
    if (show) {
        place();
        if (auto* navigator = qobject_cast<QvNavigator*>(m_navigator.data()))
            navigator->raiseOverlay(this);
    }
}

// Keeps the card kEdge from the left and the foot, with the shadow's room lying outside that box.
// In a navigator of 800 by 600 the card is min(776, 380) = 380 wide; if that needs a height of 60,
// the overlay sits at (12, 528) and measures 384 by 64.
void QvNetworkWarningOverlay::place() {
    // The cast gives null for a null pointer, and also during the navigator's destruction once
    // only its QWidget part is left.
    auto* navigator = qobject_cast<QvNavigator*>(m_navigator.data());
    if (navigator == nullptr)
        return;
    const int available = std::max(0, navigator->width() - 2 * kEdge);
    const int width = std::min(available, kMaxCardWidth);
    const int height = m_card->heightForWidth(width);
    setGeometry(kEdge, navigator->height() - kEdge - height, width + kShadow, height + kShadow);
}

} // namespace qv::ui
