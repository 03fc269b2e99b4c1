#include "ui/follow_up_list.h"

#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace qv::ui {

using domain::FollowUpMark;

namespace {

// The places in items of each view's items, in the view's order.
struct SplitPlaces {
    QList<qsizetype> upcoming;
    QList<qsizetype> past;
};

SplitPlaces splitPlaces(const QvFollowUpEntries& items, const QString& today) {
    SplitPlaces split;
    // Items come grouped by day, mostly in ascending order: a day is read once per run of it,
    // and each view notes whether its days came in that order, so that it needs no sort.
    const QString* lastDay = nullptr;
    std::optional<qint64> lastDays;
    const QString* lastUpcoming = nullptr;
    const QString* lastPast = nullptr;
    bool upcomingAscending = true;
    bool pastAscending = true;
    QList<qsizetype> pastDays; // where each day of the past view starts in split.past
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString& day = items.followUpDate(i);
        if (lastDay == nullptr || day != *lastDay) {
            lastDays = domain::daysUntilFollowUp(day, today);
            lastDay = &day;
            if (lastDays && *lastDays < 0) {
                if (lastPast == nullptr || *lastPast < day)
                    pastDays.append(split.past.size());
                else if (*lastPast != day)
                    pastAscending = false;
                lastPast = &day;
            } else if (lastDays) {
                if (lastUpcoming != nullptr && day < *lastUpcoming)
                    upcomingAscending = false;
                lastUpcoming = &day;
            }
        }
        if (!lastDays)
            continue;
        (*lastDays < 0 ? split.past : split.upcoming).append(i);
    }
    const auto sortBy = [&items](QList<qsizetype>& places, auto before) {
        std::stable_sort(places.begin(), places.end(), [&items, before](qsizetype a, qsizetype b) {
            return before(items.followUpDate(a), items.followUpDate(b));
        });
    };
    if (!upcomingAscending)
        sortBy(split.upcoming, std::less<QString>());
    if (pastAscending) {
        // Nearest first: the days in reverse, the items of each in their given order.
        QList<qsizetype> nearestFirst;
        nearestFirst.reserve(split.past.size());
        for (qsizetype d = pastDays.size(); d-- > 0;) {
            const qsizetype end = d + 1 < pastDays.size() ? pastDays[d + 1] : split.past.size();
            for (qsizetype i = pastDays[d]; i < end; ++i)
                nearestFirst.append(split.past[i]);
        }
        split.past = std::move(nearestFirst);
    } else {
        sortBy(split.past, std::greater<QString>());
    }
    return split;
}

} // namespace

QvFollowUpItemEntries::QvFollowUpItemEntries(QList<QvFollowUpItem> items)
    : m_items(std::move(items)) {}

qsizetype QvFollowUpItemEntries::size() const {
    return m_items.size();
}

const QString& QvFollowUpItemEntries::id(qsizetype place) const {
    return m_items[place].id;
}

const QString& QvFollowUpItemEntries::followUpDate(qsizetype place) const {
    return m_items[place].followUpDate;
}

const QString& QvFollowUpItemEntries::mobile(qsizetype place) const {
    return m_items[place].mobile;
}

const std::optional<QString>& QvFollowUpItemEntries::age(qsizetype place) const {
    return m_items[place].age;
}

QvFollowUpItem QvFollowUpItemEntries::item(qsizetype place) const {
    return m_items[place];
}

QvFollowUpSplit qvSplitFollowUps(const QList<QvFollowUpItem>& items, const QString& today) {
    const SplitPlaces places = splitPlaces(QvFollowUpItemEntries(items), today);
    QvFollowUpSplit split;
    for (qsizetype i : places.upcoming)
        split.upcoming.append(items[i]);
    for (qsizetype i : places.past)
        split.past.append(items[i]);
    return split;
}

QString qvFollowUpRelative(qint64 days) {
    if (days == 0)
        return QStringLiteral("Today");
    if (days == 1)
        return QStringLiteral("Tomorrow");
    if (days > 1)
        return QStringLiteral("in %1 days").arg(days);
    if (days == -1)
        return QStringLiteral("Yesterday");
    return QStringLiteral("%1 days ago").arg(-days);
}

namespace {

constexpr std::array<int, 4> kWeights = {26, 7, 16, 20};
constexpr QRgb kReminderFill = 0xFFFFE6CC;
constexpr QRgb kReminderLine = 0xFFF0A050;
constexpr QRgb kHairline = 0x2E050419;
constexpr QRgb kRed = 0xFFC02718;
constexpr QRgb kGreen = 0xFF157F4F;

// Texts wrap in a narrow column rather than being cut off. Names, codes and diagnoses are
// stored texts: never read as markup.
QLabel* textLabel(int size, int weight, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(qvSizedFont(TextStyle::BodyMedium, size, weight));
    label->setWordWrap(true);
    return label;
}

void setColour(QWidget* widget, const QColor& colour) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, colour);
    widget->setPalette(pal);
}

// A column of the table: its width comes from its weight, never from its content.
QWidget* column(QWidget* child, QWidget* parent) {
    auto* cell = new QWidget(parent);
    auto* layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // Every cell starts at the row's top, whatever the height of its neighbours.
    layout->addStretch(1);
    cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return cell;
}

// The painted box of one item: white with a hairline, or reminder orange the day before.
class Box : public QWidget {
public:
    using QWidget::QWidget;
    bool reminder = false;

protected:
    void paintEvent(QPaintEvent*) override {
        qvPaintPanel(this, reminder ? QColor::fromRgba(kReminderFill) : QColor(Qt::white),
                     QColor::fromRgba(reminder ? kReminderLine : kHairline), 4);
    }
};

constexpr int kToolSize = 32;
constexpr int kColumnGap = 8;
// The patient column's floor: a name of a word or two on its line, the details cut short.
constexpr int kLeastPatient = 112;

// Widths for the flexible columns: shares of the room by weight, but never less than a
// column's least width (its one-line content); what the others lose comes from the columns
// that can spare it, in proportion to their weights.
QList<int> shareColumns(int room, const QList<int>& least) {
    const int count = static_cast<int>(kWeights.size());
    QList<int> widths(count, 0);
    QList<bool> fixed(count, false);
    for (bool changed = true; changed;) {
        changed = false;
        int free = room;
        int weights = 0;
        for (int i = 0; i < count; ++i) {
            if (fixed[i])
                free -= widths[i];
            else
                weights += kWeights[static_cast<std::size_t>(i)];
        }
        for (int i = 0; i < count && weights > 0; ++i) {
            if (fixed[i])
                continue;
            widths[i] = std::max(0, free) * kWeights[static_cast<std::size_t>(i)] / weights;
            if (widths[i] < least[i]) {
                widths[i] = least[i];
                fixed[i] = true;
                changed = true;
                break;
            }
        }
    }
    // Rounding leaves a pixel or two: the patient column takes them.
    int used = 0;
    for (int w : widths)
        used += w;
    widths[0] += std::max(0, room - used);
    return widths;
}

int oneLine(const QFont& font, const QString& text) {
    return qCeil(QFontMetricsF(font).horizontalAdvance(text)) + 1;
}

// Rows made for a view before any row was laid out to tell how many fill a screen.
constexpr qsizetype kRowBatch = 24;
constexpr int kRowSpacing = 8;
// The least screen the made rows are reckoned by, before the list has its size.
constexpr int kLeastScreen = 360;

} // namespace

// The least widths of the age, date and phone cells of items: their texts on one line (in
// the fonts the rows set on them), the phone's number with its three buttons beside it. Each
// text is measured once and kept for the next build, since measuring a text costs far more
// than looking it up; a view's thousands of items are looked up without copies.
class QvFollowUpList::Widths {
public:
    // A build starts: the items may be new. A new day changes every date cell's second line.
    void start(const QString& today) {
        m_lastDay = nullptr;
        if (today != m_today) {
            m_today = today;
            m_dayCells.clear();
        }
        // Numbers come and go with the clinic's patients: the kept texts do not grow for ever.
        if (m_texts.size() > kKeptTexts)
            m_texts.clear();
        if (m_days.size() > kKeptTexts)
            m_days.clear();
    }

    std::array<int, kWeights.size()> of(const QvFollowUpEntries& entries, qsizetype place, const QString& today) {
        const QString& followUpDate = entries.followUpDate(place);
        if (m_lastDay == nullptr || followUpDate != *m_lastDay) {
            auto known = m_dayCells.constFind(followUpDate);
            if (known == m_dayCells.constEnd()) {
                // Both lines are kept apart from the day: the first is the same whatever the
                // day, and the next day's second lines are mostly today's, one day on.
                auto day = m_days.constFind(followUpDate);
                if (day == m_days.constEnd()) {
                    const QString text = domain::formatFollowUpDate(followUpDate).value_or(followUpDate);
                    day = m_days.insert(followUpDate, oneLine(m_dateFont, text));
                }
                const qint64 days = domain::daysUntilFollowUp(followUpDate, today).value_or(0);
                auto relative = m_relatives.constFind(days);
                if (relative == m_relatives.constEnd())
                    relative = m_relatives.insert(days, oneLine(m_relativeFont, qvFollowUpRelative(days)));
                known = m_dayCells.insert(followUpDate, std::max(*day, *relative));
            }
            m_lastDay = &followUpDate;
            m_lastDate = *known;
        }
        // The number may break between its groups of digits, never inside one.
        int longestGroup = 0;
        const QString& number = entries.mobile(place);
        const QStringView mobile = number.isEmpty() ? QStringView(u"No number") : QStringView(number);
        for (const QStringView group : mobile.tokenize(u' ', Qt::SkipEmptyParts))
            longestGroup = std::max(longestGroup, measure(group));
        const int phone = longestGroup + 3 * (4 + kToolSize);
        const std::optional<QString>& given = entries.age(place);
        const QStringView age = given && !given->isEmpty() ? QStringView(*given) : QStringView(u"\u2014");
        return {kLeastPatient, measure(age) + kColumnGap, m_lastDate + kColumnGap, phone + kColumnGap};
    }

private:
    int measure(QStringView text) {
        if (const std::optional<qreal> width = digitsWidth(text))
            return qCeil(*width) + 1;
        // Looked up over the item's own characters; copied only the first time it is seen.
        const QString key = QString::fromRawData(text.data(), text.size());
        auto it = m_texts.constFind(key);
        if (it == m_texts.constEnd())
            it = m_texts.insert(text.toString(), oneLine(m_textFont, key));
        return *it;
    }

    // Numbers are mostly different from one patient to the next, so each group of digits would
    // be shaped once per item. Where the font sets digits side by side at their own advances
    // whatever their neighbours (no pair of them kerned), a group's width is the sum of its
    // digits' advances: the very width shaping gives, without the shaping.
    std::optional<qreal> digitsWidth(QStringView text) {
        if (!m_digitsChecked)
            checkDigits();
        if (!m_digitsAdd)
            return std::nullopt;
        qreal width = 0;
        for (const QChar c : text) {
            const qsizetype k = kDigits.indexOf(c);
            if (k < 0)
                return std::nullopt;
            width += m_digitAdvance[static_cast<std::size_t>(k)];
        }
        return width;
    }

    void checkDigits() {
        m_digitsChecked = true;
        const QFontMetricsF metrics(m_textFont);
        for (qsizetype k = 0; k < kDigits.size(); ++k)
            m_digitAdvance[static_cast<std::size_t>(k)] = metrics.horizontalAdvance(QString(kDigits[k]));
        m_digitsAdd = true;
        for (qsizetype a = 0; a < kDigits.size() && m_digitsAdd; ++a) {
            for (qsizetype b = 0; b < kDigits.size() && m_digitsAdd; ++b) {
                const QString pair = QString(kDigits[a]) + kDigits[b];
                m_digitsAdd = metrics.horizontalAdvance(pair) ==
                              m_digitAdvance[static_cast<std::size_t>(a)] + m_digitAdvance[static_cast<std::size_t>(b)];
            }
        }
    }

    static constexpr QStringView kDigits = u"0123456789+";
    std::array<qreal, 11> m_digitAdvance{};
    bool m_digitsChecked = false;
    bool m_digitsAdd = false;
    QFont m_textFont = qvSizedFont(TextStyle::BodyMedium, 15, 400);
    QFont m_dateFont = qvSizedFont(TextStyle::BodyMedium, 15, 600);
    QFont m_relativeFont = qvSizedFont(TextStyle::BodyMedium, 14, 700);
    // What texts measure in these fonts, kept for every list measured on this thread (a list
    // of many years is measured again on each change, mostly over the same ages and days).
    struct Measured {
        QString fonts; // the fonts they were measured in
        QHash<QString, int> texts;
        QHash<QString, int> days;     // the first line, by the item's day
        QHash<qint64, int> relatives; // the second line, by how many days away
    };
    static Measured& measuredIn(const QString& fonts) {
        thread_local Measured kept;
        if (kept.fonts != fonts)
            kept = Measured{fonts, {}, {}, {}};
        return kept;
    }
    Measured& m_measured = measuredIn(m_textFont.key() + m_dateFont.key() + m_relativeFont.key());
    QHash<QString, int>& m_texts = m_measured.texts;
    QHash<QString, int> m_dayCells; // by the item's day: its day and how far it is, on their lines
    QHash<QString, int>& m_days = m_measured.days;
    QHash<qint64, int>& m_relatives = m_measured.relatives;
    const QString* m_lastDay = nullptr; // the view's items come by day: the last one's cell
    int m_lastDate = 0;
    QString m_today;
    static constexpr qsizetype kKeptTexts = 400000;
};

// One item, as a table row or a card. Its widgets are made once; a change of item, day,
// busy state or layout updates them in place.
class QvFollowUpList::Row : public QWidget {
public:
    Row(const QvFollowUpItem& item, QWidget* parent)
        : QWidget(parent) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        m_box = new Box(this);
        outer->addWidget(m_box);

        m_name = textLabel(17, 700, m_box);
        m_age = textLabel(15, 400, m_box);
        m_age->setWordWrap(false); // "34y 2m" is read as one
        m_details = textLabel(15, 400, m_box);
        m_note = new QvElidedLabel(QString(), m_box);
        m_noteWrapped = textLabel(15, 400, m_box);
        m_noteWrapped->setWordWrap(true);
        // At most two lines, read from the top: a longer note is cut below its second line
        // (whole on hover), never drawn over the lines above it.
        m_noteWrapped->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_noteWrapped->setMaximumHeight(2 * m_noteWrapped->fontMetrics().lineSpacing());
        m_dateCell = new QWidget(m_box);
        auto* dateLayout = new QVBoxLayout(m_dateCell);
        dateLayout->setContentsMargins(0, 0, 0, 0);
        dateLayout->setSpacing(0);
        m_date = textLabel(15, 600, m_dateCell);
        m_date->setWordWrap(false);
        m_relative = textLabel(14, 400, m_dateCell);
        m_relative->setWordWrap(false);
        dateLayout->addWidget(m_date);
        dateLayout->addWidget(m_relative);
        dateLayout->addStretch(1);

        m_phoneCell = new QWidget(m_box);
        m_mobile = textLabel(15, 400, m_phoneCell);
        m_mobile->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_mobile->setMinimumHeight(kToolSize);
        // Its least width comes from the column (the longest group of digits), not from Qt's
        // guess for wrapping text.
        m_mobile->setMinimumWidth(1);
        auto tool = [&](const QString& tip, IconName icon, const QColor& colour) {
            auto* button = new QToolButton(m_phoneCell);
            button->setToolTip(tip);
            button->setAccessibleName(tip);
            button->setAutoRaise(true);
            button->setIcon(qvIcon(icon, colour, 22));
            button->setIconSize(QSize(22, 22));
            button->setFixedSize(kToolSize, kToolSize);
            return button;
        };
        m_call = tool(QStringLiteral("Call"), IconName::Call, qvColour(Colour::Primary));
        m_whatsApp = tool(QStringLiteral("Message on WhatsApp"), IconName::Chat, qvColour(Colour::WhatsAppGreen));
        m_history = tool(QStringLiteral("Patient history"), IconName::History, qvColour(Colour::Ink));
        connect(m_call, &QToolButton::clicked, this, [this] {
            if (m_item.onCall)
                m_item.onCall();
        });
        connect(m_whatsApp, &QToolButton::clicked, this, [this] {
            if (m_item.onWhatsApp)
                m_item.onWhatsApp();
        });
        connect(m_history, &QToolButton::clicked, this, [this] {
            if (m_item.onHistory)
                m_item.onHistory();
        });

        m_markCell = new QWidget(m_box);
        auto* marks = new QHBoxLayout(m_markCell);
        marks->setContentsMargins(0, 0, 0, 0);
        marks->setSpacing(8);
        for (const FollowUpMark mark : FollowUpMark::values()) {
            auto* button = new QPushButton(m_markCell);
            button->setFixedHeight(48);
            button->setFont(qvSizedFont(TextStyle::LabelLarge, 16, 700));
            button->setText(mark.label());
            marks->addWidget(button, 1);
            connect(button, &QPushButton::clicked, this, [this, mark] {
                if (m_item.onMark)
                    m_item.onMark(mark);
            });
            m_markButtons.append(button);
        }
        setItem(item);
    }

    void setItem(const QvFollowUpItem& item) {
        m_item = item;
        setObjectName(QStringLiteral("follow-up-") + item.id);
        m_call->setObjectName(QStringLiteral("follow-up-call-") + item.id);
        m_whatsApp->setObjectName(QStringLiteral("follow-up-whatsapp-") + item.id);
        m_history->setObjectName(QStringLiteral("follow-up-history-") + item.id);
        m_age->setObjectName(QStringLiteral("follow-up-age-") + item.id);
        m_date->setObjectName(QStringLiteral("follow-up-day-") + item.id);
        m_mobile->setObjectName(QStringLiteral("follow-up-mobile-") + item.id);
        m_name->setText(item.patientName);
        QStringList details;
        for (const auto& part : {std::optional<QString>(item.details), item.doctorName})
            if (part && !part->trimmed().isEmpty())
                details << *part;
        m_details->setText(details.join(QStringLiteral(" \u00B7 ")));
        const QString note = item.note.value_or(QString()).trimmed();
        m_note->setText(note);
        m_noteWrapped->setText(note);
        m_noteWrapped->setToolTip(note);
        m_mobile->setText(item.mobile.isEmpty() ? QStringLiteral("No number") : item.mobile);
        m_call->setEnabled(static_cast<bool>(item.onCall));
        m_whatsApp->setEnabled(static_cast<bool>(item.onWhatsApp));
        m_history->setEnabled(static_cast<bool>(item.onHistory));
        m_date->setText(domain::formatFollowUpDate(item.followUpDate).value_or(item.followUpDate));
        // A row taken over for another item keeps its buttons' looks when the mark is the same.
        const bool restyle = !m_styled || m_styledMark != item.mark;
        m_styled = true;
        m_styledMark = item.mark;
        for (int i = 0; i < m_markButtons.size(); ++i) {
            const FollowUpMark mark = FollowUpMark::values()[static_cast<std::size_t>(i)];
            QPushButton* button = m_markButtons[i];
            button->setObjectName(QStringLiteral("follow-up-") + mark.wire().toLower() + QLatin1Char('-') + item.id);
            if (!restyle)
                continue;
            const QString colour = QColor::fromRgba(mark == FollowUpMark::done ? kGreen : kRed).name(QColor::HexArgb);
            const bool current = item.mark && *item.mark == mark;
            button->setIcon(qvIcon(mark == FollowUpMark::done ? IconName::Check : IconName::Close,
                                   current ? QColor(Qt::white) : QColor(colour), 20));
            button->setStyleSheet(
                current ? QStringLiteral("QPushButton { background-color: %1; border: 1px solid %1; color: #FFFFFFFF; }"
                                         " QPushButton:disabled { background-color: #61%2; border-color: #00000000; }")
                              .arg(colour, colour.mid(3))
                        : QStringLiteral("QPushButton { background-color: #FFFFFFFF; border: 1px solid %1; color: %1; }"
                                         " QPushButton:disabled { color: #61%2; border-color: #61%2; }")
                              .arg(colour, colour.mid(3)));
        }
        m_hasMarks = static_cast<bool>(item.onMark);
        if (m_arranged)
            refreshShown();
    }

    const QString& id() const { return m_item.id; }

    // Lays its parts out now, the innermost first, so that its height is read right away and
    // not only once the posted layout requests have gone up through every level.
    void layOutNow() {
        const QList<QWidget*> parts = findChildren<QWidget*>();
        for (auto it = parts.crbegin(); it != parts.crend(); ++it)
            if (QLayout* layout = (*it)->layout())
                layout->activate();
        layout()->activate();
    }

    // The widgets that can hold the focus, in the order Tab visits them.
    QList<QWidget*> focusable() const {
        QList<QWidget*> widgets{m_mobile, m_call, m_whatsApp, m_history};
        for (QPushButton* button : m_markButtons)
            widgets.append(button);
        return widgets;
    }

    void setToday(const QString& today) {
        const qint64 days = domain::daysUntilFollowUp(m_item.followUpDate, today).value_or(0);
        m_relative->setText(qvFollowUpRelative(days));
        m_relative->setFont(qvSizedFont(TextStyle::BodyMedium, 14, days == 0 || days == 1 ? 700 : 400));
        setColour(m_relative, days < 0 ? QColor::fromRgba(kRed) : qvColour(Colour::Ink));
        m_box->reminder = domain::isDayBeforeFollowUp(m_item.followUpDate, today);
        m_box->setObjectName(m_box->reminder ? QStringLiteral("follow-up-tomorrow-") + m_item.id : QString());
        m_box->update();
    }

    void setBusy(bool busy) {
        for (QPushButton* button : m_markButtons)
            button->setEnabled(!busy);
    }

    // Lays the same widgets out as a table row or as a card.
    void arrange(bool wide) {
        if (m_arranged && wide == m_wide) {
            refreshShown();
            return;
        }
        m_arranged = true;
        m_wide = wide;
        delete m_box->layout();
        // The parts come back to the box before the old layout's wrappers go.
        for (QWidget* w : std::initializer_list<QWidget*>{m_name, m_age, m_details, m_note, m_noteWrapped, m_dateCell,
                                                          m_phoneCell, m_markCell})
            w->setParent(m_box);
        qDeleteAll(m_cells);
        m_cells.clear();
        auto* box = new QVBoxLayout(m_box);
        box->setContentsMargins(16, 16, 16, 16);
        box->setSpacing(0);
        // In the table the buttons keep their place beside the number (a long number wraps
        // instead); on a card the row wraps as a whole.
        delete m_phoneCell->layout();
        QLayout* phone = nullptr;
        m_mobile->setWordWrap(wide);
        if (wide) {
            auto* line = new QHBoxLayout(m_phoneCell);
            line->setSpacing(4);
            line->addWidget(m_mobile, 1);
            phone = line;
        } else {
            phone = new QvFlowLayout(4, 4, m_phoneCell);
            phone->addWidget(m_mobile);
        }
        phone->setContentsMargins(0, 0, 0, 0);
        for (QToolButton* button : {m_call, m_whatsApp, m_history})
            phone->addWidget(button);
        if (wide) {
            auto* row = new QHBoxLayout;
            row->setSpacing(0);
            auto* patient = new QWidget(m_box);
            auto* patientLayout = new QVBoxLayout(patient);
            patientLayout->setContentsMargins(0, 0, 8, 0);
            patientLayout->setSpacing(2);
            patientLayout->addWidget(m_name);
            patientLayout->addWidget(m_details);
            // The note wraps onto a second line rather than being cut on the first.
            patientLayout->addWidget(m_noteWrapped);
            patient->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            m_cells.append(patient);
            QWidget* ageCell = column(m_age, m_box);
            QWidget* dateCell = column(m_dateCell, m_box);
            QWidget* phoneCell = column(m_phoneCell, m_box);
            m_cells << ageCell << dateCell << phoneCell;
            row->addWidget(patient, kWeights[0]);
            row->addWidget(ageCell, kWeights[1]);
            row->addWidget(dateCell, kWeights[2]);
            row->addWidget(phoneCell, kWeights[3]);
            m_markCell->setFixedWidth(kMarkColumn);
            row->addWidget(m_markCell, 0, Qt::AlignTop);
            box->addLayout(row);
            m_note->hide();
        } else {
            m_markCell->setMinimumWidth(0);
            m_markCell->setMaximumWidth(QWIDGETSIZE_MAX);
            auto* first = new QHBoxLayout;
            first->setSpacing(8);
            auto* nameAge = new QHBoxLayout;
            nameAge->setSpacing(0);
            nameAge->addWidget(m_name);
            nameAge->addWidget(m_age);
            nameAge->addStretch(1);
            first->addLayout(nameAge, 1);
            first->addWidget(m_dateCell, 0, Qt::AlignTop);
            box->addLayout(first);
            box->addWidget(m_details);
            box->addWidget(m_noteWrapped);
            box->addSpacing(8);
            box->addWidget(m_phoneCell);
            box->addSpacing(8);
            box->addWidget(m_markCell);
            m_note->hide();
        }
        refreshShown();
    }

    void setColumnWidths(const QList<int>& widths) {
        if (!m_wide || m_cells.size() != widths.size())
            return;
        for (int i = 0; i < widths.size(); ++i)
            m_cells[i]->setFixedWidth(widths[i]);
    }

    // The age, details and note show only when they have text.
    void refreshShown() {
        const QString age = m_item.age.value_or(QString());
        if (m_wide)
            m_age->setText(age.isEmpty() ? QStringLiteral("\u2014") : age);
        else
            m_age->setText(age.isEmpty() ? QString() : QStringLiteral("  ") + age);
        m_age->setVisible(m_wide || !age.isEmpty());
        m_details->setVisible(!m_details->text().isEmpty());
        m_note->setVisible(false);
        m_noteWrapped->setVisible(!m_noteWrapped->text().isEmpty());
        m_markCell->setVisible(m_wide || m_hasMarks);
        for (QPushButton* button : m_markButtons)
            button->setVisible(m_hasMarks);
    }

private:
    QvFollowUpItem m_item;
    Box* m_box;
    QLabel* m_name;
    QLabel* m_age;
    QLabel* m_details;
    QvElidedLabel* m_note;
    QLabel* m_noteWrapped;
    QWidget* m_dateCell;
    QLabel* m_date;
    QLabel* m_relative;
    QWidget* m_phoneCell;
    QLabel* m_mobile;
    QToolButton* m_call;
    QToolButton* m_whatsApp;
    QToolButton* m_history;
    QWidget* m_markCell;
    QList<QPushButton*> m_markButtons;
    QList<QWidget*> m_cells;
    bool m_hasMarks = false;
    bool m_wide = false;
    bool m_arranged = false;
    bool m_styled = false;
    std::optional<FollowUpMark> m_styledMark;
};

QvFollowUpList::QvFollowUpList(QList<QvFollowUpItem> items, const QString& today, QSet<QString> busy, QWidget* parent)
    : QWidget(parent)
    , m_entries(std::make_shared<QvFollowUpItemEntries>(std::move(items)))
    , m_today(today)
    , m_busy(std::move(busy)) {
    setObjectName(QStringLiteral("follow-up-list"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_filter = new QvFilterBar(
        {}, QVariant::fromValue(static_cast<int>(m_view)),
        [this](const QVariant& value) { setView(static_cast<QvFollowUpView>(value.toInt())); }, true, this);
    layout->addWidget(m_filter);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);

    m_header = new QWidget(m_content);
    m_header->setObjectName(QStringLiteral("follow-up-header"));
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(16, 0, 16, 8);
    header->setSpacing(0);
    const QStringList titles = {QStringLiteral("Patient"), QStringLiteral("Age"), QStringLiteral("Visit date"),
                                QStringLiteral("Phone")};
    for (int i = 0; i < titles.size(); ++i) {
        QLabel* title = textLabel(13, 700, nullptr);
        title->setText(titles[i]);
        title->setWordWrap(false);
        m_headerCells.append(column(title, m_header));
        header->addWidget(m_headerCells.last(), kWeights[static_cast<std::size_t>(i)]);
    }
    auto* followed = textLabel(13, 700, m_header);
    followed->setText(QStringLiteral("Followed up?"));
    followed->setFixedWidth(kMarkColumn);
    header->addWidget(followed);
    content->addWidget(m_header);

    m_empty = textLabel(15, 400, m_content);
    m_empty->setObjectName(QStringLiteral("follow-up-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setContentsMargins(0, 20, 0, 20);
    content->addWidget(m_empty);

    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(kRowSpacing);
    m_rowsLayout->setContentsMargins(0, 0, 0, 8);
    content->addLayout(m_rowsLayout);
    content->addStretch(1);
    m_scroll->setWidget(m_content);
    m_scroll->viewport()->installEventFilter(this);
    layout->addWidget(m_scroll, 1);
    // Scrolled, or the range changed under the rows: the made rows follow what is in sight.
    QScrollBar* bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (m_placing)
            return;
        m_atEnd = bar->maximum() > 0 && value >= bar->maximum();
        follow();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar] {
        if (m_placing)
            return;
        if (m_atEnd && bar->value() < bar->maximum()) {
            m_placing = true;
            bar->setValue(bar->maximum());
            m_placing = false;
        }
        follow();
    });
    rebuild();
}

bool QvFollowUpList::eventFilter(QObject* watched, QEvent* event) {
    // The columns follow the room inside the scroll bar, which comes and goes with the rows;
    // rows wrap anew at another width, so their mean height is taken again.
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        applyColumns();
        const int width = m_scroll->viewport()->width();
        const bool rewrapped = width != m_viewportWidth;
        m_viewportWidth = width;
        followSoon(rewrapped);
    }
    return QWidget::eventFilter(watched, event);
}

void QvFollowUpList::applyColumns() {
    m_columns.clear();
    if (!m_wide)
        return;
    QList<int> least = m_least;
    least.resize(static_cast<int>(kWeights.size()), 0);
    // The rows' boxes and the header are inset 16 on each side.
    const int room = m_scroll->viewport()->width() - 2 * 16 - kMarkColumn;
    m_columns = shareColumns(room, least);
    for (int i = 0; i < m_headerCells.size(); ++i)
        m_headerCells[i]->setFixedWidth(m_columns[i]);
    for (Row* row : std::as_const(m_made))
        row->setColumnWidths(m_columns);
}

QvFollowUpList::~QvFollowUpList() = default;

void QvFollowUpList::setItems(QList<QvFollowUpItem> items) {
    m_entries = std::make_shared<QvFollowUpItemEntries>(std::move(items));
    m_splitDue = true;
    rebuild();
}

void QvFollowUpList::setToday(const QString& today) {
    if (today == m_today)
        return;
    m_today = today;
    m_splitDue = true;
    rebuild();
}

QvFollowUpPrepared QvFollowUpList::prepare(QList<QvFollowUpItem> items, const QString& today) {
    return prepare(std::make_shared<QvFollowUpItemEntries>(std::move(items)), today);
}

QvFollowUpPrepared QvFollowUpList::prepare(std::shared_ptr<const QvFollowUpEntries> entries, const QString& today) {
    // No font is used here: a thread's first text measuring loads its own fonts, which costs
    // more than the measuring, and what the UI loop measured once it keeps.
    QvFollowUpPrepared prepared;
    SplitPlaces split = splitPlaces(*entries, today);
    prepared.m_upcoming = std::move(split.upcoming);
    prepared.m_past = std::move(split.past);
    prepared.m_entries = std::move(entries);
    prepared.m_today = today;
    return prepared;
}

void QvFollowUpList::setPrepared(QvFollowUpPrepared prepared) {
    m_entries = std::move(prepared.m_entries);
    m_today = std::move(prepared.m_today);
    m_upcoming = std::move(prepared.m_upcoming);
    m_past = std::move(prepared.m_past);
    m_splitDue = false;
    rebuild();
}

void QvFollowUpList::setBusy(QSet<QString> busy) {
    m_busy = std::move(busy);
    for (Row* row : std::as_const(m_made))
        row->setBusy(m_busy.contains(row->id()));
}

void QvFollowUpList::setView(QvFollowUpView view) {
    if (view == m_view)
        return;
    m_view = view;
    m_meanMeasured = false;
    rebuild();
}

void QvFollowUpList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if ((width() >= kTableWidth) != m_wide)
        rebuild();
}

void QvFollowUpList::rebuild() {
    const bool wide = width() >= kTableWidth;
    const bool relaid = wide != m_wide;
    m_wide = wide;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    const int scrolled = bar->value();
    // The place in sight at the top, where the new view's rows are made first.
    const qsizetype topPlace = m_made.isEmpty() ? 0 : placeAt(std::max(0, scrolled - rowsTop()));
    // A new layout or view reads the same items on the same day: they are split again only
    // when they or the day change.
    if (m_splitDue) {
        SplitPlaces split = splitPlaces(*m_entries, m_today);
        m_upcoming = std::move(split.upcoming);
        m_past = std::move(split.past);
        m_splitDue = false;
    }
    m_filter->setOptions({QvFilterOption::of(static_cast<int>(QvFollowUpView::upcoming), QStringLiteral("Upcoming"),
                                             static_cast<int>(m_upcoming.size())),
                          QvFilterOption::of(static_cast<int>(QvFollowUpView::past), QStringLiteral("Past dates"),
                                             static_cast<int>(m_past.size()))});
    m_filter->setSelected(static_cast<int>(m_view));
    if (m_chainStart == nullptr) {
        // After the chips in the Tab order, before every row.
        m_chainStart = new QWidget(m_content);
        m_chainStart->setFocusPolicy(Qt::TabFocus);
        m_chainStart->hide();
    }
    m_shown = m_view == QvFollowUpView::upcoming ? m_upcoming : m_past;
    if (relaid)
        m_meanMeasured = false;

    // The columns fit every item of the view, made into a row or not.
    if (m_widths == nullptr)
        m_widths = std::make_unique<Widths>();
    m_widths->start(m_today);
    m_least = QList<int>(static_cast<int>(kWeights.size()), 0);
    if (m_wide) {
        for (qsizetype i : std::as_const(m_shown)) {
            const auto widths = m_widths->of(*m_entries, i, m_today);
            for (int c = 0; c < m_least.size(); ++c)
                m_least[c] = std::max(m_least[c], widths[static_cast<std::size_t>(c)]);
        }
    }
    updateEmptyAndHeader(static_cast<int>(m_shown.size()));
    applyColumns();

    const qsizetype count = m_shown.size();
    const qsizetype perScreen =
        m_meanRow > 0 ? std::max<qsizetype>(1, std::max(m_scroll->viewport()->height(), kLeastScreen) / pitch())
                      : kRowBatch / 3;
    // A screen above what is in sight and one below it: at the top of the view, nothing above.
    const qsizetype from = std::clamp<qsizetype>(topPlace - perScreen, 0, count);
    place(from, std::clamp<qsizetype>(topPlace + 2 * perScreen + 1, from, count), true);
    settle();
    measureMean();
    m_placing = true;
    // A new layout keeps the item that was at the top; new items keep the scroll position.
    if (relaid && scrolled > 0 && topPlace < count)
        bar->setValue(rowsTop() + topOf(topPlace));
    else
        bar->setValue(scrolled);
    m_placing = false;
    m_atEnd = false;
    follow();
}

void QvFollowUpList::place(qsizetype first, qsizetype end, bool renew) {
    // Rows come and go here: no scroll they cause may start another round.
    const bool placing = std::exchange(m_placing, true);
    const qsizetype count = m_shown.size();
    first = std::clamp<qsizetype>(first, 0, count);
    end = std::clamp<qsizetype>(end, first, count);
    // The row holding the focus is neither deleted nor taken for another item under the user's
    // keys: it stays made where its item is.
    qsizetype focusedAt = -1;
    const Row* focused = nullptr;
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && m_content->isAncestorOf(focus)) {
        for (qsizetype k = 0; k < m_made.size() && focused == nullptr; ++k) {
            if (!m_made[k]->isAncestorOf(focus))
                continue;
            focused = m_made[k];
            if (!renew) {
                focusedAt = m_madeAt[k];
            } else {
                for (qsizetype i = 0; i < count && focusedAt < 0; ++i)
                    if (m_entries->id(m_shown[i]) == m_made[k]->id())
                        focusedAt = i;
            }
        }
    }
    QList<qsizetype> wanted;
    wanted.reserve(end - first + 1);
    if (focusedAt >= 0 && focusedAt < first)
        wanted.append(focusedAt);
    for (qsizetype i = first; i < end; ++i)
        wanted.append(i);
    if (focusedAt >= end)
        wanted.append(focusedAt);

    // Rows stay with their items; the rows of items no longer wanted are free to take over.
    QHash<QString, Row*> byId;
    QList<Row*> free;
    for (Row* row : std::as_const(m_made)) {
        if (byId.contains(row->id()))
            free.append(row);
        else
            byId.insert(row->id(), row);
    }
    QList<Row*> rows(wanted.size(), nullptr);
    QList<bool> kept(wanted.size(), false);
    for (qsizetype k = 0; k < wanted.size(); ++k) {
        const auto it = byId.constFind(m_entries->id(m_shown[wanted[k]]));
        if (it != byId.constEnd()) {
            rows[k] = *it;
            kept[k] = true;
            byId.erase(it);
        }
    }
    // Nor is it taken for another item when its own has gone: it goes with its item.
    QList<Row*> gone;
    for (Row* row : std::as_const(byId))
        (row == focused ? gone : free).append(row);
    // Hidden first: the keyboard it holds goes on to the stop after it.
    for (Row* row : std::as_const(gone)) {
        row->hide();
        delete row;
    }
    for (qsizetype k = 0; k < wanted.size(); ++k) {
        Row* row = rows[k];
        if (row != nullptr && !renew)
            continue; // the same item, day and layout as before
        // An item is made only here, for a row.
        const QvFollowUpItem item = m_entries->item(m_shown[wanted[k]]);
        if (row == nullptr && free.isEmpty()) {
            row = new Row(item, m_content);
        } else if (row == nullptr) {
            row = free.takeLast();
            row->setItem(item);
        } else {
            row->setItem(item);
        }
        rows[k] = row;
        row->setToday(m_today);
        row->setBusy(m_busy.contains(item.id));
        row->arrange(m_wide);
        row->setColumnWidths(m_columns);
        row->show();
    }
    qDeleteAll(free);
    m_madeAt = std::move(wanted);
    m_made = std::move(rows);
    m_first = first;
    m_end = end;
    layOutRows();
    chainFocus();
    m_placing = placing;
}

void QvFollowUpList::layOutRows() {
    while (m_rowsLayout->count() > 0)
        delete m_rowsLayout->takeAt(0);
    if (m_made.isEmpty())
        return;
    if (m_meanRow <= 0)
        m_meanRow = std::max(1, m_made.first()->sizeHint().height());
    // The room of rows not made; the layout's spacing stands between made rows only.
    const auto room = [this](qsizetype rows) {
        return int(std::min<qint64>(qint64(rows) * pitch(), QWIDGETSIZE_MAX / 2));
    };
    qsizetype next = 0;
    for (qsizetype k = 0; k < m_made.size(); ++k) {
        if (m_madeAt[k] > next)
            m_rowsLayout->addSpacing(room(m_madeAt[k] - next));
        m_rowsLayout->addWidget(m_made[k]);
        next = m_madeAt[k] + 1;
    }
    if (next < m_shown.size())
        m_rowsLayout->addSpacing(room(m_shown.size() - next));
}

void QvFollowUpList::settle() {
    const bool placing = std::exchange(m_placing, true);
    for (Row* row : std::as_const(m_made))
        row->layOutNow();
    m_content->layout()->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(m_scroll, &request);
    m_content->layout()->setGeometry(m_content->rect());
    m_placing = placing;
}

void QvFollowUpList::measureMean() {
    if (m_meanMeasured)
        return;
    const auto from = std::lower_bound(m_madeAt.cbegin(), m_madeAt.cend(), m_first) - m_madeAt.cbegin();
    const auto to = std::lower_bound(m_madeAt.cbegin(), m_madeAt.cend(), m_end) - m_madeAt.cbegin();
    if (to <= from)
        return;
    const Row* first = m_made[from];
    const Row* last = m_made[to - 1];
    if (last->height() <= 0 || last->geometry().bottom() <= first->y())
        return;
    const int rows = int(to - from);
    const int mean = std::max(1, (last->geometry().bottom() + 1 - first->y() + kRowSpacing) / rows - kRowSpacing);
    // Rows laid out before the list is shown have no real width yet: taken again once it is.
    m_meanMeasured = m_content->isVisible();
    if (mean == m_meanRow)
        return;
    m_meanRow = mean;
    layOutRows();
    settle();
}

void QvFollowUpList::follow(bool remeasure) {
    if (m_placing || m_shown.isEmpty())
        return;
    if (remeasure)
        m_meanMeasured = false;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    // Made rows are laid out at their own heights, not the mean: a second round evens out
    // what the first one's guess missed.
    for (int round = 0; round < 3; ++round) {
        const int viewport = m_scroll->viewport()->height();
        const int screen = std::max(viewport, kLeastScreen);
        const int top = bar->value() - rowsTop();
        const int bottom = top + viewport;
        if (!remeasure && covers(top - screen / 3, bottom + screen / 3))
            return;
        remeasure = false;
        const bool atEnd = m_atEnd || (bar->maximum() > 0 && bar->value() >= bar->maximum());
        // Above the first row (the header in sight) the content itself holds still.
        const int scrolled = bar->value();
        const qsizetype anchor = placeAt(std::max(0, top));
        const int offset = topOf(anchor) - top;
        place(placeAt(top - screen), placeAt(bottom + screen) + 1, false);
        settle();
        measureMean();
        m_placing = true;
        if (atEnd)
            bar->setValue(bar->maximum());
        else
            bar->setValue(top < 0 ? scrolled : rowsTop() + topOf(anchor) - offset);
        m_placing = false;
        m_atEnd = atEnd;
    }
}

void QvFollowUpList::followSoon(bool remeasure) {
    m_remeasure = m_remeasure || remeasure;
    if (m_followQueued)
        return;
    m_followQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_followQueued = false;
        follow(std::exchange(m_remeasure, false));
    });
}

void QvFollowUpList::chainFocus() {
    QWidget* previous = m_chainStart;
    for (const Row* row : std::as_const(m_made)) {
        for (QWidget* widget : row->focusable()) {
            if (widget->focusPolicy() == Qt::NoFocus)
                continue;
            QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }
}

int QvFollowUpList::rowsTop() const {
    return m_rowsLayout->geometry().top();
}

int QvFollowUpList::pitch() const {
    return std::max(1, m_meanRow) + kRowSpacing;
}

int QvFollowUpList::topOf(qsizetype place) const {
    // The last made row at or above the place.
    const auto above = std::upper_bound(m_madeAt.cbegin(), m_madeAt.cend(), place);
    if (above == m_madeAt.cbegin())
        return int(std::min<qint64>(qint64(place) * pitch(), QWIDGETSIZE_MAX / 2));
    const qsizetype k = above - m_madeAt.cbegin() - 1;
    const QRect row = m_made[k]->geometry().translated(0, -rowsTop());
    if (m_madeAt[k] == place)
        return row.top();
    return int(std::min<qint64>(row.bottom() + 1 + kRowSpacing + qint64(place - m_madeAt[k] - 1) * pitch(),
                                QWIDGETSIZE_MAX / 2));
}

qsizetype QvFollowUpList::placeAt(int y) const {
    const qsizetype count = m_shown.size();
    if (count == 0)
        return 0;
    // The last made row starting at or above y.
    qsizetype k = -1;
    const int rows = rowsTop();
    while (k + 1 < m_made.size() && m_made[k + 1]->y() - rows <= y)
        ++k;
    qsizetype place = 0;
    if (k < 0) {
        place = std::max(0, y) / pitch();
        if (!m_madeAt.isEmpty())
            place = std::min(place, std::max<qsizetype>(0, m_madeAt.first() - 1));
    } else {
        const int end = m_made[k]->geometry().bottom() + 1 - rows + kRowSpacing;
        const qsizetype next = k + 1 < m_madeAt.size() ? m_madeAt[k + 1] : count;
        place = y < end ? m_madeAt[k] : std::min(next - 1, m_madeAt[k] + 1 + (y - end) / pitch());
    }
    return std::clamp<qsizetype>(place, 0, count - 1);
}

bool QvFollowUpList::covers(int from, int to) const {
    if (m_first >= m_end)
        return false;
    const auto index = [this](qsizetype place) {
        return std::lower_bound(m_madeAt.cbegin(), m_madeAt.cend(), place) - m_madeAt.cbegin();
    };
    const Row* first = m_made[index(m_first)];
    const Row* last = m_made[index(m_end - 1)];
    const int rows = rowsTop();
    return (m_first == 0 || first->y() - rows <= from) &&
           (m_end == m_shown.size() || last->geometry().bottom() + 1 - rows >= to);
}

void QvFollowUpList::updateEmptyAndHeader(int shown) {
    m_empty->setText(m_view == QvFollowUpView::upcoming ? QStringLiteral("Nobody is due back.")
                                                        : QStringLiteral("No follow-up dates have passed."));
    m_empty->setVisible(shown == 0);
    m_header->setVisible(shown > 0 && m_wide);
}

} // namespace qv::ui
