#include "ui/refusal_parts.h"

namespace qv::ui {

QvSentenceLine::QvSentenceLine(QWidget* parent)
    : QLabel(parent) {
    // Its sentences may come from a server: shown as they read.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

void QvSentenceLine::setSentence(const QString& sentence) {
    if (sentence == text())
        return;
    setText(sentence);
    emit sentenceChanged();
}

QMetaObject::Connection QvSentenceLine::onSentenceChanged(QObject* receiver, std::function<void()> changed) {
    return connect(this, &QvSentenceLine::sentenceChanged, receiver, std::move(changed));
}

} // namespace qv::ui
