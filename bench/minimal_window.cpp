// vantra-bench-minimal-window: the engine's floor for the window figures. A bare Qt WebEngine
// view of the window's size showing the same page (the files of ui/, from the disk), with no
// bridge, no custom scheme and no settings: what any program that shows this page pays.
//
//   vantra-bench-minimal-window <path of ui/index.html>

#include <unistd.h>

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vantra-bench-minimal-window <index.html>\n", stderr);
        return 2;
    }
    // As the window does: Chromium refuses to start its sandbox for root.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    const QUrl page = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QWebEngineView view;
    view.setFixedSize(360, 472);
    view.load(page);
    view.show();
    return QApplication::exec();
}
