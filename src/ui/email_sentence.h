#pragma once

// A wrapped sentence that names an e-mail address. Left to itself, the line breaker may split
// an address at a hyphen or a dot; read that way it is another address. Here the address moves
// whole to the next line when it does not fit at the end of one, and only an address wider
// than a whole line breaks, just after its "@".

#include <QLabel>

namespace qv::ui {

class QvEmailSentence : public QLabel {
    Q_OBJECT
public:
    explicit QvEmailSentence(QWidget* parent = nullptr);

    // The sentence is before + address + after; without an address it wraps as any text.
    void setSentence(const QString& before, const QString& address, const QString& after);
    // The sentence as written, without the marks that steer the line breaks.
    QString sentence() const { return m_before + m_address + m_after; }

    int heightForWidth(int width) const override;
    // As narrow as the address broken after its "@" allows, not as the address whole.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The text to lay out in a line this wide (the label's contents, margins taken off).
    QString shownFor(int lineWidth) const;
    int lineWidthFor(int width) const;
    int sideSpace() const; // margins left and right

    QString m_before;
    QString m_address;
    QString m_after;
};

} // namespace qv::ui
