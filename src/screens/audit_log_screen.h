#pragma once

// The clinic's audit log as this computer holds it: every recorded action from every device,
// newest first, a page at a time, filtered by kind of action, device and record. A page of
// its own over the workspace; it only reads.

#include "db/database.h"
#include "services/audit_reader.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QToolButton;

namespace qv::async {
class Debounce;
class Scheduler;
} // namespace qv::async

namespace qv::ui {
class QvNotice;
} // namespace qv::ui

namespace qv::screens {

class AuditEntryModel;

class AuditLogScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultPageSize = 200;
    // How long typing in a filter field waits for the next keystroke before reading.
    static constexpr qint64 kTypingPauseMs = 300;

    // pageSize: entries asked for by each read, and the count at which more are offered.
    AuditLogScreen(db::ClinicDatabase& database, int pageSize, async::Scheduler& scheduler, QWidget* parent = nullptr);
    ~AuditLogScreen() override;

    // The drop-down's choices in order: the label shown and the action filter sent.
    static const QList<std::pair<QString, QString>>& actionChoices();

    // "5 Mar, 09:07:03" and "5 Mar 2026" in local time; two digits with a leading zero.
    static QString stamp(qint64 ms);
    static QString date(qint64 ms);
    static QString two(int n);
    // An entry's device line: the device or "device not recorded", then the actor's username
    // (or id) after " · ".
    static QString deviceText(const services::AuditEntry& entry);

    // What was read: none until the first read stores its page.
    const std::optional<QList<services::AuditEntry>>& entries() const { return m_entries; }
    const std::optional<services::AuditHoldings>& holdings() const { return m_holdings; }
    bool more() const { return m_more; }
    bool loading() const { return m_reads > 0; }
    const std::optional<QString>& error() const { return m_error; }
    QString actionChoice() const { return m_action; }
    // A kind of action chosen or any character (spaces too) in a filter field.
    bool filtered() const;

    // One read: from the newest entry, or (older) after the last entry shown.
    void load(bool older = false);
    void refresh();
    void chooseAction(int index);
    void clear();
    // Shows every entry about the record, under every kind of action; the device filter stays.
    void follow(const QString& entityId);

    // Where the record link of the row-th entry shown lies, in the list's viewport.
    QRect linkRect(int row) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static async::OwnedTask<void> read(ui::Shown<AuditLogScreen> self, db::ClinicDatabase* database,
                                       services::AuditQuery query, bool older, bool withHoldings, quint64 generation);
    services::AuditQuery query(const std::optional<services::AuditEntry>& after) const;
    void typed();
    // A filter changed: reads started before it store nothing.
    void filterChanged();
    void redraw();
    void fitList();

    db::ClinicDatabase& m_db;
    int m_pageSize;
    async::Scheduler& m_scheduler;
    std::unique_ptr<async::Debounce> m_typing;

    QString m_action;
    std::optional<QList<services::AuditEntry>> m_entries;
    std::optional<services::AuditHoldings> m_holdings;
    bool m_more = false;
    int m_reads = 0;
    quint64 m_generation = 0;
    std::optional<QString> m_error;

    QToolButton* m_refresh;
    QLabel* m_holdingsLine;
    QComboBox* m_actionBox;
    QLineEdit* m_device;
    QLineEdit* m_record;
    QPushButton* m_clear;
    ui::QvNotice* m_errorNotice;
    QWidget* m_progress;
    QLabel* m_empty;
    QListView* m_list;
    AuditEntryModel* m_model;
    QPushButton* m_older;
};

} // namespace qv::screens
