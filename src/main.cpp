// CA Vantra: one window showing the embedded page, which reaches the program's commands over the
// command bridge.
//
//   vantra [FICHIER | DOSSIER]...
//
// Files and folders given at launch (the desktop's "Open with") are taken as if they had been
// dropped on the window.

#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/app_context.hpp"
#include "app/startup.hpp"
#include "platform/process.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/command_bridge.hpp"
#include "shell/main_window.hpp"

namespace {

bool has_display() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) return true;
    }
    return false;
}

void report_fatal_start(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    std::fprintf(stderr, "Le lancement de l'application a échoué : %s\n", qPrintable(message));
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    vantra::platform::keep_memory_private();
    if (!has_display()) {
        std::fputs(
            "Le lancement de l'application a échoué : aucun affichage n'est disponible (ni DISPLAY "
            "ni WAYLAND_DISPLAY). Sur une machine sans écran : xvfb-run -a vantra\n",
            stderr);
        return 1;
    }
    // Chromium cannot sandbox its renderers for the root user and refuses to start then.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    vantra::shell::prefer_light_engine();

    vantra::shell::register_app_scheme();
    // Qt ends the process on its own when no window system can be reached: say so in French.
    const QtMessageHandler previous_handler = qInstallMessageHandler(report_fatal_start);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous_handler);
    QApplication::setApplicationName(QStringLiteral("CA Vantra"));
    QApplication::setApplicationVersion(QStringLiteral(VANTRA_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("corvane.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.corvane.vantra"));
    QApplication::setWindowIcon(vantra::shell::application_icon());

    // What remains of the arguments once Qt has taken its own, as the bytes they were given in.
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i) arguments << QByteArray(argv[i]);

    const vantra::AppContext context = vantra::make_system_context();
    vantra::run_startup_step(context);

    vantra::shell::MainWindow window(context);
    std::error_code no_working_dir;
    const std::string working_dir = std::filesystem::current_path(no_working_dir).string();
    window.drop_when_ready(
        vantra::shell::launch_urls(arguments, QByteArray::fromStdString(working_dir)));
    window.show();
    window.raise();
    window.activateWindow();
    const int status = QApplication::exec();

    // An upload still running when the window closes is abandoned rather than waited for.
    if (!window.bridge()->wait_for_commands(2000)) {
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
