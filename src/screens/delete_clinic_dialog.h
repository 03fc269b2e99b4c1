#pragma once

// Deleting the whole clinic, for a super administrator: the card on the settings page and
// the in-window dialog it opens, which explains, has the cloud e-mail a code, asks for that
// code and the clinic code typed out, deletes, and says where the backup went.

#include "services/clinic_deletion.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv::screens {

struct DeleteClinicActions {
    std::function<QCoro::Task<services::DeletionCodeResult>()> sendCode;
    std::function<QCoro::Task<services::DeletionResult>(QString code, QString typedClinicCode, bool keepBackup)>
        deleteClinic;
    std::function<QCoro::Task<bool>()> backupOffered;
    // After "OK" on a deletion: the shell closes every page and starts over.
    std::function<void(std::optional<QString> savedTo)> onDeleted;
};

// Object name: "delete-clinic".
class DeleteClinicCard : public QWidget {
    Q_OBJECT
public:
    DeleteClinicCard(QString clinicName, QString clinicCode, DeleteClinicActions actions, QWidget* parent = nullptr);

private:
    QString m_clinicName;
    QString m_clinicCode;
    DeleteClinicActions m_actions;
};

// Shown with QvNavigator::showDialog, not dismissible: a click beside it does nothing, and
// Escape keeps the clinic only where "Keep this clinic" can be pressed. Object names: the dialog
// "delete-clinic-dialog", "delete-clinic-title", "delete-clinic-keep-backup",
// "delete-clinic-no-backup", "delete-clinic-checking", "delete-clinic-email",
// "delete-clinic-keep", "delete-clinic-code", "delete-clinic-confirm", "delete-clinic-go",
// "delete-clinic-working", "delete-clinic-erased", "delete-clinic-saved-to",
// "delete-clinic-done", "delete-clinic-problem".
class DeleteClinicDialog : public QWidget {
    Q_OBJECT
public:
    enum class Step { explain, typeCode, working, done };

    DeleteClinicDialog(QString clinicName, QString clinicCode, DeleteClinicActions actions, QWidget* parent = nullptr);

    // Opens the dialog over the navigator that shows `from`.
    static void open(QWidget* from, QString clinicName, QString clinicCode, DeleteClinicActions actions);

    Step step() const { return m_step; }
    std::optional<bool> backupOffered() const { return m_backupOffered; }
    bool ready() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static async::OwnedTask<void> askBackup(ui::Shown<DeleteClinicDialog> self, DeleteClinicActions actions);
    static async::OwnedTask<void> send(ui::Shown<DeleteClinicDialog> self, DeleteClinicActions actions);
    static async::OwnedTask<void> runDelete(ui::Shown<DeleteClinicDialog> self, DeleteClinicActions actions,
                                            QString code, QString typed, bool keepBackup);
    QString name() const;
    void rebuild();
    // The widget of that name the last rebuild put up.
    QWidget* current(const QString& name) const;
    // Makes the body as tall as the step's content at the width it is shown at.
    void fitBody();
    void close();

    QString m_clinicName;
    QString m_clinicCode;
    DeleteClinicActions m_actions;
    Step m_step = Step::explain;
    bool m_sending = false;
    bool m_backupAsked = false;
    std::optional<QString> m_sentTo;
    std::optional<QString> m_problem;
    std::optional<QString> m_savedTo;
    std::optional<bool> m_backupOffered;
    bool m_keepBackup = true;
    // The body's width as last laid out; the column's full width until then.
    int m_bodyWidth;

    QLineEdit* m_code;
    QLineEdit* m_confirm;
    QLabel* m_title;
    QVBoxLayout* m_content;
    QWidget* m_contentBox;
    QWidget* m_actionsBox;
    QScrollArea* m_scroll;
};

} // namespace qv::screens
