/*
 * Builds the Settings tab from two reads started when it is first shown: the settings, which
 * replace the spinner with the page, and the device lists, which may arrive earlier or later.
 * Methods that touch the page therefore check that it exists, and buildPage() ends by applying
 * what has already arrived. The billing, code and remove buttons set a busy flag, clear the old
 * problem and start a coroutine, which writes its answer into members and then shows it. The
 * devices card is rebuilt whole from those members by renderDevices(), whereas the sync card and
 * the billing switch are updated in place.
 */
#include "screens/settings_screen.h"

#include "domain/error_log.h"
#include "screens/logging.h"

#include "async/start.h"
#include "domain/clinic_settings.h"
#include "domain/pairing_link.h"
#include "domain/permissions.h"
#include "qv/build_info.h"
#include "screens/settings_cards.h"
#include "screens/toggle_switch.h"
#include "services/local_auth.h"
#include "services/settings_service.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/flow_layout.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace qv::screens {

namespace {

// fromRgba() reads these as 0xAARRGGBB, so the leading FF makes them opaque; without it the
// colours would be fully transparent.
const QColor kSuccessGreen = QColor::fromRgba(0xFF157F4F);
const QColor kErrorRed = QColor::fromRgba(0xFFC02718);
const QColor kPrimary = QColor::fromRgba(0xFF0558EE);
const QColor kInk = QColor::fromRgba(0xFF050419);
// Two minutes. A device last seen exactly this long ago still counts as connected.
constexpr qint64 kConnectedWithinMs = 120'000;

// Wraps unless told otherwise; captions, tags and addresses pass false to stay on one line.
QLabel* plain(const QString& text, const QFont& font, QWidget* parent, bool wrap = true) {
    return ui::qvPlainLabel(text, font, parent, wrap);
}

QFont sized(int px, int weight = 400) {
    return ui::qvSizedFont(ui::TextStyle::BodyMedium, px, weight);
}

QPushButton* outlined(const QString& text, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setProperty("variant", QStringLiteral("outlined"));
    return button;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    // With the border off, the line that is seen is the background of a frame 1 px high.
    line->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                            .arg(ui::qvColour(ui::Colour::Hairline).name(QColor::HexArgb)));
    return line;
}

// A subheading of the devices card: capitals, 11 px semi-bold, spaced letters.
QLabel* subhead(const QString& text, QWidget* parent) {
    QFont font = sized(11, 600);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return plain(text.toUpper(), font, parent);
}

QWidget* centredSpinner(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    auto* bar = new QProgressBar(box);
    // An empty range makes a QProgressBar run without a fraction, which serves as the spinner.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(160, 4);
    layout->addStretch(1);
    layout->addWidget(bar, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return box;
}

// Runs a callback that may delete the screen holding it: from a copy, never the member.
void callOut(std::function<void()> callback) {
    if (callback)
        callback();
}

// The answer to a button, where the person sees it; an answer that lands while the tab is not
// shown leaves the keyboard where the person went meanwhile.
void showAnswer(const QWidget* page, QWidget* answer, QWidget* button = nullptr) {
    if (page->isVisible())
        ui::qvShowRefusal(answer, button);
}

enum class TagTone { neutral, good, muted };

// accent outranks tone. Without it, good is drawn in green and the other tones in ink.
QLabel* tag(const QString& text, bool accent, TagTone tone, QWidget* parent) {
    const QColor colour = accent ? kPrimary : tone == TagTone::good ? kSuccessGreen : kInk;
    QColor fill = colour;
    // The fill is the text colour at a tenth of its strength. It has to be written with HexArgb
    // below, as a plain colour name would drop the alpha.
    fill.setAlphaF(0.10);
    auto* label = plain(text, sized(11, 600), parent, false);
    label->setObjectName(QStringLiteral("device-tag"));
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: 9px;"
                                        " padding: 2px 8px; }")
                             .arg(colour.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    return label;
}

} // namespace

// The cloud sync card: when the last pass was, held records, the last error, "Check now".
class CloudSyncPanel : public QWidget {
public:
    // The scheduler is kept by reference, so it must outlive the panel. setStatus() comes last
    // because it writes into the labels and flags made before it.
    CloudSyncPanel(SyncStatus status, SettingsScreen::SyncNow syncNow, async::Scheduler& scheduler,
                   std::function<void(std::exception_ptr)> onFailure, QWidget* parent)
        : QWidget(parent)
        , m_syncNow(std::move(syncNow))
        , m_scheduler(scheduler)
        , m_onFailure(std::move(onFailure)) {
        SettingsCard card = settingsCard(QStringLiteral("Cloud sync"), QStringLiteral("sync-card"), this);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(card.card);
        m_last = plain(QString(), sized(14), card.body);
        m_last->setObjectName(QStringLiteral("sync-last"));
        card.column->addWidget(m_last);
        m_held = new ui::QvFlag(QString(), false, card.body);
        m_held->setObjectName(QStringLiteral("sync-held"));
        card.column->addWidget(m_held);
        m_unsent = new ui::QvFlag(QString(), false, card.body);
        m_unsent->setObjectName(QStringLiteral("sync-unsent"));
        card.column->addWidget(m_unsent);
        m_error = new ui::QvFlag(QString(), false, card.body);
        m_error->setObjectName(QStringLiteral("sync-error"));
        card.column->addWidget(m_error);
        m_check = outlined(QStringLiteral("Check now"), QStringLiteral("sync-check-now"), card.body);
        card.column->addWidget(m_check, 0, Qt::AlignLeft);
        connect(m_check, &QPushButton::clicked, this, [this] { run(); });
        setStatus(std::move(status));
    }

    // The age of the last pass is worked out here and nowhere else. No timer renews it, so "5
    // minutes ago" stands until the next status is handed in.
    void setStatus(SyncStatus status) {
        m_status = std::move(status);
        const qint64 now = m_scheduler.now();
        m_last->setText(m_status.at ? QStringLiteral("Last synced ") + settings_page::when(*m_status.at, now)
                                    : QStringLiteral("Not synced yet"));
        // A count of 0 takes the plural branch, but its text is never seen because the flag is
        // then hidden.
        if (m_status.held == 1)
            m_held->setText(QStringLiteral("1 record could not be stored on this computer. It is kept and will be "
                                           "applied by a later version — tell support."));
        else
            m_held->setText(QString::number(m_status.held) +
                            QStringLiteral(" records could not be stored on this computer. They are kept and will "
                                           "be applied by a later version — tell support."));
        m_held->setVisible(m_status.held > 0);
        if (m_status.unsent == 1)
            m_unsent->setText(QStringLiteral("1 change could not be sent to the cloud. It is kept on this computer "
                                             "— tell support."));
        else
            m_unsent->setText(QString::number(m_status.unsent) +
                              QStringLiteral(" changes could not be sent to the cloud. They are kept on this "
                                             "computer — tell support."));
        m_unsent->setVisible(m_status.unsent > 0);
        m_error->setText(m_status.error ? ui::humanError(*m_status.error) : QString());
        // runSync() reads whether this flag is hidden to choose what answers the button: the
        // error, or the time of the last pass.
        m_error->setVisible(m_status.error.has_value());
    }
    bool running() const { return m_running; }
    // Lets the screen name the button when it shows a failed check in its own notice.
    QPushButton* checkButton() const { return m_check; }

private:
    void run() {
        if (m_running)
            return;
        setRunning(true);
        // The callback is passed by value, so the coroutine owns a copy and does not depend on the
        // panel's member while it waits.
        async::start(runSync(QPointer<CloudSyncPanel>(this), m_syncNow));
    }
    // Static, so there is no hidden use of the panel: whatever it needs of it goes through self.
    static async::OwnedTask<void> runSync(ui::Shown<CloudSyncPanel> self, SettingsScreen::SyncNow syncNow) {
        // The exception is kept and dealt with after the handler, so that the button is released
        // on one common path for success and failure.
        std::exception_ptr failure;
        try {
            co_await syncNow();
        } catch (...) {
            failure = std::current_exception();
        }
        // Comes before either answer is shown, because a disabled button cannot take the keyboard.
        self->setRunning(false);
        // A callback that throws is reported by the screen. An error the pass recorded in its
        // status is shown by this card instead, further down.
        if (failure) {
            if (self->m_onFailure)
                self->m_onFailure(failure);
            co_return;
        }
        // The shell hands the pass's status in as it ends: its error, or the time it synced,
        // is what the person pressed the button to learn.
        showAnswer(self, self->m_error->isHidden() ? static_cast<QWidget*>(self->m_last) : self->m_error,
                   self->m_check);
    }
    // Keeps the flag, the button's text and its enabled state in step; run() relies on the flag.
    void setRunning(bool running) {
        m_running = running;
        m_check->setText(running ? QStringLiteral("Checking…") : QStringLiteral("Check now"));
        m_check->setEnabled(!running);
    }

    SyncStatus m_status;
    SettingsScreen::SyncNow m_syncNow;
    async::Scheduler& m_scheduler;
    std::function<void(std::exception_ptr)> m_onFailure;
    bool m_running = false;
    QLabel* m_last;
    ui::QvFlag* m_held;
    ui::QvFlag* m_unsent;
    ui::QvFlag* m_error;
    QPushButton* m_check;
};

// The internet code, large, with its countdown ticking once a second while it has an expiry.
class PairingCodeDisplay : public QWidget {
public:
    // An expiresAt of 0 or less means that no expiry is known: then just the note is shown and no
    // timer runs.
    PairingCodeDisplay(async::Scheduler& scheduler, const QString& code, qint64 expiresAt, QString note,
                       QWidget* parent)
        : QWidget(parent)
        , m_scheduler(scheduler)
        , m_expiresAt(expiresAt)
        , m_note(std::move(note)) {
        setObjectName(QStringLiteral("internet-code-display"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        QFont big = sized(40, 700);
        big.setLetterSpacing(QFont::AbsoluteSpacing, 8);
        auto* codeLabel = plain(code, big, this, false);
        codeLabel->setObjectName(QStringLiteral("internet-code"));
        codeLabel->setAlignment(Qt::AlignCenter);
        // Lets the code be marked with the mouse and copied.
        codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(codeLabel);
        m_expiry = plain(QString(), sized(12), this);
        m_expiry->setObjectName(QStringLiteral("internet-code-expiry"));
        m_expiry->setAlignment(Qt::AlignCenter);
        column->addWidget(m_expiry);
        // The timer is stored before refresh() runs, so that a code which has already expired can
        // cancel it there. The direct call to refresh() fills the line without waiting a second
        // for the first tick.
        if (m_expiresAt > 0)
            m_tick = m_scheduler.periodic(this, 1000, [this] { refresh(); });
        refresh();
    }
    // The tick calls refresh() on this object, so it must not outlive it. renderDevices() replaces
    // the display on every rebuild.
    ~PairingCodeDisplay() override { m_tick.cancel(); }

private:
    void refresh() {
        if (m_expiresAt <= 0) {
            m_expiry->setText(m_note);
            return;
        }
        // Measured against the clock on each tick, not counted down, so late or skipped ticks do
        // not add up to an error.
        const qint64 remaining = m_expiresAt - m_scheduler.now();
        if (remaining <= 0) {
            m_expiry->setText(QStringLiteral("This code has expired. Show a new one."));
            m_expiry->setFont(sized(12, 600));
            m_expiry->setStyleSheet(colourCss(kErrorRed));
            m_expiry->setProperty("expired", true);
            // The expired text is final, so there is nothing left to tick for.
            m_tick.cancel();
            return;
        }
        // With 61,000 ms left and the note "Single use." the line reads "Expires in 1:01. Single
        // use."
        m_expiry->setText(QStringLiteral("Expires in ") + settings_page::mmss(remaining) + QStringLiteral(". ") +
                          m_note);
    }

    async::Scheduler& m_scheduler;
    qint64 m_expiresAt;
    QString m_note;
    QLabel* m_expiry;
    async::TimerHandle m_tick;
};

// An account whose grants cannot be read gets a default-made result instead of an exception. To
// administer takes both the permission to manage the settings and the super administrator's role;
// the role alone is not enough.
SettingsRights settingsRightsFor(const db::User& user) {
    domain::UserGrants grants;
    try {
        grants = services::LocalAuth::grantsFor(user);
    } catch (...) {
        return {};
    }
    const bool manage = domain::effectivePermissions(grants).contains(domain::Permission::manageClinicSettings);
    return {.manageSettings = manage, .administer = manage && grants.roles().contains(domain::Role::superAdmin)};
}

namespace settings_page {

// Under 90 seconds, or with a time ahead of now, this says "just now". From 90,000 ms the minutes
// are cut down, so 90,000 gives "1 minute ago" and 150,000 gives "2 minutes ago". From one hour on
// it gives the local clock time without a date.
QString when(qint64 at, qint64 now) {
    const qint64 d = now - at;
    if (d < 90'000)
        return QStringLiteral("just now");
    if (d >= 3'600'000)
        return QStringLiteral("at ") + QDateTime::fromMSecsSinceEpoch(at).toString(QStringLiteral("HH:mm"));
    const qint64 m = d / 60'000;
    return QString::number(m) + (m == 1 ? QStringLiteral(" minute") : QStringLiteral(" minutes")) +
           QStringLiteral(" ago");
}

// Each unit is rounded down: 59,999 ms is "just now", 60,000 is "1 min ago", 3,600,000 is "1 hour
// ago" and 86,400,000 is "1 day ago". A time ahead of now also reads "just now".
QString ago(qint64 t, qint64 now) {
    const qint64 e = now - t;
    if (e < 60'000)
        return QStringLiteral("just now");
    const qint64 minutes = e / 60'000;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" min ago");
    const qint64 hours = e / 3'600'000;
    if (hours > 23) {
        const qint64 days = e / 86'400'000;
        return QString::number(days) + (days == 1 ? QStringLiteral(" day ago") : QStringLiteral(" days ago"));
    }
    return QString::number(hours) + (hours == 1 ? QStringLiteral(" hour ago") : QStringLiteral(" hours ago"));
}

// Turns a reported platform text into a short name by looking for known words in it. The tests run
// from specific to general and the first match wins; a missing or blank text gives nothing, so no
// tag is drawn.
std::optional<QString> kind(const std::optional<QString>& platform) {
    if (!platform)
        return std::nullopt;
    // The search is made in lower case, so the words listed below have to be written in lower case
    // too.
    const QString p = platform->toLower();
    const auto any = [&p](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&p](const char* w) { return p.contains(QLatin1String(w)); });
    };
    if (any({"windows"}))
        return QStringLiteral("Windows");
    if (any({"android"}))
        return QStringLiteral("Android");
    // Has to stand before the general words further down: "iphone" contains "phone" and would
    // otherwise come out as Android.
    if (any({"ipad", "iphone", "ios"}))
        return QStringLiteral("iOS");
    if (any({"mac"}))
        return QStringLiteral("macOS");
    if (any({"mobile", "tablet", "phone"}))
        return QStringLiteral("Android");
    // An unknown platform is shown as it was reported, with its own capitals and without the outer
    // blanks.
    const QString trimmed = platform->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Rounds up to whole seconds, so "0:00" appears only when no time is left: 1 ms gives "0:01",
// 60,001 ms gives "1:01" and 125,000 ms gives "2:05". Negative values count as zero.
QString mmss(qint64 ms) {
    const qint64 s = ms <= 0 ? 0 : (ms + 999) / 1000;
    return QString::number(s / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Joins both lists into one line per device, newest pairing first. The local list goes first, so
// for a device in both lists the name, platform and address are the local ones, and the internet
// entry only adds its mark and possibly an earlier pairing time.
QList<MergedDevice> merged(const QList<LanDevice>& lan, const QList<InternetDevice>& internet) {
    QList<MergedDevice> lines;
    // Holds indexes because appending to the list may move its elements, which would leave
    // pointers dangling.
    QMap<QString, qsizetype> byKey; // key to index in lines
    for (const LanDevice& d : lan) {
        if (byKey.contains(d.id))
            continue; // one line per device
        byKey.insert(d.id, lines.size());
        // A device already removed gets no revokeId, and without one renderDevices() offers no
        // "Remove".
        lines.append({.id = d.id,
                      .name = d.name,
                      .platform = d.platform,
                      .address = d.address,
                      .lan = true,
                      .internet = false,
                      .lastSeenAt = d.lastSeenAt,
                      .pairedAt = d.pairedAt,
                      .revoked = d.revoked,
                      .revokeId = d.revoked ? std::nullopt : std::optional<QString>(d.id)});
    }
    for (const InternetDevice& d : internet) {
        // An id known from the local list leads to that line. Any other gets the prefix, so a
        // repeated internet id "a1" finds "internet:a1" the second time and is folded into the
        // same line.
        const QString key = byKey.contains(d.id) ? d.id : QStringLiteral("internet:") + d.id;
        if (const auto found = byKey.constFind(key); found != byKey.constEnd()) {
            MergedDevice& line = lines[*found];
            line.internet = true;
            // For a device paired both ways the earlier time is kept, and the sorting below uses
            // it.
            line.pairedAt = std::min(line.pairedAt, d.pairedAt);
            continue;
        }
        byKey.insert(key, lines.size());
        // No revokeId is set here, since the removal offered on this page goes by the ids of the
        // local list.
        lines.append({.id = d.id, .name = d.name, .internet = true, .pairedAt = d.pairedAt});
    }
    // Stable, so devices paired at the same moment keep their order, local ones ahead of internet
    // ones, and rows do not swap places between rebuilds.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const MergedDevice& a, const MergedDevice& b) { return a.pairedAt > b.pairedAt; });
    return lines;
}

// Removal is tested first, so a removed device says so even if it connected before. A device never
// seen falls back to the time of its pairing.
QString status(const MergedDevice& device, qint64 now) {
    if (device.revoked)
        return QStringLiteral("Removed from the local Wi-Fi") +
               (device.internet ? QStringLiteral(" · still paired through the internet") : QString());
    if (!device.lastSeenAt)
        return QStringLiteral("Paired ") + ago(device.pairedAt, now) + QStringLiteral(", not used yet");
    return QStringLiteral("Last connected ") + ago(*device.lastSeenAt, now);
}

} // namespace settings_page

// Builds just the spinner; the cards wait for buildPage(), as several depend on the settings that
// are read.
SettingsScreen::SettingsScreen(async::Scheduler& scheduler, Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_scheduler(scheduler)
    , m_inputs(std::move(inputs)) {
    setObjectName(QStringLiteral("settings-screen"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_progress = centredSpinner(this);
    m_progress->setObjectName(QStringLiteral("settings-progress"));
    m_outer->addWidget(m_progress);
    // The first read waits until the screen is shown.
    ui::qvOnFirstShow(this, [this] {
        async::start(read(QPointer<SettingsScreen>(this), m_inputs.settings));
        // The inputs go in by value: the coroutine calls several of their callbacks in turn and
        // keeps its own copies across the waits.
        async::start(loadDevices(QPointer<SettingsScreen>(this), m_inputs));
    });
}

SettingsScreen::~SettingsScreen() = default;

async::OwnedTask<void> SettingsScreen::read(ui::Shown<SettingsScreen> self, services::SettingsService* settings) {
    std::optional<domain::ClinicSettings> shown;
    std::exception_ptr failure;
    try {
        // A missing service is turned into an exception, so it ends in the same notice as a read
        // that failed.
        if (settings == nullptr)
            throw std::runtime_error("no settings service");
        shown = co_await settings->read();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The sentence takes the spinner's place; without the settings there is no page.
        const QString sentence = ui::humanError(failure, QStringLiteral("read the settings"));
        delete self->m_progress;
        // Cleared together with the delete, so nobody is left with a pointer to the destroyed
        // spinner.
        self->m_progress = nullptr;
        self->m_notice = new ui::QvNotice(sentence, self);
        self->m_notice->setObjectName(QStringLiteral("settings-problem"));
        self->m_problem = sentence;
        self->m_outer->addWidget(self->m_notice, 0, Qt::AlignTop);
        self->m_outer->addStretch(1);
        co_return;
    }
    // shown has a value here: either the read assigned it or the branch above has returned.
    self->buildPage(*shown);
}

// Runs once, after a successful read. The cards appear in the order they are added, and the notice
// is made before the sync card because that card's failure handler uses it.
void SettingsScreen::buildPage(const domain::ClinicSettings& settings) {
    delete m_progress;
    m_progress = nullptr;
    // Keeps what is stored, apart from what the switch shows, so that the switch can be put back
    // whenever a click has moved it.
    m_billingValue = settings.doctorMayEnterAmount;

    auto* scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setObjectName(QStringLiteral("settings-scroll"));
    // The page follows the width of the view, so long texts wrap; that is why no horizontal bar is
    // needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_page = new QWidget;
    m_page->setObjectName(QStringLiteral("settings-page"));
    auto* column = new QVBoxLayout(m_page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    // ---- the saved line, then the problem notice
    m_savedLabel = plain(QStringLiteral("Saved"), sized(13, 600), m_page, false);
    m_savedLabel->setObjectName(QStringLiteral("settings-saved"));
    m_savedLabel->setStyleSheet(colourCss(kSuccessGreen));
    m_savedLabel->setAlignment(Qt::AlignRight);
    // Its line keeps its room while hidden: a switch that saves moves nothing under the pointer.
    QSizePolicy keep = m_savedLabel->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_savedLabel->setSizePolicy(keep);
    m_savedLabel->hide();
    column->addWidget(m_savedLabel);
    // Made empty and hidden; setProblem() fills and shows it, here at the end and after later
    // failures.
    m_notice = new ui::QvNotice(QString(), m_page);
    m_notice->setObjectName(QStringLiteral("settings-problem"));
    m_notice->hide();
    column->addWidget(m_notice);

    // ---- clinic details
    {
        SettingsCard card = settingsCard(QStringLiteral("Clinic"), QStringLiteral("clinic-card"), m_page);
        // Adds one line of caption and value. The fixed caption width keeps the values of both
        // lines in one column.
        const auto row = [&card](const QString& label, const QString& value, const QString& name) {
            auto* line = new QWidget(card.body);
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* caption = plain(label, sized(14), line, false);
            caption->setFixedWidth(110);
            layout->addWidget(caption);
            auto* shown = plain(value, sized(14, 700), line);
            shown->setObjectName(name);
            shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(shown, 1);
            card.column->addWidget(line);
        };
        row(QStringLiteral("Name"), m_inputs.clinicName, QStringLiteral("settings-clinic-name"));
        row(QStringLiteral("Clinic code"), m_inputs.clinicCode, QStringLiteral("settings-clinic-code"));
        column->addWidget(card.card);
    }

    // ---- billing, for an account that manages the clinic's settings
    if (m_inputs.rights.manageSettings) {
        SettingsCard card = settingsCard(QStringLiteral("Billing"), QStringLiteral("billing-card"), m_page);
        m_billing = new ToggleSwitch;
        m_billing->setObjectName(QStringLiteral("billing-switch"));
        m_billing->setChecked(m_billingValue);
        card.column->addWidget(switchRow(QStringLiteral("The doctor sets the consultation amount"),
                                         QStringLiteral("On, the doctor types it at signing. Off, the counter types "
                                                        "it while billing."),
                                         m_billing, card.body));
        connect(m_billing, &ToggleSwitch::clicked, this, [this](bool wanted) {
            // The switch shows the stored value; it moves only once the write succeeded.
            m_billing->setChecked(m_billingValue);
            if (m_savingBilling)
                return;
            // Set before the coroutine starts and cleared by saveBilling() whatever the outcome,
            // so only one write is under way at a time.
            m_savingBilling = true;
            m_billing->setEnabled(false);
            setProblem(std::nullopt);
            // Takes away the mark of an earlier save, which would otherwise seem to confirm this
            // one before it is written.
            setSaved(false);
            async::start(saveBilling(QPointer<SettingsScreen>(this), m_inputs.settings, m_inputs.context, wanted));
        });
        column->addWidget(card.card);
    }

    // ---- your account
    if (m_inputs.onChangeMyPassword) {
        // Built only when the host supplies the callback; without it the page has no account card
        // at all.
        SettingsCard card = settingsCard(QStringLiteral("Your account"), QStringLiteral("account-card"), m_page);
        auto* change = outlined(QStringLiteral("Change my password"), QStringLiteral("change-my-password"), card.body);
        card.column->addWidget(change);
        connect(change, &QPushButton::clicked, this, [this] { callOut(m_inputs.onChangeMyPassword); });
        column->addWidget(card.card);
    }

    // ---- cloud sync
    QPointer<SettingsScreen> self(this);
    // The panel passes a failed check up to the screen, which words it in its notice and names the
    // panel's button for the keyboard. The handler holds a QPointer and reads m_sync when it is
    // called, by which time the assignment here is done.
    m_sync = new CloudSyncPanel(
        m_inputs.syncStatus, m_inputs.syncNow, m_scheduler,
        [self](std::exception_ptr error) {
            if (!self)
                return;
            self->failed(error, QStringLiteral("sync"));
            showAnswer(self, self->m_notice, self->m_sync->checkButton());
        },
        m_page);
    column->addWidget(m_sync);

    // ---- audit log
    {
        SettingsCard card = settingsCard(QStringLiteral("Audit log"), QStringLiteral("audit-card"), m_page);
        card.column->addWidget(plain(QStringLiteral("Everything this clinic's apps did, from every device, every "
                                                    "day — kept on this computer in full."),
                                     sized(14), card.body));
        auto* open = outlined(QStringLiteral("Audit log"), QStringLiteral("open-audit-log"), card.body);
        open->setIcon(ui::qvIcon(ui::IconName::History, ui::qvColour(ui::Colour::Ink), 18));
        card.column->addWidget(open);
        connect(open, &QPushButton::clicked, this, [this] { callOut(m_inputs.onOpenAuditLog); });
        column->addWidget(card.card);
    }

    // ---- WhatsApp and clinic deletion: a super administrator's, and hidden from anyone else
    if (m_inputs.whatsapp && m_inputs.rights.administer)
        column->addWidget(new WhatsAppCard(*m_inputs.whatsapp, settings.whatsappEnabled, m_page));
    // Needs both the host's callbacks and the right to administer; the page is laid out without
    // the card if either is missing.
    if (m_inputs.deleteClinic && m_inputs.rights.administer)
        column->addWidget(
            new DeleteClinicCard(m_inputs.clinicName, m_inputs.clinicCode, *m_inputs.deleteClinic, m_page));

    // ---- about
    {
        SettingsCard card = settingsCard(QStringLiteral("About"), QStringLiteral("about-card"), m_page);
        card.column->addWidget(new ui::QvMadeBy(
            QString::fromUtf8(kAppVersion), [] { (void)QDesktopServices::openUrl(QUrl(QString::fromUtf8(kMakerUrl))); },
            card.body));
        card.column->addWidget(new ui::QvLegalLinks(
            [](const QString& address) { (void)QDesktopServices::openUrl(QUrl(address)); }, card.body));
        column->addWidget(card.card);
    }

    // ---- pharmacy devices
    {
        SettingsCard card = settingsCard(QStringLiteral("Pharmacy devices"), QStringLiteral("devices-card"), m_page);
        // This box lives as long as the page. renderDevices() replaces only the content inside it,
        // so the card itself keeps its place.
        m_devicesBox = new QWidget(card.body);
        auto* box = new QVBoxLayout(m_devicesBox);
        box->setContentsMargins(0, 0, 0, 0);
        card.column->addWidget(m_devicesBox);
        column->addWidget(card.card);
    }
    // Takes up the spare height, so that a short page keeps its cards together at the top.
    column->addStretch(1);

    // The scroll area takes ownership of the page here. Its layout must already be set by then, or
    // the page would not be shown properly.
    scroll->setWidget(m_page);
    m_outer->addWidget(scroll);
    setProblem(m_problem); // a device list may have failed before the settings were read
    // Draws the lists if they have already arrived, otherwise the sentence that says they are
    // being looked for.
    renderDevices();
}

// The status is also kept in m_inputs, because it may come before the page exists; buildPage()
// then hands it to the new panel.
void SettingsScreen::setSyncStatus(const SyncStatus& status) {
    m_inputs.syncStatus = status;
    if (m_sync)
        m_sync->setStatus(status);
}

// Remembers the problem even while there is no notice to show it, and buildPage() applies it
// later. Passing nothing empties and hides the notice.
void SettingsScreen::setProblem(std::optional<QString> problem) {
    m_problem = std::move(problem);
    if (!m_notice)
        return;
    m_notice->setMessage(m_problem.value_or(QString()));
    m_notice->setVisible(m_problem.has_value());
}

// The label keeps its room while hidden, so switching this on or off does not shift the cards
// below.
void SettingsScreen::setSaved(bool saved) {
    m_saved = saved;
    if (m_savedLabel)
        m_savedLabel->setVisible(saved);
}

// The log gets the error's own text, the page a sentence made for the person. doing completes
// both, as in "save the setting".
void SettingsScreen::failed(std::exception_ptr error, const QString& doing) {
    qCInfo(lcScreens).noquote() << "Settings could not" << doing << "-" << domain::errorText(error);
    setProblem(ui::humanError(error, doing));
}

// settings is not null here: the switch exists only on a page that read() built after getting an
// answer through the same pointer. Of stored, refusal and failure exactly one is set once the
// attempt is over.
async::OwnedTask<void> SettingsScreen::saveBilling(ui::Shown<SettingsScreen> self, services::SettingsService* settings,
                                                   services::AuditContext context, bool value) {
    std::optional<domain::ClinicSettings> stored;
    std::optional<QString> refusal;
    std::exception_ptr failure;
    try {
        domain::ClinicSettings::Switches change;
        // Only this switch is filled in; the change says nothing about the others.
        change.doctorMayEnterAmount = value;
        QCoro::Task<domain::ClinicSettings> storing = settings->writeSwitches(std::move(context), change);
        stored = co_await std::move(storing);
    } catch (const services::SettingsError& error) {
        // This error brings its own sentence, which is shown unchanged and not logged here. Its
        // handler has to stand before the general one, which would catch it too.
        refusal = error.message();
    } catch (...) {
        failure = std::current_exception();
    }
    self->m_savingBilling = false;
    // Released before either answer is shown, so that the switch can take the keyboard again.
    self->m_billing->setEnabled(true);
    if (stored) {
        // Takes the value the service reports as stored, not the one asked for, so the switch and
        // m_billingValue agree with what was written.
        self->m_billingValue = stored->doctorMayEnterAmount;
        self->m_billing->setChecked(self->m_billingValue);
        self->setSaved(true);
        showAnswer(self, self->m_savedLabel, self->m_billing);
        co_return;
    }
    if (refusal)
        self->setProblem(refusal);
    else
        self->failed(failure, QStringLiteral("save the setting"));
    showAnswer(self, self->m_notice, self->m_billing);
}

// Asks for the lists one after another and holds them in locals. If one request throws, none of
// the members is touched and the lists of an earlier load stay on the page.
async::OwnedTask<void> SettingsScreen::loadDevices(ui::Shown<SettingsScreen> self, Inputs inputs) {
    std::optional<QList<LanDevice>> lan;
    std::optional<QStringList> addresses;
    std::optional<QList<InternetDevice>> internet;
    try {
        if (inputs.lanDevices)
            lan = co_await inputs.lanDevices();
        if (inputs.lanAddresses)
            addresses = co_await inputs.lanAddresses();
        if (inputs.internetDevices)
            internet = co_await inputs.internetDevices();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        self->failed(failure, QStringLiteral("list the paired devices"));
        co_return;
    }
    // A callback the host did not supply leaves its result unset, which counts as an empty list.
    self->m_lanDevices = lan.value_or(QList<LanDevice>());
    self->m_addresses = addresses.value_or(QStringList());
    self->m_internetDevices = internet.value_or(QList<InternetDevice>());
    // From now on an empty list means that no device is paired; before, renderDevices() says it is
    // still looking.
    self->m_loaded = true;
    self->renderDevices();
}

// The answer may hold a code, a reason for having none, or both; an exception counts as neither
// and also drops the code shown before.
async::OwnedTask<void> SettingsScreen::askCode(ui::Shown<SettingsScreen> self, CloudCode cloudCode, bool forceNew) {
    PairingCode answer;
    std::exception_ptr failure;
    try {
        answer = co_await cloudCode(forceNew);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before renderDevices(), which builds the button anew and would otherwise leave it
    // disabled with its waiting text.
    self->m_asking = false;
    if (failure) {
        self->m_code.reset();
        self->m_expiresAt = 0;
        self->failed(failure, QStringLiteral("create a pairing code"));
    } else {
        self->m_code = answer.code;
        // Without a code the expiry is zeroed too, so no old time is left to be paired with a
        // later code.
        self->m_expiresAt = answer.code ? answer.expiresAt : 0;
        // Shows the reason if there is one; without one this clears the notice.
        self->setProblem(answer.reason);
    }
    // Has to come before the answer is shown: it replaces the button and the code display, and the
    // pointers used below must refer to the new ones.
    self->renderDevices();
    // The button sits at the foot of the page, the reason at its head.
    if (self->m_problem)
        showAnswer(self, self->m_notice, self->m_askButton);
    else if (self->m_codeDisplay)
        showAnswer(self, self->m_codeDisplay, self->m_askButton);
}

async::OwnedTask<void> SettingsScreen::revoke(ui::Shown<SettingsScreen> self, RevokeDevice revokeDevice,
                                              QString deviceId) {
    try {
        QCoro::Task<void> revoking = revokeDevice(deviceId);
        co_await std::move(revoking);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Released before the rebuild, so that the "Remove" buttons come back enabled and the
        // person can try again.
        self->m_removing.reset();
        self->failed(failure, QStringLiteral("remove the device"));
        // showRemoval() looks for the row's button in the content, so the rebuilt content has to
        // be in place first.
        self->renderDevices();
        self->showRemoval(deviceId);
        co_return;
    }
    self->m_removing.reset();
    self->renderDevices();
    // Reads the lists again so that the row shows the device's new state. A failure in there is
    // reported by loadDevices() itself and does not throw into this coroutine.
    co_await loadDevices(self, self->m_inputs);
    // Checked once more because the screen may have gone while the lists were being read.
    if (self)
        self->showRemoval(deviceId);
}

// Finds the row by the object names renderDevices() gives it. The id passed in is the local one,
// which names both the row and its button. The status label is searched within the row, as every
// row has one of that name. If the device is no longer listed, nothing is shown.
void SettingsScreen::showRemoval(const QString& deviceId) {
    if (!m_devicesContent)
        return;
    if (m_problem) {
        // The reason stands at the head of the page, the row far below it.
        showAnswer(this, m_notice, m_devicesContent->findChild<QWidget*>(QStringLiteral("device-remove-") + deviceId));
        return;
    }
    // Its "Remove" is gone with the pairing: the row's own line says what became of it.
    if (QWidget* row = m_devicesContent->findChild<QWidget*>(QStringLiteral("device-") + deviceId))
        if (auto* status = row->findChild<QLabel*>(QStringLiteral("device-status")))
            showAnswer(this, status);
}

// Merged afresh on each call, so there is no third list to keep in step with the two stored ones.
QList<MergedDevice> SettingsScreen::devices() const {
    return settings_page::merged(m_lanDevices, m_internetDevices);
}

// Rebuilds the whole content of the devices card from the members: addresses, device rows, code
// and button. Callers change the members first and then call this; pointers into the old content
// must not be used afterwards.
void SettingsScreen::renderDevices() {
    // The lists can arrive before the page is built. They are kept in the members, and buildPage()
    // draws them at its end.
    if (!m_devicesBox)
        return;
    // Remembered because swapping the content changes the page's height, which could move the view
    // away from the row in use.
    const int scrolled = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    // Later: the button that asked for this may be the one emitting now.
    if (m_devicesContent) {
        // Hidden at once so that the layout gives it no room beside the new content until it is
        // really deleted.
        m_devicesContent->hide();
        m_devicesContent->deleteLater();
    }
    auto* content = new QWidget(m_devicesBox);
    m_devicesContent = content;
    // The old button goes with the old content. The pointer is set again only if a new button is
    // built below.
    m_askButton = nullptr;
    m_devicesBox->layout()->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    if (!m_addresses.isEmpty()) {
        column->addWidget(subhead(QStringLiteral("This computer"), content));
        QFont mono(QStringLiteral("monospace"));
        // Asks for any fixed-width font if no family of the name above is installed.
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(13);
        for (const QString& address : m_addresses) {
            auto* line = plain(address, mono, content, false);
            line->setObjectName(QStringLiteral("lan-address"));
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(line);
        }
    }
    column->addWidget(divider(content));
    column->addWidget(subhead(QStringLiteral("Paired devices"), content));

    const qint64 now = m_scheduler.now();
    const QList<MergedDevice> lines = devices();
    // Three cases: still looking, nothing paired, or rows. Until the first load has succeeded, the
    // loop below is given an empty list.
    if (!m_loaded) {
        auto* looking = plain(QStringLiteral("Looking for tablets paired with this computer…"), sized(14), content);
        looking->setObjectName(QStringLiteral("devices-looking"));
        column->addWidget(looking);
    } else if (lines.isEmpty()) {
        auto* none = plain(QStringLiteral("No tablet has paired with this computer yet."), sized(14), content);
        none->setObjectName(QStringLiteral("devices-empty"));
        column->addWidget(none);
    }
    for (const MergedDevice& device : m_loaded ? lines : QList<MergedDevice>()) {
        auto* row = new QWidget(content);
        // showRemoval() finds the row again by this name, so the two have to match.
        row->setObjectName(QStringLiteral("device-") + device.id);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* name = plain(device.name, sized(14, 600), row);
        name->setObjectName(QStringLiteral("device-name"));
        texts->addWidget(name);
        auto* tags = new QWidget(row);
        auto* flow = new ui::QvFlowLayout(4, 4, tags);
        if (const std::optional<QString> k = settings_page::kind(device.platform))
            flow->addWidget(tag(*k, false, TagTone::neutral, tags));
        if (device.lan)
            flow->addWidget(tag(QStringLiteral("Local Wi-Fi"), true, TagTone::neutral, tags));
        if (device.internet)
            flow->addWidget(tag(QStringLiteral("Internet"), true, TagTone::neutral, tags));
        // Being connected is judged by local contact alone, so a line from the internet list only,
        // or a removed device, gets neither tag.
        if (device.lan && !device.revoked) {
            // A device never seen counts as offline, and the test for a value keeps the
            // subtraction from reading an empty one. Seen 120,000 ms ago is connected, 120,001 ms
            // ago is offline.
            const bool connected = device.lastSeenAt && now - *device.lastSeenAt <= kConnectedWithinMs;
            flow->addWidget(connected ? tag(QStringLiteral("Connected"), false, TagTone::good, tags)
                                      : tag(QStringLiteral("Offline"), false, TagTone::muted, tags));
        }
        texts->addWidget(tags);
        // Captures the two pointers by value, as row and texts are new for each device. The fixed
        // caption width lines up the figures.
        const auto detail = [row, texts](const QString& label, const QString& value) {
            auto* box = new QWidget(row);
            auto* l = new QHBoxLayout(box);
            l->setContentsMargins(0, 0, 0, 0);
            auto* caption = plain(label, sized(12), box, false);
            caption->setFixedWidth(52);
            l->addWidget(caption);
            const QFont figures = sized(12);
            auto* shown = plain(value, figures, box);
            shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
            l->addWidget(shown, 1);
            texts->addWidget(box);
        };
        if (device.address)
            detail(QStringLiteral("IP"), *device.address);
        detail(QStringLiteral("Device"), device.id);
        auto* status = plain(settings_page::status(device, now), sized(12), row);
        status->setObjectName(QStringLiteral("device-status"));
        texts->addWidget(status);
        line->addLayout(texts, 1);
        // Three things are needed: a pairing that can still be removed, the right to manage the
        // settings, and a host that can carry out the removal.
        if (device.revokeId && m_inputs.rights.manageSettings && m_inputs.revokeDevice) {
            const QString id = *device.revokeId;
            const bool removing = m_removing == id;
            auto* remove = new QPushButton(removing ? QStringLiteral("Removing…") : QStringLiteral("Remove"), row);
            remove->setObjectName(QStringLiteral("device-remove-") + id);
            remove->setProperty("variant", QStringLiteral("text"));
            // While one removal runs, the button of every row is disabled, since m_removing holds
            // a single id.
            remove->setEnabled(!m_removing);
            // id is copied into the handler, because the list this loop runs over is gone by the
            // time of a click.
            connect(remove, &QPushButton::clicked, this, [this, id] {
                if (m_removing)
                    return;
                // Set before renderDevices(), which reads it to write "Removing…" on this row and
                // to disable the others.
                m_removing = id;
                setProblem(std::nullopt);
                renderDevices();
                async::start(revoke(QPointer<SettingsScreen>(this), m_inputs.revokeDevice, id));
            });
            line->addWidget(remove, 0, Qt::AlignTop);
        }
        column->addWidget(row);
    }
    column->addWidget(divider(content));

    // The old display belongs to the content being deleted. Without a code the pointer stays null,
    // and askCode() tests for that.
    m_codeDisplay = nullptr;
    if (m_code) {
        m_codeDisplay =
            new PairingCodeDisplay(m_scheduler, *m_code, m_expiresAt, QStringLiteral("Single use."), content);
        column->addWidget(m_codeDisplay);
        // The QR holds the encoded link, made from the code and the clinic's name, not the bare
        // digits shown above it.
        const QString data = domain::PairingLink(*m_code, m_inputs.clinicName).encode();
        auto* qr =
            new ui::QvQr(data, 180, QStringLiteral("Pairing code ") + *m_code + QStringLiteral(" as a QR"), content);
        qr->setObjectName(QStringLiteral("internet-code-qr"));
        column->addWidget(qr, 0, Qt::AlignHCenter);
        auto* caption = plain(QStringLiteral("Or send this to the pharmacy to scan. There is no address in it — this "
                                             "route goes through Vostrel wherever the counter is."),
                              sized(12), content);
        caption->setAlignment(Qt::AlignCenter);
        column->addWidget(caption);
    }
    if (m_inputs.rights.manageSettings && m_inputs.cloudCode) {
        // A running request outranks a code already on show, so the waiting text appears in both
        // cases.
        auto* ask = outlined(m_asking ? QStringLiteral("Asking Vostrel…")
                             : m_code ? QStringLiteral("Show a new internet code")
                                      : QStringLiteral("Show an internet code"),
                             QStringLiteral("internet-code-button"), content);
        ask->setEnabled(!m_asking);
        connect(ask, &QPushButton::clicked, this, [this] {
            if (m_asking)
                return;
            // Set before renderDevices() so that the new button is drawn disabled; askCode()
            // clears it again.
            m_asking = true;
            setProblem(std::nullopt);
            // A new code is demanded only when one is already on show, in line with the button's
            // text; the first request leaves that to the host.
            const bool forceNew = m_code.has_value();
            renderDevices();
            async::start(askCode(QPointer<SettingsScreen>(this), m_inputs.cloudCode, forceNew));
        });
        column->addWidget(ask);
        // Kept so that askCode() can name the button when it shows its answer.
        m_askButton = ask;
    }
    // Shown now rather than a turn later, so that what an answer points at can take the keyboard.
    content->show();
    // Done last, with the new content in place; a scroll bar limits the value to its range, so a
    // page that became shorter ends at its foot.
    if (m_scroll)
        m_scroll->verticalScrollBar()->setValue(scrolled);
}

} // namespace qv::screens
