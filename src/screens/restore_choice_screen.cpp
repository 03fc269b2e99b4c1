/*
 * Holds two cards of choices and one progress card on a single page, and refresh() swaps between
 * them by m_busy. Each button starts a coroutine that turns the screen busy and awaits the host's
 * callback. If the callback throws, the choices return with a sentence in the flag above them. If
 * it completes, the screen stays busy until the host takes it away. During a restore the callback
 * reports its count through reportProgress(), which stores it and redraws the bar.
 */
#include "screens/restore_choice_screen.h"

#include "async/start.h"
#include "screens/onboarding_page.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/flow_layout.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>

namespace qv::screens {

namespace {

// The bar counts thousandths instead of records, because QProgressBar works in int while the
// record counts are qint64.
constexpr int kBarSteps = 1000;

// label is what the person reads; kind is the key looked up in the holdings and also ends the
// figure's object name.
struct CountRow {
    const char* label;
    const char* kind;
};
// The figures appear in this order. The size is written out, so adding a row means raising the 5
// as well.
constexpr std::array<CountRow, 5> kCounts{{
    {"Patients", "patient"},
    {"Visits", "visit"},
    {"Prescriptions", "prescription_item"},
    {"Bills", "bill"},
    {"Staff", "user"},
}};

// Returns the widget and, through the pointer, its layout to fill. The widget has no parent yet:
// the caller must place it in something that takes ownership.
QWidget* column(QVBoxLayout** layout, int spacing) {
    auto* widget = new QWidget;
    *layout = new QVBoxLayout(widget);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return widget;
}

QWidget* counts(const sync::CloudHoldings& holdings) {
    auto* box = new QWidget;
    auto* flow = new ui::QvFlowLayout(24, 12, box);
    int lineHeight = 0;
    for (const CountRow& row : kCounts) {
        const QString kind = QString::fromLatin1(row.kind);
        auto* stat = new ui::QvStat(QString::number(holdings[kind]), QString::fromLatin1(row.label));
        stat->setObjectName(QStringLiteral("restore-count-") + kind);
        stat->setMinimumWidth(72);
        flow->addWidget(stat);
        // Keeps the tallest figure's height, so the minimum set below fits a full row whichever
        // figure is largest.
        lineHeight = qMax(lineHeight, stat->sizeHint().height());
    }
    // At least one whole line, whatever height an enclosing layout last asked of the flow.
    box->setMinimumHeight(lineHeight);
    return box;
}

} // namespace

// The holdings are fixed for the life of the screen, so the figures and the empty note are built
// once here; refresh() handles what changes later.
RestoreChoiceScreen::RestoreChoiceScreen(QString clinicName, sync::CloudHoldings holdings, Restore restore,
                                         StartEmpty startEmpty, QWidget* parent)
    : QWidget(parent)
    , m_holdings(std::move(holdings))
    , m_restore(std::move(restore))
    , m_startEmpty(std::move(startEmpty)) {
    QVBoxLayout* choices = nullptr;
    m_choices = column(&choices, 16);
    m_flag = new ui::QvFlag(QString(), false);
    m_flag->setObjectName(QStringLiteral("restore-message"));
    choices->addWidget(m_flag);

    QVBoxLayout* bring = nullptr;
    QWidget* bringBody = column(&bring, 12);
    bring->addWidget(new ui::QvSectionHead(QStringLiteral("Bring my records to this computer")));
    bring->addWidget(plainText(QStringLiteral("Every patient, visit, prescription and bill, exactly as they are now — "
                                              "not a nightly copy, so nothing is missing from today.")));
    bring->addWidget(counts(m_holdings));
    m_restoreButton = new QPushButton(QStringLiteral("Restore my records"));
    m_restoreButton->setObjectName(QStringLiteral("restore-records"));
    connect(m_restoreButton, &QPushButton::clicked, this, &RestoreChoiceScreen::restore);
    bring->addWidget(m_restoreButton);
    choices->addWidget(new ui::QvCard(bringBody));

    QVBoxLayout* fresh = nullptr;
    QWidget* freshBody = column(&fresh, 12);
    fresh->addWidget(new ui::QvSectionHead(QStringLiteral("Start this computer empty")));
    fresh->addWidget(plainText(QStringLiteral("This computer holds only what happens from now on. Your records stay in "
                                              "the cloud, untouched, and can be brought down here later.")));
    m_startButton = new QPushButton(QStringLiteral("Start empty"));
    m_startButton->setObjectName(QStringLiteral("start-empty"));
    m_startButton->setProperty("variant", QStringLiteral("outlined"));
    connect(m_startButton, &QPushButton::clicked, this, &RestoreChoiceScreen::startEmpty);
    fresh->addWidget(m_startButton);
    choices->addWidget(new ui::QvCard(freshBody));

    // Explains the disabled restore button: refresh() switches it off on the same zero total,
    // while starting empty remains possible.
    if (m_holdings.total == 0) {
        QLabel* note = plainText(
            QStringLiteral("There is nothing in the cloud for this clinic yet, so there is nothing to bring down."));
        note->setObjectName(QStringLiteral("restore-empty-note"));
        note->setAlignment(Qt::AlignHCenter);
        note->setFont(ui::qvFont(ui::TextStyle::BodySmall));
        choices->addWidget(note);
    }

    QVBoxLayout* progress = nullptr;
    QWidget* progressBody = column(&progress, 12);
    progress->addWidget(new ui::QvSectionHead(QStringLiteral("Bringing your clinic down")));
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("restore-progress"));
    m_bar->setTextVisible(false);
    // Twice the 4 px corner radius in the style below, which gives the bar fully round ends.
    m_bar->setFixedHeight(8);
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 4px; background: %1; }"
                                        "QProgressBar::chunk { border-radius: 4px; background: %2; }")
                             .arg(ui::qvCssColour(ui::Colour::PaleBlue), ui::qvCssColour(ui::Colour::Primary)));
    progress->addWidget(m_bar);
    m_progressText = plainText(QString());
    m_progressText->setObjectName(QStringLiteral("restore-progress-text"));
    progress->addWidget(m_progressText);
    QLabel* leaveOpen = plainText(QStringLiteral("Please leave this window open. Nothing is lost if it is interrupted "
                                                 "— it picks up where it stopped."));
    leaveOpen->setFont(ui::qvFont(ui::TextStyle::BodySmall));
    progress->addWidget(leaveOpen);
    m_progressCard = new ui::QvCard(progressBody);

    QVBoxLayout* all = nullptr;
    // No spacing is needed, as refresh() shows just one of the two children at a time.
    QWidget* body = column(&all, 0);
    all->addWidget(m_choices);
    all->addWidget(m_progressCard);

    auto* band = new ui::QvBrandHeader(ui::qvScreenTitle(QStringLiteral("Restore")), clinicName);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(onboardingPage(band, body, 520));
    refresh();
}

// Repeats the button's own condition: with a total of 0 there is nothing to bring down.
void RestoreChoiceScreen::restore() {
    if (m_busy || m_holdings.total == 0)
        return;
    async::start(runRestore(this));
}

// Unlike restore(), this does not look at the total, since an empty start is possible with or
// without records in the cloud.
void RestoreChoiceScreen::startEmpty() {
    if (m_busy)
        return;
    async::start(runStartEmpty(this));
}

async::OwnedTask<void> RestoreChoiceScreen::runRestore(ui::Shown<RestoreChoiceScreen> owner) {
    Q_UNUSED(owner);
    // The progress comes while the restore waits: only a page still shown takes it.
    const async::Owner shown = ui::whileShown(this);
    m_busy = true;
    m_message.reset();
    // Cleared for each attempt, so that a retry does not open with the count the failed one
    // reached.
    m_done = 0;
    refresh();
    // The callback may be kept and called by the host's code, so it tests that the page is still
    // shown before it touches the screen. The reported total is ignored; the bar measures against
    // the holdings.
    const Progress progress = [this, shown](qint64 done, qint64) {
        if (shown.alive())
            reportProgress(done);
    };
    bool failed = false;
    // Any exception counts as a failure and leads to the same sentence; its own text is not shown.
    try {
        co_await m_restore(progress);
    } catch (...) {
        failed = true;
    }
    // Returns with m_busy still set, which keeps the guards in restore() and startEmpty() closed
    // after a success.
    if (!failed)
        co_return;
    m_busy = false;
    m_message = QStringLiteral("Could not bring the records down. They are still in the cloud — try again, or start "
                               "fresh and restore later.");
    // The flag and the button are hidden while busy; this brings them back before the next call
    // points the person to them.
    refresh();
    // The flag above both cards says why: the button pressed tries again when both are seen
    // together, else the flag holds the keyboard in view.
    ui::qvShowRefusal(m_flag, m_restoreButton);
}

// Follows the same course as runRestore(), but the callback takes no progress function, so m_done
// is left alone.
async::OwnedTask<void> RestoreChoiceScreen::runStartEmpty(ui::Shown<RestoreChoiceScreen> owner) {
    Q_UNUSED(owner);
    m_busy = true;
    m_message.reset();
    refresh();
    bool failed = false;
    try {
        co_await m_startEmpty();
    } catch (...) {
        failed = true;
    }
    if (!failed)
        co_return;
    m_busy = false;
    m_message = QStringLiteral("Could not finish setting up this computer. Try again.");
    // As in runRestore(), the choices have to be visible again before the refusal is shown on
    // them.
    refresh();
    ui::qvShowRefusal(m_flag, m_startButton);
}

void RestoreChoiceScreen::reportProgress(qint64 done) {
    m_done = done;
    refresh();
}

void RestoreChoiceScreen::refresh() {
    m_choices->setVisible(!m_busy);
    m_progressCard->setVisible(m_busy);
    m_flag->setVisible(m_message.has_value());
    m_flag->setText(m_message.value_or(QString()));
    m_restoreButton->setEnabled(m_holdings.total != 0);
    // Also keeps the division below from dividing by zero.
    if (m_holdings.total != 0) {
        // With 100 of 400 records the fraction is 0.25 and the bar stands at 250 of 1000. The
        // bounds keep the bar within its range if the count reported passes the total.
        const double fraction = qBound(0.0, static_cast<double>(m_done) / static_cast<double>(m_holdings.total), 1.0);
        m_bar->setRange(0, kBarSteps);
        m_bar->setValue(qRound(fraction * kBarSteps));
        m_progressText->setText(QStringLiteral("%1 of %2 records").arg(m_done).arg(m_holdings.total));
    } else {
        m_bar->setRange(0, 0); // runs without a fraction
        m_progressText->setText(QStringLiteral("Finishing up…"));
    }
}

} // namespace qv::screens
