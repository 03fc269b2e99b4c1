#pragma once

// A hidden password edit with its own reveal toggle at its end, as the password screens show
// it.

#include <QString>
#include <QWidget>

class QLineEdit;

namespace qv::screens {

class PasswordEdit : public QWidget {
    Q_OBJECT
public:
    // The edit takes the object name; its toggle the name with "-reveal" appended.
    explicit PasswordEdit(const QString& objectName, QWidget* parent = nullptr);
    QLineEdit* edit() const { return m_edit; }

private:
    QLineEdit* m_edit;
};

} // namespace qv::screens
