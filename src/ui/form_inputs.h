#pragma once

// Checking and shaping what staff type into forms: the validators, the three input masks
// (pure functions of the previous and the new text, and the small object that attaches one
// to a line edit), the required-field mark, and the form field every form uses.

#include "domain/text_bounds.h"
#include "ui/refusal_parts.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace qv::ui {

// Each validator returns the sentence to show under the field, or nothing when the value is
// acceptable.
class QvValidate {
public:
    QvValidate() = delete;
    static constexpr int kMinPasswordLength = 5;

    static std::optional<QString> email(const QString& value);
    // Length in UTF-16 code units; spaces count.
    static std::optional<QString> password(const QString& value);
    // field is the field's name ("username").
    static std::optional<QString> notEmpty(const QString& value, const QString& field);
    static std::optional<QString> matches(const QString& value, const QString& other);
    static std::optional<QString> mobile(const QString& value, bool optional = false);
};

// The masks: given the field's previous text and the text an edit would give, the text the
// field shows. A deletion is a new text shorter than the previous one.
QString qvDobMask(const QString& previous, const QString& next);
QString qvAmountMask(const QString& previous, const QString& next, int maxWholeDigits);
QString qvMobileMask(const QString& previous, const QString& next);

using QvMask = std::function<QString(const QString& previous, const QString& next)>;
QvMask qvDobInput();
QvMask qvAmountInput(int maxWholeDigits);
QvMask qvMobileInput();

// Applies a mask to a line edit on every edit by typing or pasting; when the mask changes
// the text, the caret goes to its end. The previous text follows every change, programmatic
// ones too. Lives as long as the edit.
class QvInputMask : public QObject {
    Q_OBJECT
public:
    QvInputMask(QLineEdit* edit, QvMask mask);

private:
    void edited(const QString& text);

    QLineEdit* m_edit;
    QvMask m_mask;
    QString m_previous;
};

// Marks a line edit as required: a 1.5-px primary-blue outline (the theme's "required" rule)
// until it takes the focus.
void qvRequiredField(QLineEdit* edit, bool required = true);

// The form field: its label above the edit, the edit, an italic hint inside it (line edits)
// and a help or error line under it, wrapped to at most three lines. The error, when given,
// takes the help line's place in the error colour. As a notice, it says its own error.
//
// A refusal whose notice is far away may repeat its sentence here (setRepeated), in the error
// colour; it is kept apart from the field's own error, which shows first.
class QvField : public QWidget, public QvTellsSentence {
    Q_OBJECT
public:
    QvField(const QString& label, QWidget* edit, const QString& hint = QString(), const QString& help = QString(),
            QWidget* parent = nullptr);
    void setError(const std::optional<QString>& error);
    void setRepeated(const std::optional<QString>& sentence);
    void setHelp(const QString& help);
    void setLabel(const QString& label);
    QWidget* edit() const { return m_edit; }
    QLabel* label() const { return m_label; }
    const QString& help() const { return m_help; }
    // The line under the edit as shown (error, repeated sentence or help), empty when hidden.
    QString message() const;
    std::optional<QString> error() const { return m_error; }
    std::optional<QString> repeated() const { return m_repeated; }

    QString sentence() const override { return m_error.value_or(QString()); }
    QMetaObject::Connection onSentenceChanged(QObject* receiver, std::function<void()> changed) override;

signals:
    void errorChanged();

private:
    void refresh();

    QWidget* m_edit;
    QLabel* m_label;
    QLabel* m_message;
    QString m_help;
    std::optional<QString> m_error;
    std::optional<QString> m_repeated;
};

// Holds one of the desktop's own fields to the clinic's text rule while a person types or
// pastes, so that a save is not refused for what they cannot see: domain::typedText cleans
// every edit, in place (the caret keeps its place among the characters that stay; an undo
// never brings a cleaned character back), and when the field
// has a kind, its QvField shows "N of M characters" once the text nears its bound, as an
// error once it passes it. Lives as long as the edit.
class QvTextBound : public QObject {
    Q_OBJECT
public:
    QvTextBound(QLineEdit* edit, std::optional<domain::TextKind> kind, QvField* field = nullptr);
    QvTextBound(QPlainTextEdit* edit, std::optional<domain::TextKind> kind, QvField* field = nullptr,
                domain::FieldShape shape = domain::FieldShape::text);

    // The line under a field holding chars of most: empty while well within the bound.
    static QString countText(qsizetype chars, qsizetype most);
    // How many characters below its bound a text starts being counted on screen.
    static qsizetype nearMargin(qsizetype most);

private:
    void clean();
    void count();
    QString text() const;

    QLineEdit* m_line = nullptr;
    QPlainTextEdit* m_lines = nullptr;
    std::optional<domain::TextKind> m_kind;
    domain::FieldShape m_shape = domain::FieldShape::line;
    QPointer<QvField> m_field;
    QString m_ownHelp;                 // the field's help line before any count took its place
    std::optional<QString> m_ownError; // the error this bound put on the field, if any
    bool m_cleaning = false;
};

} // namespace qv::ui
