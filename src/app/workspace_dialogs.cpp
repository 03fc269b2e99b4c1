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
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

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

QWidget* awaitingTile(AwaitingBillingDialog* dialog, int row, const services::AwaitingConsultation& item,
                      const QString& userId, const QHash<QString, QString>& doctorNames) {
    auto* tile = new QWidget;
    tile->setObjectName(QStringLiteral("awaiting-item-") + QString::number(row));
    auto* line = new QHBoxLayout(tile);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = plainLabel(item.patientName, ui::TextStyle::TitleMedium);
    title->setObjectName(QStringLiteral("awaiting-name"));
    texts->addWidget(title);
    const QString subtitle = awaitingSubtitle(item, userId, doctorNames);
    if (!subtitle.isEmpty()) {
        QLabel* below = plainLabel(subtitle, ui::TextStyle::BodySmall);
        below->setObjectName(QStringLiteral("awaiting-line"));
        texts->addWidget(below);
    }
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
        for (int row = 0; row < items.size(); ++row)
            dialog->content()->addWidget(awaitingTile(dialog, row, items[row], userId, doctorNames));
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
