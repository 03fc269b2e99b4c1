#include "ui/follow_up_list.h"

#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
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

SplitPlaces splitPlaces(const QList<QvFollowUpItem>& items, const QString& today) {
    SplitPlaces split;
    // Items come mostly grouped by day: a day read is reused while it repeats.
    const QString* lastDay = nullptr;
    std::optional<qint64> lastDays;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString& day = items[i].followUpDate;
        if (lastDay == nullptr || day != *lastDay) {
            lastDays = domain::daysUntilFollowUp(day, today);
            lastDay = &day;
        }
        if (!lastDays)
            continue;
        (*lastDays < 0 ? split.past : split.upcoming).append(i);
    }
    const auto sortBy = [&items](QList<qsizetype>& places, auto before) {
        const auto compare = [&items, before](qsizetype a, qsizetype b) {
            return before(items[a].followUpDate, items[b].followUpDate);
        };
        if (!std::is_sorted(places.begin(), places.end(), compare))
            std::stable_sort(places.begin(), places.end(), compare);
    };
    sortBy(split.upcoming, std::less<QString>());
    sortBy(split.past, std::greater<QString>());
    return split;
}

} // namespace

QvFollowUpSplit qvSplitFollowUps(const QList<QvFollowUpItem>& items, const QString& today) {
    const SplitPlaces places = splitPlaces(items, today);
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

// The least widths of the age, date and phone cells of items: their texts on one line (in
// the fonts the rows set on them), the phone's number with its three buttons beside it. Each
// text is measured once.
class LeastWidths {
public:
    QList<int> of(const QvFollowUpItem& item, const QString& today) {
        const QString age = item.age.value_or(QString());
        auto known = m_dayCells.constFind(item.followUpDate);
        if (known == m_dayCells.constEnd()) {
            const QString day = domain::formatFollowUpDate(item.followUpDate).value_or(item.followUpDate);
            const QString relative =
                qvFollowUpRelative(domain::daysUntilFollowUp(item.followUpDate, today).value_or(0));
            known = m_dayCells.insert(item.followUpDate,
                                      std::max(oneLine(m_dateFont, day), oneLine(m_relativeFont, relative)));
        }
        const int date = *known;
        // The number may break between its groups of digits, never inside one.
        int longestGroup = 0;
        const QString mobile = item.mobile.isEmpty() ? QStringLiteral("No number") : item.mobile;
        for (const QString& group : mobile.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            longestGroup = std::max(longestGroup, measure(m_texts, m_textFont, group));
        const int phone = longestGroup + 3 * (4 + kToolSize);
        return {kLeastPatient,
                measure(m_texts, m_textFont, age.isEmpty() ? QStringLiteral("\u2014") : age) + kColumnGap,
                date + kColumnGap, phone + kColumnGap};
    }

private:
    static int measure(QHash<QString, int>& known, const QFont& font, const QString& text) {
        auto it = known.constFind(text);
        if (it == known.constEnd())
            it = known.insert(text, oneLine(font, text));
        return *it;
    }

    QFont m_textFont = qvSizedFont(TextStyle::BodyMedium, 15, 400);
    QFont m_dateFont = qvSizedFont(TextStyle::BodyMedium, 15, 600);
    QFont m_relativeFont = qvSizedFont(TextStyle::BodyMedium, 14, 700);
    QHash<QString, int> m_texts;
    QHash<QString, int> m_dayCells; // by the item's day: its day and how far it is, on their lines
};

// Rows made at once when a view is first shown, and at least this many more when it grows.
constexpr qsizetype kRowBatch = 24;
constexpr int kRowSpacing = 8;

} // namespace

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
        for (int i = 0; i < m_markButtons.size(); ++i) {
            const FollowUpMark mark = FollowUpMark::values()[static_cast<std::size_t>(i)];
            QPushButton* button = m_markButtons[i];
            button->setObjectName(QStringLiteral("follow-up-") + mark.wire().toLower() + QLatin1Char('-') + item.id);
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
            m_markCell->setVisible(wide || m_hasMarks);
            for (QPushButton* button : m_markButtons)
                button->setVisible(m_hasMarks);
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
};

QvFollowUpList::QvFollowUpList(QList<QvFollowUpItem> items, const QString& today, QSet<QString> busy, QWidget* parent)
    : QWidget(parent)
    , m_items(std::move(items))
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
    // Scrolled further, or the rows laid out anew: more rows may be due.
    QScrollBar* bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] { grow(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar] {
        if (m_toEnd) {
            m_toEnd = false;
            bar->setValue(bar->maximum());
        }
        grow();
    });
    rebuild();
}

bool QvFollowUpList::eventFilter(QObject* watched, QEvent* event) {
    // The columns follow the room inside the scroll bar, which comes and goes with the rows.
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize)
        applyColumns();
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
    for (Row* row : std::as_const(m_rows))
        row->setColumnWidths(m_columns);
}

QvFollowUpList::~QvFollowUpList() = default;

void QvFollowUpList::setItems(QList<QvFollowUpItem> items) {
    m_items = std::move(items);
    rebuild();
}

void QvFollowUpList::setToday(const QString& today) {
    m_today = today;
    rebuild();
}

void QvFollowUpList::setBusy(QSet<QString> busy) {
    m_busy = std::move(busy);
    for (auto it = m_rows.begin(); it != m_rows.end(); ++it)
        it.value()->setBusy(m_busy.contains(it.key()));
}

void QvFollowUpList::setView(QvFollowUpView view) {
    if (view == m_view)
        return;
    m_view = view;
    m_wanted = 0;
    rebuild();
}

void QvFollowUpList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if ((width() >= kTableWidth) != m_wide)
        rebuild();
}

void QvFollowUpList::rebuild() {
    m_wide = width() >= kTableWidth;
    const int scrolled = m_scroll->verticalScrollBar()->value();
    SplitPlaces split = splitPlaces(m_items, m_today);
    m_filter->setOptions({QvFilterOption::of(static_cast<int>(QvFollowUpView::upcoming), QStringLiteral("Upcoming"),
                                             static_cast<int>(split.upcoming.size())),
                          QvFilterOption::of(static_cast<int>(QvFollowUpView::past), QStringLiteral("Past dates"),
                                             static_cast<int>(split.past.size()))});
    m_filter->setSelected(static_cast<int>(m_view));
    m_shown = std::move(m_view == QvFollowUpView::upcoming ? split.upcoming : split.past);
    m_built = std::min(m_shown.size(), std::max(m_wanted, kRowBatch));
    m_wanted = m_built;

    // Rows are kept by id while their items are still made into rows; the others go.
    QSet<QString> made;
    made.reserve(m_built);
    for (qsizetype i = 0; i < m_built; ++i)
        made.insert(m_items.at(m_shown[i]).id);
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (!made.contains(it.key())) {
            delete it.value();
            it = m_rows.erase(it);
        } else {
            it.value()->hide();
            ++it;
        }
    }
    while (m_rowsLayout->count() > 0)
        delete m_rowsLayout->takeAt(0);
    m_growing = true;
    for (qsizetype i = 0; i < m_built; ++i)
        placeRow(m_items.at(m_shown[i]));
    m_growing = false;
    // The columns fit every item of the view, made into a row or not.
    LeastWidths measure;
    m_least = QList<int>(static_cast<int>(kWeights.size()), 0);
    if (m_wide) {
        for (qsizetype i : std::as_const(m_shown)) {
            const QList<int> widths = measure.of(m_items.at(i), m_today);
            for (int i = 0; i < m_least.size(); ++i)
                m_least[i] = std::max(m_least[i], widths[i]);
        }
    }
    reserveRest();
    updateEmptyAndHeader(static_cast<int>(m_shown.size()));
    applyColumns();
    m_scroll->verticalScrollBar()->setValue(scrolled);
}

void QvFollowUpList::placeRow(const QvFollowUpItem& item) {
    Row* row = m_rows.value(item.id);
    if (row == nullptr) {
        row = new Row(item, m_content);
        m_rows.insert(item.id, row);
    } else {
        row->setItem(item);
    }
    row->setToday(m_today);
    row->setBusy(m_busy.contains(item.id));
    row->arrange(m_wide);
    row->setColumnWidths(m_columns);
    m_rowsLayout->addWidget(row);
    row->show();
}

void QvFollowUpList::reserveRest() {
    const qsizetype rest = m_shown.size() - m_built;
    if (rest <= 0 || m_built == 0)
        return;
    if (m_meanRow <= 0) {
        auto* first = static_cast<QWidget*>(m_rowsLayout->itemAt(0)->widget());
        m_meanRow = std::max(1, first->sizeHint().height());
    }
    const qint64 room = qint64(rest) * (m_meanRow + kRowSpacing) - kRowSpacing;
    m_rowsLayout->addSpacing(int(std::min<qint64>(room, QWIDGETSIZE_MAX / 2)));
}

void QvFollowUpList::grow() {
    if (m_growing || m_built >= m_shown.size() || m_built == 0)
        return;
    if (m_content->height() < m_content->minimumSizeHint().height())
        return; // not at its full size yet: the range changes once it is
    // The rows where the content's present size puts them.
    m_growing = true;
    m_content->layout()->activate();
    m_growing = false;
    QWidget* first = m_rowsLayout->itemAt(0)->widget();
    QWidget* last = m_rowsLayout->itemAt(int(m_built - 1))->widget();
    if (last == nullptr || last->height() <= 0 || last->geometry().bottom() <= first->geometry().top())
        return;
    const int top = first->geometry().top();
    const int end = last->geometry().bottom();
    m_meanRow = std::max(1, (end - top + kRowSpacing) / int(m_built) - kRowSpacing);
    const QScrollBar* bar = m_scroll->verticalScrollBar();
    const int viewport = m_scroll->viewport()->height();
    const int wanted = bar->value() + 3 * viewport;
    if (end >= wanted)
        return;
    qsizetype more = std::max<qsizetype>(kRowBatch, (wanted - end) / (m_meanRow + kRowSpacing) + 1);
    // Taken to the end (End, or the bar dragged down): the last rows are wanted, and the
    // rows are laid out one after the other, so every row is made.
    if (bar->value() >= bar->maximum()) {
        more = m_shown.size() - m_built;
        m_toEnd = true;
    }
    m_growing = true;
    // The reserved room goes; the new rows and the room of the rest take its place.
    if (m_rowsLayout->count() > m_built)
        delete m_rowsLayout->takeAt(m_rowsLayout->count() - 1);
    const qsizetype to = std::min(m_shown.size(), m_built + more);
    for (qsizetype i = m_built; i < to; ++i)
        placeRow(m_items.at(m_shown[i]));
    m_built = to;
    m_wanted = to;
    reserveRest();
    m_growing = false;
}

void QvFollowUpList::updateEmptyAndHeader(int shown) {
    m_empty->setText(m_view == QvFollowUpView::upcoming ? QStringLiteral("Nobody is due back.")
                                                        : QStringLiteral("No follow-up dates have passed."));
    m_empty->setVisible(shown == 0);
    m_header->setVisible(shown > 0 && m_wide);
}

} // namespace qv::ui
