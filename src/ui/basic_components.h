#pragma once

// The kit's small building blocks: panels, headings, status badges, warning strips, queue
// numbers and the password reveal button. Each draws only what its parameters say and is
// updated in place through its setters.

#include "ui/refusal_parts.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QMargins>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPainter;
class QVBoxLayout;

namespace qv::ui {

// A named text style at another pixel size and weight (and letter spacing, when given).
QFont qvSizedFont(TextStyle style, int pixelSize, int weight, std::optional<double> letterSpacing = std::nullopt);

// Paints the widget's rectangle with rounded corners, filled and, when the border colour is
// not clear, outlined by a 1-px line inside its edge (a see-through border blended once).
void qvPaintPanel(QWidget* widget, const QColor& fill, const QColor& border, double radius);

// The smallest pixel size a round avatar draws initials at. At 10 px the body of a Tamil or
// Malayalam letter, the shortest among the scripts of India, is as tall as a lower-case
// Latin letter of the kit's own 10-px text (5.7 and 5.9 px against 5.6); at 9 px it shrinks
// to 5.2 px and its loops close up. The kit names no avatar size below it.
inline constexpr int kQvLegibleInitialsSize = 10;

// The initials a round avatar draws, the font it draws them in, and the middle of their ink
// from the start of their baseline.
struct QvAvatarInitials {
    QString text;
    QFont font;
    QPointF inkMiddle;
};

// How a circle of the diameter shows the initials: in the avatar's own font (raised to the
// legible size if it is smaller), whole when their ink fits inside the circle, else the first
// initial alone, in the regular weight when the avatar's weight leaves it too wide. Never
// smaller: a letter that cannot fit is never shrunk past being read.
QvAvatarInitials qvAvatarInitials(const QString& initials, const QFont& avatarFont, double diameter);

// Draws the initials as qvAvatarInitials shows them in the painter's pen, the middle of their
// ink on the middle of the circle.
void qvDrawAvatarInitials(QPainter& painter, const QRectF& circle, const QString& initials, const QFont& avatarFont);

// A ring with a gap that turns while it is shown: the look for "still working". size is its
// side in pixels, pen the width of the ring.
class QvSpinner : public QWidget {
public:
    explicit QvSpinner(int size = 36, qreal pen = 3.5, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer m_timer;
    qreal m_pen;
    int m_angle = 0;
};

// A one-line label cut with an ellipsis when it is narrower than its text.
class QvElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit QvElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    void setColour(const QColor& colour);
    // The text as drawn at the present width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_text;
    std::optional<QColor> m_colour;
};

// Wrapping text of at most maxLines lines (no limit when maxLines is 0); a longer text ends its
// last line with an ellipsis. Its height follows its width (the contents margins included).
class QvClampedText : public QWidget {
    Q_OBJECT
public:
    explicit QvClampedText(const QString& text = QString(), int maxLines = 2, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    void setColour(const QColor& colour);
    // Lines factor times the font's pixel size apart (the font's own line spacing for 0). A
    // step smaller than the glyphs' box keeps room above the first line and below the last.
    void setLineHeight(double factor);
    int lineStep() const;
    // The lines as drawn at the present width, joined by line feeds.
    QString shownText() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList linesFor(int textWidth) const;
    int overhang() const;

    QString m_text;
    int m_maxLines;
    double m_lineHeight = 0;
    std::optional<QColor> m_colour;
};

// A block that reacts to a click: a fill while pressed stands in for a ripple, and the
// callback runs on release inside. Without a callback it draws the same and does nothing
// (no pointing-hand cursor, no focus).
class QvTapArea : public QAbstractButton {
    Q_OBJECT
public:
    void setOnTap(std::function<void()> onTap);
    bool tappable() const { return static_cast<bool>(m_onTap); }

protected:
    QvTapArea(std::function<void()> onTap, double radius, QWidget* parent);
    // The resting fill, the border (clear for none), and the corner radius (half the height
    // when negative: a pill).
    virtual QColor restingFill() const { return Qt::transparent; }
    virtual QColor border() const { return Qt::transparent; }
    void paintEvent(QPaintEvent* event) override;
    // Paints the panel in the present state; subclasses call it before their own drawing.
    void paintPanel();

private:
    std::function<void()> m_onTap;
    double m_radius;
};

// The basic panel: corner radius 4, a 1-px hairline border, filled white or with a colour,
// holding one child inset by the padding.
class QvCard : public QWidget {
    Q_OBJECT
public:
    explicit QvCard(QWidget* child, QMargins padding = QMargins(16, 16, 16, 16),
                    std::optional<QColor> colour = std::nullopt, QWidget* parent = nullptr);
    QWidget* child() const { return m_child; }
    void setColour(std::optional<QColor> colour);
    QColor fill() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_child;
    std::optional<QColor> m_colour;
};

// A QvCard with 16 of padding holding a message in the body-large style: a refusal or an
// error sentence.
class QvNotice : public QvCard, public QvTellsSentence {
    Q_OBJECT
public:
    explicit QvNotice(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;
    QString sentence() const override { return message(); }
    QMetaObject::Connection onSentenceChanged(QObject* receiver, std::function<void()> changed) override;

signals:
    void messageChanged();

private:
    QLabel* m_message;
};

// What a flag strip and a flag chip share: red when severe, amber otherwise.
class QvFlagBase : public QWidget {
    Q_OBJECT
public:
    void setSevere(bool severe);
    bool severe() const { return m_severe; }
    QColor foreground() const;
    QColor background() const;

protected:
    QvFlagBase(bool severe, QWidget* parent);
    // Recolours the icon and the text after a change of severity.
    virtual void restyle() = 0;

private:
    bool m_severe;
};

// A full-width warning strip with 8 below it: severe in red with a warning triangle, not
// severe in amber with an information icon.
class QvFlag : public QvFlagBase, public QvTellsSentence {
    Q_OBJECT
public:
    QvFlag(const QString& text, bool severe, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    QString sentence() const override { return text(); }
    QMetaObject::Connection onSentenceChanged(QObject* receiver, std::function<void()> changed) override;

signals:
    void textChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void restyle() override;

private:
    QLabel* m_icon;
    QLabel* m_text;
};

// A small pill as wide as its content: severe in red with an error circle, not severe in
// amber with a warning triangle; the text on one line, cut with an ellipsis.
class QvFlagChip : public QvFlagBase {
    Q_OBJECT
public:
    QvFlagChip(const QString& text, bool severe, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    // One line as wide as the text; narrower than that the text wraps onto further lines and
    // the chip grows taller: a flag is never cut.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void restyle() override;

private:
    QLabel* m_icon;
    QLabel* m_text;
};

// A heading across the full width: the title in capitals (label small, at most two lines),
// an optional trailing component at the right, and a hairline 8 below the text.
class QvSectionHead : public QWidget {
    Q_OBJECT
public:
    explicit QvSectionHead(const QString& title, QWidget* trailing = nullptr, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    // The title as shown: in capitals.
    QString shownTitle() const;

private:
    QLabel* m_title;
};

// A fully rounded pill in the colours of StatusStyle::of(status), showing the label or the
// style's own label.
class QvBadge : public QWidget {
    Q_OBJECT
public:
    explicit QvBadge(const QString& status, const std::optional<QString>& label = std::nullopt,
                     QWidget* parent = nullptr);
    void setStatus(const QString& status);
    void setLabel(const std::optional<QString>& label);
    QString shownLabel() const;
    QColor foreground() const;
    QColor background() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_status;
    std::optional<QString> m_label;
};

// A queue number on a 48-by-48 tile: white on primary blue when highlighted, ink on light
// grey otherwise.
class QvToken : public QWidget {
    Q_OBJECT
public:
    explicit QvToken(int number, bool highlighted = false, QWidget* parent = nullptr);
    void setNumber(int number);
    void setHighlighted(bool highlighted);
    int number() const { return m_number; }
    bool highlighted() const { return m_highlighted; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_number;
    bool m_highlighted;
};

// The button at the end of a password field: an open eye ("Show password") or a crossed-out
// eye ("Hide password"); a click reports the opposite of the present state.
class QvRevealPassword : public QToolButton {
    Q_OBJECT
public:
    QvRevealPassword(bool revealed, std::function<void(bool)> onToggle, QWidget* parent = nullptr);
    void setRevealed(bool revealed);
    bool revealed() const { return m_revealed; }

private:
    bool m_revealed;
    std::function<void(bool)> m_onToggle;
};

// A large figure over its caption. The figure (26, weight 800) stays on one line: when it is
// wider than the column the whole text is drawn smaller, never wrapped or cut. The caption
// (body small) is cut with an ellipsis, and keeps its full height: a column that squeezes the
// stat below its height shrinks the figure instead.
class QvStat : public QWidget {
    Q_OBJECT
public:
    QvStat(const QString& value, const QString& label, QWidget* parent = nullptr);
    void setValue(const QString& value);
    void setLabel(const QString& label);
    QString value() const { return m_value; }
    QString label() const;
    // The factor the figure is drawn at in the present width: 1 when it fits.
    double valueScale() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    int valueHeight() const;
    int valueRoom() const;
    double naturalWidth() const;
    void placeLabel();

    QString m_value;
    QFont m_valueFont;
    QvElidedLabel* m_label;
};

// A white pill with a faint-line border naming a person: a grey circle with the name's
// initials, then the name and an optional detail, each on one line (at most 116 wide). A
// click calls onTap; without onTap the chip only shows.
class QvPersonChip : public QvTapArea {
    Q_OBJECT
public:
    QvPersonChip(const QString& name, const std::optional<QString>& detail = std::nullopt,
                 std::function<void()> onTap = nullptr, QWidget* parent = nullptr);
    void setName(const QString& name);
    void setDetail(const std::optional<QString>& detail);
    QString name() const { return m_name; }
    QString initials() const;
    QSize sizeHint() const override;

protected:
    QColor restingFill() const override;
    QColor border() const override;
    void paintEvent(QPaintEvent* event) override;

private:
    int textWidth() const;

    QString m_name;
    std::optional<QString> m_detail;
};

// The header row of a page, its children aligned to their bottom edges: an optional back
// button (when onBack is given) and a gap of 8, then the title (one line, ellipsis), an
// optional subtitle and an optional component below it, then, when there are actions, a
// gap of 16 and the actions in a wrapping row 8 apart. Inset 24 across (16 in a compact
// window), 8 above and 20 below; the title is smaller in a compact window. The back button
// has the object name "page-back".
class QvPageHead : public QWidget {
    Q_OBJECT
public:
    QvPageHead(const QString& title, const std::optional<QString>& subtitle = std::nullopt, QWidget* below = nullptr,
               const QList<QWidget*>& actions = {}, std::function<void()> onBack = nullptr, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const std::optional<QString>& subtitle);
    // Shows the back button while a callback is given.
    void setOnBack(std::function<void()> onBack);
    // Replaces the actions; the head takes the new ones and deletes the ones it had.
    void setActions(const QList<QWidget*>& actions);

    QString title() const;
    QWidget* backButton() const { return m_back; }
    QWidget* actionsBox() const { return m_actionsBox; }
    bool compact() const { return m_compact; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Margins and title size for the window's present width.
    void applyWidth(bool compact);

    std::function<void()> m_onBack;
    QHBoxLayout* m_row;
    QWidget* m_backBox; // the back button with the gap after it and its lift off the bottom
    QToolButton* m_back;
    QvElidedLabel* m_title;
    QvClampedText* m_subtitle;
    QWidget* m_actionsBox; // the gap of 16 and the wrapping row of actions
    QList<QWidget*> m_actionList;
    bool m_compact = false;
};

} // namespace qv::ui
