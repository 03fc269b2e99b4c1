#include "app/workspace_dialogs.h"

#include "app/workspace_context.h"
#include "domain/errors.h"
#include "domain/money.h"
#include "screens/user_dialogs.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QAbstractListModel>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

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
        : UserDialogFrame(QStringLiteral("Awaiting billing"), false) {}
    QSize sizeHint() const override {
        QSize hint = UserDialogFrame::sizeHint();
        int width = kAwaitingWidth;
        if (const QWidget* top = window(); top != this && top->width() > 0)
            width = std::clamp(top->width() - 2 * 24, 200, kAwaitingWidth);
        hint.setWidth(width);
        return hint;
    }
};

// The consultations, a row each; a row's line below the name is worked out only when the row
// is painted, so a list of thousands opens as fast as one of three.
class AwaitingModel : public QAbstractListModel {
public:
    AwaitingModel(QList<services::AwaitingConsultation> items, QString userId, QHash<QString, QString> doctorNames,
                  QObject* parent)
        : QAbstractListModel(parent)
        , m_items(std::move(items))
        , m_userId(std::move(userId))
        , m_doctorNames(std::move(doctorNames)) {}
    ~AwaitingModel() override {
        // Thousands of consultations take the UI loop milliseconds to let go of when the
        // dialog goes: the pool lets go of them instead (a copy still held elsewhere stays).
        if (m_items.size() > kFreedInPlace)
            QThreadPool::globalInstance()->start([items = std::move(m_items)]() mutable { items = {}; });
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(m_items.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= m_items.size())
            return {};
        const services::AwaitingConsultation& item = m_items[index.row()];
        switch (role) {
        case Qt::DisplayRole:
            return item.patientName;
        case kAwaitingLineRole:
        case Qt::AccessibleDescriptionRole: // what a screen reader says after the name
            return awaitingSubtitle(item, m_userId, m_doctorNames);
        case kAwaitingEditableRole:
            return awaitingEditable(item, m_userId);
        default:
            return {};
        }
    }

private:
    static constexpr qsizetype kFreedInPlace = 500;

    QList<services::AwaitingConsultation> m_items;
    const QString m_userId;
    const QHash<QString, QString> m_doctorNames;
};

// Paints a row as the list tile it stands for: the name over its line, each on one line and
// cut with an ellipsis, and the outlined "Edit" at the end, drawn by the style from a hidden
// button of the kit's own so that it looks and measures as the dialog's other buttons do.
// Every row has one height (the name, its line and the "Edit" beside them) and a 12 px gap
// below it.
class AwaitingDelegate : public QStyledItemDelegate {
public:
    static constexpr int kGap = 12;
    static constexpr int kPadY = 4;
    static constexpr int kSpacing = 12;

    explicit AwaitingDelegate(QListView* view)
        : QStyledItemDelegate(view)
        , m_view(view)
        , m_title(ui::qvFont(ui::TextStyle::TitleMedium))
        , m_line(ui::qvFont(ui::TextStyle::BodySmall)) {
        m_edit = new QPushButton(QStringLiteral("Edit"), view);
        m_edit->setObjectName(QStringLiteral("awaiting-edit-look"));
        m_edit->setProperty("variant", QStringLiteral("outlined"));
        m_edit->setAutoDefault(false);
        m_edit->hide();
        m_edit->ensurePolished();
        m_editSize = m_edit->sizeHint();
        const int texts = QFontMetrics(m_title).height() + 2 + QFontMetrics(m_line).height();
        m_rowHeight = kPadY + std::max(texts, m_editSize.height()) + kPadY + kGap;
    }

    int rowHeight() const { return m_rowHeight; }

    // The "Edit" of a row drawn in the rectangle, whether or not the row has one.
    QRect editRect(const QRect& row) const {
        const QRect tile = row.adjusted(0, kPadY, 0, -kPadY - kGap);
        return QRect(QPoint(tile.right() + 1 - m_editSize.width(), tile.center().y() + 1 - m_editSize.height() / 2),
                     m_editSize);
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return QSize(std::max(1, m_view->viewport()->width()), m_rowHeight);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool editable = index.data(kAwaitingEditableRole).toBool();
        const bool current = m_keyboard && option.state.testFlag(QStyle::State_HasFocus);
        const QRect tile = option.rect.adjusted(0, kPadY, 0, -kPadY - kGap);
        painter->save();
        if (current) {
            // Where the keyboard is: the row is tinted and its "Edit" ringed (only once the
            // keyboard is used, so that a doctor who clicks sees no row picked out).
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->setPen(Qt::NoPen);
            painter->setBrush(ui::qvColour(ui::Colour::PaleBlue));
            painter->drawRoundedRect(QRectF(option.rect.adjusted(0, 0, 0, -kGap)), 4, 4);
            painter->setRenderHint(QPainter::Antialiasing, false);
        }
        int textRight = tile.right();
        if (editable) {
            const QRect edit = editRect(option.rect);
            textRight = edit.left() - kSpacing - 1;
            QStyleOptionButton button;
            button.initFrom(m_edit);
            button.rect = edit;
            button.text = m_edit->text();
            button.state = QStyle::State_Enabled | QStyle::State_Raised;
            if (index.row() == m_hoverRow)
                button.state |= QStyle::State_MouseOver;
            if (index.row() == m_pressedRow) {
                button.state |= QStyle::State_Sunken;
                button.state &= ~QStyle::State_Raised;
            }
            painter->setFont(m_edit->font());
            m_edit->style()->drawControl(QStyle::CE_PushButton, &button, painter, m_edit);
            if (current) {
                painter->setRenderHint(QPainter::Antialiasing, true);
                painter->setPen(QPen(ui::qvColour(ui::Colour::Primary), 2));
                painter->setBrush(Qt::NoBrush);
                painter->drawRoundedRect(QRectF(edit).adjusted(1, 1, -1, -1), 4, 4);
                painter->setRenderHint(QPainter::Antialiasing, false);
            }
        }
        // Stored texts, drawn as they are: a painter reads no markup.
        const QColor ink = m_view->palette().color(QPalette::WindowText);
        painter->setPen(ink);
        const QFontMetrics titleMetrics(m_title);
        const QRect title(tile.left(), tile.top(), std::max(0, textRight - tile.left() + 1), titleMetrics.height());
        painter->setFont(m_title);
        painter->drawText(
            title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, title.width()));
        const QString line = index.data(kAwaitingLineRole).toString();
        if (!line.isEmpty()) {
            const QFontMetrics lineMetrics(m_line);
            const QRect below(title.left(), title.bottom() + 1 + 2, title.width(), lineMetrics.height());
            painter->setFont(m_line);
            painter->drawText(below, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              lineMetrics.elidedText(line, Qt::ElideRight, below.width()));
        }
        painter->restore();
    }

    void setKeyboard(bool keyboard) { m_keyboard = keyboard; }
    void setHoverRow(int row) { m_hoverRow = row; }
    void setPressedRow(int row) { m_pressedRow = row; }
    int pressedRow() const { return m_pressedRow; }

private:
    QListView* m_view;
    QFont m_title;
    QFont m_line;
    QPushButton* m_edit;
    QSize m_editSize;
    int m_rowHeight = 1;
    bool m_keyboard = false;
    int m_hoverRow = -1;
    int m_pressedRow = -1;
};

// The scrolling list: a row's "Edit" is pressed by the mouse as a button is (down on it,
// up on it), or by Enter or Space on the current row; Tab brings the keyboard to the list
// and the arrows move along it. Asks for the height of all its rows, so a short list makes
// a short dialog and a long one fills the window and scrolls.
class AwaitingList : public QListView {
public:
    AwaitingList(AwaitingModel* model, std::function<void(int)> onEdit, QWidget* parent = nullptr)
        : QListView(parent)
        , m_onEdit(std::move(onEdit)) {
        setObjectName(QStringLiteral("awaiting-list"));
        m_delegate = new AwaitingDelegate(this);
        setItemDelegate(m_delegate);
        setFrameShape(QFrame::NoFrame);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setUniformItemSizes(true);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        verticalScrollBar()->setSingleStep(m_delegate->rowHeight() / 2);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setResizeMode(QListView::Adjust);
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        viewport()->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // The model comes last: some of the settings above lay out every row again when a
        // model is already set, which for thousands of rows is time the dialog waits for.
        setModel(model);
    }

    QSize sizeHint() const override {
        const qint64 all = qint64(model()->rowCount()) * m_delegate->rowHeight();
        return QSize(QListView::sizeHint().width(), int(std::min<qint64>(all, kTallest)));
    }
    QSize minimumSizeHint() const override { return QSize(0, std::min(sizeHint().height(), m_delegate->rowHeight())); }

protected:
    void focusInEvent(QFocusEvent* event) override {
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            m_delegate->setKeyboard(true);
        QListView::focusInEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        showKeyboard();
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            event->accept();
            if (currentIndex().isValid() && currentIndex().data(kAwaitingEditableRole).toBool() &&
                !event->isAutoRepeat())
                m_onEdit(currentIndex().row());
            return;
        }
        QListView::keyPressEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        m_delegate->setKeyboard(false);
        QListView::mousePressEvent(event);
        const int row = editAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && row >= 0) {
            m_delegate->setPressedRow(row);
            viewport()->update();
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QListView::mouseReleaseEvent(event);
        const int wasDown = m_delegate->pressedRow();
        m_delegate->setPressedRow(-1);
        viewport()->update();
        if (event->button() == Qt::LeftButton && wasDown >= 0 && editAt(event->position().toPoint()) == wasDown)
            m_onEdit(wasDown);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        QListView::mouseMoveEvent(event);
        hover(editAt(event->position().toPoint()));
    }
    void leaveEvent(QEvent* event) override {
        QListView::leaveEvent(event);
        hover(-1);
    }

private:
    // Far more than any window is tall; the navigator fits the dialog into the window.
    static constexpr int kTallest = 16384;

    // The row whose "Edit" is under the point of the viewport, or -1.
    int editAt(QPoint at) const {
        const QModelIndex index = indexAt(at);
        if (!index.isValid() || !index.data(kAwaitingEditableRole).toBool())
            return -1;
        return m_delegate->editRect(visualRect(index)).contains(at) ? index.row() : -1;
    }
    void showKeyboard() {
        m_delegate->setKeyboard(true);
        viewport()->update();
    }
    void hover(int row) {
        if (row == m_hover)
            return;
        m_hover = row;
        m_delegate->setHoverRow(row);
        viewport()->update();
    }

    AwaitingDelegate* m_delegate;
    std::function<void(int)> m_onEdit;
    int m_hover = -1;
};

} // namespace

QRect awaitingEditRect(const QListView& list, int row) {
    const auto* delegate = dynamic_cast<const AwaitingDelegate*>(list.itemDelegate());
    const QModelIndex index = list.model() ? list.model()->index(row, 0) : QModelIndex();
    if (delegate == nullptr || !index.isValid() || !index.data(kAwaitingEditableRole).toBool())
        return {};
    return delegate->editRect(list.visualRect(index));
}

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
        dialog->content()->addStretch(1);
    } else {
        dialog->content()->addWidget(
            plainLabel(QStringLiteral("Not yet paid at the pharmacy, so you can still change the medicines and the "
                                      "amount."),
                       ui::TextStyle::BodyMedium));
        auto* model = new AwaitingModel(items, userId, doctorNames, dialog);
        dialog->content()->addWidget(new AwaitingList(model, [dialog](int row) { dialog->finish(QVariant(row)); }), 1);
    }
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
