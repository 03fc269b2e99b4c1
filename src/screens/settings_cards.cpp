/*
 * Gives the settings pages one source for label fonts, colour rules and card spacing.
 */
#include "screens/settings_cards.h"

#include "ui/basic_components.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qv::screens {

QLabel* plainText(const QString& text, int px, int weight, QWidget* parent) {
    return ui::qvPlainLabel(text, ui::qvSizedFont(ui::TextStyle::BodyMedium, px, weight), parent, true);
}

// HexArgb puts the alpha first, as Qt style sheets expect: opaque red becomes "color: #ffff0000;".
QString colourCss(const QColor& colour) {
    return QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb));
}

SettingsCard settingsCard(const QString& title, const QString& objectName, QWidget* parent) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (!title.isEmpty())
        column->addWidget(new ui::QvSectionHead(title, nullptr, body));
    auto* card = new ui::QvCard(body, QMargins(16, 16, 16, 16), std::nullopt, parent);
    if (!objectName.isEmpty())
        card->setObjectName(objectName);
    // Callers add widgets to column with body as their parent, then place card in their own
    // layout.
    return {body, column, card};
}

} // namespace qv::screens
