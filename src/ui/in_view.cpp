#include "ui/in_view.h"

#include "ui/basic_components.h"
#include "ui/focus_order.h"
#include "ui/form_inputs.h"

#include <QAbstractSpinBox>
#include <QApplication>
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
QvField* fieldOf(QWidget* control) {
    int depth = 0;
    for (QWidget* up = control->parentWidget(); up != nullptr && depth < 3; up = up->parentWidget(), ++depth)
        if (auto* field = qobject_cast<QvField*>(up))
            return field;
    return nullptr;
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

// A control that takes typing, or one the kit's form field holds: a refusal's sentence can be
// put under it.
bool isField(QWidget* control) {
    if (qobject_cast<QLineEdit*>(control) != nullptr || plainTextEditOf(control) != nullptr ||
        qobject_cast<QTextEdit*>(control) != nullptr || qobject_cast<QAbstractSpinBox*>(control) != nullptr)
        return true;
    if (auto* combo = qobject_cast<QComboBox*>(control); combo != nullptr && combo->isEditable())
        return true;
    return fieldOf(control) != nullptr;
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

// The sentence a notice shows: a field's error line, a label's text, else the first text shown
// inside it (a flag's).
QString sentenceOf(const QWidget* notice) {
    if (const auto* field = qobject_cast<const QvField*>(notice))
        return field->error().value_or(QString());
    if (const auto* label = qobject_cast<const QLabel*>(notice))
        return label->text();
    for (const QLabel* label : notice->findChildren<QLabel*>())
        if (!label->isHidden() && !label->text().isEmpty())
            return label->text();
    return QString();
}

constexpr const char* kRefusalEcho = "qv-refusal-echo";

// A field far from the page's notice shows the notice's sentence as its own error line, for as
// long as the notice shows it: hidden, changed or gone, the notice takes the line with it (looked
// at as the notice hides and as the field is edited, after the page has had its say).
class RefusalEcho : public QObject {
public:
    RefusalEcho(QvField* field, QWidget* control, QWidget* notice, QString sentence)
        : QObject(field)
        , m_field(field)
        , m_notice(notice)
        , m_sentence(std::move(sentence)) {
        setObjectName(QString::fromLatin1(kRefusalEcho));
        field->setError(m_sentence);
        notice->installEventFilter(this);
        connect(notice, &QObject::destroyed, this, &RefusalEcho::end);
        const auto edited = [this] { check(); };
        if (auto* line = qobject_cast<QLineEdit*>(control))
            connect(line, &QLineEdit::textChanged, this, edited);
        else if (auto* plain = plainTextEditOf(control))
            connect(plain, &QPlainTextEdit::textChanged, this, edited);
        else if (auto* rich = qobject_cast<QTextEdit*>(control))
            connect(rich, &QTextEdit::textChanged, this, edited);
    }

    // Every echo the window shows of the notice, or on the field, ends.
    static void endAll(const QWidget* window, const QWidget* notice, const QvField* field) {
        for (RefusalEcho* echo : window->findChildren<RefusalEcho*>(QString::fromLatin1(kRefusalEcho)))
            if (echo->m_notice == notice || echo->m_field == field)
                echo->end();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_notice && event->type() == QEvent::Hide)
            check();
        return false;
    }

private:
    void check() {
        if (!m_notice || m_notice->isHidden() || sentenceOf(m_notice) != m_sentence)
            end();
    }

    void end() {
        if (m_ended)
            return;
        m_ended = true;
        setObjectName(QString());
        if (m_notice)
            m_notice->removeEventFilter(this);
        if (m_field->error() == m_sentence)
            m_field->setError(std::nullopt);
        deleteLater();
    }

    QvField* m_field;
    QPointer<QWidget> m_notice;
    QString m_sentence;
    bool m_ended = false;
};

// The first of the controls down the page that can take the keyboard.
QWidget* firstDownThePage(QList<QWidget*> controls) {
    controls.removeIf([](const QWidget* w) {
        return w == nullptr || !w->isVisible() || !w->isEnabled() || w->focusPolicy() == Qt::NoFocus;
    });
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

// Gives the keyboard to the notice itself, in view.
void noticeHolds(QWidget* refusal) {
    if (refusal->focusPolicy() == Qt::NoFocus)
        new NoticeHold(refusal);
    refusal->setFocus(Qt::OtherFocusReason);
    qvScrollIntoView(refusal);
}

// The field takes the keyboard, brought into view whole with its label and its error line; a
// password's text is selected.
void focusField(QWidget* control, bool select) {
    control->setFocus(Qt::OtherFocusReason);
    if (auto* line = qobject_cast<QLineEdit*>(control); line != nullptr && (select || isPassword(line)))
        line->selectAll();
    placePendingLayouts();
    showFocused(control);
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
    QWidget* control = firstDownThePage(fields);
    QvField* field = control != nullptr ? fieldOf(control) : nullptr;
    RefusalEcho::endAll(refusal->window(), refusal, field);
    qvScrollIntoView(refusal);
    if (control == nullptr)
        return noticeHolds(refusal);
    focusField(control, false);
    if (wholeShown(refusal) && (field == nullptr || wholeShown(field)))
        return;
    if (!isField(control))
        // A button far from what it caused: the sentence is what the user must see.
        return noticeHolds(refusal);
    // The field keeps the keyboard, and says the sentence itself.
    const QString sentence = sentenceOf(refusal);
    if (field != nullptr && field != refusal && !field->isAncestorOf(refusal) && !sentence.isEmpty() &&
        !field->error().has_value())
        new RefusalEcho(field, control, refusal, sentence);
    placePendingLayouts();
    showFocused(control);
}

void qvGoBackTo(QWidget* field, bool select) {
    if (field == nullptr || !field->isVisible())
        return;
    focusField(field, select);
}

void qvKeepFocusInView(QApplication& app) {
    if (app.findChild<QObject*>(QStringLiteral("qv-focus-in-view"), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    auto* follower = new FocusInView(app);
    follower->setObjectName(QStringLiteral("qv-focus-in-view"));
}

} // namespace qv::ui
