#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "ui/zok_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // Qt's own buttons and dialogs (the folder chooser, "OK") in the user's
    // language, where Qt's translations are installed.
    QTranslator qt_texts;
    if (qt_texts.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qt_texts);
    }
    // The user's own settings file, ~/.config/ZOK/ZOK.conf on Linux.
    zok::ZOKApp window(
        {.settings = std::make_shared<QSettings>(QStringLiteral("ZOK"), QStringLiteral("ZOK"))});
    window.show();
    const int result = application.exec();
    // Background threads may still run: end without joining them and without
    // letting static destructors run under their feet.
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(result);
}
