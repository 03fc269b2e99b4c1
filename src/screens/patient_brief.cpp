/*
 * Shows a patient's flags as chips grouped into one section per kind, and runs the dialog that
 * adds or changes one. A list comes in through PatientBrief::setFlags, is split by kind word, and
 * each section matches its share against the chips it already has. User actions go the other way:
 * a tap, a cross or an add button starts a task that ends in one of the owner's callbacks. A
 * finished save or removal does not touch the chips here, so the owner has to pass in a new list
 * before the change shows. While a save runs, the dialog's busy state holds back a second submit
 * and closing by the user.
 */
#include "screens/patient_brief.h"

#include "async/start.h"
#include "domain/text_bounds.h"
#include "screens/patient_views_support.h"
#include "ui/async.h"
#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/flow_layout.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv::screens {

using domain::FlagSeverity;
using domain::PatientFlagKind;
using services::PatientFlagSummary;
using namespace qv::ui;

// The noun is set inside longer sentences, such as "Type the tag", which is why the label is
// lower-cased. The kind other gets its own word, matching the field label the dialog shows for it.
QString flagNounFor(PatientFlagKind kind) {
    if (kind == PatientFlagKind::other)
        return QStringLiteral("tag");
    return kind.label().toLower();
}

QString addLabelFor(PatientFlagKind kind) {
    const QString noun = flagNounFor(kind);
    // The emptiness test has to come first, because front() must not be called on an empty string.
    // The first letter picks the article: "allergy" gives "an", "tag" gives "a".
    const bool vowel = !noun.isEmpty() && QStringLiteral("aeiou").contains(noun.front());
    return QStringLiteral("Add ") + (vowel ? QStringLiteral("an") : QStringLiteral("a")) + QLatin1Char(' ') + noun;
}

// Matching ignores case and outer spaces of the stored word, but the rest must equal a wire word
// exactly.
PatientFlagKind flagSectionOf(const QString& kindWord) {
    const QString word = kindWord.trimmed().toUpper();
    for (PatientFlagKind kind : PatientFlagKind::values())
        if (kind.wire() == word)
            return kind;
    // An unknown word still gets a section, so its flag stays on screen instead of being dropped;
    // PatientBrief::setFlags shows the alert section as soon as it holds one.
    return PatientFlagKind::alert;
}

namespace {

QString lowerWire(PatientFlagKind kind) {
    return kind.wire().toLower();
}

// The fixed wording of one section, looked up by sectionText.
struct SectionText {
    PatientFlagKind kind;
    QString title;
    QString empty; // shown when the section has no flag; blank shows nothing
};

const SectionText& sectionText(PatientFlagKind kind) {
    // Rows are found by position, with kind.value() as the index, so they must stay in the order
    // of the enum's values, counted from 0. A new kind needs its row at the matching place. The
    // table is static, so the returned reference stays valid.
    static const SectionText texts[] = {
        {PatientFlagKind::chronic, QStringLiteral("Chronic conditions"),
         QStringLiteral("Nothing recorded. Add a long-term condition the doctor is treating around at every visit.")},
        {PatientFlagKind::allergy, QStringLiteral("Allergies"), QStringLiteral("None recorded.")},
        {PatientFlagKind::alert, QStringLiteral("Alerts"), QString()},
        {PatientFlagKind::other, QStringLiteral("Others"),
         QStringLiteral("Nothing recorded. Add anything worth seeing at every visit \u2014 high body temperature, "
                        "smoker, a special interest.")},
    };
    return texts[kind.value()];
}

// The field's label and hint in the dialog.
QString fieldLabelFor(PatientFlagKind kind) {
    return kind == PatientFlagKind::other ? QStringLiteral("Tag") : kind.label();
}

// The example shown in the dialog's label field. Allergy and alert share the default one.
QString fieldHintFor(PatientFlagKind kind) {
    switch (kind.value()) {
    case PatientFlagKind::chronic:
        return QStringLiteral("Type 2 diabetes");
    case PatientFlagKind::other:
        return QStringLiteral("High body temperature");
    default:
        return QStringLiteral("Penicillin");
    }
}

// A flag as a pill: the severity's icon, the label and, when removable, a cross. Red for a
// critical flag, amber for any other severity.
class FlagChip : public QvTapArea {
public:
    // Builds the parts once; present() fills them in and may be called again for the same chip.
    FlagChip(QWidget* parent)
        : QvTapArea(nullptr, 14, parent)
        , m_icon(new QLabel(this))
        , m_label(new QLabel(this))
        , m_cross(new QToolButton(this)) {
        // Labels are typed by users, so they are shown literally; otherwise QLabel could take one
        // with tags in it for rich text.
        m_label->setTextFormat(Qt::PlainText);
        // A flag is never cut: a chip narrower than its label wraps it onto further lines.
        m_label->setWordWrap(true);
        m_label->setFont(qvSizedFont(TextStyle::LabelLarge, 12, 600));
        // Clicks on the label and the icon fall through to the chip, which is the tap area. The
        // cross is left out of this and so takes its own clicks.
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_icon->setFixedSize(14, 14);
        m_cross->setAutoRaise(true);
        m_cross->setCursor(Qt::PointingHandCursor);
        m_cross->setIconSize(QSize(14, 14));
        m_cross->setFixedSize(18, 18);
        m_cross->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; background: transparent; }"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 5, 8, 5);
        row->setSpacing(0);
        // Keeps the layout from forcing its own minimum size on the chip, whose limits come from
        // the size methods below.
        row->setSizeConstraint(QLayout::SetNoConstraint);
        row->addWidget(m_icon, 0, Qt::AlignTop);
        row->addSpacing(4);
        row->addWidget(m_label, 1);
        // The gap is a widget and not layout spacing so that it can be hidden together with the
        // cross.
        m_crossGap = new QWidget(this);
        m_crossGap->setFixedWidth(6);
        row->addWidget(m_crossGap);
        row->addWidget(m_cross, 0, Qt::AlignTop);
        // Maximum lets the chip shrink below its hinted width but not grow past it, and
        // height-for-width tells layouts to ask again for the height once the width is known.
        QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // The callback is looked up at the moment of the click, so present() can replace it
        // without a new connection.
        connect(m_cross, &QToolButton::clicked, this, [this] {
            if (m_onRemove)
                m_onRemove();
        });
    }

    // Sets everything that depends on the flag, so a reused chip keeps nothing from its earlier
    // state. An empty onRemove means the chip has no cross.
    void present(const PatientFlagSummary& flag, std::function<void()> onTap, std::function<void()> onRemove) {
        setObjectName(QStringLiteral("flag-") + flag.id);
        m_cross->setObjectName(QStringLiteral("flag-remove-") + flag.id);
        m_critical = domain::isCriticalFlag(flag.severity);
        if (m_label->text() != flag.label)
            m_label->setText(flag.label);
        // Depends on m_critical, which therefore has to be set first; the label, icon and cross
        // all share this colour.
        const QColor ink = foreground();
        QPalette pal = m_label->palette();
        pal.setColor(QPalette::WindowText, ink);
        m_label->setPalette(pal);
        m_icon->setPixmap(qvIcon(m_critical ? IconName::ErrorOutline : IconName::WarningAmber, ink, 14).pixmap(14, 14));
        m_cross->setIcon(qvIcon(IconName::Close, ink, 14));
        m_cross->setToolTip(plainToolTip(QStringLiteral("Remove ") + flag.label));
        m_onRemove = std::move(onRemove);
        // The cross's visibility also feeds the width sums in chrome(): 36 pixels without it, 60
        // with it. That is why the gap must follow the same condition.
        m_cross->setVisible(static_cast<bool>(m_onRemove));
        m_crossGap->setVisible(static_cast<bool>(m_onRemove));
        setOnTap(std::move(onTap));
        update();
    }

    bool critical() const { return m_critical; }
    QColor foreground() const { return qvColour(m_critical ? Colour::Red : Colour::Amber); }

protected:
    QColor restingFill() const override { return qvColour(m_critical ? Colour::PaleRed : Colour::PaleAmber); }
    // One line as wide as the label; narrower, the label wraps and the chip grows taller.
    QSize sizeHint() const override {
        const QFontMetrics metrics(m_label->font());
        // A line is at least as high as the 18 pixel cross, and the 10 added below is the layout's
        // 5 above and 5 below. A line spacing of 15 thus gives a chip 28 high. With the cross
        // shown, a label 80 wide gives 60 + 80 + 2 = 142 across.
        const int line = std::max(metrics.lineSpacing(), 18);
        return QSize(chrome() + metrics.horizontalAdvance(m_label->text()) + 2, line + 10);
    }
    QSize minimumSizeHint() const override {
        const QFontMetrics metrics(m_label->font());
        // Leaves room for about four characters before the chip stops narrowing, but never asks
        // for more than the one-line width. With the cross and an average character of 7, the
        // limit is 60 + 28 = 88; a label 20 wide needs only 82, so 82 is used.
        return QSize(std::min(sizeHint().width(), chrome() + 4 * metrics.averageCharWidth()), sizeHint().height());
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // The label gets what the chrome leaves, and at least 1 pixel. A chip 120 wide with its
        // cross gives the label 60; if the text needs 45 in height there, the chip becomes 55
        // high.
        const int text = std::max(1, width - chrome());
        return std::max(sizeHint().height(), m_label->heightForWidth(text) + 10);
    }

private:
    // What the chip takes beside its label: padding, icon and gap, and the cross when shown.
    int chrome() const { return 10 + 14 + 4 + 8 + (m_cross->isVisibleTo(this) ? 6 + 18 : 0); }

    QLabel* m_icon;
    QLabel* m_label;
    QWidget* m_crossGap;
    QToolButton* m_cross;
    // Empty when the flag cannot be removed.
    std::function<void()> m_onRemove;
    bool m_critical = false;
};

} // namespace

// One section: its heading with the add button, and its chips or its empty text.
class PatientBrief::Section : public QWidget {
public:
    // Reads the brief's callbacks, so these must be in place before any section is made. Whether
    // there is an add button is settled here and does not change later.
    Section(PatientFlagKind kind, PatientBrief* brief)
        : QWidget(brief)
        , m_kind(kind)
        , m_brief(brief) {
        setObjectName(QStringLiteral("flag-section-") + lowerWire(kind));
        const SectionText& text = sectionText(kind);
        // Stays null in a section without an add callback, and the heading is then given no
        // button.
        QToolButton* add = nullptr;
        if (brief->m_callbacks.onAdd) {
            add = new QToolButton;
            add->setObjectName(QStringLiteral("flag-add-") + lowerWire(kind));
            add->setAutoRaise(true);
            add->setCursor(Qt::PointingHandCursor);
            add->setIcon(qvIcon(IconName::Add, qvColour(Colour::Primary), 20));
            add->setIconSize(QSize(20, 20));
            add->setToolTip(addLabelFor(kind));
            connect(add, &QToolButton::clicked, this, [this] { openAdd(); });
        }
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new QvSectionHead(text.title, add));
        column->addSpacing(8);
        // The chips have a container of their own so that the whole row can be hidden when the
        // section is empty.
        m_chips = new QWidget;
        m_flow = new QvFlowLayout(8, 8, m_chips);
        m_flow->setContentsMargins(0, 0, 0, 0);
        column->addWidget(m_chips);
        m_empty = new QLabel(text.empty);
        m_empty->setTextFormat(Qt::PlainText);
        m_empty->setWordWrap(true);
        m_empty->setFont(qvSizedFont(TextStyle::BodySmall, 13, 400));
        column->addWidget(m_empty);
        // Takes up spare height, so that of two sections side by side the shorter one keeps its
        // content at the top.
        column->addStretch(1);
    }

    void setFlags(const QList<PatientFlagSummary>& flags) {
        // Chips of flags still listed are kept (and moved into the list's order).
        QHash<QString, FlagChip*> old;
        // Empties the layout without destroying chips: deleting a layout item leaves its widget
        // alive, still a child of m_chips. The chips wait in the hash under their object names,
        // which carry the flag ids.
        while (QLayoutItem* item = m_flow->takeAt(0)) {
            if (auto* chip = static_cast<FlagChip*>(item->widget()))
                old.insert(chip->objectName(), chip);
            delete item;
        }
        for (const PatientFlagSummary& flag : flags) {
            // Taking a chip out of the hash marks it as still in use; what remains afterwards
            // belongs to flags that are gone. Going from A, B, C to C, A, D reuses C and A in that
            // order, makes D and deletes B.
            FlagChip* chip = old.take(QStringLiteral("flag-") + flag.id);
            if (chip == nullptr)
                chip = new FlagChip(m_chips);
            // Reused chips are presented again too, because their tap handler holds a copy of the
            // flag and would otherwise open the dialog with old values.
            chip->present(flag, tapFor(flag), removeFor(flag));
            m_flow->addWidget(chip);
            // A child added to a parent that is already on screen stays hidden until it is shown
            // explicitly.
            chip->setVisible(true);
        }
        // Hidden first: the × of a removed flag holding the keyboard hands it to the stop after it.
        for (FlagChip* chip : std::as_const(old)) {
            chip->hide();
            delete chip;
        }
        m_chips->setVisible(!flags.isEmpty());
        m_empty->setVisible(flags.isEmpty() && !m_empty->text().isEmpty());
        updateGeometry();
    }

private:
    // Returns what a tap on the chip does, or nothing when the flag cannot be edited.
    std::function<void()> tapFor(const PatientFlagSummary& flag) {
        // A label that could not be opened is not edited: saving would write the placeholder.
        if (!m_brief->m_callbacks.onEdit || !flag.readable)
            return nullptr;
        // The flag is copied into the handler, since the list it came from may be gone by the time
        // of the tap.
        return [this, flag] {
            startGuarded(this, editFlagDialog(this, m_kind, flag, nullptr, m_brief->m_callbacks.onEdit),
                         QStringLiteral("change the flag"));
        };
    }

    // Unlike editing, removal does not ask whether the label was readable: only the id is needed,
    // so such a flag can still be removed.
    std::function<void()> removeFor(const PatientFlagSummary& flag) {
        if (!m_brief->m_callbacks.onRemove)
            return nullptr;
        const QString id = flag.id;
        return [this, id] { startGuarded(this, m_brief->m_callbacks.onRemove(id), QStringLiteral("remove the flag")); };
    }

    // Passing no existing flag is what makes the dialog add one instead of changing one.
    void openAdd() {
        startGuarded(this, editFlagDialog(this, m_kind, std::nullopt, m_brief->m_callbacks.onAdd, nullptr),
                     QStringLiteral("add the flag"));
    }

    PatientFlagKind m_kind;
    PatientBrief* m_brief;
    QWidget* m_chips;
    QvFlowLayout* m_flow;
    QLabel* m_empty;
};

// The callbacks are moved into place before the body runs, because each section's constructor
// reads them.
PatientBrief::PatientBrief(QList<PatientFlagSummary> flags, FlagCallbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_callbacks(std::move(callbacks)) {
    setObjectName(QStringLiteral("patient-brief"));
    for (PatientFlagKind kind : PatientFlagKind::values())
        m_sections.insert(kind.value(), new Section(kind, this));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* first = new QHBoxLayout;
    first->setSpacing(16);
    // Equal stretch factors share the width evenly between these two sections.
    first->addWidget(m_sections.value(PatientFlagKind::chronic), 1);
    first->addWidget(m_sections.value(PatientFlagKind::allergy), 1);
    column->addLayout(first);
    column->addWidget(m_sections.value(PatientFlagKind::other));
    column->addWidget(m_sections.value(PatientFlagKind::alert));
    // Comes last because setFlags looks up every section without checking that it exists.
    setFlags(std::move(flags));
}

PatientBrief::~PatientBrief() = default;

// One callback is enough, so a brief that only allows removal counts as editable.
bool PatientBrief::editable() const {
    return m_callbacks.onAdd || m_callbacks.onEdit || m_callbacks.onRemove;
}

void PatientBrief::setFlags(QList<PatientFlagSummary> flags) {
    m_flags = std::move(flags);
    QHash<int, QList<PatientFlagSummary>> bySection;
    // Appending keeps the list's order within each section.
    for (const PatientFlagSummary& flag : m_flags)
        bySection[flagSectionOf(flag.kind).value()].append(flag);
    // Goes through all kinds and not just those found in the list, so a section that has lost its
    // last flag receives an empty list and clears its chips.
    for (PatientFlagKind kind : PatientFlagKind::values())
        m_sections.value(kind.value())->setFlags(bySection.value(kind.value()));
    // Hides the section as a whole, with its heading and add button, while no flag falls under it.
    m_sections.value(PatientFlagKind::alert)->setVisible(!bySection.value(PatientFlagKind::alert).isEmpty());
}

namespace {

// The dialog's panel: the label field, the severity choice, Cancel and Add or Save. Submitted
// with a label that is neither blank nor past its bound, it runs the owner's add or change
// while it stays open, and closes once that has finished; a refusal, its own or the save's,
// keeps it open with all that was typed and the keyboard in the label.
class FlagDialogPanel : public QWidget {
public:
    // Whether an existing flag is given decides the mode for the dialog's whole life: title,
    // button text and the callback that runs. A new flag starts with the severity warning.
    FlagDialogPanel(PatientFlagKind kind, const std::optional<PatientFlagSummary>& existing, FlagAdd onAdd,
                    FlagEdit onEdit)
        : m_kind(kind)
        , m_severity(existing ? domain::parseFlagSeverity(existing->severity) : FlagSeverity::warning)
        , m_flagId(existing ? std::optional<QString>(existing->id) : std::nullopt)
        , m_onAdd(std::move(onAdd))
        , m_onEdit(std::move(onEdit)) {
        setObjectName(QStringLiteral("flag-dialog"));
        // 400 wide where the window has the room; narrower windows narrow it.
        setMinimumWidth(280);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 20, 24, 12);
        column->setSpacing(0);
        auto* title = new QLabel(existing ? QStringLiteral("Change this") : addLabelFor(kind));
        title->setObjectName(QStringLiteral("flag-dialog-title"));
        title->setTextFormat(Qt::PlainText);
        title->setFont(qvFont(TextStyle::HeadlineSmall));
        column->addWidget(title);
        column->addSpacing(16);

        m_edit = new QLineEdit(existing ? existing->label : QString());
        m_edit->setObjectName(QStringLiteral("flag-label"));
        m_field = new QvField(fieldLabelFor(kind), m_edit, fieldHintFor(kind));
        // A flag's label is stored as one line: the field counts it as it nears that bound
        // and refuses it past it, before anything is sent.
        new QvTextBound(m_edit, kLabelKind, m_field);
        column->addWidget(m_field);
        column->addSpacing(16);
        column->addWidget(new QvSectionHead(QStringLiteral("How loudly to show it")));
        column->addSpacing(8);
        QList<QvFilterOption> options;
        for (FlagSeverity severity : FlagSeverity::values())
            options << QvFilterOption::of(static_cast<int>(severity.value()), severity.label());
        m_bar = new QvFilterBar(
            options, static_cast<int>(m_severity.value()),
            [this](const QVariant& value) {
                // The options carry the severity as an int, which is turned back into the enum
                // here. The bar is then told to mark the choice, so that what it shows and what
                // will be saved agree.
                m_severity = FlagSeverity(static_cast<FlagSeverity::Value>(value.toInt()));
                m_bar->setSelected(value);
            },
            /*wrap=*/true);
        m_bar->setObjectName(QStringLiteral("flag-severity"));
        column->addWidget(m_bar);
        column->addSpacing(20);

        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        m_cancel = new QPushButton(QStringLiteral("Cancel"));
        m_cancel->setObjectName(QStringLiteral("flag-cancel"));
        m_cancel->setProperty("variant", QStringLiteral("text"));
        m_submit = new QPushButton(submitLabel());
        m_submit->setObjectName(QStringLiteral("flag-submit"));
        buttons->addWidget(m_cancel);
        buttons->addWidget(m_submit);
        column->addLayout(buttons);

        connect(m_cancel, &QPushButton::clicked, this, [this] {
            // The disabled button already stops clicks during a save; the busy test holds the same
            // rule in the handler itself.
            if (QvNavigator* nav = QvNavigator::of(this); nav != nullptr && !m_busy)
                nav->closeDialog(this);
        });
        connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
        // Enter takes the same path as the button, and because it does not depend on the button
        // being enabled, submit() has its own busy test.
        connect(m_edit, &QLineEdit::returnPressed, this, [this] { submit(); });
        // Any edit takes back the dialog's own refusal; the bound keeps its count.
        connect(m_edit, &QLineEdit::textEdited, this, [this] {
            // The bound writes to the same field, so the error is cleared only if it is still the
            // sentence this dialog put there.
            if (m_refusal && m_field->error() == m_refusal)
                m_field->setError(std::nullopt);
            m_refusal.reset();
        });
        // Escape and clicks beside the dialog wait for the save to answer.
        QvNavigator::setBackHook(this, [this] { return !m_busy; });
        // Focus given to the panel as a whole goes to the label field.
        setFocusProxy(m_edit);
    }

    // A height of 0 in the comparison leaves the natural height alone; only the width is raised to
    // 400.
    QSize sizeHint() const override { return QWidget::sizeHint().expandedTo(QSize(400, 0)); }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        m_edit->setFocus(Qt::OtherFocusReason);
    }

private:
    static constexpr domain::TextKind kLabelKind = domain::TextKind::line;

    QString submitLabel() const {
        if (m_busy)
            return m_flagId ? QStringLiteral("Saving…") : QStringLiteral("Adding…");
        return m_flagId ? QStringLiteral("Save") : QStringLiteral("Add");
    }

    // Checks the trimmed label and starts the save only if it passes. Nothing reaches the owner's
    // callback from a refused label.
    void submit() {
        if (m_busy)
            return;
        const QString label = m_edit->text().trimmed();
        // Tested after trimming, so a label of spaces alone counts as blank.
        if (label.isEmpty()) {
            refuse(QStringLiteral("Type the ") + flagNounFor(m_kind));
            return;
        }
        if (const std::optional<domain::TextFault> fault = domain::textFault(label, kLabelKind)) {
            // Past its bound the field already says by how much; anything else it is told.
            if (*fault == domain::TextFault::tooLong && m_field->error())
                qvShowRefusal(m_field, m_edit);
            else
                refuse(domain::textFaultSentence(*fault, kLabelKind, flagNounFor(m_kind)));
            return;
        }
        // Set before the task starts, so that a second Enter during the save returns at the top of
        // submit() and the flag is not added twice.
        setBusy(true);
        async::start(saveAndClose(QPointer<FlagDialogPanel>(this), label, m_severity));
    }

    // The owner's add or change, awaited while the dialog stays open.
    static async::OwnedTask<void> saveAndClose(ui::Shown<FlagDialogPanel> self, QString label, FlagSeverity severity) {
        // The failure is kept as a sentence and handled after the try block, so that success and
        // failure both pass through the step that ends the busy state.
        std::optional<QString> failure;
        try {
            // An id means an existing flag is being changed; without one the flag is new and its
            // kind is passed along instead.
            if (self->m_flagId) {
                if (self->m_onEdit) {
                    QCoro::Task<void> editing = self->m_onEdit(*self->m_flagId, std::move(label), severity);
                    co_await std::move(editing);
                }
            } else if (self->m_onAdd) {
                QCoro::Task<void> adding = self->m_onAdd(self->m_kind, std::move(label), severity);
                co_await std::move(adding);
            }
        } catch (...) {
            failure = humanError(std::current_exception(),
                                 self->m_flagId ? QStringLiteral("change the flag") : QStringLiteral("add the flag"));
        }
        // Runs whatever the outcome, so after a refusal the buttons, Enter and Escape work again
        // and the user can correct the label and retry.
        self->setBusy(false);
        if (failure) {
            self->refuse(*failure);
            co_return;
        }
        if (QvNavigator* nav = QvNavigator::of(self))
            nav->closeDialog(self, QVariant(true));
    }

    // The sentence under the label, whose field takes the keyboard.
    void refuse(const QString& sentence) {
        // Remembered so that the next edit can recognise this sentence as the dialog's own and
        // take it back.
        m_refusal = sentence;
        m_field->setError(sentence);
        qvShowRefusal(m_field, m_edit);
    }

    void setBusy(bool busy) {
        // Must be set before submitLabel() is called, which reads it: "Save" becomes "Saving…" and
        // returns to "Save" afterwards.
        m_busy = busy;
        m_submit->setText(submitLabel());
        m_submit->setEnabled(!busy);
        m_cancel->setEnabled(!busy);
    }

    PatientFlagKind m_kind;
    // Follows the severity bar; submit() passes on its value at that moment.
    FlagSeverity m_severity;
    std::optional<QString> m_flagId; // the flag being changed; none for a new one
    // Used only when m_flagId is empty; m_onEdit serves the other case.
    FlagAdd m_onAdd;
    FlagEdit m_onEdit;
    QLineEdit* m_edit;
    QvField* m_field;
    QvFilterBar* m_bar;
    QPushButton* m_cancel;
    QPushButton* m_submit;
    bool m_busy = false;
    std::optional<QString> m_refusal; // the sentence this dialog put under the label
};

} // namespace

// The flag and the callbacks are taken by value, since a coroutine may outlive the caller's own
// variables. The context is needed only to find the navigator, before the first wait.
QCoro::Task<void> editFlagDialog(QWidget* context, PatientFlagKind kind, std::optional<PatientFlagSummary> existing,
                                 FlagAdd onAdd, FlagEdit onEdit) {
    QvNavigator* nav = context != nullptr ? QvNavigator::of(context) : nullptr;
    if (nav == nullptr)
        co_return;
    QCoro::Task<PageResult> shown =
        nav->showDialog(new FlagDialogPanel(kind, existing, std::move(onAdd), std::move(onEdit)));
    // The dialog's result is not passed on, so a caller cannot tell Cancel from a finished save by
    // this task; it learns of a save through its own callback.
    co_await std::move(shown);
}

} // namespace qv::screens
