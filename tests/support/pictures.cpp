/*
 * Renders a widget at a given size and writes its grab as a PNG into a folder named after the
 * running test executable, so programs with different names keep their pictures apart.
 */
#include "support/pictures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QPixmap>
#include <QTest>
#include <QWidget>

namespace qv::test {

QString picturesFolder() {
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    const QString folder = QDir(QStringLiteral(QV_PICTURES_DIR)).filePath(program);
    QDir().mkpath(folder);
    return folder;
}

QString savePicture(QWidget* widget, const QString& name, QSize size) {
    widget->resize(size);
    widget->show();
    // Activating a layout can post further layout requests, so a few rounds let nested layouts
    // settle before the width is measured.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        if (widget->layout() != nullptr)
            widget->layout()->activate();
    }
    const int least = widget->minimumSizeHint().width();
    if (widget->width() > size.width() || least > size.width()) {
        // qFail records the failure without leaving the function, so the picture is still saved.
        QTest::qFail(qPrintable(QStringLiteral("%1 needs at least %2 px, asked %3").arg(name).arg(least).arg(size.width())),
                     __FILE__, __LINE__);
    }
    const QString path = QDir(picturesFolder()).filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

} // namespace qv::test
