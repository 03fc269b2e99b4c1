// qv-gallery <page> <out.png> [width height [data]]: draws one page of the kit's samples into a
// PNG of that size, so the kit's look can be checked without the application.

#include "pages.h"
#include "ui/theme.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace {

QString pageNames() {
    QStringList names;
    for (const auto& page : qv::gallery::pages())
        names << QString::fromLatin1(page.name);
    return names.join(QLatin1Char(' '));
}

int usage(const QString& problem) {
    std::fprintf(stderr, "%s\nUsage: qv-gallery <page> <out.png> [width height [data]]\nPages: %s\n",
                 qPrintable(problem), qPrintable(pageNames()));
    return 2;
}

int positive(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value > 0 && value <= 8000 ? value : 0;
}

} // namespace

int main(int argc, char** argv) {
    // Draws off screen unless a platform was asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qv::ui::qvInstallTheme(app);

    const QStringList args = QApplication::arguments().mid(1);
    if (args.size() != 2 && args.size() != 4 && args.size() != 5)
        return usage(
            QStringLiteral("Give a page and a PNG file, and optionally a width, a height and the page's data."));
    const qv::gallery::Page* page = nullptr;
    const QList<qv::gallery::Page> all = qv::gallery::pages();
    for (const auto& candidate : all)
        if (args[0] == QLatin1String(candidate.name))
            page = &candidate;
    if (page == nullptr)
        return usage(QStringLiteral("Unknown page \"%1\".").arg(args[0]));
    const int width = args.size() >= 4 ? positive(args[2]) : 1000;
    const int height = args.size() >= 4 ? positive(args[3]) : 720;
    if (width == 0 || height == 0)
        return usage(QStringLiteral("The width and height are whole numbers from 1 to 8000."));

    std::unique_ptr<QWidget> widget(page->build(args.size() == 5 ? args[4] : QString()));
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->resize(width, height);
    widget->show();
    widget->activateWindow();
    QApplication::setActiveWindow(widget.get());
    if (auto* focus = widget->findChild<QWidget*>(QString::fromLatin1(qv::gallery::kFocusName)))
        focus->setFocus(Qt::OtherFocusReason);
    QApplication::processEvents();
    // Work put off to the next turn and short slide-ins finish before the picture.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();

    QImage image = widget->grab().toImage();
    if (image.size() != QSize(width, height))
        image = image.scaled(width, height);
    if (!image.save(args[1], "PNG")) {
        std::fprintf(stderr, "Could not write %s\n", qPrintable(args[1]));
        return 1;
    }
    return 0;
}
