// Renders the main window to a PNG: zok_screenshot OUTPUT.png [TAB_INDEX]
#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "ui/recording_dialogs.h"
#include "ui/zok_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: zok_screenshot OUTPUT.png [TAB_INDEX]\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    const int tab = argc == 3 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;

    // No modal dialog may wait for a click on a screen nobody sees.
    zok::ZOKApp window({.dialogs = std::make_shared<zok::test::RecordingDialogs>()});
    window.notebook()->setCurrentIndex(tab);
    window.show();

    int result = 1;
    // Grab once the window has been laid out and painted.
    QTimer::singleShot(500, &window, [&] {
        if (window.grab().save(output, "PNG")) {
            result = 0;
        } else {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        }
        application.quit();
    });
    application.exec();
    return result;
}
