#pragma once

// The Users tab: the clinic's staff accounts as a table (wide) or cards (narrow), and the
// account actions — add, edit, reset or set a password, disable or enable — each made
// through the staff service in the name of the signed-in account. Refusals show in the
// notice under the header; accounts are never deleted from here.

#include "services/staff_service.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qv::ui {
class QvNotice;
}

namespace qv::screens {

class UsersScreen : public QWidget {
    Q_OBJECT
public:
    // onChanged: called after every successful change, once the list has been read again.
    UsersScreen(services::StaffService& staff, QString currentUserId, std::function<void()> onChanged,
                QWidget* parent = nullptr);

    const QList<services::StaffMember>& accounts() const { return m_accounts; }
    bool loading() const { return m_loading; }
    std::optional<QString> notice() const { return m_notice; }
    bool showsTable() const { return m_table; }

    // Room the two row buttons of the table need, at the present text scale, and the width
    // from which the accounts are a table rather than cards.
    double actionWidth() const;
    double tableNeeds() const;
    // The text scale: the screen's font against the theme's body size.
    double textScale() const;

    // Runs an account action: "edit", "reset", "set" or "toggle" (what the row buttons and the
    // menus run).
    void act(const services::StaffMember& member, const QString& value);
    void addUser();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    static async::OwnedTask<void> reload(ui::Shown<UsersScreen> self, services::StaffService* staff);
    // Clears the notice first, then awaits the action: none on success (after the list was
    // read again and onChanged called), the refusal's sentence on a StaffError. Other errors
    // pass on.
    static QCoro::Task<std::optional<QString>> runReporting(QPointer<UsersScreen> self, services::StaffService* staff,
                                                            QCoro::Task<void> action);
    static async::OwnedTask<void> addFlow(ui::Shown<UsersScreen> self);
    static async::OwnedTask<void> editFlow(ui::Shown<UsersScreen> self, services::StaffMember member);
    static async::OwnedTask<void> setPasswordFlow(ui::Shown<UsersScreen> self, services::StaffMember member);
    static async::OwnedTask<void> resetFlow(ui::Shown<UsersScreen> self, services::StaffMember member);
    static QCoro::Task<void> toggleFlow(QPointer<UsersScreen> self, services::StaffMember member);
    static QCoro::Task<void> showOnce(QPointer<UsersScreen> self, QString name, QString password);

    // Starts a flow; an unexpected failure puts humanError's sentence for the phrase in the
    // notice, shown as a refusal of the named controls.
    void start(QCoro::Task<void> flow, const QString& doing, const QStringList& controls);
    // Brings the notice's refusal to the person: the first shown of the named controls (the one
    // that started the action) keeps the keyboard when it can be seen with the notice.
    void showRefusal(const QStringList& controls);
    services::AuditContext context() const;
    void setNotice(std::optional<QString> notice);
    void setAccounts(QList<services::StaffMember> accounts);
    void decideLayout();
    void rebuildAccounts();
    QWidget* tableHead();
    QWidget* tableRow(const services::StaffMember& member, int position);
    QWidget* tile(const services::StaffMember& member);
    QWidget* menu(const services::StaffMember& member, bool full);

    services::StaffService& m_staff;
    QString m_currentUserId;
    std::function<void()> m_onChanged;

    QList<services::StaffMember> m_accounts;
    bool m_loading = true;
    bool m_table = true;
    std::optional<QString> m_notice;

    QLabel* m_count;
    QWidget* m_noticeHolder;
    ui::QvNotice* m_noticeBox;
    QWidget* m_progress;
    QScrollArea* m_scroll;
    QWidget* m_accountsArea;
    QVBoxLayout* m_accountsLayout;
};

} // namespace qv::screens
