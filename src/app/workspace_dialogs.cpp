#include "app/workspace_dialogs.h"

#include "app/workspace_context.h"
#include "domain/errors.h"
#include "domain/money.h"
#include "screens/user_dialogs.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace qv::app {

namespace {

constexpr int kAwaitingWidth = 520;

QLabel* plainLabel(const QString& text, ui::TextStyle style, QWidget* parent = nullptr) {
    return ui::qvPlainLabel(text, ui::qvFont(style), parent, true); // names and codes are stored texts
}

// The list is wider than the other dialogs: a name, its line and the "Edit" button side by side.
class AwaitingBillingDialog : public screens::UserDialogFrame {
public:
    AwaitingBillingDialog()
        : UserDialogFrame(QStringLiteral("Awaiting billing"), true) {}
    QSize sizeHint() const override {
        QSize hint = UserDialogFrame::sizeHint();
        int width = kAwaitingWidth;
        if (const QWidget* top = window(); top != this && top->width() > 0)
            width = std::clamp(top->width() - 2 * 24, 200, kAwaitingWidth);
        hint.setWidth(width);
        return hint;
    }
};

// A stored text on one line, cut with an ellipsis where it does not fit; text() stays whole.
class OneLineLabel : public QLabel {
public:
    OneLineLabel(const QString& text, ui::TextStyle style)
        : QLabel(text) {
        setTextFormat(Qt::PlainText); // names and codes are stored texts
        setFont(ui::qvFont(style));
    }
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

QWidget* awaitingTile(AwaitingBillingDialog* dialog, int row, const services::AwaitingConsultation& item,
                      const QString& userId, const QHash<QString, QString>& doctorNames, QWidget* parent) {
    auto* tile = new QWidget(parent);
    tile->setObjectName(QStringLiteral("awaiting-item-") + QString::number(row));
    auto* line = new QHBoxLayout(tile);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = new OneLineLabel(item.patientName, ui::TextStyle::TitleMedium);
    title->setObjectName(QStringLiteral("awaiting-name"));
    texts->addWidget(title);
    const QString subtitle = awaitingSubtitle(item, userId, doctorNames);
    if (!subtitle.isEmpty()) {
        QLabel* below = new OneLineLabel(subtitle, ui::TextStyle::BodySmall);
        below->setObjectName(QStringLiteral("awaiting-line"));
        texts->addWidget(below);
    }
    texts->addStretch(1);
    line->addLayout(texts, 1);
    if (awaitingEditable(item, userId)) {
        auto* edit = new QPushButton(QStringLiteral("Edit"), tile);
        edit->setObjectName(QStringLiteral("awaiting-edit-") + QString::number(row));
        edit->setProperty("variant", QStringLiteral("outlined"));
        edit->setAutoDefault(false);
        QObject::connect(edit, &QPushButton::clicked, dialog, [dialog, row] { dialog->finish(QVariant(row)); });
        line->addWidget(edit, 0, Qt::AlignVCenter);
    }
    return tile;
}

// The consultations as rows of one height, as tall as all of them, inside the dialog's
// scrolling area: a tile is made only for the rows in sight of the area and two either side,
// and let go of once it scrolls out, so that a clinic with thousands of unbilled
// visits opens the list as fast as one with three.
class AwaitingRows : public QWidget {
public:
    AwaitingRows(AwaitingBillingDialog* dialog, QList<services::AwaitingConsultation> items, QString userId,
                 QHash<QString, QString> doctorNames)
        : m_dialog(dialog)
        , m_items(std::move(items))
        , m_userId(std::move(userId))
        , m_doctorNames(std::move(doctorNames)) {
        setObjectName(QStringLiteral("awaiting-rows"));
        // The tallest tile (a line below the name and an "Edit") sets every row's height.
        services::AwaitingConsultation sample;
        sample.patientName = QStringLiteral("Sample");
        sample.patientCode = QStringLiteral("Sample");
        sample.doctorUserId = m_userId;
        sample.tokenId = QString();
        std::unique_ptr<QWidget> probe(awaitingTile(dialog, -1, sample, m_userId, {}, nullptr));
        m_rowHeight = std::max(1, probe->sizeHint().height()) + kGap;
        setFixedHeight(int(std::min<qint64>(qint64(m_items.size()) * m_rowHeight - kGap, QWIDGETSIZE_MAX)));
    }

    // The rows that have a tile now (tests and the first paint look at them).
    QList<int> madeRows() const { return m_tiles.keys(); }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (!m_watching) {
            // The area that scrolls this list: the first ancestor that is a scroll area's viewport.
            for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(up)) {
                    m_viewport = area->viewport();
                    m_viewport->installEventFilter(this);
                    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
                    break;
                }
            }
            m_watching = true;
        }
        fill();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        for (auto it = m_tiles.cbegin(); it != m_tiles.cend(); ++it)
            it.value()->setGeometry(0, it.key() * m_rowHeight, width(), m_rowHeight - kGap);
        fill();
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        fill();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_viewport && event->type() == QEvent::Resize)
            fill(); // a taller window shows more rows
        return QWidget::eventFilter(watched, event);
    }

private:
    static constexpr int kGap = 12;

    // Makes the tiles of the rows in sight and a screen around them; lets the others go.
    void fill() {
        if (m_items.isEmpty() || !isVisible())
            return;
        QRect seen = rect();
        if (m_viewport)
            seen = QRect(mapFrom(m_viewport, QPoint(0, 0)), m_viewport->size()).intersected(rect());
        // Two rows either side of those in sight; before the first layout, when the area is
        // not placed yet, the first screen or so.
        const int margin = m_viewport && !seen.isEmpty() ? 2 * m_rowHeight : 10 * m_rowHeight;
        const int first = std::max(0, (seen.top() - margin) / m_rowHeight);
        const int last = int(std::min<qint64>(m_items.size() - 1, (seen.bottom() + margin) / m_rowHeight));
        for (auto it = m_tiles.begin(); it != m_tiles.end();) {
            if (it.key() < first || it.key() > last) {
                it.value()->deleteLater();
                it = m_tiles.erase(it);
            } else {
                ++it;
            }
        }
        for (int row = first; row <= last; ++row) {
            if (m_tiles.contains(row))
                continue;
            QWidget* tile = awaitingTile(m_dialog, row, m_items[row], m_userId, m_doctorNames, this);
            tile->setGeometry(0, row * m_rowHeight, width(), m_rowHeight - kGap);
            tile->show();
            m_tiles.insert(row, tile);
        }
    }

    AwaitingBillingDialog* m_dialog;
    const QList<services::AwaitingConsultation> m_items;
    const QString m_userId;
    const QHash<QString, QString> m_doctorNames;
    int m_rowHeight = 1;
    QPointer<QWidget> m_viewport;
    bool m_watching = false;
    QMap<int, QWidget*> m_tiles;
};

} // namespace

QString awaitingSubtitle(const services::AwaitingConsultation& item, const QString& userId,
                         const QHash<QString, QString>& doctorNames) {
    QStringList parts;
    if (item.tokenNumber)
        parts << QStringLiteral("Token ") + QString::number(*item.tokenNumber);
    if (!item.patientCode.isEmpty())
        parts << item.patientCode;
    if (item.suggestedAmountPaise) {
        try {
            parts << domain::formatRupees(domain::Paise(*item.suggestedAmountPaise));
        } catch (const std::exception& error) {
            // An amount beyond what money can hold is left out rather than losing the list.
            qCInfo(lcWorkspace).noquote() << "An amount was left out of the list:" << domain::errorText(error);
        }
    }
    if (item.doctorUserId != userId)
        parts << doctorNames.value(item.doctorUserId, QStringLiteral("Another doctor"));
    return parts.join(QStringLiteral(" · "));
}

bool awaitingEditable(const services::AwaitingConsultation& item, const QString& userId) {
    return item.doctorUserId == userId && item.tokenId.has_value();
}

QCoro::Task<std::optional<services::AwaitingConsultation>>
showAwaitingBilling(ui::QvNavigator& navigator, QList<services::AwaitingConsultation> items, QString userId,
                    QHash<QString, QString> doctorNames) {
    auto* dialog = new AwaitingBillingDialog;
    dialog->setObjectName(QStringLiteral("awaiting-billing-dialog"));
    if (items.isEmpty()) {
        dialog->content()->addWidget(
            plainLabel(QStringLiteral("Nothing is waiting at the pharmacy."), ui::TextStyle::BodyMedium));
    } else {
        dialog->content()->addWidget(
            plainLabel(QStringLiteral("Not yet paid at the pharmacy, so you can still change the medicines and the "
                                      "amount."),
                       ui::TextStyle::BodyMedium));
        dialog->content()->addWidget(new AwaitingRows(dialog, items, userId, doctorNames));
    }
    dialog->content()->addStretch(1);
    dialog->addButton(QStringLiteral("Close"), QStringLiteral("awaiting-close"), false,
                      [dialog] { dialog->finish(std::nullopt); });
    const ui::PageResult chosen = co_await navigator.showDialog(dialog);
    if (!chosen || !chosen->canConvert<int>())
        co_return std::nullopt;
    const int row = chosen->toInt();
    if (row < 0 || row >= items.size())
        co_return std::nullopt;
    std::optional<services::AwaitingConsultation> item = items[row];
    co_return item;
}

} // namespace qv::app
