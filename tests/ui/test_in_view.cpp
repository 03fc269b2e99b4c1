// What the person has to see stays in view inside a scrolling page: the field that takes the
// keyboard, the line being typed in a growing text box, and after a refused act the field that
// mends it with the sentence beside it.

#include "async/start.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "support/posted_turns.h"
#include "ui/basic_components.h"
#include "ui/focus_order.h"
#include "ui/form_inputs.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace qv::ui;

namespace {

QCoro::Task<void> awaitPage(QCoro::Task<PageResult> task) {
    co_await std::move(task);
}

// The kit's form field that holds the edit.
QvField* fieldHolding(const QWidget* edit) {
    for (QWidget* up = edit->parentWidget(); up != nullptr; up = up->parentWidget())
        if (auto* field = qobject_cast<QvField*>(up))
            return field;
    return nullptr;
}

} // namespace

class TestInView : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::async::FakeScheduler> m_scheduler;
    std::unique_ptr<QWidget> m_window;
    QvNavigator* m_nav = nullptr;

private slots:
    void initTestCase() {
        qvLoadFonts();
        // From here on the focus is followed and ringed, as the application does it.
        qvInstallTheme(*qApp);
    }
    void init() {
        m_scheduler = std::make_unique<qv::async::FakeScheduler>();
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_nav = new QvNavigator(*m_scheduler, m_window.get());
        layout->addWidget(m_nav);
        m_nav->setRoot(new QWidget);
        m_window->resize(800, 600);
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }
    void cleanup() {
        m_window.reset();
        m_scheduler.reset();
    }

    // A field that takes the focus comes into view whole, however it got it; one already in
    // view moves nothing.
    void aFocusedFieldComesIntoView_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("fromTheBottom");
        QTest::addColumn<bool>("byTab");
        QTest::addColumn<bool>("moves");
        QTest::newRow("above the fold, given the focus") << "field-2" << true << false << true;
        QTest::newRow("below the fold, by Tab") << "field-26" << false << true << true;
        QTest::newRow("in view already") << "field-0" << false << false << false;
    }
    void aFocusedFieldComesIntoView() {
        QFETCH(QString, target);
        QFETCH(bool, fromTheBottom);
        QFETCH(bool, byTab);
        QFETCH(bool, moves);
        QScrollArea* scroll = pushScrollingPage();
        QScrollBar* bar = scroll->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        if (byTab) {
            const int number = target.mid(6).toInt();
            m_window->findChild<QLineEdit*>(QStringLiteral("field-%1").arg(number - 1))->setFocus();
        }
        QVERIFY(qv::test::runPostedTurns(2));
        bar->setValue(fromTheBottom ? bar->maximum() : 0);
        const int before = bar->value();
        auto* field = m_window->findChild<QLineEdit*>(target);
        if (byTab)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        else
            field->setFocus();
        QCOMPARE(QApplication::focusWidget(), field);
        QTRY_VERIFY(qv::test::wholeInView(fieldHolding(field)));
        QVERIFY(qv::test::runPostedTurns(2));
        QCOMPARE(bar->value() != before, moves);
    }

    // A text box that grows as lines are typed keeps the line being typed in view.
    void aGrowingTextBoxKeepsTheTypedLineInView() {
        QScrollArea* scroll = pushScrollingPage();
        auto* notes = m_window->findChild<QPlainTextEdit*>("notes");
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        notes->setFocus();
        QTRY_VERIFY(qv::test::wholeInView(notes->viewport(), notes->cursorRect()));
        for (int line = 1; line <= 45; ++line) {
            QTest::keyClicks(notes, QStringLiteral("line %1").arg(line));
            QTest::keyClick(notes, Qt::Key_Return);
            QTRY_VERIFY2(qv::test::wholeInView(notes->viewport(), notes->cursorRect()),
                         qPrintable(QStringLiteral("line %1").arg(line)));
        }
        QVERIFY(notes->height() > scroll->viewport()->height());
    }

    // After a refused act the keyboard is on what mends it, whole in view with the sentence
    // beside it, wherever the person had scrolled: the field the sentence is about (the first
    // down the page of several; a password's text selected); a field too far from the sentence
    // to be seen with it says the sentence on its own error line, for as long as the page shows
    // it; a button far from it leaves the keyboard to the sentence, and so does no field.
    void aRefusalHandsTheKeyboardToWhatMendsIt_data() {
        QTest::addColumn<QStringList>("refused");
        QTest::addColumn<int>("scrolledTo"); // the field in view when the act was refused
        QTest::addColumn<QString>("focused");
        QTest::addColumn<bool>("echoed"); // the field's error line carries the sentence
        QTest::newRow("no field") << QStringList() << 3 << "refusal" << false;
        QTest::newRow("a field near it") << QStringList{"field-29"} << 3 << "field-29" << false;
        QTest::newRow("a field far from it") << QStringList{"field-0"} << 29 << "field-0" << true;
        QTest::newRow("two fields, the lower named first")
            << QStringList{"field-24", "field-6"} << 0 << "field-6" << true;
        QTest::newRow("a password far from it") << QStringList{"password"} << 29 << "password" << true;
        QTest::newRow("a button near it") << QStringList{"near-button"} << 0 << "near-button" << false;
        QTest::newRow("a button far from it") << QStringList{"far-button"} << 29 << "refusal" << false;
        // A row of choices is a field: its first choice with none chosen, else the chosen one.
        QTest::newRow("a row of choices far from it") << QStringList{"choices"} << 29 << "choice-a" << true;
        QTest::newRow("a row of choices, one chosen") << QStringList{"choice-a"} << 29 << "choice-b" << true;
        QTest::newRow("a spin box far from it") << QStringList{"count"} << 29 << "count" << true;
    }
    void aRefusalHandsTheKeyboardToWhatMendsIt() {
        QFETCH(QStringList, refused);
        QFETCH(int, scrolledTo);
        QFETCH(QString, focused);
        QFETCH(bool, echoed);
        QScrollArea* scroll = pushScrollingPage();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        auto* password = m_window->findChild<QLineEdit*>("password");
        password->setText("wrong one");
        m_window->findChild<QLineEdit*>(QStringLiteral("field-%1").arg(scrolledTo))->setFocus();
        QVERIFY(qv::test::runPostedTurns(2));
        auto* refusal = m_window->findChild<QLabel*>("refusal");
        refusal->show(); // shown by the action, not yet placed
        if (QTest::currentDataTag() == QByteArray("a row of choices, one chosen"))
            m_window->findChild<QPushButton*>("choice-b")->setChecked(true);
        QList<QWidget*> fields;
        for (const QString& name : std::as_const(refused))
            fields << m_window->findChild<QWidget*>(name);
        qvShowRefusal(refusal, fields);
        QWidget* now = m_window->findChild<QWidget*>(focused);
        QVERIFY(now != nullptr);
        // A spin box hands the keyboard on to the text inside it.
        QVERIFY2(QApplication::focusWidget() != nullptr &&
                     (QApplication::focusWidget() == now || QApplication::focusWidget() == now->focusProxy()),
                 qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "none"));
        now = QApplication::focusWidget();
        // What holds the keyboard and the sentence are both whole in view, now and once the
        // layouts the act set off are redone.
        const auto checkInView = [&] {
            QvField* field = fieldHolding(now);
            QWidget* shown = field != nullptr ? static_cast<QWidget*>(field) : now;
            QVERIFY2(qv::test::wholeInView(shown), qPrintable(qv::test::cutOffBy(shown)));
            if (echoed)
                QCOMPARE(field->message(), refusal->text());
            else
                QVERIFY2(qv::test::wholeInView(refusal), qPrintable(qv::test::cutOffBy(refusal)));
        };
        checkInView();
        QVERIFY(qv::test::runPostedTurns(2));
        checkInView();
        QCOMPARE(QApplication::focusWidget(), now);
        if (now == password)
            QCOMPARE(password->selectedText(), QStringLiteral("wrong one"));
        if (now == refusal) {
            // Read, the sentence lets the keyboard go on and is a text again, no stop.
            QTest::keyClick(now, Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != refusal);
            QCOMPARE(refusal->focusPolicy(), Qt::NoFocus);
        }
        if (!echoed)
            return;
        qv::test::savePicture(m_window.get(), QStringLiteral("refusal-echoed-on-%1").arg(focused), QSize(800, 600));
        // Typing keeps the sentence while the page shows it, once all that the typing set off
        // has run; the page taking it down takes the field's line with it.
        QvField* field = fieldHolding(now);
        QTest::keyClicks(now, "1");
        QVERIFY(qv::test::runPostedTurns(3));
        QCOMPARE(field->message(), refusal->text());
        refusal->hide();
        QVERIFY(!field->error().has_value());
        QCOMPARE(field->message(), QString());
    }

    // The sentence a far field repeats lasts as long as the page shows it, however the page
    // takes it down or the person's mending makes it clear it (a choice, a spin box's key or
    // arrow); a group's own sentence line is repeated by a field within the group.
    void anEchoLastsAsLongAsItsSentence_data() {
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("ending"); // what the page does to the sentence
        QTest::newRow("hidden through what holds it") << "field-0"
                                                      << "refusal"
                                                      << "hide the box";
        QTest::newRow("reworded in place") << "field-0"
                                           << "refusal"
                                           << "reword";
        QTest::newRow("a choice made, the page clears it") << "choices"
                                                           << "refusal"
                                                           << "choose";
        QTest::newRow("a spin box edited, the page clears it") << "count"
                                                               << "refusal"
                                                               << "count";
        QTest::newRow("a spin box's arrow clicked, the page clears it") << "count"
                                                                        << "refusal"
                                                                        << "arrow";
        QTest::newRow("a group's sentence far below its field") << "group-field"
                                                                << "group"
                                                                << "reword group";
    }
    void anEchoLastsAsLongAsItsSentence() {
        QFETCH(QString, refused);
        QFETCH(QString, notice);
        QFETCH(QString, ending);
        QScrollArea* scroll = pushScrollingPage();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        auto* refusal = m_window->findChild<QvSentenceLine*>("refusal");
        auto* groupSentence = m_window->findChild<QvSentenceLine*>("group-sentence");
        QvSentenceLine* sentence = notice == "group" ? groupSentence : refusal;
        sentence->setSentence(notice == "group" ? "Months must be between 0 and 11." : "Choose the patient’s gender.");
        sentence->show();
        // The page clears its sentence once the person has mended the field.
        for (auto* choice : m_window->findChildren<QPushButton*>(QRegularExpression("^choice-")))
            QObject::connect(choice, &QPushButton::clicked, refusal, [refusal] { refusal->setSentence(QString()); });
        auto* count = m_window->findChild<QSpinBox*>("count");
        QObject::connect(count, &QSpinBox::valueChanged, refusal, [refusal] { refusal->setSentence(QString()); });
        qvShowRefusal(sentence, m_window->findChild<QWidget*>(refused));
        QWidget* now = QApplication::focusWidget();
        QVERIFY(now != nullptr);
        QvField* field = fieldHolding(now);
        QVERIFY(field != nullptr);
        QCOMPARE(field->message(), sentence->text());
        QVERIFY(qv::test::runPostedTurns(2));
        QCOMPARE(field->message(), sentence->text());
        if (ending == "hide the box") {
            m_window->findChild<QWidget*>("refusal-box")->hide();
        } else if (ending == "reword") {
            refusal->setSentence("That code has already been used.");
        } else if (ending == "choose") {
            QTest::mouseClick(m_window->findChild<QPushButton*>("choice-c"), Qt::LeftButton);
        } else if (ending == "count") {
            QTest::keyClick(now, Qt::Key_Up);
        } else if (ending == "arrow") {
            // The up arrow at the spin box's right, in its upper half.
            QTest::mouseClick(count, Qt::LeftButton, {}, QPoint(count->width() - 6, count->height() / 4));
            QCOMPARE(count->value(), 1);
        } else {
            groupSentence->setSentence(QString());
        }
        QTRY_COMPARE(field->message(), QString());
        QVERIFY(!field->error().has_value());
    }

    // A refusal that comes late moves the keyboard only while it is still where the act left it.
    // On a page a dialog now lies over it moves nothing: the keyboard stays in the dialog, and the
    // sentence does not become a stop that outlives it. After the person has moved the keyboard
    // on within the page by Tab or a click, nothing moves and nothing scrolls.
    void aLateRefusalMovesNothingOncePlacedElsewhere_data() {
        QTest::addColumn<QString>("meanwhile"); // "dialog", "tab", "click" or "wait"
        QTest::addColumn<QString>("refused");
        QTest::newRow("beneath a dialog, no field") << "dialog" << QString();
        QTest::newRow("beneath a dialog, a field") << "dialog"
                                                   << "field-0";
        QTest::newRow("beneath a dialog, a button far from it") << "dialog"
                                                                << "far-button";
        QTest::newRow("tabbed on, a field far above") << "tab"
                                                      << "field-0";
        QTest::newRow("tabbed on, no field") << "tab" << QString();
        QTest::newRow("clicked into another field, a field far above") << "click"
                                                                       << "field-0";
        QTest::newRow("waited on the pressed button, a field far above") << "wait"
                                                                         << "field-0";
    }
    void aLateRefusalMovesNothingOncePlacedElsewhere() {
        QFETCH(QString, meanwhile);
        QFETCH(QString, refused);
        QScrollArea* scroll = pushScrollingPage();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        QWidget* page = m_nav->topPage();
        auto* refusal = m_window->findChild<QLabel*>("refusal");
        QWidget* target = refused.isEmpty() ? nullptr : m_window->findChild<QWidget*>(refused);
        if (meanwhile == "dialog") {
            auto* panel = new QWidget;
            QPointer<QPushButton> close = new QPushButton("Close", panel);
            (new QVBoxLayout(panel))->addWidget(close);
            QObject::connect(close, &QPushButton::clicked, panel, [this, panel] { m_nav->closeDialog(panel); });
            qv::async::start(awaitPage(m_nav->showDialog(panel)));
            QTRY_COMPARE(QApplication::focusWidget(), close.data());
            refusal->show();
            qvShowRefusal(refusal, target);
            QCOMPARE(QApplication::focusWidget(), close.data());
            QCOMPARE(refusal->focusPolicy(), Qt::NoFocus);
            QTest::keyClick(close, Qt::Key_Space);
            QTRY_VERIFY(!close);
            QVERIFY(!qvTabStops(page).contains(refusal));
            QCOMPARE(refusal->focusPolicy(), Qt::NoFocus);
            return;
        }
        // The person presses Save near the foot, and the answer is awaited.
        auto* save = m_window->findChild<QPushButton*>("near-button");
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QVERIFY(qv::test::runPostedTurns(2));
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), save);
        QWidget* placed = save;
        if (meanwhile == "tab") {
            QTest::keyClick(save, Qt::Key_Backtab);
            placed = m_window->findChild<QWidget*>("notes");
        } else if (meanwhile == "click") {
            placed = m_window->findChild<QWidget*>("field-29");
            QTest::mouseClick(placed, Qt::LeftButton);
        }
        QCOMPARE(QApplication::focusWidget(), placed);
        QVERIFY(qv::test::runPostedTurns(2));
        const int before = scroll->verticalScrollBar()->value();
        refusal->show();
        qvShowRefusal(refusal, target);
        QVERIFY(qv::test::runPostedTurns(2));
        if (meanwhile == "wait") {
            // Still where the act left it: the answer takes the keyboard to what mends it.
            QCOMPARE(QApplication::focusWidget(), target);
            return;
        }
        QCOMPARE(QApplication::focusWidget(), placed);
        QCOMPARE(scroll->verticalScrollBar()->value(), before);
        if (target != nullptr)
            QCOMPARE(fieldHolding(target)->message(), QString());
        QCOMPARE(refusal->focusPolicy(), Qt::NoFocus);
    }

    // A question's Go back hands the keyboard to the field the question is about, in view and
    // its text selected, not back to the button that asked; nothing takes it away afterwards.
    // A field made inactive while the question was open hands it to the next field down the
    // page; with none after it, the keyboard stays where the closing question left it.
    void aQuestionsGoBackLandsOnItsField_data() {
        QTest::addColumn<QString>("askedAbout");
        QTest::addColumn<bool>("inactive");
        QTest::addColumn<QString>("focused");
        QTest::newRow("its field") << "field-27" << false << "field-27";
        QTest::newRow("its field made inactive") << "field-27" << true << "field-28";
        QTest::newRow("the last field made inactive") << "notes" << true << "near-button";
    }
    void aQuestionsGoBackLandsOnItsField() {
        QFETCH(QString, askedAbout);
        QFETCH(bool, inactive);
        QFETCH(QString, focused);
        QScrollArea* scroll = pushScrollingPage();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        auto* field = m_window->findChild<QWidget*>(askedAbout);
        auto* refusal = m_window->findChild<QLabel*>("refusal");
        refusal->show();
        if (auto* line = qobject_cast<QLineEdit*>(field))
            line->setText("0");
        auto* ask = m_window->findChild<QPushButton*>("near-button");
        ask->setFocus();
        QVERIFY(qv::test::runPostedTurns(2));
        auto* panel = new QWidget;
        auto* back = new QPushButton("Go back", panel);
        (new QVBoxLayout(panel))->addWidget(back);
        QObject::connect(back, &QPushButton::clicked, panel, [this, panel] { m_nav->closeDialog(panel); });
        bool answered = false;
        qv::async::start([](QCoro::Task<PageResult> asking, QWidget* field, bool* done) -> QCoro::Task<void> {
            co_await std::move(asking);
            qvGoBackTo(field, true);
            *done = true;
        }(m_nav->showDialog(panel), field, &answered));
        QTRY_VERIFY(back->isVisible());
        field->setEnabled(!inactive);
        scroll->verticalScrollBar()->setValue(0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(answered);
        QWidget* now = m_window->findChild<QWidget*>(focused);
        QCOMPARE(QApplication::focusWidget(), now);
        if (now == field)
            QCOMPARE(static_cast<QLineEdit*>(now)->selectedText(), QStringLiteral("0"));
        QVERIFY(qv::test::runPostedTurns(3));
        QCOMPARE(QApplication::focusWidget(), now);
        QWidget* shown = fieldHolding(now) != nullptr ? fieldHolding(now) : now;
        QVERIFY2(qv::test::wholeInView(shown), qPrintable(qv::test::cutOffBy(shown)));
    }

private:
    // A page over the root: a scrolling column of thirty labelled fields, a password among
    // them, a text box that grows with its text, two buttons, and a sentence at the foot that
    // is hidden until shown.
    // Three choices side by side, at most one chosen.
    class ChoiceRow : public QvChoiceRow {
    public:
        ChoiceRow() {
            setObjectName("choices");
            auto* line = new QHBoxLayout(this);
            line->setContentsMargins(0, 0, 0, 0);
            for (const char* name : {"a", "b", "c"}) {
                auto* choice = new QPushButton(QString::fromLatin1(name).toUpper(), this);
                choice->setObjectName(QStringLiteral("choice-") + QString::fromLatin1(name));
                choice->setCheckable(true);
                choice->setAutoExclusive(true);
                line->addWidget(choice);
                m_choices << choice;
            }
        }
        QList<QAbstractButton*> choices() const override { return m_choices; }

    private:
        QList<QAbstractButton*> m_choices;
    };

    // A group of fields under a heading, its own sentence line far below its field.
    static QWidget* group() {
        auto* group = new QWidget;
        group->setObjectName("group");
        auto* column = new QVBoxLayout(group);
        column->addWidget(new QLabel("Date of birth or age *"));
        auto* edit = new QLineEdit;
        edit->setObjectName("group-field");
        column->addWidget(new QvField("Months", edit));
        column->addWidget(new QLabel("or the age"));
        column->addSpacing(900);
        auto* sentence = new QvSentenceLine;
        sentence->setObjectName("group-sentence");
        sentence->hide();
        column->addWidget(sentence);
        return group;
    }

    QScrollArea* pushScrollingPage() {
        auto* page = new QWidget;
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(page);
        scroll->setWidgetResizable(true);
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        const auto addField = [&](const QString& name, const QString& label) {
            auto* edit = new QLineEdit;
            edit->setObjectName(name);
            column->addWidget(new QvField(label, edit));
            return edit;
        };
        auto* far = new QPushButton("Check now", body);
        far->setObjectName("far-button");
        column->addWidget(far);
        for (int i = 0; i < 30; ++i) {
            addField(QStringLiteral("field-%1").arg(i), QStringLiteral("Field %1").arg(i));
            if (i == 1) {
                addField("password", "Password")->setEchoMode(QLineEdit::Password);
                column->addWidget(new QvField("Choices", new ChoiceRow));
                auto* count = new QSpinBox;
                count->setObjectName("count");
                column->addWidget(new QvField("Count", count));
                column->addWidget(group());
            }
        }
        auto* notes = new QPlainTextEdit(body);
        notes->setObjectName("notes");
        notes->setTabChangesFocus(true);
        notes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        const auto fit = [notes] {
            notes->setFixedHeight(int(notes->document()->size().height() * notes->fontMetrics().lineSpacing()) + 16);
        };
        QObject::connect(notes, &QPlainTextEdit::textChanged, notes, fit);
        fit();
        column->addWidget(notes);
        auto* near = new QPushButton("Save", body);
        near->setObjectName("near-button");
        column->addWidget(near);
        // The sentence in a box of its own, as a page's notice sits in a panel.
        auto* box = new QWidget(body);
        box->setObjectName("refusal-box");
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        auto* refusal = new QvSentenceLine(box);
        refusal->setSentence("That code has already been used.");
        refusal->setObjectName("refusal");
        refusal->hide();
        boxLayout->addWidget(refusal);
        column->addWidget(box);
        scroll->setWidget(body);
        pageLayout->addWidget(scroll);
        qv::async::start(awaitPage(m_nav->push(page)));
        return scroll;
    }
};

QTEST_MAIN(TestInView)
#include "test_in_view.moc"
