#pragma once

// The lines a wrapped label shows at its present width, as a person reads them: laid out as
// the label lays out its text, with the invisible marks that steer line breaks left out.

#include <QLabel>
#include <QStringList>
#include <QTextLayout>

namespace qv::test {

inline QStringList shownLines(const QLabel* label) {
    QTextLayout layout(label->text(), label->font());
    QTextOption option(label->alignment());
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->contentsRect().width());
        QString text = label->text().mid(line.textStart(), line.textLength());
        text.remove(QChar(0x2060)); // word joiner
        text.remove(QChar(0x200B)); // zero-width space
        lines << text;
    }
    layout.endLayout();
    return lines;
}

// Where lines begin inside `part` of the label's sentence (offsets into `part`; a line that
// begins just after it counts too, so a full stop carried alone to the next line shows).
inline QList<qsizetype> breaksInside(const QStringList& lines, const QString& sentence, const QString& part) {
    const qsizetype start = sentence.indexOf(part);
    QList<qsizetype> breaks;
    qsizetype offset = 0;
    for (const QString& line : lines) {
        if (start >= 0 && offset > start && offset <= start + part.size())
            breaks << offset - start;
        offset += line.size();
    }
    return breaks;
}

} // namespace qv::test
