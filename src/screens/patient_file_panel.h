#pragma once

// The patient file that slides in from the end edge over the consultation screen in its
// narrow layout: name and code, the flag sections, and the previous signed visits as tiles
// that open to show what was found, prescribed and changed at the counter.

#include "screens/patient_brief.h"
#include "services/patient_reader.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qv::ui {
class QvSectionHead;
}

namespace qv::screens {

class VisitTile;

// Object names: "file-name", "file-code", "file-close", "file-visits-head",
// "file-first-visit", the brief "patient-brief", tiles "visit-" + the visit's id.
class PatientFilePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;
    static constexpr int kFullWidthBelow = 520;
    // The drawer's width in a window of that width: the whole window below 520, else 420.
    static int widthFor(int windowWidth);

    // record: absent while it is being read (a progress indicator shows meanwhile).
    // doctorNames: user id to the doctor's display name.
    PatientFilePanel(std::optional<services::PatientRecord> record, QHash<QString, QString> doctorNames,
                     FlagCallbacks callbacks = {}, QWidget* parent = nullptr);
    ~PatientFilePanel() override;

    // Redraws from a newer record; open tiles stay open (by visit) and the scroll stays.
    void setRecord(std::optional<services::PatientRecord> record);
    const std::optional<services::PatientRecord>& record() const { return m_record; }

    // Shows the panel as a drawer at the end edge of host, over a dimmed layer that closes
    // it when clicked; it follows the host's size. The host keeps the panel.
    void openOver(QWidget* host);
    // Hides the drawer (and its dimmed layer) and emits closed().
    void closeDrawer();
    bool isOpen() const;

    // The tiles shown, newest first (for tests).
    QList<VisitTile*> tiles() const { return m_tiles; }
    PatientBrief* brief() const { return m_brief; }

signals:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void place();

    std::optional<services::PatientRecord> m_record;
    QHash<QString, QString> m_doctorNames;
    FlagCallbacks m_callbacks;
    QSet<QString> m_expanded; // visit ids of the open tiles
    QWidget* m_busy;
    QScrollArea* m_scroll;
    QLabel* m_name;
    QLabel* m_code;
    PatientBrief* m_brief;
    ui::QvSectionHead* m_visitsHead;
    QWidget* m_firstVisit;
    QVBoxLayout* m_tilesLayout;
    QList<VisitTile*> m_tiles;
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_scrim;
};

// One signed visit of the file: diagnosis and a summary line, opening to the complaint,
// test results, notes, the counter's substitutions and the prescribed medicines.
class VisitTile : public QWidget {
    Q_OBJECT
public:
    VisitTile(const services::VisitEntry& visit, const QHash<QString, QString>& doctorNames, bool expanded,
              QWidget* parent = nullptr);
    void setVisit(const services::VisitEntry& visit, const QHash<QString, QString>& doctorNames);
    void setExpanded(bool expanded);
    bool expanded() const { return m_expanded; }
    QString visitId() const { return m_visitId; }
    QString title() const;
    QString subtitle() const;
    // The texts of the open part, in order (for tests).
    QStringList contentTexts() const;

signals:
    void toggled(bool expanded);

private:
    void rebuildContent(const services::VisitEntry& visit);

    QString m_visitId;
    bool m_expanded;
    QWidget* m_header;
    QLabel* m_chevron;
    QLabel* m_title;
    QLabel* m_subtitle;
    QWidget* m_content;
    QVBoxLayout* m_contentLayout;
};

// The subtitle of a visit tile: time, doctor, test results, medicine count, amendments and
// substitutions, those present, joined by " · ".
QString visitTileSubtitle(const services::VisitEntry& visit, const QHash<QString, QString>& doctorNames);

} // namespace qv::screens
