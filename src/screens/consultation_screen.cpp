/*
 * Runs the page where a doctor records a consultation: helpers turn amounts, ages and days into
 * text and back, and the page builds the form, stores drafts and follows the patient's record. On
 * an unsigned visit an edit goes through queueSave(), which raises m_editGeneration and restarts a
 * timer. The timer or flushDraft() then stores a snapshot through storeDraft(), which raises
 * m_storedGeneration on success; the gap between the counters tells whether a draft is still owed.
 * The prescription is edited as text and written into the shared m_lines when a draft is taken.
 * refresh() and refreshHead() bring state to the widgets.
 */
#include "screens/consultation_screen.h"

#include "screens/logging.h"

#include "async/start.h"
#include "domain/calendar_day.h"
#include "domain/follow_up.h"
#include "screens/history_table.h"
#include "screens/next_visit_picker.h"
#include "screens/patient_file_panel.h"
#include "ui/age_entry.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/rail.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDate>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace qv::screens {

using namespace qv::ui;
using services::PatientRecord;

// ---- Pure helpers ---------------------------------------------------------------------

std::optional<qint64> readAmountPaise(const QString& text) {
    // Works digit by digit in integers, so no rounding error of a floating-point number can creep
    // in. "12.5" gives 1250, ".5" gives 50 and "12." gives 1200, while a sign, a comma, an inner
    // space or a second point gives nothing.
    const QString trimmed = text.trimmed();
    qint64 whole = 0;
    int wholeDigits = 0;
    int fraction[3] = {0, 0, 0};
    int fractionDigits = 0;
    bool point = false;
    for (QChar c : trimmed) {
        if (c == u'.') {
            if (point)
                return std::nullopt;
            point = true;
            continue;
        }
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (!point) {
            // Beyond fifteen digits an amount is not money any more; never let it wrap.
            if (++wholeDigits > 15)
                return std::nullopt;
            whole = whole * 10 + digit;
        } else {
            // Decimals past the third are counted but not kept: the count only has to show that
            // some digit was typed.
            if (fractionDigits < 3)
                fraction[fractionDigits] = digit;
            ++fractionDigits;
        }
    }
    // Catches an empty text and a lone point, which pass the loop without holding a number.
    if (wholeDigits == 0 && fractionDigits == 0)
        return std::nullopt;
    // Nearest paisa, half up: only the third decimal decides.
    const qint64 paise = whole * 100 + fraction[0] * 10 + fraction[1] + (fraction[2] >= 5 ? 1 : 0);
    return paise;
}

// Gives text that readAmountPaise() reads back to the same value: 12000 becomes "120", 12345
// becomes "123.45" and 12005 becomes "120.05", where the padding keeps five paise from reading as
// fifty. No amount, zero and a negative one all leave the field empty, so its hint shows.
QString amountFieldText(std::optional<qint64> paise) {
    if (!paise || *paise <= 0)
        return QString();
    if (*paise % 100 == 0)
        return QString::number(*paise / 100);
    return QString::number(*paise / 100) + u'.' + QStringLiteral("%1").arg(*paise % 100, 2, 10, QLatin1Char('0'));
}

// Looks for a number before a small "y" and one before a small "m" anywhere in the label: "3y 4m"
// becomes "3 years 4 months" and "1y" becomes "1 year". A label with neither, such as one in days,
// comes back unchanged.
QString ageInWords(const QString& ageLabel) {
    static const QRegularExpression yearsPattern(QStringLiteral("([0-9]+)\\s*y"));
    static const QRegularExpression monthsPattern(QStringLiteral("([0-9]+)\\s*m"));
    const QRegularExpressionMatch y = yearsPattern.match(ageLabel);
    const QRegularExpressionMatch m = monthsPattern.match(ageLabel);
    if (!y.hasMatch() && !m.hasMatch())
        return ageLabel;
    const qint64 years = y.hasMatch() ? y.captured(1).toLongLong() : 0;
    const qint64 months = m.hasMatch() ? m.captured(1).toLongLong() : 0;
    auto part = [](qint64 n, const QString& unit) {
        return QString::number(n) + u' ' + unit + (n == 1 ? QString() : QStringLiteral("s"));
    };
    QStringList parts;
    // A zero part is dropped when the other can speak for it: "0y 5m" gives "5 months" and "2y 0m"
    // gives "2 years". For "0y 0m" the years are dropped and the months kept, so the result is "0
    // months" and not an empty text.
    if (y.hasMatch() && (years > 0 || !m.hasMatch()))
        parts << part(years, QStringLiteral("year"));
    if (m.hasMatch() && (months > 0 || !y.hasMatch() || years == 0))
        parts << part(months, QStringLiteral("month"));
    return parts.join(u' ');
}

// Accepts the letter or the whole word in any case, with spaces around it. Another word is only
// recased, so "UNKNOWN" becomes "Unknown"; a missing or blank value gives nothing, which
// refreshHead() shows as not recorded. That method also compares with "Male" and "Female" to
// choose the glyph, so the spellings must agree.
std::optional<QString> sexInWords(const std::optional<QString>& gender) {
    if (!gender || gender->trimmed().isEmpty())
        return std::nullopt;
    const QString word = gender->trimmed().toUpper();
    if (word == u"M" || word == u"MALE")
        return QStringLiteral("Male");
    if (word == u"F" || word == u"FEMALE")
        return QStringLiteral("Female");
    if (word == u"O" || word == u"OTHER")
        return QStringLiteral("Other");
    return word.left(1) + word.mid(1).toLower();
}

QString dayInWords(const QString& day) {
    static const std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The month names are fixed instead of taken from the system's locale, so the fifth of March
    // 2024 reads "5 Mar 2024" on any machine. Months count from 1 and the array from 0. A day that
    // cannot be read gives an empty text.
    const auto read = domain::CalendarDay::read(day);
    if (!read)
        return QString();
    return QString::number(read->day()) + u' ' + QString::fromLatin1(kMonths[static_cast<size_t>(read->month() - 1)]) +
           u' ' + QString::number(read->year());
}

namespace {

// How far a text is past the bound of its kind once stored; 0 within it.
qsizetype charsOver(const QString& text, domain::TextKind kind) {
    // Measures the stored form and not the typed one, so that the count agrees with what would be
    // stored. With a bound of 10, a stored form of 12 characters gives 2 and one of 7 gives 0, not
    // -3.
    return std::max<qsizetype>(0, domain::charCount(domain::storedForm(text, kind)) - domain::mostCharsOf(kind));
}

// Takes the worst field of the line, not the sum: a medicine over by 3 with instructions over by 5
// gives 5. The result is 0 exactly when all four fields fit.
qsizetype charsOver(const PrescriptionLine& line) {
    const services::PrescribedLine record = line.toRecord();
    return std::max({charsOver(record.medicine, domain::TextKind::line),
                     charsOver(record.timing.value_or(QString()), domain::TextKind::line),
                     charsOver(record.meal.value_or(QString()), domain::TextKind::line),
                     charsOver(record.instructions.value_or(QString()), domain::TextKind::text)});
}

QString characters(qsizetype count) {
    return count == 1 ? QStringLiteral("1 character") : QString::number(count) + QStringLiteral(" characters");
}

// What the patient said at the counter, as the draft carries it on: the counter's text
// within the rule the draft is held to, so an older token's complaint never stops a save.
std::optional<QString> carriedComplaint(const std::optional<QString>& said) {
    if (!said)
        return std::nullopt;
    QString text = domain::typedText(*said, domain::FieldShape::text).trimmed();
    // cut counts UTF-16 units while chars counts characters, and a surrogate pair moves cut by
    // two. With a bound of two characters, a letter, an emoji and a letter would be cut after
    // three units, keeping the emoji whole instead of leaving half of it at the end.
    qsizetype cut = 0;
    for (qsizetype chars = 0; cut < text.size() && chars < domain::kMostTextChars; ++chars)
        cut += text.at(cut).isHighSurrogate() && cut + 1 < text.size() ? 2 : 1;
    text.truncate(cut);
    return text;
}

// Glyphs of the icon font that the kit's icon list does not name.
constexpr char16_t kMaleGlyph = 0xe58e;
constexpr char16_t kFemaleGlyph = 0xe590;

QPixmap glyphPixmap(QChar glyph, const QColor& colour, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setFont(qvIconFont(size));
    painter.setPen(colour);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString(glyph));
    return pixmap;
}

// A text editor that shows exactly its number of lines: no fewer, no more.
class LinesEdit : public QPlainTextEdit {
public:
    LinesEdit(int lines, QWidget* parent = nullptr)
        : QPlainTextEdit(parent)
        , m_lines(lines) {
        // Tab has to leave the box for the page's keyboard order to work; otherwise it would be
        // typed into the text.
        setTabChangesFocus(true);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
    }
    // Both hints give the same height, and the vertical policy is Fixed, so a layout can neither
    // squeeze nor stretch the box away from its line count.
    QSize sizeHint() const override { return QSize(240, heightFor()); }
    QSize minimumSizeHint() const override { return QSize(120, heightFor()); }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Shift+Enter signs (the page's key, which sees the first press); the repeats of a
        // held key reach the field and must not add line breaks meanwhile.
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && event->modifiers().testFlag(Qt::ShiftModifier)) {
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        // What the frame, the style's padding and the scroll bars take is known only once
        // the viewport has been placed: follow it.
        const int chrome = height() - viewport()->height();
        if (chrome != m_chrome) {
            m_chrome = chrome;
            setFixedHeight(heightFor());
        }
    }

private:
    // For a line height of 16.4, five lines, a document margin of 4 and a chrome of 4, the result
    // is 17 x 5 + 8 + 1 + 4 = 98. Rounding the line up before multiplying matters: 16.4 x 5 would
    // be three pixels short.
    int heightFor() const {
        // The plain-text layout places each line on whole pixels, and counts a line as shown
        // only with one pixel to spare below the margins.
        const QFontMetricsF metrics(font());
        const double line = std::ceil(std::max(metrics.lineSpacing(), metrics.height()));
        return static_cast<int>(std::ceil(line * m_lines + 2 * document()->documentMargin())) + 1 + m_chrome;
    }
    // A starting value for the size hints, replaced by the measured one at the first resize that
    // finds a different figure.
    int m_chrome = 4;
    int m_lines;
};

// A small semi-bold label with its value beneath in larger type.
QWidget* stated(const QString& label, const QString& value, const QString& key) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* caption = ui::qvPlainLabel(label, box);
    caption->setFont(qvSizedFont(TextStyle::BodySmall, 12, 600));
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
    column->addWidget(caption);
    auto* shown = ui::qvPlainLabel(value, box);
    shown->setObjectName(key);
    shown->setWordWrap(true);
    shown->setFont(qvFont(TextStyle::BodyLarge));
    column->addWidget(shown);
    return box;
}

// A pill with an icon and a text: light blue with a blue border and bold text, or grey and
// of medium weight when the value is not recorded.
void setBadge(QLabel* badge, QLabel* icon, const QPixmap& pixmap, const QString& text, bool muted) {
    badge->setText(text);
    const QString style = muted ? QStringLiteral("color: %1; font-weight: 500;").arg(qvCssColour(Colour::Ink))
                                : QStringLiteral("color: %1; font-weight: 700;").arg(qvCssColour(Colour::DeepBlue));
    badge->setStyleSheet(style);
    icon->setPixmap(pixmap);
    // The label must sit directly in a widget made by pill(), because its parent is the one styled
    // here. The style is tied to that widget's object name, so the border and background do not
    // spread to the icon and text inside it.
    QWidget* pill = badge->parentWidget();
    pill->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border: 1px solid %3; border-radius: 12px; }")
                            .arg(pill->objectName(), qvCssColour(muted ? Colour::PaleGrey : Colour::PaleBlue),
                                 qvCssColour(muted ? Colour::PaleGrey : Colour::Primary)));
}

// The badge keyed `key`, its text keyed `key` + "-text".
QWidget* pill(const QString& key, QLabel** icon, QLabel** text, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(key);
    box->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(8, 2, 10, 2);
    row->setSpacing(4);
    *icon = new QLabel(box);
    row->addWidget(*icon);
    *text = ui::qvPlainLabel(QString(), box);
    (*text)->setObjectName(key + QStringLiteral("-text"));
    row->addWidget(*text);
    return box;
}

// A text in another form gives an invalid QDate, not an error.
QDate toQDate(const QString& day) {
    return QDate::fromString(day, QStringLiteral("yyyy-MM-dd"));
}

// A draft store started by a page that is going away: nobody is left to show its outcome.
QCoro::Task<void> storeOrphan(std::function<QCoro::Task<void>(DraftValues)> save, DraftValues values) {
    // The callback and the values are held by value in this coroutine's frame, so the store can
    // finish after the page that started it has been destroyed.
    QCoro::Task<void> storing = save(std::move(values));
    co_await std::move(storing);
}

// Drops the page's result, turning the push into a task that can be started with nobody waiting
// for an answer.
QCoro::Task<void> awaitPage(QCoro::Task<PageResult> shown) {
    co_await std::move(shown);
}

} // namespace

// One field past its bound is enough to fail the line, as charsOver() reports the worst of them.
bool fitsItsBounds(const PrescriptionLine& line) {
    return charsOver(line) == 0;
}

// ---- The page -------------------------------------------------------------------------

ConsultationScreen::ConsultationScreen(ConsultationValues values, ConsultationCallbacks callbacks,
                                       async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent)
    , m_values(std::move(values))
    , m_callbacks(std::move(callbacks))
    , m_scheduler(scheduler)
    , m_lines(m_values.lines ? m_values.lines : std::make_shared<QList<PrescriptionLine>>()) {
    setObjectName(QStringLiteral("consultation-screen"));
    // Read once for building: a visit that is signed and paid gets read-only editors, no amount
    // field and no sign button. The handlers ask locked() again when they run.
    const bool isLocked = locked();

    // Header: title, age and sex badges and the patient code, the edit action, and in the
    // narrow layout the button that opens the patient file.
    auto* ageAndSex = new QWidget;
    auto* badges = new QvFlowLayout(8, 4, ageAndSex);
    badges->setContentsMargins(0, 0, 0, 0);
    // The pills are created empty; pill() hands back their icon and text labels, which
    // refreshHead() fills through setBadge().
    badges->addWidget(pill(QStringLiteral("head-age"), &m_headAgeIcon, &m_headAge, ageAndSex));
    badges->addWidget(pill(QStringLiteral("head-sex"), &m_headSexIcon, &m_headSex, ageAndSex));
    m_headCode = ui::qvPlainLabel(QString(), ageAndSex);
    m_headCode->setObjectName(QStringLiteral("head-code"));
    m_headCode->setFont(qvFont(TextStyle::BodySmall));
    badges->addWidget(m_headCode);

    m_editAction = new QToolButton;
    m_editAction->setObjectName(QStringLiteral("edit-patient"));
    m_editAction->setToolTip(QStringLiteral("Edit patient details"));
    m_editAction->setIcon(qvIcon(IconName::Edit, qvColour(Colour::Primary), 20));
    m_editAction->setAutoRaise(true);
    // Focus by click only keeps the head's buttons out of the Tab order, so Tab stays with the
    // form.
    m_editAction->setFocusPolicy(Qt::ClickFocus);
    connect(m_editAction, &QToolButton::clicked, this, [this] {
        // The record is an optional inside an optional: the outer one is empty until a first value
        // arrives, the inner one when the value that arrived holds no record. Both must be filled
        // before the summary can be read.
        if (m_callbacks.onEditPatient && m_record && *m_record)
            guarded([&] { m_callbacks.onEditPatient((*m_record)->summary); }, QStringLiteral("open the patient"),
                    m_editAction);
    });
    m_fileAction = new QToolButton;
    m_fileAction->setObjectName(QStringLiteral("open-patient-file"));
    m_fileAction->setToolTip(QStringLiteral("Patient file"));
    m_fileAction->setIcon(qvIcon(IconName::Description, qvColour(Colour::Primary), 20));
    m_fileAction->setAutoRaise(true);
    m_fileAction->setFocusPolicy(Qt::ClickFocus);
    connect(m_fileAction, &QToolButton::clicked, this, [this] { openFile(); });
    // The back button takes the same path as the Escape key, so an open patient file closes first
    // and the page is left only at the next press.
    m_head = new QvPageHead(QString(), std::nullopt, ageAndSex, {m_editAction, m_fileAction}, [this] { escape(); });

    // The body: one scrolling column.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(16);

    if (isSigned()) {
        auto* banner = new QvFlag(m_values.paid ? QStringLiteral("The pharmacy has collected payment for this "
                                                                 "consultation, so it can no longer be changed.")
                                                : QStringLiteral("Signed. You can still change the medicines and the "
                                                                 "amount until the pharmacy collects payment."),
                                  false, body);
        banner->setObjectName(QStringLiteral("payment-banner"));
        column->addWidget(banner);
    }

    // The full-page history opens for the latest record, without edit or consent actions.
    m_history = new HistoryTable(
        std::nullopt,
        [this] {
            // The navigator is looked up at the click, not while the page is being built and has
            // no place yet. A click before the first record has arrived does nothing.
            QvNavigator* nav = QvNavigator::of(this);
            if (nav != nullptr && m_record)
                async::start(awaitPage(nav->push(new HistoryFullScreen(*m_record))));
        },
        5, body);
    m_history->setObjectName(QStringLiteral("consult-history"));
    column->addWidget(m_history);

    // Starts without flags; showRecord() fills them in when the record arrives.
    m_brief =
        new PatientBrief({}, FlagCallbacks{m_callbacks.onAddFlag, m_callbacks.onEditFlag, m_callbacks.onRemoveFlag});
    auto* flagsCard = new QvCard(m_brief);
    flagsCard->setObjectName(QStringLiteral("consult-flags"));
    column->addWidget(flagsCard);

    // The form.
    auto* form = new QWidget;
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(16);
    auto* dateLine = new QHBoxLayout;
    dateLine->setSpacing(24);
    dateLine->addWidget(stated(QStringLiteral("Date"), dayInWords(today()), QStringLiteral("consult-date")));
    const QString said = m_values.patient.said.value_or(QString()).trimmed();
    dateLine->addWidget(stated(QStringLiteral("Patient described"),
                               said.isEmpty() ? QStringLiteral("Nothing entered") : said,
                               QStringLiteral("consult-said")),
                        1);
    formColumn->addLayout(dateLine);

    auto makeEditor = [&](int lines, const QString& key, const std::optional<QString>& text) {
        auto* edit = new LinesEdit(lines);
        edit->setObjectName(QStringLiteral("field-") + key);
        edit->setPlainText(text.value_or(QString()));
        edit->setReadOnly(isLocked);
        return edit;
    };
    m_symptoms = makeEditor(5, QStringLiteral("symptoms"), m_values.diagnosis);
    m_vitals = makeEditor(5, QStringLiteral("test-results"), m_values.vitals);
    // The rendered text is remembered as already applied, so applyText() leaves the given lines
    // alone as long as the prescription is not edited.
    m_lastApplied = renderPrescription(*m_lines);
    m_prescription = makeEditor(6, QStringLiteral("prescription"), m_lastApplied);
    m_prescription->setPlaceholderText(QStringLiteral("One medicine a line"));
    m_notes = makeEditor(6, QStringLiteral("notes"), m_values.notes);
    // The texts the store is taken to hold at the start. keptText() falls back on them when a box
    // is over its limit, and storeDraft() replaces them after a successful store.
    m_stored = StoredTexts{.symptoms = m_values.diagnosis.value_or(QString()),
                           .testResults = m_values.vitals.value_or(QString()),
                           .notes = m_values.notes.value_or(QString())};

    auto pair = [&](QWidget* first, QWidget* second) {
        auto* box = new QBoxLayout(QBoxLayout::LeftToRight);
        box->setSpacing(16);
        box->addWidget(first, 1, Qt::AlignTop);
        box->addWidget(second, 1, Qt::AlignTop);
        // Remembered so that applyWidth() can turn each pair from side by side to stacked, and
        // back.
        m_pairs << box;
        formColumn->addLayout(box);
    };
    auto* symptomsField = new QvField(QStringLiteral("Symptoms"), m_symptoms);
    auto* vitalsField = new QvField(QStringLiteral("Test results"), m_vitals);
    auto* prescriptionField = new QvField(QStringLiteral("Prescription"), m_prescription);
    m_prescriptionField = prescriptionField;
    auto* notesField = new QvField(QStringLiteral("Notes"), m_notes);
    // Each box keeps to the text rule as the doctor types or pastes, and counts its
    // characters near its bound; the prescription is a medicine a line, so a pasted tab
    // becomes a space there, and its lines are bounded one by one at save.
    new QvTextBound(m_symptoms, domain::TextKind::text, symptomsField);
    new QvTextBound(m_vitals, domain::TextKind::text, vitalsField);
    new QvTextBound(m_prescription, std::nullopt, prescriptionField, domain::FieldShape::lines);
    new QvTextBound(m_notes, domain::TextKind::text, notesField);
    pair(symptomsField, vitalsField);
    pair(prescriptionField, notesField);

    m_nextVisit = domain::parseFollowUpDate(m_values.followUpDate);
    // A preset counts from the day it is pressed, since today() is asked again in the callback; on
    // a page left open past midnight it does not count from the day before.
    m_picker = new NextVisitPicker(
        m_nextVisit, today(), isLocked,
        NextVisitActions{.onPreset = [this](int days) { setFollowUp(domain::followUpAfter(today(), days)); },
                         .onSet = [this](const QString& day) { setFollowUp(day); },
                         .onPick = [this] { pickFollowUp(); },
                         .onClear = [this] { setFollowUp(std::nullopt); }});
    formColumn->addWidget(m_picker);
    // A wrong date typed there refuses signing until it is mended or replaced.
    connect(m_picker, &NextVisitPicker::errorChanged, this, [this] { recheckRefusal(); });

    // Without the right to enter an amount, or on a locked visit, m_amount is not created, so code
    // that uses it has to check for null. suggestedPaise() tells these two cases apart.
    if (m_values.doctorMayEnterAmount && !isLocked) {
        auto* amountBox = new QWidget;
        auto* amountRow = new QHBoxLayout(amountBox);
        amountRow->setContentsMargins(0, 0, 0, 0);
        amountRow->setSpacing(4);
        amountRow->addWidget(ui::qvPlainLabel(QStringLiteral("₹ ")));
        m_amount = new QLineEdit(amountFieldText(m_values.suggestedAmountPaise));
        m_amount->setObjectName(QStringLiteral("field-amount"));
        m_amount->setPlaceholderText(QStringLiteral("What the counter will take"));
        m_amount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        // Narrow, yet wide enough for its hint to be read whole.
        m_amount->setMinimumWidth(m_amount->fontMetrics().horizontalAdvance(m_amount->placeholderText()) + 40);
        // The maximum may not fall below the minimum: if the hint needs 260 pixels both bounds
        // become 260, and if it needs 180 the field may grow to 220.
        m_amount->setMaximumWidth(std::max(220, m_amount->minimumWidth()));
        new QvInputMask(m_amount, qvAmountInput(8));
        amountRow->addWidget(m_amount);
        amountRow->addStretch(1);
        formColumn->addWidget(new QvField(QStringLiteral("Consultation amount"), amountBox));
    }
    column->addWidget(new QvCard(form));

    PatientChosen consultOther;
    if (m_callbacks.onConsultOther)
        consultOther = [this](const services::PatientSummary& other) {
            // The button is found at the click by a name built from the patient's id, so the name
            // given to it in the family card must follow this pattern; findChild() gives null when
            // nothing matches.
            guarded([&] { m_callbacks.onConsultOther(other); }, QStringLiteral("start that consultation"),
                    m_family->findChild<QPushButton*>(QStringLiteral("family-consult-") + other.id));
        };
    std::function<void(const QString&)> addPatient;
    if (m_callbacks.onAddPatient)
        addPatient = [this](const QString& mobile) {
            guarded([&] { m_callbacks.onAddPatient(mobile); }, QStringLiteral("add a patient"),
                    m_family->findChild<QPushButton*>(QStringLiteral("family-add")));
        };
    // The page's own mobile number and name go in with the loader for others on that number.
    // Either callback may be empty here, when the host offers no such action.
    m_family = new FamilyCard(m_values.patient.mobile, m_values.patient.name, m_callbacks.othersOnNumber,
                              std::move(consultOther), std::move(addPatient));
    column->addWidget(m_family);

    m_errorFlag = new QvFlag(QString(), true);
    m_errorFlag->setObjectName(QStringLiteral("consult-error"));
    m_errorFlag->hide();
    column->addWidget(m_errorFlag);

    // A locked visit gets no sign button, and m_signButton is checked for null wherever it is used
    // below.
    if (!isLocked) {
        m_signButton = new QPushButton;
        m_signButton->setObjectName(QStringLiteral("sign-button"));
        m_signButton->setAutoDefault(false);
        m_signButton->setMinimumHeight(44);
        auto* signRow = new QHBoxLayout(m_signButton);
        signRow->setContentsMargins(16, 0, 16, 0);
        signRow->addStretch(1);
        m_signKey = ui::qvPlainLabel(QStringLiteral("Shift+Enter"), m_signButton);
        m_signKey->setObjectName(QStringLiteral("sign-key"));
        // The label lies on top of the button, so without this a click on the words would land on
        // the label and not press the button.
        m_signKey->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_signKey->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 160); background: transparent;"));
        m_signKey->setFont(qvFont(TextStyle::BodySmall));
        signRow->addWidget(m_signKey);
        connect(m_signButton, &QPushButton::clicked, this, [this] { sign(); });
        column->addWidget(m_signButton);
    }
    // A signed visit can no longer be a no-show, so the action is built only before signing and
    // only when the host can carry it out.
    if (!isSigned() && m_callbacks.onCancelNoShow) {
        m_cancelNoShow = new QPushButton(QStringLiteral("Cancel consultation (no-show)"));
        m_cancelNoShow->setObjectName(QStringLiteral("cancel-no-show"));
        m_cancelNoShow->setProperty("variant", QStringLiteral("text"));
        m_cancelNoShow->setIcon(qvIcon(IconName::PersonOff, qvColour(Colour::Red), 18));
        m_cancelNoShow->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(qvCssColour(Colour::Red)));
        m_cancelNoShow->setAutoDefault(false);
        m_cancelNoShow->setFocusPolicy(Qt::ClickFocus);
        connect(m_cancelNoShow, &QPushButton::clicked, this, [this] {
            if (m_callbacks.onCancelNoShow && !m_busy)
                async::start(cancelNoShow(QPointer<ConsultationScreen>(this), m_callbacks.onCancelNoShow));
        });
        column->addWidget(m_cancelNoShow, 0, Qt::AlignHCenter);
    }
    m_statusLabel = ui::qvPlainLabel(QString());
    m_statusLabel->setObjectName(QStringLiteral("consult-status"));
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setFont(qvFont(TextStyle::BodySmall));
    m_statusLabel->hide();
    column->addWidget(m_statusLabel);
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("consult-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);
    m_scroll = scroll;

    auto* content = new QWidget;
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);
    // The head stays outside the scroll area, so the title, the badges and the way back remain in
    // view however far the form is scrolled.
    contentColumn->addWidget(m_head);
    contentColumn->addWidget(scroll, 1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new QvDesk(new QvWindow(content)));

    // Keyboard order: the form's fields, then the main button.
    QList<QWidget*> order{m_symptoms, m_vitals, m_prescription, m_notes};
    // The optional widgets join the chain only if they were built; the loop below links each entry
    // to the one before it, so leaving one out does not break the order.
    if (m_amount != nullptr)
        order << m_amount;
    if (m_signButton != nullptr)
        order << m_signButton;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The panel is a child of the page but belongs to no layout: it takes no room in the form and
    // is placed over the page when openFile() opens it.
    m_file = new PatientFilePanel(
        std::nullopt, m_values.doctorNames,
        FlagCallbacks{m_callbacks.onAddFlag, m_callbacks.onEditFlag, m_callbacks.onRemoveFlag}, this);
    m_file->setObjectName(QStringLiteral("patient-file-drawer"));
    m_file->hide();

    // Created without bindings; applyWidth() sets them, as they depend on the layout in use.
    m_keys = new QvKeyShortcuts({}, this);

    // Filling the editors above was no edit: only changes from here on are.
    for (QPlainTextEdit* edit : {m_symptoms, m_vitals, m_prescription, m_notes})
        connect(edit, &QPlainTextEdit::textChanged, this, [this] { queueSave(); });
    if (m_amount != nullptr)
        connect(m_amount, &QLineEdit::textChanged, this, [this] { queueSave(); });

    // Subscribing comes after the widgets are built, because showRecord() writes to the history,
    // the flags, the patient file and the head.
    setRecordStream(std::move(m_values.record));
    // Chooses the first layout and sets the keys. The head is then filled from the values given to
    // the constructor, so the page is readable before a record has come.
    applyWidth();
    refreshHead();
    refresh();
}

ConsultationScreen::~ConsultationScreen() {
    // The timer is stopped first, so that it cannot start a store for a page being destroyed. The
    // editors can still be read by currentDraft() here, as Qt deletes child widgets only after
    // this body has run.
    m_autosave.cancel();
    if (draftPending() && m_callbacks.onSaveDraft) {
        // The doctor's last words must not be lost because the page closed first (nor
        // because the store before failed).
        async::start(storeOrphan(m_callbacks.onSaveDraft, currentDraft()));
    }
}

// Counts edits instead of comparing texts: with five edits made and the fourth the last one
// stored, a draft is pending. A failed store does not raise the stored count, so its edit stays
// pending. A signed visit has no draft to store.
bool ConsultationScreen::draftPending() const {
    return !isSigned() && m_storedGeneration < m_editGeneration;
}

QCoro::Task<void> ConsultationScreen::flushDraft() {
    // Returns at once when nothing is owed or nothing can store it, so a caller leaving the page
    // can await this without checking first.
    if (!draftPending() || !m_callbacks.onSaveDraft)
        co_return;
    m_autosave.cancel();
    // storeDraft() counts the store down when it ends, so whoever starts one counts it up
    // beforehand; startAutosave() does the same.
    ++m_storesRunning;
    DraftValues values = currentDraft();
    // The last argument asks for a failure to be thrown on, so the caller of flushDraft() learns
    // that the draft was not stored. The waiting timer was cancelled above, so it does not store
    // the same edit a second time.
    QCoro::Task<void> storing = storeDraft(QPointer<ConsultationScreen>(this), m_callbacks.onSaveDraft,
                                           std::move(values), m_editGeneration, true);
    co_await std::move(storing);
}

void ConsultationScreen::setRecordStream(std::unique_ptr<RecordView> record) {
    m_recordView = std::move(record);
    // Without a stream nothing is subscribed, and the page goes on showing what it already has.
    if (!m_recordView)
        return;
    // The callback holds a guarded pointer and not the page itself, so a value that comes after
    // the page has gone is ignored.
    QPointer<ConsultationScreen> self(this);
    m_recordView->subscribe(
        this,
        [self](const std::optional<PatientRecord>& value) {
            if (self)
                self->showRecord(value);
        },
        [](const QString&) {
            // A failed read leaves the last record shown; the next change reads again.
        });
}

// Hands one value to each part that shows the patient. An empty value is still kept as an answer,
// which clears the flags and sends the head back to the values the page was opened with.
void ConsultationScreen::showRecord(const std::optional<PatientRecord>& record) {
    m_record = record;
    m_history->setRecord(record);
    m_brief->setFlags(record ? record->summary.flags : QList<services::PatientFlagSummary>());
    m_file->setRecord(record);
    refreshHead();
    refresh();
}

bool ConsultationScreen::drawerOpen() const {
    return m_file->isOpen();
}

bool ConsultationScreen::isSigned() const {
    return std::holds_alternative<domain::SignedVisit>(m_values.visit);
}

// Signing alone does not lock the visit: until payment is collected it can still be amended. Both
// conditions are needed.
bool ConsultationScreen::locked() const {
    return isSigned() && m_values.paid;
}

QString ConsultationScreen::today() const {
    // The day comes from the scheduler's clock, the same one that runs the autosave, so a
    // scheduler with its own time also decides which day the page is on.
    return domain::followUpToday(QDateTime::fromMSecsSinceEpoch(m_scheduler.now()));
}

// Three cases: without the right to enter an amount there is none; where no field was built
// because the visit is locked, the given amount stands; otherwise the field is read, and an empty
// or unreadable one gives none.
std::optional<qint64> ConsultationScreen::suggestedPaise() const {
    if (!m_values.doctorMayEnterAmount)
        return std::nullopt;
    if (m_amount == nullptr)
        return m_values.suggestedAmountPaise;
    return readAmountPaise(m_amount->text());
}

void ConsultationScreen::applyText() {
    // An unchanged text is left alone, so taking a draft again and again does not rebuild the
    // lines. A changed one is written into the list shared with the host, and others holding that
    // list see it at once.
    const QString text = m_prescription->toPlainText();
    if (text == m_lastApplied)
        return;
    applyPrescription(*m_lines, text);
    m_lastApplied = text;
}

// More than a read: through applyText() it also brings the shared lines up to date. The boxes map
// to differently named members, with symptoms stored as the diagnosis and test results as the
// vitals.
DraftValues ConsultationScreen::currentDraft() {
    // The prescription travels with the draft: the host stores the shared lines with it
    // (those within their bounds).
    applyText();
    return DraftValues{.chiefComplaint = carriedComplaint(m_values.patient.said),
                       .vitals = keptText(m_vitals, m_stored.testResults),
                       .diagnosis = keptText(m_symptoms, m_stored.symptoms),
                       .notes = keptText(m_notes, m_stored.notes),
                       .suggestedAmountPaise = suggestedPaise(),
                       .followUpDate = m_nextVisit};
}

QString ConsultationScreen::keptText(const QPlainTextEdit* edit, const QString& stored) {
    // A text past its bound cannot be stored: the store keeps what it held before, and
    // everything else typed is stored all the same.
    const QString text = edit->toPlainText();
    return charsOver(text, domain::TextKind::text) > 0 ? stored : text;
}

// Lists the texts a store would leave out, in the order of the form: symptoms, test results, the
// prescription line by line, then notes. Each entry carries the box, how far it is over, a
// sentence for the status and one for a refusal.
QList<ConsultationScreen::Unkept> ConsultationScreen::unkept() const {
    QList<Unkept> found;
    const auto whole = [&found](QPlainTextEdit* edit, const QString& name, const QString& label) {
        const qsizetype over = charsOver(edit->toPlainText(), domain::TextKind::text);
        if (over == 0)
            return;
        found << Unkept{
            .edit = edit,
            .block = -1,
            .line = 0,
            .over = over,
            .sentence =
                QStringLiteral("The %1 are %2 over their limit and cannot be saved.").arg(name, characters(over)),
            .refusal = domain::textFaultSentence(domain::TextFault::tooLong, domain::TextKind::text, label)};
    };
    whole(m_symptoms, QStringLiteral("symptoms"), QStringLiteral("symptoms field"));
    whole(m_vitals, QStringLiteral("test results"), QStringLiteral("test results field"));
    // The prescription's lines are stored one by one, each within its own bound; the text
    // line at fault is found as the lines are rebuilt from the text, one per line not blank.
    QList<PrescriptionLine> lines = *m_lines;
    const QString text = m_prescription->toPlainText();
    // The text is applied to a copy, so that asking what is over its limit does not change the
    // shared lines.
    applyPrescription(lines, text);
    const QStringList textLines = text.split(u'\n');
    qsizetype next = 0;
    for (int block = 0; block < textLines.size() && next < lines.size(); ++block) {
        if (textLines.at(block).trimmed().isEmpty())
            continue;
        const qsizetype over = charsOver(lines.at(next++));
        if (over == 0)
            continue;
        found << Unkept{.edit = m_prescription,
                        .block = block,
                        .line = int(next),
                        .over = over,
                        .sentence = QStringLiteral("Line %1 of the prescription is %2 over its limit and cannot be "
                                                   "saved.")
                                        .arg(next)
                                        .arg(characters(over)),
                        .refusal = domain::textFaultSentence(domain::TextFault::tooLong, domain::TextKind::line,
                                                             QStringLiteral("medicine"))};
    }
    whole(m_notes, QStringLiteral("notes"), QStringLiteral("notes field"));
    return found;
}

void ConsultationScreen::showLineBound() {
    std::optional<QString> line;
    // Only the first prescription line past its bound is named; once it has been shortened, the
    // next edit brings up the following one.
    for (const Unkept& text : unkept()) {
        if (text.edit != m_prescription)
            continue;
        line = QStringLiteral("Line %1 is %2 over its limit: shorten it to save it.")
                   .arg(text.line)
                   .arg(characters(text.over));
        break;
    }
    // m_lineBound remembers the sentence this method last put under the field. Returning when it
    // is unchanged leaves a refusal shown there in place, and comparing the field's error with it
    // below clears only a sentence that came from here.
    if (line == m_lineBound)
        return;
    // A refusal's sentence shown there meanwhile stays until a bound takes its place.
    if (line || m_prescriptionField->error() == m_lineBound)
        m_prescriptionField->setError(line);
    m_lineBound = line;
}

QStringList ConsultationScreen::unkeptSentences() const {
    QStringList sentences;
    // A signed visit stores nothing but through Save amendment, which refuses such a text.
    if (isSigned())
        return sentences;
    for (const Unkept& text : unkept())
        sentences << text.sentence;
    return sentences;
}

// Tells whether a store would hold anything of substance, judged by what is kept and not by what
// is typed: a box over its limit counts by its earlier stored text. A next visit or the counter's
// complaint is enough by itself, while an amount is not looked at.
bool ConsultationScreen::keepsSomething() const {
    const auto keeps = [](const QPlainTextEdit* edit, const QString& stored) {
        return !keptText(edit, stored).trimmed().isEmpty();
    };
    if (keeps(m_symptoms, m_stored.symptoms) || keeps(m_vitals, m_stored.testResults) ||
        keeps(m_notes, m_stored.notes) || m_nextVisit)
        return true;
    if (const std::optional<QString> said = carriedComplaint(m_values.patient.said); said && !said->isEmpty())
        return true;
    // A copy again, as this is only a question. Lines without a medicine name or past a bound do
    // not count.
    QList<PrescriptionLine> lines = *m_lines;
    applyPrescription(lines, m_prescription->toPlainText());
    return std::any_of(lines.cbegin(), lines.cend(), [](const PrescriptionLine& line) {
        return !line.nameField.trimmed().isEmpty() && fitsItsBounds(line);
    });
}

void ConsultationScreen::queueSave() {
    // While signing, nothing typed is kept: the fields are read-only until it ends.
    if (locked() || m_busy)
        return;
    // These two run for a signed visit as well, so a refusal or a line past its bound is brought
    // up to date while an amendment is typed.
    recheckRefusal();
    showLineBound();
    if (isSigned()) {
        m_status = QStringLiteral("Press Save amendment to keep these changes");
        refresh();
        return;
    }
    if (!m_beganConsulting) {
        // Set before the callback runs, so that an edit arriving while the consultation is being
        // started does not start it a second time.
        m_beganConsulting = true;
        if (m_callbacks.onBeginConsulting) {
            // The first keystroke's field keeps the keyboard: the doctor is typing there.
            QWidget* typing = QApplication::focusWidget();
            guarded(m_callbacks.onBeginConsulting, QStringLiteral("start the consultation"),
                    typing != nullptr && isAncestorOf(typing) ? typing : nullptr);
        }
    }
    // The counter goes up with each edit, not with each store: it lets a store that ends later
    // tell whether it covers the newest text.
    ++m_editGeneration;
    m_status = QStringLiteral("Saving…");
    // The earlier timer is replaced, so the delay runs from the last edit and a burst of typing
    // leads to one store after the pause, not one for each key.
    m_autosave.cancel();
    m_autosave = m_scheduler.singleShot(this, kAutosaveDelayMs, [this] { startAutosave(); });
    refresh();
}

void ConsultationScreen::startAutosave() {
    if (!m_callbacks.onSaveDraft)
        return;
    ++m_storesRunning;
    // The draft and the edit count are taken together, so the count passed on belongs to the texts
    // being stored. Nobody awaits this store, so its failure is shown in the status instead of
    // thrown.
    async::start(storeDraft(QPointer<ConsultationScreen>(this), m_callbacks.onSaveDraft, currentDraft(),
                            m_editGeneration, false));
}

// Not an owned operation: it hands the store's outcome back to its caller (leaving the page)
// even when the page has gone meanwhile, so it checks the page itself.
QCoro::Task<void> ConsultationScreen::storeDraft(QPointer<ConsultationScreen> self,
                                                 std::function<QCoro::Task<void>(DraftValues)> save, DraftValues values,
                                                 quint64 generation, bool rethrow) {
    // The texts are copied before the values are moved into the store, because they are needed
    // afterwards to record what it holds.
    const StoredTexts texts{.symptoms = values.diagnosis, .testResults = values.vitals, .notes = values.notes};
    // A failure is kept aside so that the counting and the status below are done in either case
    // before it is thrown on.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> storing = save(std::move(values));
        co_await std::move(storing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Stores can overlap. If edit 5 is stored first and the store of edit 4 ends later, the older
    // one must not take over the record of what is kept. This needs the page only to exist, not to
    // be shown; otherwise closing it would store the same draft once more.
    if (self && !failure && generation > self->m_storedGeneration) {
        self->m_storedGeneration = generation;
        self->m_stored = texts;
    }
    if (self && QvStillShown(self)) {
        --self->m_storesRunning;
        // Only the newest edit's outcome speaks: a later edit that waits or runs will tell.
        // A failed store leaves its edit pending: the next edit, leaving or closing the
        // page stores it again.
        const bool newest = generation == self->m_editGeneration && !self->m_autosave.active();
        // "Saved" also waits until no other store is running, so it does not appear while one is
        // still on its way.
        if (failure && newest)
            self->m_status = humanError(failure, QStringLiteral("save the draft"));
        else if (!failure && newest && self->m_storesRunning == 0)
            self->m_status = self->unkept().isEmpty() ? QStringLiteral("Saved")
                                                      : QStringLiteral("Saved, except what is over its limit");
        self->refresh();
    }
    if (failure && rethrow)
        std::rethrow_exception(failure);
}

void ConsultationScreen::setFollowUp(std::optional<QString> day) {
    if (locked() || m_busy)
        return;
    // An empty day clears the next visit. The change then goes through queueSave() like typed
    // text, so it is autosaved or, on a signed visit, waits for the amendment.
    m_nextVisit = std::move(day);
    m_picker->choose(m_nextVisit, today());
    queueSave();
}

void ConsultationScreen::pickFollowUp() {
    if (locked() || m_busy)
        return;
    async::start(pickDay(QPointer<ConsultationScreen>(this)));
}

async::OwnedTask<void> ConsultationScreen::pickDay(ui::Shown<ConsultationScreen> self) {
    QvNavigator* nav = self ? QvNavigator::of(self) : nullptr;
    if (nav == nullptr)
        co_return;
    const QString day = self->today();
    const QDate first = toQDate(day);
    // If the furthest day cannot be worked out, the range shrinks to today alone instead of
    // passing on an invalid date.
    const QDate last = toQDate(domain::followUpAfter(day, NextVisitPicker::kMaxDaysAhead).value_or(day));
    // Opens a week ahead unless a next visit from today on is already set. On 10 March a visit set
    // for 20 March opens on the 20th, while one left at 3 March lies before the range and the
    // calendar opens on the 17th.
    QDate initial = first.addDays(7);
    if (self->m_nextVisit) {
        const auto ahead = domain::daysUntilFollowUp(*self->m_nextVisit, day);
        if (ahead && *ahead >= 0)
            initial = toQDate(*self->m_nextVisit);
    }
    QWidget* calendar =
        ui::qvCalendarPanel(QStringLiteral("Next visit"), QStringLiteral("next-visit-calendar"), first, last, initial);
    const PageResult chosen = co_await nav->showDialog(calendar);
    // A dialog closed without a choice, or with a result that is not a date, leaves the next visit
    // as it was.
    if (!chosen || !chosen->canConvert<QDate>())
        co_return;
    // The choice goes through setFollowUp(), which checks again whether the visit is locked or
    // busy, as that may have changed while the calendar was open. The day is written in the form
    // toQDate() reads.
    self->setFollowUp(chosen->toDate().toString(QStringLiteral("yyyy-MM-dd")));
}

async::OwnedTask<void> ConsultationScreen::cancelNoShow(ui::Shown<ConsultationScreen> self,
                                                        std::function<QCoro::Task<void>()> cancel) {
    try {
        // Only a failure is dealt with here: it is reported along with the button that was
        // pressed. After a success this method changes nothing on the page.
        co_await cancel();
    } catch (...) {
        self->failed(std::current_exception(), QStringLiteral("cancel the consultation"), self->m_cancelNoShow);
    }
}

void ConsultationScreen::openFile() {
    // In the widest layout the drawer is not used: its button is hidden and its keys are not
    // bound, and this check covers a call that comes all the same.
    if (m_threeColumn)
        return;
    // The two levels of the record become one here: not yet arrived and arrived without a record
    // both open the panel empty.
    m_file->setRecord(m_record ? *m_record : std::nullopt);
    m_file->openOver(this);
}

void ConsultationScreen::escape() {
    if (m_file->isOpen()) {
        m_file->closeDrawer();
        return;
    }
    if (QvNavigator* nav = QvNavigator::of(this))
        nav->requestBack();
}

void ConsultationScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyWidth();
}

void ConsultationScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // While the page is being built it has no window around it, so window() is the page itself and
    // its width says little. Measuring again on showing picks the layout for the real window.
    applyWidth();
    // Only the first showing moves the keyboard to the symptoms; coming back from another page
    // leaves the focus where it was. A locked visit takes no typing, so nothing is focused.
    if (!m_focusedOnce && !locked()) {
        m_focusedOnce = true;
        m_symptoms->setFocus(Qt::OtherFocusReason);
    }
}

void ConsultationScreen::applyWidth() {
    const int width = window()->width();
    const bool threeColumn = width >= kThreeColumnWidth;
    const bool paired = width >= kPairedWidth;
    const bool compact = qvIsCompactWidth(width);
    // Resize events come in quick succession, and most leave the layout as it is. Comparing the
    // three answers avoids rebuilding the keys and refreshing the page for each of them;
    // m_layoutKnown makes the first call go through whatever the flags hold.
    if (m_layoutKnown && threeColumn == m_threeColumn && paired == m_paired && compact == m_compact)
        return;
    m_layoutKnown = true;
    m_compact = compact;
    m_threeColumn = threeColumn;
    m_paired = paired;
    for (QBoxLayout* box : std::as_const(m_pairs))
        box->setDirection(paired ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // A drawer left open while the window grows would stay over a layout that has no button for
    // it, so it is closed before the button is hidden.
    if (threeColumn && m_file->isOpen())
        m_file->closeDrawer();
    m_fileAction->setVisible(!threeColumn);

    QList<QvKeyBinding> bindings;
    // Qt takes Control for the Command key on macOS and Meta for the Control key there, so binding
    // both lets either one open the file.
    if (!threeColumn) {
        bindings << QvKeyBinding{QKeyCombination(Qt::ControlModifier, Qt::Key_I), [this] { openFile(); }}
                 << QvKeyBinding{QKeyCombination(Qt::MetaModifier, Qt::Key_I), [this] { openFile(); }};
    }
    // Return and the keypad's Enter are separate keys in Qt, so signing is bound to both. The list
    // is built anew for the layout, so the keys common to all layouts are added here as well.
    bindings << QvKeyBinding{QKeyCombination(Qt::ShiftModifier, Qt::Key_Return), [this] { sign(); }}
             << QvKeyBinding{QKeyCombination(Qt::ShiftModifier, Qt::Key_Enter), [this] { sign(); }}
             << QvKeyBinding{QKeyCombination(Qt::NoModifier, Qt::Key_Escape), [this] { escape(); }};
    m_keys->setBindings(bindings);
    refresh();
}

void ConsultationScreen::refreshHead() {
    // Empty both before the first record arrives and when there is none; in either case the values
    // the page was opened with are shown.
    const std::optional<services::PatientSummary> summary =
        m_record && *m_record ? std::optional<services::PatientSummary>((*m_record)->summary) : std::nullopt;
    QString name = m_values.patient.name;
    std::optional<QString> age = m_values.patient.ageLabel();
    std::optional<QString> gender = m_values.patient.gender;
    QString code = m_values.patient.patientCode;
    // The record overrides field by field, and only where it holds something: one without a name
    // or sex does not blank out what the page was opened with. The age is worked out for the
    // scheduler's present time.
    if (summary) {
        if (!summary->name.isEmpty())
            name = summary->name;
        if (const auto label = summary->ageLabel(m_scheduler.now()))
            age = label;
        if (summary->gender)
            gender = summary->gender;
        if (!summary->patientCode.isEmpty())
            code = summary->patientCode;
    }
    m_head->setTitle(qvScreenTitle(QStringLiteral("Consultation"), name));
    const QColor blue = qvColour(Colour::Primary);
    const QColor ink = qvColour(Colour::Ink);
    if (age && !age->trimmed().isEmpty())
        setBadge(m_headAge, m_headAgeIcon, qvIcon(IconName::Cake, blue, 16).pixmap(16, 16), ageInWords(*age), false);
    else
        setBadge(m_headAge, m_headAgeIcon, qvIcon(IconName::Cake, ink, 16).pixmap(16, 16),
                 QStringLiteral("Age not recorded"), true);
    const auto sex = sexInWords(gender);
    const bool muted = !sex;
    const QColor colour = muted ? ink : blue;
    // The male and female glyphs depend on the exact words sexInWords() returns. Any other word,
    // and a missing one, gets the plain person icon, in the ink colour when nothing is recorded.
    QPixmap sexPixmap = sex == QStringLiteral("Male")     ? glyphPixmap(QChar(kMaleGlyph), colour, 16)
                        : sex == QStringLiteral("Female") ? glyphPixmap(QChar(kFemaleGlyph), colour, 16)
                                                          : qvIcon(IconName::Person, colour, 16).pixmap(16, 16);
    setBadge(m_headSex, m_headSexIcon, sexPixmap, sex.value_or(QStringLiteral("Sex not recorded")), muted);
    m_headCode->setText(code);
    // A patient whose details could not be opened here has nothing to correct.
    m_editAction->setVisible(m_callbacks.onEditPatient && summary.has_value() && summary->readable);
}

void ConsultationScreen::refresh() {
    // Copies the page's state into the widgets without changing that state, so it can be called
    // after any change and more than once.
    m_picker->setValue(m_nextVisit, today());
    m_family->refresh();
    m_errorFlag->setText(m_error.value_or(QString()));
    m_errorFlag->setVisible(m_error.has_value());
    m_statusLabel->setText(m_status);
    m_statusLabel->setVisible(!m_status.isEmpty());
    if (m_signButton != nullptr) {
        const QString label =
            isSigned() ? QStringLiteral("Save amendment") : QStringLiteral("Sign and send to pharmacy");
        const QString working = isSigned() ? QStringLiteral("Saving…") : QStringLiteral("Signing…");
        // A signed visit is amended and an unsigned one signed through the same button, so both
        // the label and the text shown while busy follow isSigned().
        m_signButton->setText(m_busy ? working : label);
        m_signButton->setEnabled(!m_busy);
        // The key hint gives way while the button shows that it is working, and in a compact
        // window, where the label needs the room.
        m_signKey->setVisible(!m_busy && !m_compact);
    }
    if (m_cancelNoShow != nullptr)
        m_cancelNoShow->setEnabled(!m_busy);
}

} // namespace qv::screens
