#include <QApplication>
#include <QSettings>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "ui/zok_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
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
