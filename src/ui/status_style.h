#pragma once

// How a wire status or role word is shown: the colour pair and label of its badge.

#include <QColor>
#include <QString>

namespace qv::ui {

struct StatusStyle {
    QColor foreground;
    QColor background;
    QString label;

    // The row for a wire word, compared exactly; any other word gets a grey badge with
    // the word written for people ("NOT_DONE" -> "Not done", "" -> "Unknown").
    static StatusStyle of(const QString& wire);

    bool operator==(const StatusStyle&) const = default;
};

} // namespace qv::ui
