#pragma once

// The kit's small building blocks: panels, headings, status badges, warning strips, queue
// numbers and the password reveal button. Each draws only what its parameters say and is
// updated in place through its setters.

#include "ui/theme.h"

#include <QFrame>
#include <QMargins>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace qv::ui {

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
class QvNotice : public QvCard {
    Q_OBJECT
public:
    explicit QvNotice(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;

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
class QvFlag : public QvFlagBase {
    Q_OBJECT
public:
    QvFlag(const QString& text, bool severe, QWidget* parent = nullptr);
    void setText(const QString& text);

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void restyle() override;

private:
    QLabel* m_icon;
    QvElidedLabel* m_text;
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

} // namespace qv::ui
