/*
 * Sets a password edit and its reveal button in one row. Both start hidden, and the button's
 * revealed flag decides how the edit echoes its text.
 */
#include "screens/password_field.h"

#include "ui/basic_components.h"

#include <QHBoxLayout>
#include <QLineEdit>

namespace qv::screens {

PasswordEdit::PasswordEdit(const QString& objectName, QWidget* parent)
    : QWidget(parent) {
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(objectName);
    m_edit->setEchoMode(QLineEdit::Password);
    auto* reveal = new ui::QvRevealPassword(false, nullptr, this);
    reveal->setObjectName(objectName + QStringLiteral("-reveal"));
    connect(reveal, &QToolButton::clicked, this, [this, reveal] {
        // Worked out once and given to both, so that button and edit cannot disagree after a
        // click.
        const bool revealed = !reveal->revealed();
        reveal->setRevealed(revealed);
        m_edit->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(m_edit, 1);
    row->addWidget(reveal);
}

} // namespace qv::screens
