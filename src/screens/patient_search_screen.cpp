/*
 * Lists the patients that match a typed query and a filter, and runs actions on them. Typing, a
 * filter change or a new index leads to run, which searches, stores the result, resets the model
 * and updates the footer or the empty message. The view draws rows of uneven height through the
 * delegate, whose layout helpers serve both measuring and painting, so the two must stay in step.
 * Clicks come back as row numbers into the stored result, and key presses are caught on the search
 * field. Editing and removing run as coroutines that can outlast the screen.
 */
#include "screens/patient_search_screen.h"

#include "async/start.h"
#include "domain/patient_flag.h"
#include "screens/edit_patient_dialog.h"
#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace qv::screens {

using namespace qv::ui;
using services::PatientFilter;
using services::PatientSummary;

namespace {

const QString kDash = QStringLiteral("—");
const QColor kSelectedTint = QColor::fromRgba(0xFFEDF2FF);
const QColor kAvatarGrey = QColor::fromRgba(0xFFF2F2F2);
constexpr int kPad = 12;
constexpr int kButton = 36; // one action button, square
// Kept free at the right of the footer so that the floating button does not cover the count.
constexpr int kNewPatientRoom = 180;
constexpr int kMargin = 20; // around the whole screen

// The table's columns across a row: Patient (weight 3), Patient ID 128, Age · Sex 92, Mobile
// 140, Alerts (weight 2), Last visit 120, actions 144. A narrower row takes the fixed columns
// down towards their least widths (what their texts need) before the flexible ones lose their
// last 260 px; below that the list shows cards.
struct Columns {
    std::array<QRect, 7> at;
};
// These values index Columns::at, kNominal, kLeast and the header titles, so the four must keep
// the same order.
enum Column { cPatient, cCode, cAgeSex, cMobile, cFlags, cLastVisit, cActions };
constexpr std::array<int, 7> kNominal{0, 128, 92, 140, 0, 120, 144};
// The 116 for the actions holds three 36 px buttons, which take 108. The zeros belong to the two
// flexible columns, whose widths are computed from what is left.
constexpr std::array<int, 7> kLeast{0, 88, 72, 96, 0, 92, 116};
constexpr int kFlexLeast = 260;

constexpr int sumOf(const std::array<int, 7>& widths) {
    int sum = 0;
    for (int w : widths)
        sum += w;
    return sum;
}
// The least widths add up to 464, so a table needs 24 + 464 + 260 = 748 px. The check stops a
// change to the widths from going below what the switch to cards allows.
static_assert(PatientRowDelegate::kTableMinWidth >= 2 * kPad + sumOf(kLeast) + kFlexLeast);

Columns columnsIn(const QRect& rect) {
    const int inner = rect.width() - 2 * kPad;
    constexpr int nominalSum = sumOf(kNominal);
    constexpr int leastSum = sumOf(kLeast);
    double share = 1.0;
    // Below an inner width of 884 (624 + 260) the fixed columns shrink in proportion. A row 828
    // wide has 804 inside, so share is (804 - 260 - 464) / 160 = 0.5: the code column gets 108 and
    // the flexible pair keeps 260.
    if (inner - nominalSum < kFlexLeast)
        share = std::clamp(double(inner - kFlexLeast - leastSum) / (nominalSum - leastSum), 0.0, 1.0);
    std::array<int, 7> widths{};
    int used = 0;
    for (size_t c = 0; c < 7; ++c) {
        widths[c] = kLeast[c] + int((kNominal[c] - kLeast[c]) * share);
        used += widths[c];
    }
    const int flex = std::max(0, inner - used);
    widths[cPatient] = flex * 3 / 5;
    // The remainder goes to the flags, so rounding loses no pixel: 261 splits into 156 and 105.
    widths[cFlags] = flex - widths[cPatient];
    Columns columns;
    int x = rect.left() + kPad;
    for (size_t c = 0; c < 7; ++c) {
        columns.at[c] = QRect(x, rect.top(), widths[c], rect.height());
        x += widths[c];
    }
    return columns;
}

QFont sized(int px, int weight) {
    QFont font = qvFont(TextStyle::BodySmall);
    font.setPixelSize(px);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// The text broken into lines of at most the width, words kept whole where they fit; at most
// maxLines, the last then cut with an ellipsis.
QStringList wrapLines(const QString& text, const QFont& font, int width, int maxLines) {
    const QFontMetrics metrics(font);
    // Callers subtract avatars and gaps from a column, which can leave zero or less; the layout
    // still needs a positive width to work with.
    width = std::max(1, width);
    if (metrics.horizontalAdvance(text) <= width)
        return {text};
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    int lastStart = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width has to be set before the line's text range is read, as it decides where the
        // line ends.
        line.setLineWidth(width);
        // With maxLines 3, the third line is where this triggers: its start is noted, a blank
        // placeholder is added, and the text from there to the end is later elided into it. A
        // maxLines of 0 means no limit and no ellipsis.
        if (maxLines > 0 && lines.size() == maxLines - 1) {
            lastStart = line.textStart();
            lines << QString();
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // The blank placeholder is the sign that the loop stopped at the limit. Text that needed fewer
    // lines skips this.
    if (maxLines > 0 && lines.size() == maxLines && lines.last().isEmpty())
        lines.last() = metrics.elidedText(text.mid(lastStart).trimmed(), Qt::ElideRight, width);
    return lines;
}

// One line of text in the rectangle, cut with an ellipsis; 8 px kept free at its right.
void drawLine(QPainter* p, const QRect& r, const QString& text, const QFont& font, const QColor& colour,
              int rightGap = 8) {
    p->setFont(font);
    p->setPen(colour);
    const QRect box = r.adjusted(0, 0, -rightGap, 0);
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(0, box.width()));
    p->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// Lines one under the other, the block centred in the rectangle's height.
void drawLines(QPainter* p, const QRect& r, const QStringList& lines, const QFont& font, const QColor& colour) {
    const int step = QFontMetrics(font).lineSpacing();
    // Two lines of 16 px in a height of 48 start 8 px down. A block taller than the rectangle
    // sticks out evenly above and below.
    int y = r.top() + (r.height() - step * int(lines.size())) / 2;
    p->setFont(font);
    p->setPen(colour);
    for (const QString& line : lines) {
        p->drawText(QRect(r.left(), y, r.width(), step), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += step;
    }
}

// The age and the sex: on one line where they fit, else the one under the other.
QStringList ageSexLines(const QString& text, const QFont& font, int width) {
    if (QFontMetrics(font).horizontalAdvance(text) <= width)
        return {text};
    QStringList lines;
    // The separator must match the one patientRowTexts joins with. Each part may wrap onto two
    // lines of its own, so age and sex together take at most four.
    for (const QString& part : text.split(QStringLiteral(" · ")))
        lines << wrapLines(part, font, width, 2);
    return lines;
}

void drawAvatar(QPainter* p, QPoint centre, const QString& initials, bool selected) {
    p->setRenderHint(QPainter::Antialiasing, true);
    // The outline pen is for the circle; the pen is set again before the initials, which would
    // otherwise have no colour in an unselected row.
    p->setPen(selected ? QPen(qvColour(Colour::Primary), 1) : Qt::NoPen);
    p->setBrush(selected ? kSelectedTint : kAvatarGrey);
    p->drawEllipse(centre, 16, 16);
    p->setRenderHint(QPainter::Antialiasing, false);
    p->setPen(selected ? qvColour(Colour::Primary) : qvColour(Colour::Ink));
    qvDrawAvatarInitials(*p, QRectF(centre.x() - 16, centre.y() - 16, 32, 32), initials, sized(12, 600));
}

// Flag chips as the kit draws them: pills, red with an error circle when severe, amber with a
// warning triangle otherwise, 4 apart. A chip wider than the room wraps its words onto
// further lines and grows taller; chips that do not fit beside one another go below.
constexpr int kChipHeight = 22;
// The 33 px of a pill that are not text: left padding, icon, gap and right padding. drawChips
// repeats the same offsets.
constexpr int kChipChrome = 8 + 13 + 4 + 8;
constexpr int kChipGap = 4;

struct PlacedChip {
    QRect pill; // relative to the chips' top left
    QStringList lines;
    bool severe = false;
};

// Lays the chips out from left to right without painting, and returns the total height through the
// pointer. In a width of 200, chips of 120 and 90 do not fit side by side (124 + 90 = 214), so the
// second goes to y = 22 + 4 = 26 and the height is 48.
QList<PlacedChip> placeChips(const QList<std::pair<QString, bool>>& chips, int width, int* height) {
    const QFont font = sized(12, 600);
    const QFontMetrics metrics(font);
    const int line = metrics.height();
    QList<PlacedChip> placed;
    int x = 0;
    int y = 0;
    int lineHeight = 0;
    for (const auto& [label, severe] : chips) {
        const int natural = kChipChrome + metrics.horizontalAdvance(label) + 2;
        // A chip is cut to the available width, but keeps at least one pixel for text so that
        // wrapping has something to work with.
        const int w = std::max(kChipChrome + 1, std::min(natural, width));
        // The limit of 0 lets a label take as many lines as it needs, so it is not shortened.
        const QStringList lines = natural <= w ? QStringList{label} : wrapLines(label, font, w - kChipChrome, 0);
        const int h = kChipHeight + int(lines.size() - 1) * line;
        // Without the x > 0 test, a chip as wide as the room could be pushed down from a line that
        // is still empty.
        if (x > 0 && x + w > width) {
            x = 0;
            y += lineHeight + kChipGap;
            lineHeight = 0;
        }
        placed << PlacedChip{QRect(x, y, w, h), lines, severe};
        x += w + kChipGap;
        // The tallest chip sets where the next line starts, since a wrapped one is higher than its
        // neighbours.
        lineHeight = std::max(lineHeight, h);
    }
    *height = placed.isEmpty() ? 0 : y + lineHeight;
    return placed;
}

void drawChips(QPainter* p, QPoint topLeft, const QList<PlacedChip>& chips) {
    const QFont font = sized(12, 600);
    const int line = QFontMetrics(font).height();
    // With a font height of 16 the first text line sits 3 px down. A two-line pill is 22 + 16 = 38
    // high, so its lines run from 3 to 35 and leave the same 3 px below.
    const int firstLine = (kChipHeight - line) / 2;
    for (const PlacedChip& chip : chips) {
        const QColor fg = qvColour(chip.severe ? Colour::Red : Colour::Amber);
        const QColor bg = qvColour(chip.severe ? Colour::PaleRed : Colour::PaleAmber);
        const QRect pill = chip.pill.translated(topLeft);
        p->setRenderHint(QPainter::Antialiasing, true);
        p->setPen(Qt::NoPen);
        p->setBrush(bg);
        // The radius stays at half of a one-line chip, so taller pills keep the same corners.
        p->drawRoundedRect(pill, kChipHeight / 2.0, kChipHeight / 2.0);
        p->setRenderHint(QPainter::Antialiasing, false);
        p->setPen(fg);
        p->setFont(qvIconFont(13));
        // The icon is centred in the first 22 px, which keeps it beside the first text line of a
        // wrapped chip.
        p->drawText(QRect(pill.left() + 8, pill.top(), 13, kChipHeight), Qt::AlignCenter,
                    qvIconGlyph(chip.severe ? IconName::ErrorOutline : IconName::WarningAmber));
        p->setFont(font);
        int y = pill.top() + firstLine;
        for (const QString& text : chip.lines) {
            p->drawText(QRect(pill.left() + 8 + 13 + 4, y, pill.width() - kChipChrome + 2, line),
                        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
            y += line;
        }
    }
}

// What one table row shows at its width, and the height it needs.
struct RowLayout {
    Columns columns;
    QStringList name;
    QStringList ageSex;
    QList<PlacedChip> chips;
    int height = PatientRowDelegate::kRowHeight;
};

// Works from the texts and the width alone. heightFor uses it to reserve the space and paintRow to
// fill it, so both must pass the same width, or text would run out of its row.
RowLayout rowLayout(const PatientRowTexts& t, int width) {
    RowLayout l;
    l.columns = columnsIn(QRect(0, 0, width, 0));
    const QRect who = l.columns.at[cPatient];
    const QFont nameFont = sized(13, 600);
    const QFont text = sized(13, 400);
    // Avatar 32, gap 12 and right gap 8 are taken off, the same insets paintRow uses when it draws
    // the name.
    l.name = wrapLines(t.name, nameFont, who.width() - 32 - 12 - 8, 0);
    l.ageSex = ageSexLines(t.ageSex, text, l.columns.at[cAgeSex].width() - 8);
    int chipsHeight = 0;
    l.chips = placeChips(t.chips, l.columns.at[cFlags].width() - 8, &chipsHeight);
    // The tallest of avatar, name, age and sex, and chips decides. The other columns are drawn on
    // one line and elided, so they are not measured.
    const int content = std::max({32, int(l.name.size()) * QFontMetrics(nameFont).lineSpacing(),
                                  int(l.ageSex.size()) * QFontMetrics(text).lineSpacing(), chipsHeight});
    // There are 8 px above and below the content and 1 for the hairline: a row with nothing taller
    // than the avatar needs 49.
    l.height = 8 + content + 8 + 1;
    return l;
}

// What one card shows at its width, and the height it needs.
struct CardLayout {
    QStringList name;
    QStringList detail;
    QList<PlacedChip> chips;
    int chipsTop = 0;
    int height = PatientRowDelegate::kCardHeight;
};

// textWidth is what remains between the avatar and the buttons; heightFor, shownAt and paintCard
// each have to arrive at the same number.
CardLayout cardLayout(const PatientRowTexts& t, int textWidth) {
    CardLayout l;
    l.name = wrapLines(t.name, sized(15, 600), textWidth, 0);
    l.detail = wrapLines(t.detail, sized(13, 400), textWidth, 3);
    int chipsHeight = 0;
    l.chips = placeChips(t.chips, textWidth, &chipsHeight);
    // The 22 and 18 are the line steps paintCard advances by, and must change together with it.
    // One name line and one detail line give 22 + 2 + 18 + 6 = 48, so a 22 px chip brings the
    // content to 70.
    l.chipsTop = int(l.name.size()) * 22 + 2 + int(l.detail.size()) * 18 + 6;
    const int inner = std::max(32, l.chipsTop + chipsHeight);
    // The card's padding, the 8 to the next card and its border.
    l.height = std::max(PatientRowDelegate::kCardHeight, inner + 32 + 8 + 1);
    return l;
}

// The initials; "?" for a name that could not be opened (the placeholder's letters are no one's).
QString avatarLetters(const PatientSummary& patient) {
    return patient.name == services::kCannotBeReadHere ? QStringLiteral("?") : patient.initials();
}

IconName iconOf(RowAction action) {
    switch (action) {
    case RowAction::history:
        return IconName::History;
    case RowAction::edit:
        return IconName::Edit;
    default:
        return IconName::MoreVert;
    }
}

} // namespace

bool looksLikeMobile(const QString& text) {
    int digits = 0;
    // One Latin letter rules the text out at once, so a patient code with letters does not count.
    // Blanks, plus signs and dashes are ignored: "98765 43210" has ten digits and passes, "12345"
    // has five and fails.
    for (QChar c : text) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
            return false;
        digits += c >= u'0' && c <= u'9' ? 1 : 0;
    }
    return digits >= 6;
}

void PatientRowsModel::setRows(services::PatientRows rows) {
    // The reset signal is what makes PatientListView drop its measured heights, so rows must not
    // be replaced without it.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int PatientRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant PatientRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size() || role != Qt::DisplayRole)
        return {};
    return m_rows.at(index.row()).name;
}

// Turns a patient into the strings that both layouts show. Table fields get a dash when they are
// missing, while the card's detail line simply leaves missing parts out.
PatientRowTexts patientRowTexts(const PatientSummary& patient, qint64 nowMs) {
    PatientRowTexts t;
    t.name = patient.name;
    t.code = patient.patientCode.isEmpty() ? kDash : patient.patientCode;
    const std::optional<QString> age = patient.ageLabel(nowMs);
    QStringList ageSex;
    if (age && !age->isEmpty())
        ageSex << *age;
    if (patient.gender && !patient.gender->isEmpty())
        ageSex << *patient.gender;
    t.ageSex = ageSex.isEmpty() ? kDash : ageSex.join(QStringLiteral(" · "));
    const QString masked = patient.maskedMobile();
    t.mobile = masked.isEmpty() ? kDash : masked;
    // Two flags in their order, and every critical one among them whatever its place: a
    // critical flag is always shown in words.
    const auto critical = [](const services::PatientFlagSummary& flag) {
        return domain::parseFlagSeverity(flag.severity) == domain::FlagSeverity::critical;
    };
    const qsizetype criticals = std::count_if(patient.flags.begin(), patient.flags.end(), critical);
    // Critical flags use up the two places first. With one critical among four flags, one other is
    // let through; with three critical flags all three appear and no others.
    qsizetype othersLeft = std::max<qsizetype>(0, 2 - criticals);
    // The loop follows the patient's own order, so a critical flag keeps its position and is not
    // moved to the front.
    for (const services::PatientFlagSummary& flag : patient.flags) {
        const bool severe = critical(flag);
        if (!severe && othersLeft == 0)
            continue;
        if (!severe)
            --othersLeft;
        t.chips.append({flag.label, severe});
    }
    t.lastVisit = patient.lastVisitAt ? qvShortDay(*patient.lastVisitAt) : QStringLiteral("Never");
    QStringList detail;
    if (!patient.patientCode.isEmpty())
        detail << patient.patientCode;
    // This adds the list and not t.ageSex, whose dash would otherwise turn up in the middle of the
    // card's line.
    detail << ageSex;
    if (!masked.isEmpty())
        detail << masked;
    t.detail = detail.join(QStringLiteral(" · "));
    return t;
}

PatientRowDelegate::PatientRowDelegate(bool canEdit, bool canRemove, domain::Clock clock, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_canEdit(canEdit)
    , m_canRemove(canRemove)
    , m_clock(std::move(clock)) {}

// The order of this list is the order of the buttons from left to right. Painting, hit testing and
// the width kept free on a card all derive from it.
QList<RowAction> PatientRowDelegate::actionsFor(const PatientSummary& patient) const {
    QList<RowAction> actions{RowAction::history};
    // A patient whose values could not be opened shows placeholders: nothing to correct.
    if (m_canEdit && patient.readable)
        actions << RowAction::edit;
    if (m_canRemove)
        actions << RowAction::more;
    return actions;
}

QRect PatientRowDelegate::actionRect(const QRect& row, const PatientSummary& patient, RowAction action) const {
    const QList<RowAction> actions = actionsFor(patient);
    const qsizetype at = actions.indexOf(action);
    // An action the patient does not offer has an empty rectangle, which contains no point.
    if (at < 0)
        return {};
    // A card first gives up the 8 px gap to the next one and then its 16 px padding; a table row
    // gives up its hairline. Callers therefore pass the full row rectangle.
    const QRect inner = m_compact ? row.adjusted(0, 0, 0, -8).adjusted(16, 16, -16, -16) : row.adjusted(0, 0, 0, -1);
    const int right = m_compact ? inner.right() + 1 : columnsIn(inner).at[cActions].right() + 1;
    // Buttons are packed against the right edge. With the edge at 1000 and three actions they
    // start at 892, 928 and 964; with two, at 928 and 964.
    const int left = right - int(actions.size() - at) * kButton;
    return QRect(left, inner.center().y() - kButton / 2, kButton, kButton);
}

RowAction PatientRowDelegate::actionAt(const QRect& row, const PatientSummary& patient, QPoint at) const {
    for (RowAction action : actionsFor(patient))
        if (actionRect(row, patient, action).contains(at))
            return action;
    // none means that the point is on the row itself, which the screen treats as opening the
    // patient.
    return RowAction::none;
}

QString PatientRowDelegate::toolTip(RowAction action, const PatientSummary& patient) const {
    switch (action) {
    case RowAction::history:
        return QStringLiteral("Patient history");
    case RowAction::edit:
        return qvPlainToolTip(QStringLiteral("Edit ") + patient.name);
    case RowAction::more:
        return qvPlainToolTip(QStringLiteral("More for ") + patient.name);
    default:
        return {};
    }
}

// The clock is read here because an age text can change with time, and with it the height.
int PatientRowDelegate::heightFor(const PatientSummary& patient, int width) const {
    const PatientRowTexts t = patientRowTexts(patient, m_clock());
    if (!m_compact)
        return rowLayout(t, width).height;
    // Repeats paintCard's arithmetic: border 1, padding 32, avatar 32, gap 12 and the buttons. A
    // width of 400 with three actions leaves 400 - 77 - 116 = 207 for text, and paintCard must
    // reach the same 207.
    const int actionsWidth = int(actionsFor(patient).size()) * kButton + 8;
    return cardLayout(t, width - 1 - 32 - 32 - 12 - actionsWidth).height;
}

// Reports the wrapped texts through the same layouts that are painted, with line breaks where
// lines end. For a card, the ageSex field carries the whole detail line.
PatientRowDelegate::Shown PatientRowDelegate::shownAt(const PatientSummary& patient, int width) const {
    const PatientRowTexts t = patientRowTexts(patient, m_clock());
    Shown shown;
    QList<PlacedChip> chips;
    if (!m_compact) {
        const RowLayout l = rowLayout(t, width);
        shown.name = l.name.join(u'\n');
        shown.ageSex = l.ageSex.join(u'\n');
        chips = l.chips;
    } else {
        const int actionsWidth = int(actionsFor(patient).size()) * kButton + 8;
        const CardLayout l = cardLayout(t, width - 1 - 32 - 32 - 12 - actionsWidth);
        shown.name = l.name.join(u'\n');
        shown.ageSex = l.detail.join(u'\n');
        chips = l.chips;
    }
    for (const PlacedChip& chip : chips)
        shown.chips << chip.lines.join(u'\n');
    return shown;
}

QSize PatientRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const PatientRowsModel*>(index.model());
    if (model == nullptr || index.row() < 0 || index.row() >= model->rows().size())
        return QSize(option.rect.width(), rowHeight());
    return QSize(option.rect.width(), heightFor(model->rows().at(index.row()), option.rect.width()));
}

void PatientRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const PatientRowsModel*>(index.model());
    if (model == nullptr || index.row() >= model->rows().size())
        return;
    const PatientSummary& patient = model->rows().at(index.row());
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // The painting helpers change pen, brush and font freely; save and restore keep that from
    // leaking into the next row.
    painter->save();
    if (m_compact)
        paintCard(painter, option.rect, patient, selected);
    else
        paintRow(painter, option.rect, patient, selected);
    painter->restore();
}

void PatientRowDelegate::paintHeader(QPainter* p, const QRect& rect) {
    static const std::array<const char*, 7> titles{"Patient", "Patient ID", "Age · Sex", "Mobile",
                                                   "Alerts",  "Last visit", ""};
    QFont font = sized(11, 700);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    // Going through columnsIn puts each title over its column as long as the header is as wide as
    // the rows. The trims are vertical, so they do not move the columns.
    const Columns columns = columnsIn(rect.adjusted(0, kPad, 0, -8));
    for (int c = 0; c < 7; ++c)
        drawLine(p, columns.at[size_t(c)], QString::fromUtf8(titles[size_t(c)]).toUpper(), font,
                 qvColour(Colour::Grey));
}

void PatientRowDelegate::paintRow(QPainter* p, const QRect& rect, const PatientSummary& patient, bool selected) const {
    // The last pixel line is left out of the selection tint because the hairline is drawn there.
    const QRect row = rect.adjusted(0, 0, 0, -1);
    if (selected)
        p->fillRect(row, kSelectedTint);
    p->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), qvColour(Colour::Hairline));
    const PatientRowTexts t = patientRowTexts(patient, m_clock());
    // row has lost height but no width, so this layout equals the one heightFor measured.
    const RowLayout l = rowLayout(t, row.width());
    const Columns columns = columnsIn(row.adjusted(0, 8, 0, -8));
    const QColor ink = qvColour(Colour::Ink);
    const QFont text = sized(13, 400);
    const QRect who = columns.at[cPatient];
    drawAvatar(p, QPoint(who.left() + 16, who.center().y() + 1), avatarLetters(patient), selected);
    drawLines(p, who.adjusted(32 + 12, 0, -8, 0), l.name, sized(13, 600), ink);
    drawLine(p, columns.at[cCode], t.code, text, ink);
    drawLines(p, columns.at[cAgeSex].adjusted(0, 0, -8, 0), l.ageSex, text, ink);
    drawLine(p, columns.at[cMobile], t.mobile, text, ink);
    const QRect flags = columns.at[cFlags];
    if (l.chips.isEmpty()) {
        drawLine(p, flags, kDash, text, ink);
    } else {
        int chipsHeight = 0;
        // Run again just for the total height, which RowLayout does not keep. The same chips and
        // width give the positions already held in l.chips.
        placeChips(t.chips, flags.width() - 8, &chipsHeight);
        drawChips(p, QPoint(flags.left(), flags.top() + (flags.height() - chipsHeight) / 2), l.chips);
    }
    drawLine(p, columns.at[cLastVisit], t.lastVisit, text, ink);
    paintActions(p, row, patient);
}

void PatientRowDelegate::paintCard(QPainter* p, const QRect& rect, const PatientSummary& patient, bool selected) const {
    // One pixel comes off the right, and at the bottom the 8 px gap and one more, matching the 8 +
    // 1 that cardLayout adds.
    const QRect card = rect.adjusted(0, 0, -1, -8 - 1);
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(QPen(qvColour(Colour::Hairline), 1));
    p->setBrush(selected ? kSelectedTint : QColor(Qt::white));
    // The half-pixel inset centres the 1 px outline on whole pixels, so that it is drawn sharp.
    p->drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p->setRenderHint(QPainter::Antialiasing, false);
    const QRect inner = card.adjusted(16, 16, -16, -16);
    const PatientRowTexts t = patientRowTexts(patient, m_clock());
    drawAvatar(p, QPoint(inner.left() + 16, inner.top() + 16), avatarLetters(patient), selected);
    const int actionsWidth = int(actionsFor(patient).size()) * kButton + 8;
    const QRect text(inner.left() + 32 + 12, inner.top(), inner.width() - 32 - 12 - actionsWidth, inner.height());
    const CardLayout l = cardLayout(t, text.width());
    int y = text.top();
    p->setFont(sized(15, 600));
    p->setPen(qvColour(Colour::Ink));
    for (const QString& line : l.name) {
        p->drawText(QRect(text.left(), y, text.width(), 22), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    line);
        y += 22;
    }
    y += 2;
    p->setFont(sized(13, 400));
    p->setPen(qvColour(Colour::Grey));
    for (const QString& line : l.detail) {
        p->drawText(QRect(text.left(), y, text.width(), 18), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    line);
        y += 18;
    }
    if (!l.chips.isEmpty())
        drawChips(p, QPoint(text.left(), text.top() + l.chipsTop), l.chips);
    // The full rectangle is passed, not card, because actionRect takes off the gap and padding
    // itself; passing card would do it twice.
    paintActions(p, rect, patient);
}

void PatientRowDelegate::paintActions(QPainter* p, const QRect& row, const PatientSummary& patient) const {
    p->setFont(qvIconFont(20));
    p->setPen(qvColour(Colour::Grey));
    for (RowAction action : actionsFor(patient)) {
        // The icon is drawn in the same rectangle that actionAt tests, so what is seen is what can
        // be clicked.
        const QRect box = actionRect(row, patient, action);
        p->drawText(box, Qt::AlignCenter, qvIconGlyph(iconOf(action)));
    }
}

PatientListView::PatientListView(PatientRowsModel* model, PatientRowDelegate* delegate, QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_model(model)
    , m_delegate(delegate) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(true);
    viewport()->setBackgroundRole(QPalette::Base);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, Qt::white);
    viewport()->setPalette(pal);
    // The list takes no focus on a click, so typing and the arrow keys go on reaching the search
    // field.
    setFocusPolicy(Qt::NoFocus);
    connect(model, &QAbstractItemModel::modelReset, this, &PatientListView::refresh);
}

void PatientListView::refresh() {
    // Old heights are dropped before the range is computed, as the range includes their total.
    forgetHeights();
    updateRange();
    viewport()->update();
}

void PatientListView::forgetHeights() {
    // Starts with nothing measured, so each row counts as the base height until it is looked at.
    // The width and mode are noted so that paintEvent can tell when the measurements no longer
    // apply.
    m_measured.assign(size_t(m_model->rows().size()), 0);
    m_extra.clear();
    m_extraTotal = 0;
    m_measuredWidth = viewport()->width();
    m_measuredCompact = m_delegate->compact();
}

// Returns how much taller than the base height a row is, measuring it on first use and remembering
// the answer. This avoids laying out a long list up front: with a base of 50, a row that needs 74
// stores 24, and a row that fits stores nothing.
int PatientListView::extraOf(int row) const {
    if (row < 0 || size_t(row) >= m_measured.size())
        return 0;
    if (!m_measured[size_t(row)]) {
        m_measured[size_t(row)] = 1;
        const int extra = m_delegate->heightFor(m_model->rows().at(row), viewport()->width()) - m_delegate->rowHeight();
        // A row that needs less than the base height still gets the full base height, so extras
        // are not negative.
        if (extra > 0) {
            m_extra[row] = extra;
            m_extraTotal += extra;
            // The range grows with what was measured; set it once the present paint is done.
            if (!m_rangeQueued) {
                // This const method can run during painting, so the range update is posted instead
                // of being done here. The flag merges several measurements into one update.
                auto* self = const_cast<PatientListView*>(this);
                self->m_rangeQueued = true;
                // The view is the context object, so a posted call is dropped if the view is
                // destroyed first.
                QMetaObject::invokeMethod(
                    self,
                    [self] {
                        self->m_rangeQueued = false;
                        self->updateRange();
                    },
                    Qt::QueuedConnection);
            }
        }
    }
    const auto found = m_extra.find(row);
    return found == m_extra.end() ? 0 : found->second;
}

// Sums the base heights and the known extras above the row. The walk stops at the first key that
// is not below row, which relies on ascending keys. With a base of 50 and extras of 20 at row 2
// and 10 at row 5, row 4 starts at 220.
qint64 PatientListView::topOf(int row) const {
    qint64 top = qint64(row) * m_delegate->rowHeight();
    for (auto it = m_extra.begin(); it != m_extra.end() && it->first < row; ++it)
        top += it->second;
    return top;
}

void PatientListView::updateRange() {
    const int step = m_delegate->rowHeight();
    const qint64 total = qint64(m_model->rows().size()) * step + m_extraTotal;
    const int room = viewport()->height();
    // The total is held in 64 bits because the scroll bar takes an int. A list shorter than the
    // viewport gives a range of 0.
    verticalScrollBar()->setRange(0, int(std::clamp<qint64>(total - room, 0, INT_MAX)));
    verticalScrollBar()->setPageStep(room);
    verticalScrollBar()->setSingleStep(step);
}

QRect PatientListView::rowRect(int row) const {
    // A row's own extra does not change its own top, only the tops of those below it.
    const int height = m_delegate->rowHeight() + extraOf(row);
    const qint64 top = topOf(row) - verticalScrollBar()->value();
    // Far-off rows are clamped to half the int range, so that adding the height to the top cannot
    // overflow.
    return QRect(0, int(std::clamp<qint64>(top, INT_MIN / 2, INT_MAX / 2)), viewport()->width(), height);
}

int PatientListView::rowAt(QPoint at) const {
    const qint64 y = qint64(at.y()) + verticalScrollBar()->value();
    const int count = int(m_model->rows().size());
    if (y < 0 || count == 0)
        return -1;
    // Rows above count at least the least height: start there and step back over the extra.
    int row = int(std::min<qint64>(y / m_delegate->rowHeight(), count - 1));
    // With a base of 50 and an extra of 60 in row 0, y = 105 starts at row 2 (top 160), steps back
    // past row 1 (top 110) and ends at row 0.
    while (row > 0 && topOf(row) > y)
        --row;
    // Moves on when the point lies below the row reached, counting that row's full height. A point
    // under the last row ends at count and gives -1.
    while (row < count && topOf(row) + m_delegate->rowHeight() + extraOf(row) <= y)
        ++row;
    return row < count ? row : -1;
}

void PatientListView::scrollToRow(int row) {
    const QRect r = rowRect(row);
    QScrollBar* bar = verticalScrollBar();
    // rowRect may just have measured a tall row. The range is brought up to date at once, since
    // setValue would otherwise be cut off at the old maximum.
    updateRange();
    // Scrolls by the smallest amount that brings the row in. A row already fully in view moves
    // nothing; bottom is inclusive, hence the + 1 below.
    if (r.top() < 0)
        bar->setValue(bar->value() + r.top());
    else if (r.bottom() >= viewport()->height())
        bar->setValue(bar->value() + r.bottom() + 1 - viewport()->height());
}

void PatientListView::paintEvent(QPaintEvent*) {
    // The mode or the viewport width may have changed since the last measurement, and a stale size
    // would place rows wrongly.
    if (m_measuredWidth != viewport()->width() || m_measuredCompact != m_delegate->compact() ||
        m_measured.size() != size_t(m_model->rows().size()))
        forgetHeights();
    QPainter painter(viewport());
    const int count = int(m_model->rows().size());
    if (count == 0)
        return;
    // rowAt gives -1 when no row is there; painting then begins at row 0.
    const int first = std::max(0, rowAt(QPoint(0, 0)));
    QStyleOptionViewItem option;
    option.initFrom(viewport());
    // The loop ends at the first row below the viewport, so painting measures no rows further down
    // than that.
    for (int row = first; row < count; ++row) {
        const QRect r = rowRect(row);
        if (r.top() >= viewport()->height())
            break;
        option.rect = r;
        option.state = QStyle::State_Enabled;
        if (row == m_selected)
            option.state |= QStyle::State_Selected;
        m_delegate->paint(&painter, option, m_model->index(row));
    }
}

void PatientListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (m_measuredWidth != viewport()->width())
        forgetHeights();
    updateRange();
}

void PatientListView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint at = event->position().toPoint();
    const int row = rowAt(at);
    if (row < 0)
        return;
    const RowAction action = m_delegate->actionAt(rowRect(row), m_model->rows().at(row), at);
    const QRect button = m_delegate->actionRect(rowRect(row), m_model->rows().at(row), action);
    // A button click reports the button's lower left corner, where a menu can open under it; a
    // click elsewhere reports the point itself. For none, the button rectangle is empty and not
    // used.
    emit rowClicked(row, action, viewport()->mapToGlobal(action == RowAction::none ? at : button.bottomLeft()));
}

bool PatientListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = rowAt(help->pos());
        const RowAction action =
            row < 0 ? RowAction::none : m_delegate->actionAt(rowRect(row), m_model->rows().at(row), help->pos());
        if (action == RowAction::none)
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), m_delegate->toolTip(action, m_model->rows().at(row)), viewport());
        // The tooltip event is handled in both cases, including the one where the text was hidden
        // because no button is under the pointer.
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---- the screen

PatientSearchScreen::PatientSearchScreen(services::PatientIndex index, OpenPatient onOpen, OpenPatient onOpenAlt,
                                         OpenPatient onHistory, AddPatient onAdd, SavePatientEdit onEdit,
                                         RemovePatient onRemove, SearchFocus* searchFocus, domain::Clock clock,
                                         QWidget* parent)
    : QWidget(parent)
    , m_index(std::move(index))
    , m_onOpen(std::move(onOpen))
    , m_onOpenAlt(std::move(onOpenAlt))
    , m_onHistory(std::move(onHistory))
    , m_onAdd(std::move(onAdd))
    , m_onEdit(std::move(onEdit))
    , m_onRemove(std::move(onRemove))
    , m_clock(clock ? std::move(clock) : domain::Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {
    setObjectName(QStringLiteral("patient-search-screen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(12);

    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("patient-search"));
    m_field->setPlaceholderText(QStringLiteral("Search patients"));
    m_field->addAction(qvIcon(IconName::Search, qvColour(Colour::Grey), 20), QLineEdit::LeadingPosition);
    // The field keeps the focus, so arrows and Enter are caught here and steer the list from
    // eventFilter.
    m_field->installEventFilter(this);
    column->addWidget(m_field);
    auto* helper = new QLabel(QStringLiteral("Name, patient code or mobile number"), this);
    helper->setFont(sized(12, 400));
    helper->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
    column->addSpacing(-8);
    column->addWidget(helper);

    m_filters = new QvFilterBar(
        {QvFilterOption::of(PatientFilter::all, QStringLiteral("All patients")),
         QvFilterOption::of(PatientFilter::seenThisMonth, QStringLiteral("Seen this month")),
         QvFilterOption::of(PatientFilter::withFlags, QStringLiteral("With chronic flags"))},
        QVariant::fromValue(PatientFilter::all),
        [this](const QVariant& value) { setFilter(value.value<PatientFilter>()); }, true, this);
    m_filters->setObjectName(QStringLiteral("patient-filters"));
    column->addWidget(m_filters);

    m_model = new PatientRowsModel(this);
    // The members are tested, not the parameters, which were moved from above. Without the
    // callback the delegate offers no such button.
    m_delegate = new PatientRowDelegate(static_cast<bool>(m_onEdit), static_cast<bool>(m_onRemove), m_clock, this);

    auto* tableBody = new QWidget;
    auto* tableColumn = new QVBoxLayout(tableBody);
    tableColumn->setContentsMargins(0, 0, 0, 0);
    tableColumn->setSpacing(0);
    class Header : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            PatientRowDelegate::paintHeader(&p, rect().adjusted(0, 0, 0, -1));
            p.fillRect(QRect(0, height() - 1, width(), 1), qvColour(Colour::Hairline));
        }
    };
    m_header = new Header(tableBody);
    m_header->setObjectName(QStringLiteral("patient-table-header"));
    // The extra pixel is for the hairline drawn under the titles.
    m_header->setFixedHeight(PatientRowDelegate::kHeaderHeight + 1);
    tableColumn->addWidget(m_header);
    m_view = new PatientListView(m_model, m_delegate, tableBody);
    m_view->setObjectName(QStringLiteral("patient-list"));
    tableColumn->addWidget(m_view, 1);
    // The table sits in one card; compact cards stand on the page without it.
    class TableFrame : public QWidget {
    public:
        TableFrame(QWidget* body, PatientRowDelegate* delegate, QWidget* parent)
            : QWidget(parent)
            , m_delegate(delegate) {
            auto* layout = new QVBoxLayout(this);
            // The 1 px margin keeps the table from covering the frame's border.
            layout->setContentsMargins(1, 1, 1, 1);
            layout->addWidget(body);
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            if (!m_delegate->compact())
                qvPaintPanel(this, Qt::white, qvColour(Colour::Hairline), 4);
        }

    private:
        PatientRowDelegate* m_delegate;
    };
    m_table = new TableFrame(tableBody, m_delegate, this);
    column->addWidget(m_table, 1);
    // The menu needs the click position, so more is handled apart from the other actions.
    connect(m_view, &PatientListView::rowClicked, this, [this](int row, RowAction action, QPoint globalAt) {
        if (action == RowAction::more)
            openMenu(row, globalAt);
        else
            runAction(row, action);
    });

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("patient-search-empty"));
    auto* emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->addStretch(1);
    m_emptyTitle = new QLabel(m_empty);
    // The title can contain what the user typed, which must not be read as markup.
    m_emptyTitle->setTextFormat(Qt::PlainText);
    m_emptyTitle->setFont(qvFont(TextStyle::TitleMedium));
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setWordWrap(true);
    emptyColumn->addWidget(m_emptyTitle);
    emptyColumn->addSpacing(8);
    auto* emptyLine = new QLabel(
        QStringLiteral("Try part of a name, a patient code, or the last few digits of a mobile number."), m_empty);
    emptyLine->setAlignment(Qt::AlignCenter);
    emptyLine->setWordWrap(true);
    emptyLine->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
    emptyColumn->addWidget(emptyLine);
    emptyColumn->addStretch(1);
    column->addWidget(m_empty, 1);

    m_footer = new QWidget(this);
    m_footer->setObjectName(QStringLiteral("patient-search-footer"));
    auto* footer = new QHBoxLayout(m_footer);
    footer->setContentsMargins(0, 0, m_onAdd ? kNewPatientRoom : 0, 0);
    m_hint = new QLabel(QStringLiteral("↑ ↓ move   ↵ see this patient   Esc back to Consultation"), m_footer);
    m_hint->setObjectName(QStringLiteral("patient-search-hint"));
    m_count = new QLabel(m_footer);
    m_count->setObjectName(QStringLiteral("patient-search-count"));
    for (QLabel* label : {m_hint, m_count}) {
        label->setFont(sized(12, 400));
        label->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
        // A narrow window wraps the footer rather than cutting it.
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
    }
    m_count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footer->addWidget(m_hint, 1);
    footer->addWidget(m_count, 1);
    column->addWidget(m_footer);

    if (m_onAdd) {
        m_newPatient = new QPushButton(qvIcon(IconName::PersonAdd, Qt::white, 20), QStringLiteral("New patient"), this);
        m_newPatient->setObjectName(QStringLiteral("new-patient"));
        m_newPatient->setStyleSheet(QStringLiteral("QPushButton { border-radius: 16px; padding: 12px 20px; }"));
        // The button starts an empty form; a typed number is carried over by enter alone.
        connect(m_newPatient, &QPushButton::clicked, this, [this] { m_onAdd(std::nullopt); });
    }
    if (searchFocus != nullptr)
        connect(searchFocus, &SearchFocus::requested, this, [this] { m_field->setFocus(Qt::OtherFocusReason); });

    // Connected once the widgets exist, since run writes to the model, the view, the footer and
    // the empty message.
    connect(m_field, &QLineEdit::textChanged, this, &PatientSearchScreen::run);
    applyLayout();
    run();
}

void PatientSearchScreen::setIndex(services::PatientIndex index) {
    m_index = std::move(index);
    // The typed text and the filter stay as they are and are applied to the new index.
    run();
}

void PatientSearchScreen::setFilter(PatientFilter filter) {
    m_filter = filter;
    m_filters->setSelected(QVariant::fromValue(filter));
    run();
}

void PatientSearchScreen::run() {
    m_result = m_index.search(m_field->text(), m_clock(), m_filter);
    const int count = int(m_result.rows.size());
    // The selection is a position, not a patient: with position 7 selected, a search that finds
    // five rows selects the first. An empty result gives 0 too.
    if (m_selected >= count)
        m_selected = 0;
    // The model gets the same rows in the same order as m_result, and that is what lets a row
    // number from the view index m_result elsewhere.
    m_model->setRows(m_result.rows);
    m_view->setSelectedRow(m_selected);
    m_count->setText(QString::number(count) + QStringLiteral(" of ") + QString::number(m_result.total) +
                     QStringLiteral(" patients · searched on this computer in ") +
                     QString::number(double(m_result.elapsed) / 1000.0, 'f', 1) + QStringLiteral(" ms"));
    const bool empty = count == 0;
    if (empty) {
        const QString query = m_field->text().trimmed();
        // The query is named first, even if a filter is also set. Without a query, a total above
        // zero means that the filter excluded everyone.
        if (!query.isEmpty())
            m_emptyTitle->setText(QStringLiteral("Nobody matches “") + query + QStringLiteral("”."));
        else if (m_result.total > 0)
            m_emptyTitle->setText(QStringLiteral("No patients match this filter."));
        else
            m_emptyTitle->setText(QStringLiteral("No patients yet."));
    }
    m_table->setVisible(!empty);
    m_empty->setVisible(empty);
}

QString PatientSearchScreen::footerText() const {
    return m_count->text();
}

QString PatientSearchScreen::emptyTitle() const {
    // The label keeps its old text while rows are shown, so an empty string is returned then.
    return m_result.rows.isEmpty() ? m_emptyTitle->text() : QString();
}

void PatientSearchScreen::move(int step) {
    const int count = int(m_result.rows.size());
    if (count == 0)
        return;
    // The second modulo handles C++'s negative remainders: with five rows, one step up from 0
    // gives -1, then 4. One step down from 4 gives 0.
    m_selected = ((m_selected + step) % count + count) % count;
    m_view->setSelectedRow(m_selected);
    m_view->scrollToRow(m_selected);
    // A move within the visible rows does not scroll, so the repaint that moves the tint is asked
    // for here.
    m_view->viewport()->update();
}

void PatientSearchScreen::enter(bool alt) {
    if (!m_result.rows.isEmpty()) {
        // A copy, so that a callback which leads to a new search cannot take the patient away
        // while it is in use.
        const PatientSummary patient = m_result.rows.at(m_selected);
        if (alt ? m_onOpenAlt : m_onOpen)
            (alt ? m_onOpenAlt : m_onOpen)(patient);
        // While there are matches, Enter does not go on to adding a patient, even if there is no
        // callback to open one.
        return;
    }
    const QString query = m_field->text().trimmed();
    if (query.isEmpty() || !m_onAdd)
        return;
    // With no match, a query that reads as a number is handed to the new-patient form. Other text,
    // such as a name, opens the form without a value.
    m_onAdd(looksLikeMobile(query) ? std::optional<QString>(query) : std::nullopt);
}

bool PatientSearchScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool arrow = key->key() == Qt::Key_Down || key->key() == Qt::Key_Up;
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Other keys are left alone so that the field can take them as typing.
        if (!arrow && !enter)
            return false;
        // A held key repeats: only the first press counts, and the repeats stop here too.
        if (!key->isAutoRepeat()) {
            if (arrow)
                move(key->key() == Qt::Key_Down ? 1 : -1);
            else
                this->enter(key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void PatientSearchScreen::applyLayout() {
    // Cards where the window is narrow, and where the table would have to cut what it shows.
    const bool compact = qvIsCompact(this) || width() - 2 * kMargin < PatientRowDelegate::kTableMinWidth;
    // The mode is set before the view refreshes, because the row heights depend on it.
    m_delegate->setCompact(compact);
    m_header->setVisible(!compact);
    m_hint->setVisible(!compact);
    m_table->update();
    m_view->refresh();
    if (m_newPatient != nullptr) {
        const QSize hint = m_newPatient->sizeHint();
        // The button is in no layout, so it is placed by hand, 20 px from the right and bottom
        // edges, and raised above the widgets that the layout has put there.
        m_newPatient->setGeometry(width() - 20 - hint.width(), height() - 20 - hint.height(), hint.width(),
                                  hint.height());
        m_newPatient->raise();
    }
}

void PatientSearchScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
}

void PatientSearchScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyLayout();
    // The focus goes to the field on the first show alone; later shows do not move it.
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        m_field->setFocus(Qt::OtherFocusReason);
    }
}

QList<RowAction> PatientSearchScreen::rowActions(int row) const {
    if (row < 0 || row >= m_result.rows.size())
        return {};
    return m_delegate->actionsFor(m_result.rows.at(row));
}

QRect PatientSearchScreen::actionRect(int row, RowAction action) const {
    if (row < 0 || row >= m_result.rows.size())
        return {};
    return m_delegate->actionRect(m_view->rowRect(row), m_result.rows.at(row), action);
}

void PatientSearchScreen::runAction(int row, RowAction action) {
    if (row < 0 || row >= m_result.rows.size())
        return;
    // Copied because the result can be replaced while a callback or coroutine still uses the
    // patient.
    const PatientSummary patient = m_result.rows.at(row);
    switch (action) {
    case RowAction::none:
        if (m_onOpen)
            m_onOpen(patient);
        break;
    case RowAction::history:
        if (m_onHistory)
            m_onHistory(patient);
        break;
    case RowAction::edit:
        // Repeats the condition under which the edit button is offered, for calls that do not come
        // through a button. The QPointer lets the coroutine notice that the screen is gone.
        if (m_onEdit && patient.readable)
            async::start(editPatient(QPointer<PatientSearchScreen>(this), patient, m_onEdit, m_clock));
        break;
    case RowAction::more:
        // Here more goes straight to the removal question. A click in the list does not come this
        // way, since the click handler sends it to openMenu.
        if (m_onRemove)
            async::start(removePatient(QPointer<PatientSearchScreen>(this), patient, m_onRemove));
        break;
    }
}

void PatientSearchScreen::openMenu(int row, QPoint globalAt) {
    if (!m_onRemove || row < 0 || row >= m_result.rows.size())
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("patient-menu"));
    // The menu is made anew for each opening and deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* remove = menu->addAction(QStringLiteral("Remove"));
    remove->setObjectName(QStringLiteral("patient-remove"));
    // The patient is captured, not the row: a new search while the menu is open could put someone
    // else at that row.
    const PatientSummary patient = m_result.rows.at(row);
    connect(remove, &QAction::triggered, this, [this, patient] {
        if (m_onRemove)
            async::start(removePatient(QPointer<PatientSearchScreen>(this), patient, m_onRemove));
    });
    menu->popup(globalAt);
}

namespace {

// Builds the question without waiting for an answer. Each button closes the dialog through the
// navigator found at the click, with true for Remove and false for Cancel, and removePatient
// receives that value.
QWidget* removalPanel(const PatientSummary& patient) {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("remove-patient-dialog"));
    panel->setMaximumWidth(520);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Remove ") + patient.name + u'?', panel);
    // The name is stored text, so it must not be read as markup.
    title->setTextFormat(Qt::PlainText);
    title->setFont(qvFont(TextStyle::HeadlineSmall));
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* text = new QLabel(QStringLiteral("This takes the patient off the clinic’s records and cannot be undone. A "
                                           "patient who has been seen cannot be removed."),
                            panel);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), panel);
    cancel->setObjectName(QStringLiteral("remove-cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    auto* confirm = new QPushButton(QStringLiteral("Remove"), panel);
    confirm->setObjectName(QStringLiteral("remove-confirm"));
    confirm->setProperty("variant", QStringLiteral("danger"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    auto close = [panel](bool answer) {
        if (QvNavigator* nav = QvNavigator::of(panel))
            nav->closeDialog(panel, QVariant(answer));
    };
    QObject::connect(cancel, &QPushButton::clicked, panel, [close] { close(false); });
    QObject::connect(confirm, &QPushButton::clicked, panel, [close] { close(true); });
    return panel;
}

} // namespace

// The parameters are taken by value, so the coroutine keeps its own patient and callback across
// the waits. self is used before the first wait and not after it.
async::OwnedTask<void> PatientSearchScreen::removePatient(ui::Shown<PatientSearchScreen> self, PatientSummary patient,
                                                          RemovePatient onRemove) {
    QvNavigator* nav = self ? QvNavigator::of(self) : nullptr;
    if (nav == nullptr)
        co_return;
    // The navigator is guarded, not the screen, so the outcome can still be reported after the
    // user has gone to another page.
    QPointer<QvNavigator> navGuard(nav);
    const PageResult answer = co_await nav->showDialog(removalPanel(patient));
    // A dialog closed without an answer counts as Cancel.
    if (!answer || !answer->toBool())
        co_return;
    std::optional<QString> refusal;
    // A thrown error is turned into a sentence and takes the same path as a refusal, so one
    // message at the end covers all outcomes.
    try {
        refusal = co_await onRemove(patient.id);
    } catch (...) {
        refusal = humanError(std::current_exception(), QStringLiteral("remove the patient"));
    }
    // The navigator may have been destroyed during the removal; then there is nowhere left to show
    // the result.
    if (!navGuard)
        co_return;
    navGuard->showSnackBar(refusal ? *refusal : patient.name + QStringLiteral(" removed."));
}

// Takes its arguments by value because the dialog outlasts the call in runAction that started it,
// along with that function's local patient.
QCoro::Task<void> PatientSearchScreen::editPatient(QPointer<PatientSearchScreen> self, PatientSummary patient,
                                                   SavePatientEdit onEdit, domain::Clock clock) {
    if (!self)
        co_return;
    // The answer is not needed: a save makes the workspace rebuild its index, which reaches
    // this screen through setIndex.
    QCoro::Task<bool> editing = showEditPatientDialog(self, std::move(onEdit), std::move(patient), std::move(clock));
    co_await std::move(editing);
}

} // namespace qv::screens
