#pragma once

// What the settings pages (the Settings tab, WhatsApp, clinic deletion) build their cards
// and texts from, so that every card of those pages looks alike.

class QColor;
class QLabel;
class QString;
class QVBoxLayout;
class QWidget;

namespace qv::ui {
class QvCard;
}

namespace qv::screens {

// A wrapping label that shows its text as typed: stored texts never become markup.
QLabel* plainText(const QString& text, int px, int weight, QWidget* parent);

// The style-sheet line that colours a label's text.
QString colourCss(const QColor& colour);

// A card under an optional section head; fill column, place card.
struct SettingsCard {
    QWidget* body;
    QVBoxLayout* column;
    ui::QvCard* card;
};
// An empty objectName leaves the card unnamed.
SettingsCard settingsCard(const QString& title, const QString& objectName, QWidget* parent);

} // namespace qv::screens
