// Signing a draft or saving an amendment: the checks that refuse it, each handing the keyboard
// to the field that mends it; the two questions, whose "Go back" returns to the field they ask
// about; the refusal going once mended; and the host's failures, shown where they are seen.

#include "screens/consultation_screen.h"

#include "screens/logging.h"

#include "async/start.h"
#include "screens/next_visit_picker.h"
#include "screens/patient_file_panel.h"
#include "ui/basic_components.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace qv::screens {

using namespace qv::ui;

namespace {

QCoro::Task<bool> confirm(QvNavigator* nav, QString title, QString text, QString yes, QString yesKey) {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("consult-confirm"));
    panel->setMaximumWidth(520);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(16);
    auto* heading = ui::qvPlainLabel(title, panel);
    heading->setObjectName(QStringLiteral("consult-confirm-title"));
    heading->setFont(qvFont(TextStyle::HeadlineSmall));
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* body = ui::qvPlainLabel(text, panel);
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* back = new QPushButton(QStringLiteral("Go back"), panel);
    back->setObjectName(QStringLiteral("confirm-go-back"));
    back->setProperty("variant", QStringLiteral("text"));
    auto* accept = new QPushButton(yes, panel);
    accept->setObjectName(yesKey);
    buttons->addWidget(back);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    auto close = [panel](bool answer) {
        if (QvNavigator* n = QvNavigator::of(panel))
            n->closeDialog(panel, QVariant(answer));
    };
    QObject::connect(back, &QPushButton::clicked, panel, [close] { close(false); });
    QObject::connect(accept, &QPushButton::clicked, panel, [close] { close(true); });
    const PageResult answer = co_await nav->showDialog(panel);
    co_return answer && answer->toBool();
}

// The text line of the prescription that shows lines[index]. Lines kept from storage were
// written one per rendering that is not empty (a rendering may run over several text lines);
// lines rebuilt from the text stand one per text line that is not blank, each the rendering of
// its own line. Walking the renderings past the blank text lines finds either.
int textLineOf(const QList<PrescriptionLine>& lines, qsizetype index, const QString& text) {
    const QStringList textLines = text.split(u'\n');
    int at = 0;
    for (qsizetype i = 0; i < lines.size() && at < textLines.size(); ++i) {
        const QString rendering = renderLine(lines.at(i));
        if (rendering.isEmpty())
            continue;
        while (at + 1 < textLines.size() && textLines.at(at).trimmed().isEmpty())
            ++at;
        if (i == index)
            return at;
        at += int(rendering.count(u'\n')) + 1;
    }
    return std::clamp(at, 0, std::max(0, int(textLines.size()) - 1));
}

// The caret at the end of the text line, where what the line lacks is written.
void placeAtEndOf(QPlainTextEdit* edit, int textLine) {
    QTextCursor cursor(edit->document()->findBlockByNumber(textLine));
    cursor.movePosition(QTextCursor::EndOfBlock);
    edit->setTextCursor(cursor);
}

} // namespace

std::optional<ConsultationScreen::Unkept> ConsultationScreen::placeOnUnkept() {
    const QList<Unkept> found = unkept();
    if (found.isEmpty())
        return std::nullopt;
    const Unkept& first = found.first();
    if (m_file->isOpen())
        m_file->closeDrawer();
    if (first.block >= 0)
        first.edit->setTextCursor(QTextCursor(first.edit->document()->findBlockByNumber(first.block)));
    return first;
}

void ConsultationScreen::showUnkept() {
    const std::optional<Unkept> first = placeOnUnkept();
    if (!first)
        return;
    // The line under the field counts what is over: that is the sentence to see beside it.
    QWidget* line = first->edit;
    while (line != nullptr && qobject_cast<QvField*>(line) == nullptr)
        line = line->parentWidget();
    ui::qvShowRefusal(line != nullptr ? line : m_errorFlag, first->edit);
}

void ConsultationScreen::sign() {
    if (locked() || m_busy)
        return;
    qCDebug(lcScreens) << "Signing the consultation.";
    async::start(signFlow(QPointer<ConsultationScreen>(this)));
}

async::OwnedTask<void> ConsultationScreen::signFlow(ui::Shown<ConsultationScreen> self) {
    const bool draft = !self->isSigned();
    // A medicine line that cannot go to the pharmacy as written: refused on the prescription,
    // the cursor on the first such line.
    const auto refusedLine = [&self, draft] {
        self->applyText();
        if (!draft)
            return false;
        QStringList problems;
        qsizetype firstAt = -1;
        for (qsizetype i = 0; i < self->m_lines->size(); ++i) {
            if (const auto problem = self->m_lines->at(i).problem()) {
                if (problems.isEmpty())
                    firstAt = i;
                problems << *problem;
            }
        }
        if (problems.isEmpty())
            return false;
        placeAtEndOf(self->m_prescription, textLineOf(*self->m_lines, firstAt, self->m_prescription->toPlainText()));
        self->refuse(Refusal::lines,
                     problems.size() == 1 ? problems.first()
                                          : problems.first() + QStringLiteral(" (and ") +
                                                QString::number(problems.size() - 1) + QStringLiteral(" more below)"),
                     self->m_prescription);
        return true;
    };
    // The checks follow the boxes down the page, a box's bound among its own checks: a text past
    // its bound would refuse the signing itself, so it is refused before any question, where it
    // is, but not before an empty or faulty box above it.
    const QList<Unkept> over = self->unkept();
    const QPlainTextEdit* firstOver = over.isEmpty() ? nullptr : over.first().edit;
    for (QPlainTextEdit* box : {self->m_symptoms, self->m_vitals, self->m_prescription, self->m_notes}) {
        if (box == firstOver) {
            self->placeOnUnkept();
            self->refuse(Refusal::bounds, over.first().refusal, box);
            co_return;
        }
        if (box == self->m_symptoms && box->toPlainText().trimmed().isEmpty()) {
            self->refuse(Refusal::symptoms, QStringLiteral("Write the symptoms before signing."), box);
            co_return;
        }
        // The prescription stands above the next visit and the amount.
        if (box == self->m_prescription && refusedLine())
            co_return;
    }
    // A date typed and refused is not dropped without a word: the patient would get no
    // reminder. One only partly typed says nothing and counts for nothing.
    if (const std::optional<QString> typed = self->m_picker->error()) {
        self->refuse(Refusal::date, *typed, self->m_picker->typedField());
        co_return;
    }
    const std::optional<qint64> amount = self->suggestedPaise();
    if (self->m_values.doctorMayEnterAmount && !amount) {
        self->refuse(Refusal::amount, QStringLiteral("Enter the consultation amount before signing."), self->m_amount);
        co_return;
    }
    if (draft && self->m_prescription->toPlainText().trimmed().isEmpty()) {
        QvNavigator* nav = QvNavigator::of(self);
        if (nav == nullptr)
            co_return;
        QCoro::Task<bool> asking = confirm(
            nav, QStringLiteral("No medicines on this prescription"),
            QStringLiteral("Nothing has been prescribed. The pharmacy will receive this consultation with no medicines "
                           "to dispense."),
            QStringLiteral("Sign anyway"), QStringLiteral("confirm-no-medicines"));
        const bool yes = co_await std::move(asking);
        if (!yes) {
            ui::qvGoBackTo(self->m_prescription);
            co_return;
        }
    }
    if (draft && self->m_values.doctorMayEnterAmount && amount == 0) {
        QvNavigator* nav = QvNavigator::of(self);
        if (nav == nullptr)
            co_return;
        QCoro::Task<bool> asking =
            confirm(nav, QStringLiteral("Free visit?"),
                    QStringLiteral("The consultation amount is ₹0. The pharmacy will not charge for this visit."),
                    QStringLiteral("Yes, send as free"), QStringLiteral("confirm-free-visit"));
        const bool yes = co_await std::move(asking);
        if (!yes) {
            // The amount selected: what is typed next replaces the 0.
            ui::qvGoBackTo(self->m_amount, true);
            co_return;
        }
    }
    // The page may have been a dialog's background for a while: read it afresh.
    if (self->m_busy || refusedLine())
        co_return;

    self->m_error.reset();
    self->m_refusal = Refusal::none;
    // From here until the page closes or the host answers, nothing typed is taken.
    self->setBusy(true);
    self->m_autosave.cancel();
    const SignValues signing{.diagnosis = self->m_symptoms->toPlainText(),
                             .suggestedAmountPaise = self->suggestedPaise(),
                             .vitals = self->m_vitals->toPlainText(),
                             .notes = self->m_notes->toPlainText(),
                             .followUpDate = self->m_nextVisit};
    // A draft stores its texts first; an amendment's travel with it, so that nothing of a
    // signed visit is written but through the amendment.
    if (draft && self->m_callbacks.onSaveDraft) {
        ++self->m_storesRunning;
        std::exception_ptr failure;
        try {
            QCoro::Task<void> storing =
                storeDraft(self, self->m_callbacks.onSaveDraft, self->currentDraft(), self->m_editGeneration, true);
            co_await std::move(storing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            self->setBusy(false);
            self->refuse(Refusal::none, humanError(failure, QStringLiteral("save the draft")), self->m_signButton);
            co_return;
        }
    }
    std::optional<QString> answer;
    std::exception_ptr failure;
    try {
        if (self->m_callbacks.onSign) {
            auto onSign = self->m_callbacks.onSign;
            answer = co_await onSign(signing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    self->setBusy(false);
    if (failure) {
        self->refuse(
            Refusal::none,
            humanError(failure, draft ? QStringLiteral("sign the consultation") : QStringLiteral("save the amendment")),
            self->m_signButton);
        co_return;
    }
    if (answer)
        self->refuse(Refusal::none, *answer, self->m_signButton);
    else
        self->refresh();
}

void ConsultationScreen::setBusy(bool busy) {
    m_busy = busy;
    // Read-only while the signature or the amendment is on its way; typing resumes when
    // the host answers with the page still open.
    for (QPlainTextEdit* edit : {m_symptoms, m_vitals, m_prescription, m_notes})
        edit->setReadOnly(busy || locked());
    if (m_amount != nullptr)
        m_amount->setReadOnly(busy);
    m_picker->setEnabled(!busy);
    refresh();
}

void ConsultationScreen::guarded(const std::function<void()>& action, const QString& doing, QWidget* pressed) {
    // The action may take its own button down.
    const QPointer<QWidget> from(pressed);
    // A host's failure becomes a sentence here rather than an exception in the event loop.
    try {
        action();
    } catch (...) {
        failed(std::current_exception(), doing, from);
    }
}

void ConsultationScreen::failed(std::exception_ptr error, const QString& doing, QWidget* pressed) {
    refuse(Refusal::none, humanError(error, doing), pressed);
}

void ConsultationScreen::refuse(Refusal cause, QString sentence, QWidget* at) {
    m_refusal = cause;
    m_error = std::move(sentence);
    // The sentence and what mends it are on the page, beneath the drawer.
    if (m_file->isOpen())
        m_file->closeDrawer();
    refresh();
    ui::qvShowRefusal(m_errorFlag, at);
}

void ConsultationScreen::recheckRefusal() {
    bool mended = false;
    switch (m_refusal) {
    case Refusal::none:
        return;
    case Refusal::bounds:
        mended = unkept().isEmpty();
        break;
    case Refusal::symptoms:
        mended = !m_symptoms->toPlainText().trimmed().isEmpty();
        break;
    case Refusal::date:
        // Another wrong date typed over it is refused in its own words.
        if (const std::optional<QString> typed = m_picker->error()) {
            if (typed != m_error) {
                m_error = typed;
                refresh();
            }
            return;
        }
        mended = true;
        break;
    case Refusal::amount:
        mended = suggestedPaise().has_value();
        break;
    case Refusal::lines: {
        QList<PrescriptionLine> lines = *m_lines;
        applyPrescription(lines, m_prescription->toPlainText());
        mended = std::none_of(lines.cbegin(), lines.cend(),
                              [](const PrescriptionLine& line) { return line.problem().has_value(); });
        break;
    }
    }
    if (!mended)
        return;
    m_refusal = Refusal::none;
    m_error.reset();
    refresh();
}

} // namespace qv::screens
