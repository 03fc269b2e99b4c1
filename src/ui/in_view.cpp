#include "ui/in_view.h"

#include "ui/basic_components.h"
#include "ui/focus_order.h"
#include "ui/form_inputs.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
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

// The kit's form field whose edit is, or holds, the control; none for anything else.
QvField* fieldOf(const QWidget* control) {
    for (QWidget* up = control->parentWidget(); up != nullptr; up = up->parentWidget())
        if (auto* field = qobject_cast<QvField*>(up))
            return field->edit() == control || field->edit()->isAncestorOf(control) ? field : nullptr;
    return nullptr;
}

// The row of choices the widget is, or is one choice of; none for anything else.
QvChoiceRow* rowOf(QWidget* widget) {
    if (widget == nullptr)
        return nullptr;
    if (auto* row = qobject_cast<QvChoiceRow*>(widget))
        return row;
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget())
        if (auto* row = qobject_cast<QvChoiceRow*>(up))
            return row->choices().contains(widget) ? row : nullptr;
    return nullptr;
}

// Whether the widget can take the keyboard now: in a shown window and not beneath a dialog.
bool takesKeyboard(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->isEnabled() && qvMayTakeFocus(widget->window(), widget);
}

// What of a refused widget takes the keyboard: a row's chosen choice, else its first; any other
// widget itself.
QWidget* keyboardOf(QWidget* refused) {
    QvChoiceRow* row = rowOf(refused);
    if (row == nullptr)
        return refused;
    QList<QAbstractButton*> choices = row->choices();
    choices.removeIf([](const QWidget* choice) { return !takesKeyboard(choice); });
    if (choices.isEmpty())
        return nullptr;
    for (QAbstractButton* choice : std::as_const(choices))
        if (row->isChosen(choice))
            return choice;
    return choices.front();
}

// What comes into view whole with a control that takes the keyboard after a refusal: its form
// field with the label over it, else its row of choices, else the control itself.
QWidget* unitOf(QWidget* control) {
    QWidget* row = rowOf(control);
    QWidget* base = row != nullptr ? row : control;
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

// A field far from the page's notice repeats the notice's sentence on its own line, for as long
// as the notice says it: the notice hidden (itself or through a widget that holds it), destroyed,
// or telling a new sentence or none, takes the repeat with it.
class RefusalEcho : public QObject {
public:
    RefusalEcho(QvField* field, QWidget* notice, QvTellsSentence* told)
        : QObject(field)
        , m_field(field)
        , m_notice(notice) {
        setObjectName(QString::fromLatin1(kRefusalEcho));
        field->setRepeated(told->sentence());
        notice->installEventFilter(this);
        connect(notice, &QObject::destroyed, this, &RefusalEcho::end);
        told->onSentenceChanged(this, [this] { end(); });
    }

    // Every repeat the window shows of the notice, or on the field, ends.
    static void endAll(const QWidget* window, const QWidget* notice, const QvField* field) {
        for (RefusalEcho* echo : window->findChildren<RefusalEcho*>(QString::fromLatin1(kRefusalEcho)))
            if (echo->m_notice == notice || echo->m_field == field)
                echo->end();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_notice && event->type() == QEvent::Hide)
            end();
        return false;
    }

private:
    void end() {
        if (m_ended)
            return;
        m_ended = true;
        setObjectName(QString());
        if (m_notice)
            m_notice->removeEventFilter(this);
        m_field->setRepeated(std::nullopt);
        deleteLater();
    }

    QvField* m_field;
    QPointer<QWidget> m_notice;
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
// the focus once. It also knows where a person's last act left the keyboard: an act is a button
// clicked or a key that presses (Enter, Return, Space); a move is the person's own Tab, click or
// shortcut taking the keyboard elsewhere. What the program moves (a busy control's stand-in, a
// page taking the keyboard while it rebuilds) moves where the act left it along with it.
class FocusInView : public QObject {
public:
    explicit FocusInView(QApplication& app)
        : QObject(&app) {
        connect(&app, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) { focused(old, now); });
        app.installEventFilter(this);
    }

    // The keyboard is still where the person's last act left it: there, or nowhere, or moved
    // there by the program alone since.
    bool keyboardWhereActLeftIt() const {
        const QWidget* now = QApplication::focusWidget();
        return !m_movedSinceAct || now == nullptr || now == m_actAt;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)
                acted();
            else
                personMoving();
            break;
        }
        case QEvent::MouseButtonPress:
            personMoving();
            break;
        case QEvent::MouseButtonRelease:
            if (qobject_cast<QAbstractButton*>(watched) != nullptr)
                acted();
            break;
        case QEvent::FocusIn:
            if (watched->isWidgetType())
                focusIn(static_cast<QWidget*>(watched), static_cast<QFocusEvent*>(event)->reason());
            break;
        default:
            break;
        }
        return false;
    }

private:
    void acted() {
        m_actAt = QApplication::focusWidget();
        m_movedSinceAct = false;
    }

    // The keyboard moves this turn by the person's own hand.
    void personMoving() {
        if (m_personMoving)
            return;
        m_personMoving = true;
        QTimer::singleShot(0, this, [this] { m_personMoving = false; });
    }

    void focusIn(QWidget* now, Qt::FocusReason reason) {
        const bool byPerson = m_personMoving && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                                 reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason);
        if (!byPerson)
            m_actAt = now;
        else if (now != m_actAt)
            m_movedSinceAct = true;
    }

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
    QPointer<QWidget> m_actAt;
    bool m_movedSinceAct = false;
    bool m_personMoving = false;
};

FocusInView* g_focusInView = nullptr;

// A late answer moves nothing once the person has put the keyboard elsewhere.
bool keyboardWhereActLeftIt() {
    return g_focusInView == nullptr || g_focusInView->keyboardWhereActLeftIt();
}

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
    QvField* field = control != nullptr ? qobject_cast<QvField*>(unitOf(control)) : nullptr;
    RefusalEcho::endAll(refusal->window(), refusal, field);
    // Answered late, after the person put the keyboard elsewhere: the sentence shows where it
    // stands, and nothing moves.
    if (!keyboardWhereActLeftIt())
        return;
    if (control == nullptr)
        return noticeHolds(refusal);
    qvScrollIntoView(refusal);
    focusField(control, false);
    if (wholeShown(refusal) && wholeShown(unitOf(control)))
        return;
    if (!isField(control))
        // A button far from what it caused: the sentence is what the user must see.
        return noticeHolds(refusal);
    // The field keeps the keyboard, and repeats the sentence itself.
    auto* told = dynamic_cast<QvTellsSentence*>(refusal);
    if (field != nullptr && field != refusal && !field->isAncestorOf(refusal) && told != nullptr &&
        !told->sentence().isEmpty())
        new RefusalEcho(field, refusal, told);
    placePendingLayouts();
    showRefused(control);
}

void qvGoBackTo(QWidget* field, bool select) {
    if (field == nullptr)
        return;
    if (QWidget* control = keyboardOf(field); takesKeyboard(control))
        return focusField(control, select);
    // Nothing typed there can mend it now: the next field down the page.
    if (QWidget* next = fieldAfter(field))
        focusField(next, false);
}

void qvKeepFocusInView(QApplication& app) {
    if (app.findChild<QObject*>(QStringLiteral("qv-focus-in-view"), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    g_focusInView = new FocusInView(app);
    g_focusInView->setObjectName(QStringLiteral("qv-focus-in-view"));
}

} // namespace qv::ui
