#include "ui/in_view.h"

#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/focus_order.h"
#include "ui/form_inputs.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

namespace qv::ui {

namespace {

// Room kept between what is brought into view and the page's edge.
constexpr int kMargin = 16;

// How many QvFocusInPlace live now.
int g_inPlace = 0;
// Marks a field focused in place while its window was not active.
constexpr const char* kInPlace = "qvFocusedInPlace";

// A widget shown or filled a moment ago has not been placed yet: its layout, and the scroll
// area's size of the page, are redone when their posted requests arrive. Redo them now.
void placePendingLayouts() {
    for (int round = 0; round < 3; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// The scroll bar value that shows [from, to] (content coordinates) in a view of `extent`:
// unchanged when it is in view; a span longer than the view is scrolled to only when none
// of it shows, and then from its start.
int valueShowing(const QScrollBar* bar, int from, int to, int extent) {
    const int value = bar->value();
    int wanted = value;
    if (to - from + 1 + 2 * kMargin > extent) {
        if (to < value || from >= value + extent)
            wanted = from - kMargin;
    } else if (from - kMargin < value) {
        wanted = from - kMargin;
    } else if (to + kMargin >= value + extent) {
        wanted = to + kMargin - extent + 1;
    }
    return std::clamp(wanted, bar->minimum(), bar->maximum());
}

// The whole widget lies inside every widget that holds it, up to its window.
bool wholeShown(const QWidget* widget) {
    if (!widget->isVisible())
        return false;
    QRect r = widget->rect();
    for (const QWidget* at = widget; !at->isWindow(); at = at->parentWidget()) {
        r.translate(at->pos());
        if (!at->parentWidget()->rect().contains(r))
            return false;
    }
    return true;
}

bool holds(const QScrollArea* area, const QWidget* widget) {
    const QWidget* page = area->widget();
    return page != nullptr && (page == widget || page->isAncestorOf(widget));
}

// qvScrollIntoView without redoing the layouts first.
void scrollIntoView(QWidget* widget, QRect rect) {
    if (widget == nullptr || !widget->isVisible())
        return;
    if (rect.isEmpty())
        rect = widget->rect();
    QWidget* from = widget;
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(up);
        if (area == nullptr || !holds(area, from))
            continue;
        QWidget* page = area->widget();
        const QRect onPage(from->mapTo(page, rect.topLeft()), rect.size());
        const QSize view = area->viewport()->size();
        QScrollBar* vertical = area->verticalScrollBar();
        vertical->setValue(valueShowing(vertical, onPage.top(), onPage.bottom(), view.height()));
        QScrollBar* horizontal = area->horizontalScrollBar();
        horizontal->setValue(valueShowing(horizontal, onPage.left(), onPage.right(), view.width()));
        // Outer pages see the part the inner one now shows.
        from = area->viewport();
        rect = QRect(page->mapTo(from, onPage.topLeft()), onPage.size()).intersected(from->rect());
        if (rect.isEmpty())
            return;
    }
}

QPlainTextEdit* plainTextEditOf(QObject* object) {
    return qobject_cast<QPlainTextEdit*>(object);
}

// The text cursor's line of a text box, in its viewport; none for any other widget.
std::optional<std::pair<QWidget*, QRect>> cursorLine(QWidget* focused) {
    if (auto* plain = plainTextEditOf(focused))
        return std::pair<QWidget*, QRect>{plain->viewport(),
                                          plain->cursorRect().intersected(plain->viewport()->rect())};
    if (auto* rich = qobject_cast<QTextEdit*>(focused))
        return std::pair<QWidget*, QRect>{rich->viewport(), rich->cursorRect().intersected(rich->viewport()->rect())};
    return std::nullopt;
}

// The kit's form field that holds the control, with the label over it, or none.
QvField* fieldOf(const QWidget* control) {
    int depth = 0;
    for (QWidget* up = control->parentWidget(); up != nullptr && depth < 3; up = up->parentWidget(), ++depth)
        if (auto* field = qobject_cast<QvField*>(up))
            return field;
    return nullptr;
}

// One of a row of choices: a segment or a chip that stays chosen. A lone tick box is no row.
bool isChoice(const QWidget* widget) {
    if (qobject_cast<const QvFilterChip*>(widget) != nullptr)
        return true;
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    return button != nullptr && button->isCheckable() && qobject_cast<const QCheckBox*>(widget) == nullptr;
}

bool isChosen(const QWidget* choice) {
    if (const auto* chip = qobject_cast<const QvFilterChip*>(choice))
        return chip->selected();
    return static_cast<const QAbstractButton*>(choice)->isChecked();
}

// The choices a row holds side by side, in the order they were made (a chip bar's chips); none
// when it holds fewer than two. A switch alone on its line is no row.
QList<QWidget*> choicesIn(const QWidget* row) {
    QList<QWidget*> choices;
    if (const auto* bar = qobject_cast<const QvFilterBar*>(row)) {
        for (QvFilterChip* chip : bar->chips())
            choices << chip;
    } else {
        for (QAbstractButton* button : row->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly))
            if (isChoice(button))
                choices << button;
    }
    return choices.size() >= 2 ? choices : QList<QWidget*>{};
}

// The row of choices the widget is, or is one choice of: a widget that takes no keyboard itself
// and holds two choices or more side by side (a chip bar as a whole); none for anything else.
QWidget* rowOf(QWidget* widget) {
    if (widget == nullptr)
        return nullptr;
    if (!isChoice(widget))
        return widget->focusPolicy() == Qt::NoFocus && !choicesIn(widget).isEmpty() ? widget : nullptr;
    int depth = 0;
    for (QWidget* up = widget->parentWidget(); up != nullptr && depth < 4; up = up->parentWidget(), ++depth)
        if (qobject_cast<QvFilterBar*>(up) != nullptr)
            return up;
    QWidget* parent = widget->parentWidget();
    return parent != nullptr && !choicesIn(parent).isEmpty() ? parent : nullptr;
}

bool takesKeyboard(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->isEnabled() && widget->focusPolicy() != Qt::NoFocus;
}

// What of a refused widget takes the keyboard: a row's chosen choice, else its first down the
// page; any other widget itself.
QWidget* keyboardOf(QWidget* refused) {
    QWidget* row = rowOf(refused);
    if (row == nullptr)
        return refused;
    QList<QWidget*> choices = choicesIn(row);
    choices.removeIf([](const QWidget* choice) { return !takesKeyboard(choice); });
    if (choices.isEmpty())
        return nullptr;
    for (QWidget* choice : std::as_const(choices))
        if (isChosen(choice))
            return choice;
    qvSortForReading(row->window(), choices);
    return choices.front();
}

// The row of choices a control belongs to, else the control itself.
QWidget* rowOrSelf(QWidget* control) {
    QWidget* row = rowOf(control);
    return row != nullptr ? row : control;
}

// The form field around a control, or around the row of choices it belongs to.
QvField* fieldAround(QWidget* control) {
    return fieldOf(rowOrSelf(control));
}

// What comes into view whole with a control that takes the keyboard after a refusal: its form
// field with the label over it, else its row of choices, else the control itself.
QWidget* unitOf(QWidget* control) {
    QWidget* base = rowOrSelf(control);
    QvField* field = fieldOf(base);
    return field != nullptr ? field : base;
}

// What of a focused widget has to be seen: the whole widget with its label and its focus ring
// when it has just taken the focus (a text box taller than the page at least down to its
// cursor line), and then, as the user types, the cursor's line.
void showFocused(QWidget* focused, bool justFocused = true) {
    if (focused == nullptr || !focused->isVisible())
        return;
    const auto line = cursorLine(focused);
    if (justFocused || !line) {
        if (QvField* field = fieldOf(focused))
            scrollIntoView(field, field->rect());
        scrollIntoView(focused, focused->rect());
    }
    if (line && !line->second.isEmpty())
        scrollIntoView(line->first, line->second);
}

// A control refused: its field or row whole in view, then the control itself.
void showRefused(QWidget* control) {
    QWidget* unit = unitOf(control);
    if (unit != control)
        scrollIntoView(unit, unit->rect());
    showFocused(control);
}

// A control that takes typing, a choice in a row, or one the kit's form field holds: a
// refusal's sentence can be put under it.
bool isField(QWidget* control) {
    if (qobject_cast<QLineEdit*>(control) != nullptr || plainTextEditOf(control) != nullptr ||
        qobject_cast<QTextEdit*>(control) != nullptr || qobject_cast<QAbstractSpinBox*>(control) != nullptr)
        return true;
    if (auto* combo = qobject_cast<QComboBox*>(control); combo != nullptr && combo->isEditable())
        return true;
    return rowOf(control) != nullptr || fieldOf(control) != nullptr;
}

// A password: hidden as typed, or shown only through the reveal toggle beside it.
bool isPassword(const QWidget* control) {
    const auto* line = qobject_cast<const QLineEdit*>(control);
    if (line == nullptr)
        return false;
    return line->echoMode() != QLineEdit::Normal ||
           (line->parentWidget() != nullptr &&
            line->parentWidget()->findChild<QvRevealPassword*>(QString(), Qt::FindDirectChildrenOnly) != nullptr);
}

constexpr const char* kRefusalEcho = "qv-refusal-echo";
constexpr const char* kSentenceLine = "qvRefusalSentence";

// The field shows another notice's sentence for now, not an error of its own.
bool echoes(const QvField* field) {
    return field->findChild<QObject*>(QString::fromLatin1(kRefusalEcho), Qt::FindDirectChildrenOnly) != nullptr;
}

// What a notice says, and the widget of it that says it.
struct Sentence {
    QWidget* line = nullptr;
    QString text;
};

// The sentence a notice shows: a field's error line, a label's text; in a notice made of several
// widgets, the line marked as its sentence, else an error of its own on a field inside it, else
// its one text (a flag's). A heading or a caption among others is never its sentence.
Sentence sentenceOf(QWidget* notice) {
    if (auto* field = qobject_cast<QvField*>(notice))
        return {field, field->error().value_or(QString())};
    if (auto* label = qobject_cast<QLabel*>(notice))
        return {label, label->text()};
    const QList<QLabel*> labels = notice->findChildren<QLabel*>();
    for (QLabel* label : labels)
        if (label->property(kSentenceLine).toBool() && label->isVisibleTo(notice) && !label->text().isEmpty())
            return {label, label->text()};
    for (QvField* field : notice->findChildren<QvField*>())
        if (field->isVisibleTo(notice) && field->error() && !field->error()->isEmpty() && !echoes(field))
            return {field, *field->error()};
    QLabel* only = nullptr;
    for (QLabel* label : labels) {
        if (!label->isVisibleTo(notice) || label->text().isEmpty())
            continue;
        if (only != nullptr)
            return {};
        only = label;
    }
    return only != nullptr ? Sentence{only, only->text()} : Sentence{};
}

// The nearest widget that holds both.
const QWidget* holderOfBoth(const QWidget* one, const QWidget* other) {
    for (const QWidget* up = one->parentWidget(); up != nullptr; up = up->parentWidget())
        if (up->isAncestorOf(other))
            return up;
    return nullptr;
}

// Calls `edited` after each change a person makes to the control, once the page has had its
// say (a turn later, whatever order the control's own signals come in): typing in a text input,
// a spin box or a combo box; a choice made in its row.
void onEdited(QWidget* control, QObject* receiver, const std::function<void()>& edited) {
    constexpr Qt::ConnectionType later = Qt::QueuedConnection;
    if (QWidget* row = rowOf(control)) {
        for (QWidget* choice : choicesIn(row))
            QObject::connect(static_cast<QAbstractButton*>(choice), &QAbstractButton::clicked, receiver, edited, later);
        return;
    }
    if (auto* plain = plainTextEditOf(control)) {
        QObject::connect(plain, &QPlainTextEdit::textChanged, receiver, edited, later);
        return;
    }
    if (auto* rich = qobject_cast<QTextEdit*>(control)) {
        QObject::connect(rich, &QTextEdit::textChanged, receiver, edited, later);
        return;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control))
        QObject::connect(combo, &QComboBox::currentIndexChanged, receiver, edited, later);
    // A line edit itself, or the one inside a spin box or an editable combo box.
    auto* line = qobject_cast<QLineEdit*>(control);
    if (line == nullptr && (qobject_cast<QAbstractSpinBox*>(control) != nullptr || qobject_cast<QComboBox*>(control)))
        line = control->findChild<QLineEdit*>();
    if (line != nullptr)
        QObject::connect(line, &QLineEdit::textChanged, receiver, edited, later);
}

// A field far from the page's notice shows the notice's sentence as its own error line, for as
// long as the notice shows it: hidden (itself or through a widget that holds it), reworded or
// gone, the notice takes the line with it. It is looked at whenever the notice or what holds it
// is hidden or laid out again (a new text is laid out), and after each edit of the field, once
// the page has had its say.
class RefusalEcho : public QObject {
public:
    RefusalEcho(QvField* field, QWidget* control, QWidget* notice, QString sentence)
        : QObject(field)
        , m_field(field)
        , m_notice(notice)
        , m_holder(notice->parentWidget())
        , m_sentence(std::move(sentence)) {
        setObjectName(QString::fromLatin1(kRefusalEcho));
        field->setError(m_sentence);
        notice->installEventFilter(this);
        if (m_holder)
            m_holder->installEventFilter(this);
        connect(notice, &QObject::destroyed, this, &RefusalEcho::end);
        onEdited(control, this, [this] { check(); });
    }

    // Every echo the window shows of the notice, or on the field, ends.
    static void endAll(const QWidget* window, const QWidget* notice, const QvField* field) {
        for (RefusalEcho* echo : window->findChildren<RefusalEcho*>(QString::fromLatin1(kRefusalEcho)))
            if (echo->m_notice == notice || echo->m_field == field)
                echo->end();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((watched == m_notice || watched == m_holder) && (type == QEvent::Hide || type == QEvent::LayoutRequest))
            check();
        return false;
    }

private:
    void check() {
        if (m_ended)
            return;
        const QWidget* holder = m_notice ? holderOfBoth(m_notice, m_field) : nullptr;
        const bool shown = holder != nullptr ? m_notice->isVisibleTo(holder) : (m_notice && !m_notice->isHidden());
        if (!shown || sentenceOf(m_notice).text != m_sentence)
            end();
    }

    void end() {
        if (m_ended)
            return;
        m_ended = true;
        setObjectName(QString());
        for (QWidget* watched : {m_notice.data(), m_holder.data()})
            if (watched != nullptr)
                watched->removeEventFilter(this);
        if (m_field->error() == m_sentence)
            m_field->setError(std::nullopt);
        deleteLater();
    }

    QvField* m_field;
    QPointer<QWidget> m_notice;
    QPointer<QWidget> m_holder;
    QString m_sentence;
    bool m_ended = false;
};

// The first of the controls down the page that can take the keyboard.
QWidget* firstDownThePage(QList<QWidget*> controls) {
    controls.removeIf([](const QWidget* w) { return !takesKeyboard(w); });
    if (controls.isEmpty())
        return nullptr;
    qvSortForReading(controls.front()->window(), controls);
    return controls.front();
}

// A notice that takes no keyboard of its own holds it while it is read: once the keyboard moves
// on within the window, the notice is a text again, never a stop.
class NoticeHold : public QObject {
public:
    explicit NoticeHold(QWidget* notice)
        : QObject(notice)
        , m_notice(notice) {
        notice->setFocusPolicy(Qt::TabFocus);
        notice->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_notice || event->type() != QEvent::FocusOut)
            return false;
        // The window only lost its activation: it hands the keyboard back to the notice.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            return false;
        m_notice->removeEventFilter(this);
        m_notice->setFocusPolicy(Qt::NoFocus);
        deleteLater();
        return false;
    }

private:
    QWidget* m_notice;
};

// Gives the keyboard to the notice itself, in view. A notice that cannot take it now (hidden, or
// on a page beneath a dialog) is left a text: made a stop then, it would stay one, never read.
void noticeHolds(QWidget* refusal) {
    qvScrollIntoView(refusal);
    if (!refusal->isVisible() || !refusal->isEnabled())
        return;
    if (refusal->focusPolicy() == Qt::NoFocus)
        new NoticeHold(refusal);
    refusal->setFocus(Qt::OtherFocusReason);
}

// The field takes the keyboard, brought into view whole with its label and its error line (a
// choice with its whole row); a password's text is selected.
void focusField(QWidget* control, bool select) {
    control->setFocus(Qt::OtherFocusReason);
    if (auto* line = qobject_cast<QLineEdit*>(control); line != nullptr && (select || isPassword(line)))
        line->selectAll();
    placePendingLayouts();
    showRefused(control);
}

// The first field after the widget down its scrolling page (else its window) that can take the
// keyboard; none when no field follows it there.
QWidget* fieldAfter(QWidget* widget) {
    QWidget* page = widget->window();
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(up); area != nullptr && holds(area, widget)) {
            page = area->widget();
            break;
        }
    QList<QWidget*> fields = qvTabStops(page);
    fields.removeIf([widget](QWidget* w) { return w == widget || !isField(w) || !takesKeyboard(w); });
    fields.append(widget);
    qvSortForReading(page, fields);
    const qsizetype at = fields.indexOf(widget);
    return at + 1 < fields.size() ? fields.at(at + 1) : nullptr;
}

// Follows the focus through the application, and the cursor of each text field that has had
// the focus once.
class FocusInView : public QObject {
public:
    explicit FocusInView(QApplication& app)
        : QObject(&app) {
        connect(&app, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) { focused(old, now); });
    }

private:
    // Looked at once the change is done: the focus also moves while widgets are taken down,
    // when no layout may be redone.
    void focused(QWidget* old, QWidget* now) {
        if (now == nullptr)
            return;
        // The window made active again hands the focus back to the widget that had it: the
        // page stays where the user left it.
        bool regained = old == nullptr && now == m_last;
        if (now->property(kInPlace).toBool()) {
            now->setProperty(kInPlace, QVariant());
            regained = true;
        }
        m_last = now;
        follow(now);
        if (g_inPlace == 0 && !regained)
            showLater(now, true);
    }

    // The layouts a key or a new focus set off (a text box growing a line, a message shown
    // under a field) are redone by requests posted meanwhile, some of them only once the
    // first have run: the page is looked at after two turns of the loop, so that each widget
    // places itself in its own order.
    static void showLater(QWidget* field, bool justFocused) {
        QPointer<QWidget> guard(field);
        QTimer::singleShot(0, field, [guard, justFocused] {
            if (!guard)
                return;
            QTimer::singleShot(0, guard, [guard, justFocused] {
                if (guard && guard->hasFocus())
                    showFocused(guard, justFocused);
            });
        });
    }

    // The cursor moves inside the field's own handling of a key, before the field has
    // scrolled its own text: look once it is done.
    void follow(QWidget* field) {
        if (field->property("qvFollowedInView").toBool())
            return;
        const auto later = [field] { showLater(field, false); };
        if (auto* plain = plainTextEditOf(field))
            connect(plain, &QPlainTextEdit::cursorPositionChanged, field, later);
        else if (auto* rich = qobject_cast<QTextEdit*>(field))
            connect(rich, &QTextEdit::cursorPositionChanged, field, later);
        else if (auto* line = qobject_cast<QLineEdit*>(field))
            connect(line, &QLineEdit::cursorPositionChanged, field, later);
        else
            return;
        field->setProperty("qvFollowedInView", true);
    }

    QPointer<QWidget> m_last;
};

} // namespace

QvFocusInPlace::QvFocusInPlace(QWidget* route)
    : m_route(route) {
    ++g_inPlace;
}

QvFocusInPlace::~QvFocusInPlace() {
    --g_inPlace;
    if (!m_route)
        return;
    // Focused while the window was not active: the window's activation hands it the focus
    // later, which must leave the page where it is too.
    QWidget* field = m_route->window()->focusWidget();
    if (field != nullptr && field != QApplication::focusWidget() && m_route->isAncestorOf(field))
        field->setProperty(kInPlace, true);
}

void qvScrollIntoView(QWidget* widget, QRect rect) {
    if (widget == nullptr || !widget->isVisible())
        return;
    placePendingLayouts();
    scrollIntoView(widget, rect);
}

void qvShowRefusal(QWidget* refusal, QWidget* focus) {
    qvShowRefusal(refusal, focus != nullptr ? QList<QWidget*>{focus} : QList<QWidget*>{});
}

void qvShowRefusal(QWidget* refusal, const QList<QWidget*>& fields) {
    if (refusal == nullptr)
        return;
    QList<QWidget*> controls;
    for (QWidget* refused : fields)
        if (refused != nullptr)
            controls << keyboardOf(refused);
    QWidget* control = firstDownThePage(controls);
    QvField* field = control != nullptr ? fieldAround(control) : nullptr;
    RefusalEcho::endAll(refusal->window(), refusal, field);
    if (control == nullptr)
        return noticeHolds(refusal);
    qvScrollIntoView(refusal);
    focusField(control, false);
    // A field inside the notice (the age group's Years) is seen with the notice's sentence, not
    // with its headings.
    const Sentence sentence = sentenceOf(refusal);
    QWidget* seen = refusal->isAncestorOf(control) && sentence.line != nullptr ? sentence.line : refusal;
    if (wholeShown(seen) && wholeShown(unitOf(control)))
        return;
    if (!isField(control))
        // A button far from what it caused: the sentence is what the user must see.
        return noticeHolds(refusal);
    // The field keeps the keyboard, and says the sentence itself.
    if (field != nullptr && field != seen && !field->isAncestorOf(seen) && !sentence.text.isEmpty() &&
        !field->error().has_value())
        new RefusalEcho(field, control, refusal, sentence.text);
    placePendingLayouts();
    showRefused(control);
}

void qvGoBackTo(QWidget* field, bool select, QWidget* sentence) {
    if (field == nullptr)
        return;
    if (QWidget* control = keyboardOf(field); takesKeyboard(control))
        return focusField(control, select);
    // Nothing typed there can mend it now: the next field down the page, else the sentence.
    if (QWidget* next = fieldAfter(field))
        return focusField(next, false);
    if (sentence != nullptr)
        noticeHolds(sentence);
}

void qvMarkRefusalSentence(QLabel* line) {
    line->setProperty(kSentenceLine, true);
}

void qvKeepFocusInView(QApplication& app) {
    if (app.findChild<QObject*>(QStringLiteral("qv-focus-in-view"), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    auto* follower = new FocusInView(app);
    follower->setObjectName(QStringLiteral("qv-focus-in-view"));
}

} // namespace qv::ui
