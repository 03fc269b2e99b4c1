#pragma once

// Checking and shaping what staff type into forms: the validators, the three input masks
// (pure functions of the previous and the new text, and the small object that attaches one
// to a line edit), the required-field mark, and the form field every form uses.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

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
// takes the help line's place in the error colour.
class QvField : public QWidget {
    Q_OBJECT
public:
    QvField(const QString& label, QWidget* edit, const QString& hint = QString(), const QString& help = QString(),
            QWidget* parent = nullptr);
    void setError(const std::optional<QString>& error);
    void setHelp(const QString& help);
    void setLabel(const QString& label);
    QWidget* edit() const { return m_edit; }
    QLabel* label() const { return m_label; }
    // The line under the edit as shown (error or help), empty when hidden.
    QString message() const;
    std::optional<QString> error() const { return m_error; }

private:
    void refresh();

    QWidget* m_edit;
    QLabel* m_label;
    QLabel* m_message;
    QString m_help;
    std::optional<QString> m_error;
};

} // namespace qv::ui
