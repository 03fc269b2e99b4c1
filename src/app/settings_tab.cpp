// The Settings tab of the workspace.

#include "app/doctor_services.h"
#include "app/workspace.h"
#include "ui/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qv::app {

QWidget* Workspace::settingsTabBody() {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("settings-tab"));
    if (m_services.settings() == nullptr)
        return body;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(24, 16, 24, 16);
    auto* text = new QLabel(QStringLiteral("The clinic’s settings will be here."));
    text->setFont(ui::qvFont(ui::TextStyle::BodyLarge));
    layout->addWidget(text);
    layout->addStretch(1);
    return body;
}

} // namespace qv::app
