// A wrapped sentence naming an e-mail address, narrowed step by step in a layout as a window
// is: the address never breaks at a dot or a hyphen, breaks after its "@" only while it is
// wider than a line, and the label is always as tall as the lines it shows.

#include "support/label_lines.h"
#include "support/test_support.h"
#include "ui/email_sentence.h"
#include "ui/theme.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QtTest>

using qv::ui::QvEmailSentence;

class TestEmailSentence : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::ui::qvInstallTheme(*qApp); }

    void theAddressKeepsTogetherAtEveryWidth_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("dots and a hyphen") << "reception.desk@sunrise-family-clinic.in";
        QTest::newRow("digits after the dot") << "desk.24x7@clinic-7.co.in";
        QTest::newRow("no @") << "desk.sunrise-clinic";
    }
    void theAddressKeepsTogetherAtEveryWidth() {
        QFETCH(QString, address);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QvEmailSentence(&window);
        const QString before = QStringLiteral("Vostrel sent a six-digit code to ");
        const QString after = QStringLiteral(". It expires in ten minutes.");
        label->setSentence(before, address, after);
        layout->addWidget(label);
        layout->addStretch(1);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(label->sentence(), before + address + after);
        QCOMPARE(label->accessibleName(), label->sentence());

        const qsizetype at = address.indexOf(QLatin1Char('@'));
        bool brokeAtAt = false;
        for (int width = 420; width >= 160; width -= 4) {
            window.resize(width, 400);
            QCoreApplication::processEvents();
            const QString where = QStringLiteral("at %1: ").arg(width);
            const QStringList lines = qv::test::shownLines(label);
            QCOMPARE(lines.join(QString()), label->sentence());
            const QList<qsizetype> breaks = qv::test::breaksInside(lines, label->sentence(), address);
            const bool fits =
                label->fontMetrics().horizontalAdvance(address + QStringLiteral(".")) <= label->contentsRect().width();
            if (fits || at < 0)
                QVERIFY2(breaks.isEmpty(), qPrintable(where + lines.join(QLatin1Char('|'))));
            else
                QVERIFY2(breaks == QList<qsizetype>{at + 1}, qPrintable(where + lines.join(QLatin1Char('|'))));
            brokeAtAt = brokeAtAt || !breaks.isEmpty();
            // As tall as the lines it shows: none cut off, no blank line below them.
            const QRect shown = label->fontMetrics().boundingRect(QRect(0, 0, label->contentsRect().width(), 10'000),
                                                                  Qt::TextWordWrap, label->text());
            QCOMPARE(label->height(), shown.height());
        }
        // The narrowest widths are narrower than the address.
        QCOMPARE(brokeAtAt, at >= 0);
    }

    // Without an address the sentence wraps as any text does.
    void aSentenceWithoutAnAddress() {
        QvEmailSentence label;
        label.setSentence(QStringLiteral("Enter the six-digit code we emailed you."), QString(), QString());
        QCOMPARE(label.text(), QStringLiteral("Enter the six-digit code we emailed you."));
        QCOMPARE(label.sentence(), label.text());
    }
};

QTEST_MAIN(TestEmailSentence)
#include "test_email_sentence.moc"
