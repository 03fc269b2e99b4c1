/*
 * Builds seven of the gallery's pages from fixed samples and holds the table that maps page names
 * to the functions that build them, here and in the other page files. The tool's main looks a name
 * up in that table, calls its builder once and takes ownership of the returned widget. A page is
 * built without a parent; its samples become its children through the layouts they are added to,
 * so deleting the page frees them. Many rows use flow layouts or wrapping text, because main
 * refuses a page whose least size exceeds the size asked for. Of the builders here, only the QR
 * page reads its argument.
 */
#include "pages.h"

#include "domain/pairing_link.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/filter_bar.h"
#include "ui/flow_layout.h"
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

// The background is filled because a plain child-less QWidget draws no white of its own. The
// palette is copied, changed and set back, since palette() gives read-only access. The page has no
// parent, so the caller owns it.
QWidget* whitePage() {
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, ui::qvColour(Colour::White));
    page->setPalette(palette);
    return page;
}

// With no parent given, the label is owned by nobody until a layout that belongs to a widget takes
// it in, so a caller has to add it to one.
QLabel* text(const QString& content, TextStyle style, QWidget* parent = nullptr) {
    auto* label = new QLabel(content, parent);
    label->setFont(ui::qvFont(style));
    return label;
}

// A sample line of a text style; it wraps in a narrow window.
QLabel* sampleLine(const QString& content, TextStyle style) {
    // Without wrapping, a label's least width is its whole line, and one long sample would make
    // main refuse a narrow picture.
    QLabel* label = text(content, style);
    label->setWordWrap(true);
    return label;
}

// The capitals are made here, so callers write headings in ordinary sentence case.
QLabel* heading(const QString& content) {
    return text(content.toUpper(), TextStyle::LabelSmall);
}

// Makes one palette entry: a square of the colour, then its name and CSS value. The label has the
// stretch, so it takes the width the 28-pixel chip leaves.
QWidget* swatch(const char* name, Colour colour) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* chip = new QLabel;
    chip->setFixedSize(28, 28);
    // The thin border gives the pale colours an edge against the white page.
    chip->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid %2; border-radius: 4px;")
                            .arg(ui::qvCssColour(colour), ui::qvCssColour(Colour::FaintLine)));
    layout->addWidget(chip);
    // Both values go into one arg() call, which fills the markers in a single pass, so a per cent
    // sign in a name would not be read as another marker.
    auto* words =
        text(QStringLiteral("%1  %2").arg(QLatin1String(name), ui::qvCssColour(colour)), TextStyle::BodySmall);
    layout->addWidget(words, 1);
    return box;
}

// Stacks the palette, text styles, buttons and inputs from top to bottom. The page data is
// ignored, so the parameter has no name.
QWidget* themePage(const QString&) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    layout->addWidget(heading(QStringLiteral("Palette")));
    // A new colour needs a row here to be shown; the loop below draws the rows in this order.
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
    // The swatches flow: four to a line on a desk, one or two in a narrow window.
    auto* grid = new ui::QvFlowLayout(16, 6);
    // Equal widths of 260 make the swatches line up in columns although their names differ in
    // length. Four of them take 1040, and the page's side margins 48 more, so a line of four needs
    // more than 1088; the tool's default width of 1000 holds at most three.
    for (const auto& [name, colour] : colours) {
        QWidget* sample = swatch(name, colour);
        sample->setFixedWidth(260);
        grid->addWidget(sample);
    }
    // The swatches get the page as their parent at this point, when the filled layout joins one
    // that already belongs to the page.
    layout->addLayout(grid);

    layout->addSpacing(6);
    layout->addWidget(heading(QStringLiteral("Text styles")));
    layout->addWidget(sampleLine(QStringLiteral("Headline small \u2014 Today's queue"), TextStyle::HeadlineSmall));
    layout->addWidget(sampleLine(QStringLiteral("Title medium \u2014 Asha Rao, 34 years"), TextStyle::TitleMedium));
    layout->addWidget(sampleLine(QStringLiteral("Body large and medium \u2014 Fever for three days, mild cough."),
                                 TextStyle::BodyMedium));
    layout->addWidget(
        sampleLine(QStringLiteral("Body small \u2014 Registered 5 Mar 2025, 2:07 pm"), TextStyle::BodySmall));
    layout->addWidget(sampleLine(QStringLiteral("Label large \u2014 Call patient"), TextStyle::LabelLarge));
    layout->addWidget(
        sampleLine(QStringLiteral("Label small \u2014 section heading").toUpper(), TextStyle::LabelSmall));
    layout->addWidget(sampleLine(QStringLiteral("Hint \u2014 Name, patient code or mobile number"), TextStyle::Hint));

    layout->addSpacing(6);
    layout->addWidget(heading(QStringLiteral("Buttons")));
    auto* buttons = new ui::QvFlowLayout(12, 8);
    // The icon's colour is fixed when it is made, so it is chosen to suit the button: white here,
    // ink on the outlined one. The icon size is then set to the same 18 it was drawn for, in place
    // of the style's default.
    auto* filled = new QPushButton(ui::qvIcon(ui::IconName::Campaign, Qt::white, 18), QStringLiteral("Call patient"));
    filled->setIconSize(QSize(18, 18));
    buttons->addWidget(filled);
    auto* outlined =
        new QPushButton(ui::qvIcon(ui::IconName::History, ui::qvColour(Colour::Ink), 18), QStringLiteral("Audit log"));
    // The look is chosen by a dynamic property on an ordinary QPushButton. The first button sets
    // none and so shows the default look. The property is set before the page is shown, so it is
    // in place when the button is first styled.
    outlined->setProperty("variant", "outlined");
    outlined->setIconSize(QSize(18, 18));
    buttons->addWidget(outlined);
    auto* textButton = new QPushButton(QStringLiteral("Pause consultation"));
    textButton->setProperty("variant", "text");
    buttons->addWidget(textButton);
    auto* disabled = new QPushButton(QStringLiteral("Signing\u2026"));
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    layout->addLayout(buttons);

    layout->addSpacing(6);
    layout->addWidget(heading(QStringLiteral("Text inputs")));
    auto* inputs = new ui::QvFlowLayout(12, 8);
    auto* hinted = new QLineEdit;
    hinted->setFixedWidth(240);
    hinted->setPlaceholderText(QStringLiteral("Search patients"));
    inputs->addWidget(hinted);
    auto* plain = new QLineEdit(QStringLiteral("Asha Rao"));
    plain->setFixedWidth(240);
    inputs->addWidget(plain);
    auto* focused = new QLineEdit(QStringLiteral("98450 12210"));
    focused->setFixedWidth(240);
    // After showing the page, main searches it for this object name and gives that child the
    // keyboard focus. The search returns a single widget, so one input per page should carry the
    // name. The other two inputs show the hint and the typed text without focus.
    focused->setObjectName(QString::fromLatin1(kFocusName));
    inputs->addWidget(focused);
    layout->addLayout(inputs);
    // The stretch takes the spare height, so the samples stay together at the top and are not
    // spread down a tall picture.
    layout->addStretch(1);
    return page;
}

// Lists status and role words in a two-column grid, the raw word on the left and the badge made
// from it on the right.
QWidget* badgesPage(const QString&) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->addWidget(heading(QStringLiteral("Status and role badges")));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    // The last two entries try input outside the usual form: a known word in lower case, and an
    // empty word.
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
        // An empty word would leave its left cell blank, so a description stands in for it. The
        // badge itself still gets the empty word.
        const QString shown = word.isEmpty() ? QStringLiteral("(empty word)") : word;
        grid->addWidget(text(shown, TextStyle::BodySmall), row, 0);
        // The alignment keeps the badge at its own width; without it the badge would be stretched
        // to fill its cell.
        grid->addWidget(new ui::QvBadge(word), row, 1, Qt::AlignLeft);
        ++row;
    }
    // Column 2 holds nothing. It takes the spare width, which keeps the words and their badges
    // side by side at the left.
    grid->setColumnStretch(2, 1);
    layout->addLayout(grid);
    layout->addStretch(1);
    return page;
}

// Shows the small components in the states that change their look: flags and chips with true and
// false, tokens, password buttons, and text too long for its space.
QWidget* componentsPage(const QString&) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    auto* fullScreen = new QPushButton(QStringLiteral("Full screen"));
    fullScreen->setProperty("variant", "text");
    layout->addWidget(new ui::QvSectionHead(QStringLiteral("History \u00b7 3 visits"), fullScreen));

    auto* badges = new ui::QvFlowLayout(8, 8);
    // NO_SHOW is not among the words of the badges page, so this row is where its badge can be
    // seen.
    for (const char* word : {"WAITING", "IN_CONSULT", "SIGNED", "CANCELLED", "NO_SHOW"})
        badges->addWidget(new ui::QvBadge(QString::fromLatin1(word)));
    badges->addWidget(new ui::QvBadge(QStringLiteral("OVERDUE"), QStringLiteral("3 days late")));
    layout->addLayout(badges);

    layout->addWidget(new ui::QvFlag(QStringLiteral("Allergic to penicillin"), true));
    layout->addWidget(new ui::QvFlag(QStringLiteral("Prefers Kannada for instructions"), false));

    auto* chips = new ui::QvFlowLayout(8, 8);
    chips->addWidget(new ui::QvFlagChip(QStringLiteral("Penicillin allergy"), true));
    chips->addWidget(new ui::QvFlagChip(QStringLiteral("Diabetic"), false));
    auto* cut = new ui::QvFlagChip(QStringLiteral("A very long flag that wraps inside its pill"), false);
    // The limit is narrower than the text on one line, so the chip has to wrap; the two chips
    // before it keep their natural width.
    cut->setMaximumWidth(160);
    chips->addWidget(cut);
    layout->addLayout(chips);

    auto* tokens = new ui::QvFlowLayout(8, 8);
    // Numbers of one, two and three digits show how the token copes with a growing width. Only the
    // first is built with true.
    tokens->addWidget(new ui::QvToken(7, true));
    tokens->addWidget(new ui::QvToken(12, false));
    tokens->addWidget(new ui::QvToken(108, false));
    tokens->addWidget(new ui::QvRevealPassword(false, nullptr));
    tokens->addWidget(new ui::QvRevealPassword(true, nullptr));
    auto* elided = new ui::QvElidedLabel(QStringLiteral("Dr. Asha Rao, consultant physician and clinic owner"));
    // The name needs more than 180 pixels, so the fixed width forces the label to cut it.
    elided->setFixedWidth(180);
    tokens->addWidget(elided);
    layout->addLayout(tokens);

    layout->addWidget(new ui::QvNotice(QStringLiteral("Only a super admin can add staff. Ask the clinic's owner.")));
    auto* cardText =
        text(QStringLiteral("A card on pale blue holds any content, inset by its padding."), TextStyle::BodyMedium);
    // The wrap is set before the label goes into the card. An unwrapped sentence would set the
    // least width of the card, and through it of the page.
    cardText->setWordWrap(true);
    layout->addWidget(new ui::QvCard(cardText, QMargins(16, 12, 16, 12), ui::qvColour(Colour::PaleBlue)));
    layout->addStretch(1);
    return page;
}

// A null variant leaves the property unset, which is the default look; it is not the same as
// setting an empty one.
QPushButton* button(const QString& label, const char* variant = nullptr) {
    auto* result = new QPushButton(label);
    if (variant != nullptr)
        result->setProperty("variant", variant);
    return result;
}

// The page itself has no side margins, so the page heads run from edge to edge. Everything below
// them goes into an inner column with margins of 24.
QWidget* figuresPage(const QString&) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 12, 0, 20);
    layout->setSpacing(6);

    // The three heads go from full to bare: one with a subtitle, extra label, buttons and a
    // callback, one with long texts and a callback but no extras, and one with a title alone. The
    // empty lambdas are callbacks that do nothing, which differs from passing none.
    layout->addWidget(
        new ui::QvPageHead(QStringLiteral("Asha Rao"), QStringLiteral("Token 7 \u00b7 walked in at 10:42 am"),
                           text(QStringLiteral("34 y \u00b7 Female"), TextStyle::BodySmall),
                           {button(QStringLiteral("Print"), "outlined"), button(QStringLiteral("Sign"))}, [] {}));
    layout->addWidget(new ui::QvPageHead(
        QStringLiteral("Ramakrishnan Subramaniam Venkataraghavan"),
        QStringLiteral("Token 12 \u00b7 walked in at 11:05 am \u00b7 fever for three days, a dry cough at night, "
                       "loss of appetite and a headache since Sunday; seen last month for the same complaint"),
        nullptr, {}, [] {}));
    layout->addWidget(new ui::QvPageHead(QStringLiteral("Today's queue")));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 0, 24, 0);
    body->setSpacing(12);
    layout->addLayout(body);

    // This row is a plain horizontal layout and cannot wrap, so its three figures together put a
    // lower limit on the page's width.
    auto* stats = new QHBoxLayout;
    stats->setSpacing(16);
    stats->addWidget(new ui::QvStat(QStringLiteral("12"), QStringLiteral("In the queue")));
    stats->addWidget(new ui::QvStat(QStringLiteral("\u20b91,840"), QStringLiteral("Awaiting billing")));
    auto* narrow =
        new ui::QvStat(QStringLiteral("\u20b91,23,45,678"), QStringLiteral("Billed this month, all doctors"));
    // A fixed 110 squeezes a long amount and a long caption, to show how the figure behaves when
    // short of room.
    narrow->setFixedWidth(110);
    stats->addWidget(narrow);
    stats->addStretch(1);
    body->addLayout(stats);

    // The chips differ in what they are given: name, role and callback, then name and role, then a
    // name only.
    auto* people = new ui::QvFlowLayout(8, 8);
    people->addWidget(
        new ui::QvPersonChip(QStringLiteral("Dr. Asha Rao"), QStringLiteral("Consultant physician"), [] {}));
    people->addWidget(
        new ui::QvPersonChip(QStringLiteral("Meena Krishnamurthy-Venkataraman"), QStringLiteral("Reception")));
    people->addWidget(new ui::QvPersonChip(QStringLiteral("Ravi")));
    body->addLayout(people);

    enum class View { Today, Overdue, Upcoming, Attended, NotDone };
    // A count of 0 and no count at all are separate cases: Overdue passes 0, while Attended and
    // Not done pass nothing.
    const QList<ui::QvFilterOption> views = {
        ui::QvFilterOption::of(View::Today, QStringLiteral("Today"), 4),
        ui::QvFilterOption::of(View::Overdue, QStringLiteral("Overdue"), 0),
        ui::QvFilterOption::of(View::Upcoming, QStringLiteral("Upcoming"), 17),
        ui::QvFilterOption::of(View::Attended, QStringLiteral("Attended")),
        ui::QvFilterOption::of(View::NotDone, QStringLiteral("Not done")),
    };
    body->addWidget(heading(QStringLiteral("Filters on one line")));
    // The chosen value is wrapped in a QVariant from the same enum as the options, so it can be
    // matched to one of them. The last argument is false for the single line and true for the bar
    // that wraps.
    body->addWidget(new ui::QvFilterBar(views, QVariant::fromValue(View::Overdue), nullptr, false));
    body->addWidget(heading(QStringLiteral("Filters that wrap")));
    auto* wrapped = new ui::QvFilterBar(views, QVariant::fromValue(View::Today), nullptr, true);
    wrapped->setMaximumWidth(360);
    // In a row of its own: a column would ask its height for the column's whole width.
    auto* wrappedRow = new QHBoxLayout;
    // The bar has stretch 1 against the spacer's 0, so it is given width first, up to its maximum
    // of 360, and the rest of the row stays empty.
    wrappedRow->addWidget(wrapped, 1);
    wrappedRow->addStretch(0);
    body->addLayout(wrappedRow);
    layout->addStretch(1);
    return page;
}

// Shows the brand header across the full width, then the mark at four sizes and the wordmark on a
// coloured band.
QWidget* marksPage(const QString&) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 20);
    layout->setSpacing(16);
    layout->addWidget(new ui::QvBrandHeader(QStringLiteral("Welcome to your clinic"),
                                            QStringLiteral("Set up this computer to run the queue, the consultations "
                                                           "and the bills.")));
    auto* marks = new ui::QvFlowLayout(24, 16);
    marks->setContentsMargins(24, 0, 24, 0);
    for (int size : {22, 26, 34, 96}) {
        auto* sample = new QWidget;
        auto* column = new QVBoxLayout(sample);
        column->setContentsMargins(0, 0, 0, 0);
        // The stretch pushes mark and number to the bottom. As the samples share one height, 96
        // for the largest mark plus 24 for its number, marks of different sizes stand on a common
        // line.
        column->addStretch(1);
        column->addWidget(new ui::QvMark(size), 0, Qt::AlignHCenter | Qt::AlignBottom);
        column->addWidget(text(QString::number(size), TextStyle::BodySmall), 0, Qt::AlignHCenter);
        sample->setFixedHeight(96 + 24);
        marks->addWidget(sample);
    }
    auto* band = new QWidget;
    // A plain child widget paints no background unless told to, so without this the band's palette
    // colour would not show.
    band->setAutoFillBackground(true);
    QPalette palette = band->palette();
    palette.setColor(QPalette::Window, ui::qvColour(Colour::Primary));
    band->setPalette(palette);
    auto* bandLayout = new QHBoxLayout(band);
    bandLayout->setContentsMargins(16, 12, 16, 12);
    auto* wordmark = new ui::QvWordmark(QStringLiteral("Quorvanta"));
    bandLayout->addWidget(wordmark);
    band->setFixedWidth(220);
    marks->addWidget(band);
    layout->addLayout(marks);
    layout->addStretch(1);
    return page;
}

// Draws the page data as a QR code, or a sample pairing link when the data is empty. With HELLO as
// the tool's fifth argument, the code and the line below it both carry HELLO.
QWidget* qrPage(const QString& argument) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    const QString data =
        argument.isEmpty()
            ? domain::PairingLink(QStringLiteral("K7P2QX9M"), QStringLiteral("Rao & Sons Clinic")).encode()
            : argument;
    layout->addWidget(heading(QStringLiteral("Pairing code")));
    layout->addWidget(new ui::QvQr(data, 180, QStringLiteral("Pairing code for the pharmacy tablet")));
    // The encoded text is printed under the code, so a scan can be compared with it.
    auto* words = text(data, TextStyle::BodySmall);
    words->setWordWrap(true);
    layout->addWidget(words);
    layout->addWidget(heading(QStringLiteral("Too long for a code: an empty panel")));
    // Lower-case letters need a QR code's byte mode, which holds at most 2953 bytes even in the
    // largest symbol, so 8000 of them cannot fit.
    layout->addWidget(new ui::QvQr(QString(8000, QLatin1Char('x')), 180, QStringLiteral("Code")));
    layout->addStretch(1);
    return page;
}

// Shows both forms of the update notice, which differ only in their first argument, then the
// consent notice, legal links and maker's line in an inset column. The callbacks are empty or
// null, as nothing is clicked in a picture.
QWidget* noticesPage(const QString&) {
    QWidget* page = whitePage();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 20);
    layout->setSpacing(12);
    layout->addWidget(new ui::QvUpdateNotice(
        false, QStringLiteral("2.2.0"), [] {}, [] {}));
    layout->addWidget(new ui::QvUpdateNotice(
        true, QStringLiteral("2.2.0"), [] {}, [] {}));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 0, 24, 0);
    body->setSpacing(12);
    layout->addLayout(body);
    const QString tick = QStringLiteral("The patient has been told the above and agrees to it");
    body->addWidget(
        new ui::QvConsentNotice(false, nullptr, tick, QStringLiteral("Tell the patient the above and tick the box.")));
    body->addWidget(new ui::QvLegalLinks(nullptr));
    body->addWidget(new ui::QvMadeBy(QStringLiteral("2.1.72"), [] {}), 0, Qt::AlignLeft);
    layout->addStretch(1);
    return page;
}

} // namespace

// The order here is the order of the names in the tool's usage text. Names must be unique: main's
// search does not stop at a match, so the later of two equal names would win. The list is made
// anew on each call, so a caller that keeps a pointer to an entry must keep its list too, as main
// does.
QList<Page> pages() {
    return {
        {"theme", &themePage},           {"badges", &badgesPage},
        {"components", &componentsPage}, {"figures", &figuresPage},
        {"marks", &marksPage},           {"qr", &qrPage},
        {"notices", &noticesPage},       {"dialog", &dialogPage},
        {"snack-bar", &snackBarPage},    {"rail", &railPage},
        {"rail-sheet", &railSheetPage},  {"age", &agePage},
        {"follow-ups", &followUpsPage},  {"network-warning", &networkWarningPage},
    };
}

} // namespace qv::gallery
