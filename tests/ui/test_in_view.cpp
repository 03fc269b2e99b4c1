// What the person has to see stays in view inside a scrolling page: the field that takes the
// keyboard, the line being typed in a growing text box, and after a refused act the field that
// mends it with the sentence beside it.

#include "async/start.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "support/posted_turns.h"
#include "ui/basic_components.h"
#include "ui/form_inputs.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCoroTask>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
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
        QTest::newRow("in view already") << "field-3" << false << false << false;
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
        QList<QWidget*> fields;
        for (const QString& name : std::as_const(refused))
            fields << m_window->findChild<QWidget*>(name);
        qvShowRefusal(refusal, fields);
        QWidget* now = QApplication::focusWidget();
        QVERIFY(now != nullptr);
        QCOMPARE(now->objectName(), focused);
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
        // Typing keeps the sentence while the page shows it; the page taking it down takes
        // the field's line with it.
        QvField* field = fieldHolding(now);
        QTest::keyClicks(now, "x");
        QCOMPARE(field->message(), refusal->text());
        refusal->hide();
        QVERIFY(!field->error().has_value());
        QCOMPARE(field->message(), QString());
    }

    // A question's Go back hands the keyboard to the field the question is about, in view and
    // its text selected, not back to the button that asked; nothing takes it away afterwards.
    void aQuestionsGoBackLandsOnItsField() {
        QScrollArea* scroll = pushScrollingPage();
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        auto* amount = m_window->findChild<QLineEdit*>("field-27");
        amount->setText("0");
        auto* ask = m_window->findChild<QPushButton*>("near-button");
        ask->setFocus();
        QVERIFY(qv::test::runPostedTurns(2));
        auto* panel = new QWidget;
        auto* back = new QPushButton("Go back", panel);
        (new QVBoxLayout(panel))->addWidget(back);
        QObject::connect(back, &QPushButton::clicked, panel, [this, panel] { m_nav->closeDialog(panel); });
        bool answered = false;
        qv::async::start([](QCoro::Task<PageResult> asking, QLineEdit* field, bool* done) -> QCoro::Task<void> {
            co_await std::move(asking);
            qvGoBackTo(field, true);
            *done = true;
        }(m_nav->showDialog(panel), amount, &answered));
        QTRY_VERIFY(back->isVisible());
        scroll->verticalScrollBar()->setValue(0);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(answered);
        QCOMPARE(QApplication::focusWidget(), amount);
        QCOMPARE(amount->selectedText(), QStringLiteral("0"));
        QVERIFY(qv::test::runPostedTurns(3));
        QCOMPARE(QApplication::focusWidget(), amount);
        QVERIFY2(qv::test::wholeInView(fieldHolding(amount)), qPrintable(qv::test::cutOffBy(amount)));
    }

private:
    // A page over the root: a scrolling column of thirty labelled fields, a password among
    // them, a text box that grows with its text, two buttons, and a sentence at the foot that
    // is hidden until shown.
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
            if (i == 1)
                addField("password", "Password")->setEchoMode(QLineEdit::Password);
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
        auto* refusal = new QLabel("That code has already been used.", body);
        refusal->setObjectName("refusal");
        refusal->hide();
        column->addWidget(refusal);
        scroll->setWidget(body);
        pageLayout->addWidget(scroll);
        qv::async::start(awaitPage(m_nav->push(page)));
        return scroll;
    }
};

QTEST_MAIN(TestInView)
#include "test_in_view.moc"
