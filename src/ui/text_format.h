#pragma once

// Small pure functions that turn values into the texts screens show.

#include <QFont>
#include <QString>
#include <QTime>

namespace qv::ui {

// "Doctor - " and the title, then " : " and the trimmed info when it is not blank.
QString qvScreenTitle(const QString& title, const QString& info = QString());

// A moment in the computer's local time: "5 Mar 2025, 2:07 pm". Empty for a moment
// outside the calendar.
QString qvWhen(qint64 millisSinceEpoch);

// The day of a moment in the computer's local time, short: "7 Mar 2026". Empty for a
// moment outside the calendar.
QString qvShortDay(qint64 millisSinceEpoch);

// "12:05 am", "12:00 pm", "11:59 pm".
QString qvClock(QTime time);

// A tooltip that shows the text as written: a tooltip that looks like markup would be drawn
// as markup, so such a text is escaped inside a paragraph that keeps its blanks.
QString qvPlainToolTip(const QString& text);

// One or two upper-case letters for a person's name; honorifics and full stops do not
// count; "?" for a blank name.
QString qvInitials(const QString& name);

// Width in logical pixels of the text on one line in the font, scaled by the text scale.
double qvTextWidth(const QString& text, const QFont& font, double scale = 1.0);

// Width a text button needs for the label: the text and 24 beside it, at least 64.
double qvTextButtonWidth(const QString& label, const QFont& font, double scale = 1.0);

} // namespace qv::ui
