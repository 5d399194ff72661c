#include "gui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

TQtTranslations::TQtTranslations(const QLocale& locale) {
    // qtbase holds the widgets' texts; the meta catalogue "qt" would also pull in modules this program lacks.
    loaded_ = translator_.load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
              QCoreApplication::installTranslator(&translator_);
}

TQtTranslations::~TQtTranslations() {
    if (loaded_)
        QCoreApplication::removeTranslator(&translator_);
}
