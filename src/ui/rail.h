#pragma once

// The workspace's tab switcher and the frame of every full screen. In a wide window the
// rail is a narrow column of round buttons at the right; in a compact one a pull tab on the
// right edge stands in for it and opens a labelled sheet. Tab and sheet are overlay entries
// of the window's navigator.

#include "ui/icons.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace qv::ui {

class QvNavigator;

struct QvRailItem {
    QString label;
    QString key; // one letter, the tab's shortcut
    IconName icon;
    QString letter() const { return key.toUpper(); }
};

struct QvRailAction {
    IconName icon;
    QString label;
    std::function<void()> onPressed;
};

class QvRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 76;
    static constexpr int kSheetWidth = 208;
    static constexpr int kTabHeight = 96;
    static constexpr int kTabHitWidth = 52;

    // leading makes the component at the top (called once for the rail and once for each
    // sheet opened).
    QvRail(QList<QvRailItem> items, int selectedIndex, std::function<void(int)> onSelect,
           std::function<QWidget*()> leading, QList<QvRailAction> actions, const QString& version,
           QWidget* parent = nullptr);
    ~QvRail() override;

    // The owner calls it after onSelect; the rail never selects by itself.
    void setSelectedIndex(int index);
    int selectedIndex() const { return m_selected; }

    void openSheet();
    void closeSheet();
    QWidget* sheet() const; // the sheet's panel, "qv-rail-sheet", while open
    QWidget* pullTab() const { return m_tabShown ? m_tab.data() : nullptr; }
    // From 0 (top of the travel) to 1 (bottom).
    double tabFraction() const { return m_fraction; }
    // The pull tab's vertical room: the window's height less the tab's.
    int tabTravel() const;
    bool compact() const { return m_compact; }

    // Called by the pull tab.
    void dragTab(double dy);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildColumn(bool labelled);
    void choose(int index, bool fromSheet);
    void syncTab();
    void placeTab();
    QvNavigator* navigator() const;
    void watchHosts();

    QList<QvRailItem> m_items;
    int m_selected;
    std::function<void(int)> m_onSelect;
    std::function<QWidget*()> m_leading;
    QList<QvRailAction> m_actions;
    QString m_version;
    QWidget* m_column = nullptr;
    QPointer<QWidget> m_sheet; // the overlay entry (barrier and panel)
    QPointer<QWidget> m_tab;
    bool m_tabShown = false;
    double m_fraction = 0.5;
    bool m_compact = false;
    QList<QPointer<QObject>> m_watched;
};

// The frame of a full screen: a white margin of 12 (8 in a compact window) around the window.
class QvDesk : public QWidget {
    Q_OBJECT
public:
    explicit QvDesk(QWidget* window, QWidget* parent = nullptr);
    int margin() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void applyMargin();
};

// A white panel holding a screen's content.
class QvWindow : public QWidget {
    Q_OBJECT
public:
    explicit QvWindow(QWidget* child, QWidget* parent = nullptr);
    QWidget* child() const { return m_child; }

private:
    QWidget* m_child;
};

} // namespace qv::ui
