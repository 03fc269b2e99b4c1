#include "pages.h"

#include "ui/basic_components.h"
#include "ui/icons.h"
#include "ui/status_style.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace qv::gallery {

namespace {

using ui::Colour;
using ui::TextStyle;

QWidget* whitePage() {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, ui::qvColour(Colour::White));
    page->setPalette(palette);
    return page;
}

QLabel* text(const QString& content, TextStyle style, QWidget* parent = nullptr) {
    auto* label = new QLabel(content, parent);
    label->setFont(ui::qvFont(style));
    return label;
}

QLabel* heading(const QString& content) {
    return text(content.toUpper(), TextStyle::LabelSmall);
}

QWidget* swatch(const char* name, Colour colour) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* chip = new QLabel;
    chip->setFixedSize(28, 28);
    chip->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 4px;")
                            .arg(ui::qvCssColour(colour), ui::qvCssColour(Colour::FaintLine)));
    layout->addWidget(chip);
    auto* words =
        text(QStringLiteral("%1  %2").arg(QLatin1String(name), ui::qvCssColour(colour)), TextStyle::BodySmall);
    layout->addWidget(words, 1);
    return box;
}

QWidget* themePage() {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    layout->addWidget(heading(QStringLiteral("Palette")));
    const std::pair<const char*, Colour> colours[] = {
        {"ink", Colour::Ink},
        {"hairline", Colour::Hairline},
        {"faint line", Colour::FaintLine},
        {"primary blue", Colour::Primary},
        {"pale blue", Colour::PaleBlue},
        {"deep blue", Colour::DeepBlue},
        {"teal", Colour::Teal},
        {"pale teal", Colour::PaleTeal},
        {"amber", Colour::Amber},
        {"pale amber", Colour::PaleAmber},
        {"red", Colour::Red},
        {"pale red", Colour::PaleRed},
        {"green", Colour::Green},
        {"pale green", Colour::PaleGreen},
        {"grey", Colour::Grey},
        {"pale grey", Colour::PaleGrey},
        {"light grey", Colour::LightGrey},
        {"outline", Colour::Outline},
        {"WhatsApp green", Colour::WhatsAppGreen},
        {"reminder orange", Colour::ReminderOrange},
        {"pale orange", Colour::PaleOrange},
        {"mark teal", Colour::MarkTeal},
    };
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    int index = 0;
    for (const auto& [name, colour] : colours) {
        grid->addWidget(swatch(name, colour), index / 4, index % 4);
        ++index;
    }
    layout->addLayout(grid);

    layout->addSpacing(6);
    layout->addWidget(heading(QStringLiteral("Text styles")));
    layout->addWidget(text(QStringLiteral("Headline small \u2014 Today's queue"), TextStyle::HeadlineSmall));
    layout->addWidget(text(QStringLiteral("Title medium \u2014 Asha Rao, 34 years"), TextStyle::TitleMedium));
    layout->addWidget(
        text(QStringLiteral("Body large and medium \u2014 Fever for three days, mild cough."), TextStyle::BodyMedium));
    layout->addWidget(text(QStringLiteral("Body small \u2014 Registered 5 Mar 2025, 2:07 pm"), TextStyle::BodySmall));
    layout->addWidget(text(QStringLiteral("Label large \u2014 Call patient"), TextStyle::LabelLarge));
    layout->addWidget(text(QStringLiteral("Label small \u2014 section heading").toUpper(), TextStyle::LabelSmall));
    layout->addWidget(text(QStringLiteral("Hint \u2014 Name, patient code or mobile number"), TextStyle::Hint));

    layout->addSpacing(6);
    layout->addWidget(heading(QStringLiteral("Buttons")));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* filled = new QPushButton(ui::qvIcon(ui::IconName::Campaign, Qt::white, 18), QStringLiteral("Call patient"));
    filled->setIconSize(QSize(18, 18));
    buttons->addWidget(filled);
    auto* outlined =
        new QPushButton(ui::qvIcon(ui::IconName::History, ui::qvColour(Colour::Ink), 18), QStringLiteral("Audit log"));
    outlined->setProperty("variant", "outlined");
    outlined->setIconSize(QSize(18, 18));
    buttons->addWidget(outlined);
    auto* textButton = new QPushButton(QStringLiteral("Pause consultation"));
    textButton->setProperty("variant", "text");
    buttons->addWidget(textButton);
    auto* disabled = new QPushButton(QStringLiteral("Signing\u2026"));
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    layout->addSpacing(6);
    layout->addWidget(heading(QStringLiteral("Text inputs")));
    auto* inputs = new QHBoxLayout;
    inputs->setSpacing(12);
    auto* hinted = new QLineEdit;
    hinted->setPlaceholderText(QStringLiteral("Search patients"));
    inputs->addWidget(hinted);
    auto* plain = new QLineEdit(QStringLiteral("Asha Rao"));
    inputs->addWidget(plain);
    auto* focused = new QLineEdit(QStringLiteral("98450 12210"));
    focused->setObjectName(QString::fromLatin1(kFocusName));
    inputs->addWidget(focused);
    layout->addLayout(inputs);
    layout->addStretch(1);
    return page;
}

QLabel* badge(const QString& wire) {
    const ui::StatusStyle style = ui::StatusStyle::of(wire);
    auto* pill = new QLabel(style.label);
    QFont font = ui::qvFont(TextStyle::LabelLarge);
    font.setPixelSize(12);
    pill->setFont(font);
    pill->setStyleSheet(QStringLiteral("color: %1; background-color: %2; border-radius: 11px; padding: 3px 10px;")
                            .arg(style.foreground.name(QColor::HexArgb), style.background.name(QColor::HexArgb)));
    return pill;
}

QWidget* badgesPage() {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(heading(QStringLiteral("Status and role badges")));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    const QStringList words = {
        QStringLiteral("WAITING"),     QStringLiteral("CALLED"),
        QStringLiteral("IN_CONSULT"),  QStringLiteral("COMPLETED"),
        QStringLiteral("SKIPPED"),     QStringLiteral("CANCELLED"),
        QStringLiteral("DRAFT"),       QStringLiteral("SIGNED"),
        QStringLiteral("OVERDUE"),     QStringLiteral("TODAY"),
        QStringLiteral("UPCOMING"),    QStringLiteral("ATTENDED"),
        QStringLiteral("SUPER_ADMIN"), QStringLiteral("DOCTOR"),
        QStringLiteral("PHARMACIST"),  QStringLiteral("ACCOUNTANT"),
        QStringLiteral("RECEPTION"),   QStringLiteral("NOT_DONE"),
        QStringLiteral("waiting"),     QString(),
    };
    int row = 0;
    for (const QString& word : words) {
        const QString shown = word.isEmpty() ? QStringLiteral("(empty word)") : word;
        grid->addWidget(text(shown, TextStyle::BodySmall), row, 0);
        grid->addWidget(badge(word), row, 1, Qt::AlignLeft);
        ++row;
    }
    grid->setColumnStretch(2, 1);
    layout->addLayout(grid);
    layout->addStretch(1);
    return page;
}

QWidget* componentsPage() {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    auto* fullScreen = new QPushButton(QStringLiteral("Full screen"));
    fullScreen->setProperty("variant", "text");
    layout->addWidget(new ui::QvSectionHead(QStringLiteral("History \u00b7 3 visits"), fullScreen));

    auto* badges = new QHBoxLayout;
    badges->setSpacing(8);
    for (const char* word : {"WAITING", "IN_CONSULT", "SIGNED", "CANCELLED", "NO_SHOW"})
        badges->addWidget(new ui::QvBadge(QString::fromLatin1(word)));
    badges->addWidget(new ui::QvBadge(QStringLiteral("OVERDUE"), QStringLiteral("3 days late")));
    badges->addStretch(1);
    layout->addLayout(badges);

    layout->addWidget(new ui::QvFlag(QStringLiteral("Allergic to penicillin"), true));
    layout->addWidget(new ui::QvFlag(QStringLiteral("Prefers Kannada for instructions"), false));

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    chips->addWidget(new ui::QvFlagChip(QStringLiteral("Penicillin allergy"), true));
    chips->addWidget(new ui::QvFlagChip(QStringLiteral("Diabetic"), false));
    auto* cut = new ui::QvFlagChip(QStringLiteral("A very long flag that does not fit its pill"), false);
    cut->setMaximumWidth(160);
    chips->addWidget(cut);
    chips->addStretch(1);
    layout->addLayout(chips);

    auto* tokens = new QHBoxLayout;
    tokens->setSpacing(8);
    tokens->addWidget(new ui::QvToken(7, true));
    tokens->addWidget(new ui::QvToken(12, false));
    tokens->addWidget(new ui::QvToken(108, false));
    tokens->addSpacing(16);
    tokens->addWidget(new ui::QvRevealPassword(false, nullptr));
    tokens->addWidget(new ui::QvRevealPassword(true, nullptr));
    tokens->addSpacing(16);
    auto* elided = new ui::QvElidedLabel(QStringLiteral("Dr. Asha Rao, consultant physician and clinic owner"));
    elided->setFixedWidth(180);
    tokens->addWidget(elided);
    tokens->addStretch(1);
    layout->addLayout(tokens);

    layout->addWidget(new ui::QvNotice(QStringLiteral("Only a super admin can add staff. Ask the clinic's owner.")));
    auto* cardText =
        text(QStringLiteral("A card on pale blue holds any content, inset by its padding."), TextStyle::BodyMedium);
    layout->addWidget(new ui::QvCard(cardText, QMargins(16, 12, 16, 12), ui::qvColour(Colour::PaleBlue)));
    layout->addStretch(1);
    return page;
}

} // namespace

QList<Page> pages() {
    return {
        {"theme", &themePage},
        {"badges", &badgesPage},
        {"components", &componentsPage},
    };
}

} // namespace qv::gallery
