#pragma once

// Pictures of widgets for a person to look at: screen tests render their pages at the widths
// the screens are laid out for and save them beside the build, in pictures/<program>/.

#include <QSize>
#include <QString>

class QWidget;

namespace qv::test {

// The folder the pictures of this test program go to (made when missing).
QString picturesFolder();

// Lays the widget out at `size` as a top-level window of its own (offscreen), lets pending
// events and layouts settle, and saves its grab as <name>.png. Returns the file's path.
// The widget keeps the size afterwards; a widget that cannot shrink to the width fails the
// test with a sentence naming its minimum width.
QString savePicture(QWidget* widget, const QString& name, QSize size);

} // namespace qv::test
