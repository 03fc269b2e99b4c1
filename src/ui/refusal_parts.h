#pragma once

// What a page's widgets tell the refusal kit (qvShowRefusal) about themselves, so that it never
// has to work it out from the shape of the widget tree: a notice tells the sentence it says and
// when that changes or goes; a row of choices says it is one and which choices it holds.

#include <QAbstractButton>
#include <QLabel>
#include <QList>
#include <QMetaObject>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv::ui {

// A notice as the refusal kit hears it: the sentence it shows now (empty when it says nothing),
// and word each time that sentence changes or goes. A field far from the notice repeats the
// sentence for exactly as long as it stands.
class QvTellsSentence {
public:
    virtual QString sentence() const = 0;
    // Calls `changed` on `receiver`'s thread each time the sentence changes (gone included).
    virtual QMetaObject::Connection onSentenceChanged(QObject* receiver, std::function<void()> changed) = 0;

protected:
    QvTellsSentence() = default;
    QvTellsSentence(const QvTellsSentence&) = default;
    QvTellsSentence& operator=(const QvTellsSentence&) = default;
    ~QvTellsSentence() = default;
};

// A line that says a page's sentence (a refusal, an answer): plain text, word-wrapped. Its words
// are set through setSentence, which tells the kit; showing and hiding it stays the page's.
class QvSentenceLine : public QLabel, public QvTellsSentence {
    Q_OBJECT
public:
    explicit QvSentenceLine(QWidget* parent = nullptr);
    void setSentence(const QString& sentence);
    QString sentence() const override { return text(); }
    QMetaObject::Connection onSentenceChanged(QObject* receiver, std::function<void()> changed) override;

signals:
    void sentenceChanged();
};

// A row of choices side by side (a gender's segments, a filter bar's chips). To the refusal kit
// it is a field like a text box: its chosen choice, else its first, takes the keyboard, and the
// row comes into view whole with its label.
class QvChoiceRow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // The choices, in the order they stand.
    virtual QList<QAbstractButton*> choices() const = 0;
    virtual bool isChosen(const QAbstractButton* choice) const { return choice->isChecked(); }
};

} // namespace qv::ui
