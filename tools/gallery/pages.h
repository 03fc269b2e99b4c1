#pragma once

// The gallery's pages: each builds one widget of kit samples for a person to look at.

#include <QList>
#include <QString>

class QWidget;

namespace qv::gallery {

struct Page {
    const char* name;
    // The argument is the page's optional data (the QR page's text); a child named
    // kFocusName takes the keyboard focus.
    QWidget* (*build)(const QString& argument);
};

inline constexpr const char* kFocusName = "gallery-focus";

// The window plumbing's pages (pages_window.cpp).
QWidget* dialogPage(const QString& argument);
QWidget* snackBarPage(const QString& argument);
QWidget* railPage(const QString& argument);
QWidget* railSheetPage(const QString& argument);
QWidget* networkWarningPage(const QString& argument);

// The form inputs' pages (pages_forms.cpp).
QWidget* agePage(const QString& argument);
QWidget* followUpsPage(const QString& argument);

// Every page, in the order they are listed.
QList<Page> pages();

} // namespace qv::gallery
