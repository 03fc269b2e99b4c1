#pragma once

// What the patient-file, history and follow-up views share: starting an owner's operation
// so that its failure becomes a snack bar, and the busy indicator shown while a value is
// being read.

#include <QCoroTask>
#include <QLabel>
#include <QString>

class QWidget;

namespace qv::screens {

// Starts the task without waiting for it. A failure is shown by the navigator of `owner`
// (taken now, so the message still shows when the owner has gone) as a snack bar with the
// staff sentence for `doing` ("save this mark"); nothing reaches the event loop.
void startGuarded(QWidget* owner, QCoro::Task<void> task, const QString& doing);

// A tooltip that shows the stored text as written: Qt reads a tooltip that looks like markup
// as rich text, so such a text is escaped (line breaks kept).
QString plainToolTip(const QString& text);

// An indeterminate progress indicator, centred, with the object name "progress".
QWidget* busyIndicator(QWidget* parent = nullptr);

// A plain-text label that wraps and shows at most maxLines lines at its width: a longer text
// shows its first lines, the last cut with an ellipsis, and, when asked, the whole text as
// the tooltip. Lines are measured with QTextLayout at the label's width.
class ClampedLabel : public QLabel {
public:
    explicit ClampedLabel(int maxLines, bool tooltipWhenCut = false, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    // Whether the text shown now is cut.
    bool isClamped() const { return m_clamped; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Clamp {
        QString text;
        int lines = 0;
        bool cut = false;
    };
    Clamp clampFor(int width) const;
    void apply(int width);

    int m_maxLines;
    bool m_tooltipWhenCut;
    QString m_full;
    bool m_clamped = false;
};

} // namespace qv::screens
