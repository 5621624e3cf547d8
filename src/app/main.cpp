#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ui/zok_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    zok::ZOKApp window;
    window.show();
    const int result = application.exec();
    // Background threads may still run: end without joining them and without
    // letting static destructors run under their feet.
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(result);
}
