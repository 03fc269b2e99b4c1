// qv-gallery <page> <out.png> [width height [data]]: draws one page of the kit's samples into a
// PNG of that size, so the kit's look can be checked without the application. The page is laid
// out at that size and nothing else: a page that needs more room is refused with the room it
// needs, never drawn larger and shrunk, so a narrow picture shows the real narrow layout.

#include "pages.h"
#include "ui/theme.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QWidgetItem>

#include <algorithm>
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

// How much room the page lacks at its present size: the largest shortfall of any shown widget
// against the least size its layout can work with (and, for wrapping text, the height its
// width asks for). Widgets placed by hand (the navigator's pages) are squeezed without a
// word from Qt, so every level is looked at, not only the top.
struct Shortfall {
    QSize lack{0, 0};
    QWidget* widest = nullptr; // the widget that lacks the most width, or else height
};

QString describe(const QWidget* widget) {
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QStringLiteral(" \"%1\"").arg(widget->objectName());
    return text;
}

Shortfall shortfall(QWidget* top) {
    Shortfall result;
    QSize& lack = result.lack;
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(top) || widget->layout() == nullptr)
            continue;
        const QSize least = QWidgetItem(widget).minimumSize();
        // Wrapping text needs the height of its lines at the width it has, which may be less
        // than its least height at its least width.
        const int height = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width()) : least.height();
        if (least.width() - widget->width() > lack.width() ||
            (lack.width() <= 0 && height - widget->height() > lack.height()))
            result.widest = widget;
        lack.setWidth(std::max(lack.width(), least.width() - widget->width()));
        lack.setHeight(std::max(lack.height(), height - widget->height()));
    }
    return result;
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

    // QV_GALLERY_DEBUG lists every shown widget's least and present size, to find what holds a
    // page wide.
    if (qEnvironmentVariableIsSet("QV_GALLERY_DEBUG"))
        for (QWidget* w : widget->findChildren<QWidget*>())
            if (w->isVisibleTo(widget.get()))
                std::fprintf(stderr, "%s %s min %dx%d size %dx%d hfw %d\n", w->metaObject()->className(),
                             qPrintable(w->objectName()), QWidgetItem(w).minimumSize().width(),
                             QWidgetItem(w).minimumSize().height(), w->width(), w->height(),
                             w->hasHeightForWidth() ? w->heightForWidth(w->width()) : -1);
    const Shortfall found = shortfall(widget.get());
    const QSize lack = found.lack.expandedTo(widget->minimumSize() - QSize(width, height));
    if (lack.width() > 0 || lack.height() > 0) {
        // Named in one sentence so the gallery's test can show it as its failure.
        const QString tightest =
            found.widest != nullptr ? QStringLiteral(" (short of room: %1)").arg(describe(found.widest)) : QString();
        if (lack.width() > 0)
            std::fprintf(stderr, "The page \"%s\" cannot be laid out %d wide: it needs at least %d.%s\n", page->name,
                         width, width + lack.width(), qPrintable(tightest));
        else
            std::fprintf(stderr, "The page \"%s\" cannot be laid out %d high at %d wide: it needs at least %d.%s\n",
                         page->name, height, width, height + lack.height(), qPrintable(tightest));
        return 1;
    }
    const QImage image = widget->grab().toImage();
    if (image.size() != QSize(width, height)) {
        std::fprintf(stderr, "The page \"%s\" was drawn %dx%d, not %dx%d.\n", page->name, image.width(), image.height(),
                     width, height);
        return 1;
    }
    if (!image.save(args[1], "PNG")) {
        std::fprintf(stderr, "Could not write %s\n", qPrintable(args[1]));
        return 1;
    }
    return 0;
}
