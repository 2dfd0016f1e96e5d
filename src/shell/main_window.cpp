/*
 * Turns dropped or command-line files into strings the page can take, prepares the web engine's
 * environment before start-up, and builds the one window around the embedded page. A drop reaches
 * the view's input widget, which the event filter watches; `deliver_drop` turns each local URL
 * into a path through `dropped_path` and `names_folder` and hands both lists to the bridge as a
 * "drop" event. Files given at launch wait in `pending_drop_` until the bridge reports the page
 * ready. The window's placement is read at construction, noted on each move, resize or state
 * change, and written 500 ms after the last change, or at once on close.
 */
#include "shell/main_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "backend/failure_text.hpp"
#include "common/log.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/command_bridge.hpp"
#include "shell/window_style.hpp"

namespace vantra::shell {

namespace {

// A resource that cannot be opened gives an empty string, so the bootstrap below would lack that
// script's part.
QString resource_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The path's bytes as the URL encodes them: toLocalFile() goes through QString, which cannot hold
// bytes that are not UTF-8, and such a path would name no file.
QByteArray path_bytes(const QUrl& url) {
    // FullyEncoded keeps a byte that is not UTF-8 as "%XX", which fromPercentEncoding turns back
    // into the raw byte: "/dir/name%FF.jpg" gives the bytes "/dir/name", 0xFF, ".jpg".
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

}  // namespace

QString dropped_path(const QUrl& url) {
    const QByteArray bytes = path_bytes(url);
    if (bytes.isValidUtf8()) return url.toLocalFile();
    const QString host = url.host(QUrl::FullyEncoded);
    const QString authority = host == QLatin1String("localhost") ? QString() : host;
    return QStringLiteral("file://") + authority +
           QString::fromLatin1(bytes.toPercentEncoding("/"));
}

bool names_folder(const QUrl& url) {
    const QString host = url.host(QUrl::FullyEncoded);
    // A file on another host is no local folder; the commands refuse its path anyway.
    if (!url.isLocalFile() || !(host.isEmpty() || host == QLatin1String("localhost"))) {
        return false;
    }
    // The error_code overload turns a missing or unreadable path into false rather than an
    // exception. is_directory follows a symbolic link to its target.
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(path_bytes(url).toStdString()),
                                         error);
}

namespace {

// Whether an argument is an address ("scheme://…") rather than a path.
bool names_address(const QByteArray& argument) {
    const qsizetype end = argument.indexOf("://");
    if (end <= 0 || !std::isalpha(static_cast<unsigned char>(argument[0]))) return false;
    for (const char c : argument.left(end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

QList<QUrl> launch_urls(const QList<QByteArray>& arguments, const QByteArray& working_dir) {
    QList<QUrl> urls;
    // Until a "--", every argument that begins with '-' is an option and is skipped. After it,
    // "-x.jpg" is a path. An empty argument is skipped in both cases.
    bool options = true;
    for (const QByteArray& argument : arguments) {
        if (argument.isEmpty()) continue;
        if (options && argument == "--") {
            options = false;
            continue;
        }
        if (options && argument.startsWith('-')) continue;
        // An address ("file:///…", "https://…"): only a local file is one of ours.
        if (argument.startsWith("file:") || names_address(argument)) {
            // StrictMode makes a malformed encoding give an invalid URL. Such an argument is
            // dropped, as is any address whose scheme is not a local file.
            const QUrl url = QUrl::fromEncoded(argument, QUrl::StrictMode);
            if (url.isValid() && url.isLocalFile()) urls << url;
            continue;
        }
        // From working_dir "/home/u", "dossier/../a.jpg" becomes "/home/u/dossier/../a.jpg", and
        // lexically_normal turns that into "/home/u/a.jpg". "dossier/" normalises to
        // "/home/u/dossier/"; the loop then strips the trailing '/', but never the root "/"
        // itself.
        const QByteArray absolute =
            argument.startsWith('/') ? argument : working_dir + '/' + argument;
        std::string path = std::filesystem::path(absolute.toStdString()).lexically_normal();
        while (path.size() > 1 && path.ends_with('/')) path.pop_back();
        urls << QUrl::fromEncoded("file://" +
                                  QByteArray::fromStdString(path).toPercentEncoding("/"));
    }
    return urls;
}

QIcon application_icon() {
    return QIcon(QStringLiteral(":/shell/com.corvane.vantra.png"));
}

bool has_gpu_device(const std::filesystem::path& dev) {
    std::error_code error;
    // A missing or unreadable dri folder sets the error, which ends the loop before any entry. The
    // check then falls through to NVIDIA's device.
    for (std::filesystem::directory_iterator it(dev / "dri", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD")) return true;
    }
    return std::filesystem::exists(dev / "nvidiactl", error);
}

void prefer_light_engine() {
    // qEnvironmentVariableIntValue gives 0 when the variable is unset or not a number, so only the
    // exact value 1 skips the whole set-up.
    if (qEnvironmentVariableIntValue("VANTRA_DEFAULT_ENGINE") == 1) return;
    const bool quick_chosen = qEnvironmentVariableIsSet("QT_QUICK_BACKEND") ||
                              qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
    // The software backend is chosen only when the environment names no Quick backend and no GPU
    // device is found.
    if (!quick_chosen && !has_gpu_device()) qputenv("QT_QUICK_BACKEND", "software");

    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // simplified() collapses runs of whitespace, so the flags split into whole tokens. A token
    // matches only when it is exactly "--no-sandbox" or "--no-zygote".
    const QList<QByteArray> given = flags.simplified().split(' ');
    // The engine reads its sandbox switch as "set or not", whatever the value.
    const bool sandbox_off =
        qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") || given.contains("--no-sandbox");
    if (sandbox_off && !given.contains("--no-zygote")) {
        // The separating space is added only after non-blank flags, so an empty variable becomes
        // just "--no-zygote".
        if (!flags.trimmed().isEmpty()) flags += ' ';
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + "--no-zygote");
    }
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return is_app_url(url);
}

MainWindow::MainWindow(const AppContext& context, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("CA Vantra"));
    setWindowIcon(application_icon());
    setMinimumSize(first_window_size);
    // Without a configuration directory, placement_file_ stays empty and the placement is never
    // saved.
    if (const auto dir = context.config_dir()) placement_file_ = *dir / "window.json";
    // Wayland leaves the place of a window to the compositor alone.
    keeps_position_ = !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    // Each note_placement restarts this single-shot timer, so a drag that sends many move events
    // leads to one write, 500 ms after the last of them.
    save_timer_.setSingleShot(true);
    save_timer_.setInterval(500);
    connect(&save_timer_, &QTimer::timeout, this, &MainWindow::save_placement_now);
    place_window();
    // Until the web engine paints its first frame, the window shows its own background: the
    // page's colour, rather than the black of an unpainted surface and then the engine's white.
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(page_background));
    setPalette(colours);
    setAutoFillBackground(true);

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    scheme_handler_ = new AssetSchemeHandler(this);
    // The handler is a child of the window, but it is installed on the shared default profile.
    profile->installUrlSchemeHandler(app_scheme, scheme_handler_);

    auto* page = new AppPage(profile, this);
    page->setBackgroundColor(QColor(page_background));
    // Without this, a file dropped on the view would make the page navigate to it; drops are
    // handled by the event filter instead.
    page->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);

    bridge_ = new CommandBridge(context, this);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), bridge_);
    page->setWebChannel(channel);

    QWebEngineScript bootstrap;
    bootstrap.setName(QStringLiteral("vantra-bridge"));
    // qwebchannel.js and the bootstrap run together at document creation, in the main world of the
    // top frame only, before any of the page's own scripts.
    bootstrap.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bootstrap.setWorldId(QWebEngineScript::MainWorld);
    bootstrap.setRunsOnSubFrames(false);
    bootstrap.setSourceCode(resource_text(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                            QStringLiteral("\n") +
                            resource_text(QStringLiteral(":/shell/bridge_bootstrap.js")));
    page->scripts().insert(bootstrap);

    view_ = new QWebEngineView(this);
    view_->setAutoFillBackground(true);  // takes the window's palette
    view_->setPage(page);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // The widget that receives the view's input exists only once a page is shown, and may be
    // replaced later: follow its creation.
    view_->installEventFilter(this);
    connect(bridge_, &CommandBridge::windowMoveRequested, this, &MainWindow::start_window_move);
    // Files queued by drop_when_ready before this point are handed to the page once its channel is
    // up.
    connect(bridge_, &CommandBridge::pageBecameReady, this, [this] {
        page_ready_ = true;
        deliver_pending_drop();
    });

    apply_platform_window_style(*this);
    view_->setUrl(app_url());
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent* event) {
    if (bridge_->uploads_running()) {
        QMessageBox question(QMessageBox::Question, QStringLiteral("CA Vantra"),
                             QStringLiteral("Des fichiers sont en cours d'envoi."),
                             QMessageBox::NoButton, this);
        question.setInformativeText(QStringLiteral(
            "Si vous fermez, aucun nouveau fichier ne part ; ceux en cours d'envoi seront "
            "vérifiés sur le serveur au prochain envoi."));
        // Each answer has its key (Alt+F, Alt+C); Escape and Enter keep sending.
        QPushButton* close =
            question.addButton(QStringLiteral("&Fermer quand même"), QMessageBox::DestructiveRole);
        QPushButton* keep =
            question.addButton(QStringLiteral("&Continuer l'envoi"), QMessageBox::RejectRole);
        question.setDefaultButton(keep);
        question.exec();
        // Any answer other than the close button keeps the window open, including Escape, Enter or
        // dismissing the box.
        if (question.clickedButton() != close) {
            event->ignore();
            return;
        }
        bridge_->stop_uploads();
    }
    event->accept();
    // The placement is written now, without waiting for the timer.
    save_placement_now();
}

void MainWindow::place_window() {
    const std::optional<WindowPlacement> saved =
        placement_file_.empty() ? std::nullopt : load_placement(placement_file_);
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens << screen->availableGeometry();
    }
    // fit_placement gets the saved placement and each screen's available area. Where only the
    // window system places windows, the position is dropped. saved_ records what the file held, so
    // an unchanged placement is not written again.
    placement_ = fit_placement(saved, screens);
    if (!keeps_position_) placement_.position.reset();
    saved_ = saved;
    resize(placement_.size);
    if (placement_.position) move(*placement_.position);
    if (placement_.maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

// The size and place of the window as it stands, kept for the next launch once it has settled;
// those of a maximised window are the ones it goes back to.
void MainWindow::note_placement() {
    if (!isVisible()) return;
    const Qt::WindowStates state = windowState();
    // A hidden or minimised window records nothing. A maximised or full-screen one only sets the
    // flag, keeping the size and place it goes back to.
    if (state & Qt::WindowMinimized) return;
    placement_.maximized = (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
    if (!placement_.maximized) {
        placement_.size = size();
        if (keeps_position_) placement_.position = pos();
    }
    save_timer_.start();
}

void MainWindow::save_placement_now() {
    save_timer_.stop();
    // Nothing is written when there is no file or nothing has changed since the last write.
    if (placement_file_.empty() || placement_ == saved_) return;
    if (const auto saved = save_placement(placement_file_, placement_); !saved) {
        // Said once, and not tried again: a folder that cannot be written to stays so.
        applog(explain(saved.error().within("Taille de la fenêtre non enregistrée")));
        // Clearing the path turns off every later save in this run.
        placement_file_.clear();
        return;
    }
    saved_ = placement_;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    note_placement();
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    note_placement();
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) note_placement();
}

void MainWindow::drop_when_ready(const QList<QUrl>& urls) {
    // Calls made before the page is ready add up; they are delivered together as one drop.
    pending_drop_ << urls;
    deliver_pending_drop();
}

void MainWindow::deliver_pending_drop() {
    if (!page_ready_ || pending_drop_.isEmpty()) return;
    // std::exchange empties the queue before the drop is delivered, so a second call cannot
    // deliver the same files again.
    deliver_drop(std::exchange(pending_drop_, {}));
}

void MainWindow::deliver_drop(const QList<QUrl>& urls) {
    QStringList paths;
    QStringList folders;
    for (const QUrl& url : urls) {
        // A URL that is not local is skipped. `folders` holds the same strings as `paths`, for the
        // entries that are folders.
        if (!url.isLocalFile()) continue;
        paths << dropped_path(url);
        if (names_folder(url)) folders << paths.last();
    }
    bridge_->emit_drop(paths, folders);
}

void MainWindow::watch_input_widget(QObject* widget) {
    // A null or repeated widget is ignored. input_widget_ is a QPointer, so it clears itself when
    // the widget is destroyed.
    if (!widget || widget == input_widget_) return;
    input_widget_ = widget;
    widget->installEventFilter(this);
}

void MainWindow::start_window_move() {
    // The page asks after its own mousedown: the button may already be up again.
    if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
    QWindow* window = windowHandle();
    // startSystemMove gives false where the window system cannot move the window; the filter then
    // moves it by hand.
    if (window && window->startSystemMove()) return;
    // No window manager to do it: follow the pointer until the button is released.
    moving_ = true;
    // The pointer's offset from the frame's corner, so the window keeps the same grip point while
    // it follows the pointer.
    move_offset_ = QCursor::pos() - frameGeometry().topLeft();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::ChildAdded) {
        // The focus proxy is checked as well, since it may be the widget that actually takes
        // input. Returning false lets the view see its own ChildAdded event.
        watch_input_widget(static_cast<QChildEvent*>(event)->child());
        if (view_->focusProxy()) watch_input_widget(view_->focusProxy());
        return false;
    }
    if (watched != input_widget_) return QWidget::eventFilter(watched, event);

    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            // Accepting a copy on each enter and move lets the drop happen. The page is told of
            // the drag once per enter.
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
            if (event->type() == QEvent::DragEnter) {
                bridge_->emit_event(QStringLiteral("drag-enter"), QStringLiteral("{}"));
            }
            return true;
        }
        case QEvent::DragLeave:
            event->accept();
            bridge_->emit_event(QStringLiteral("drag-leave"), QStringLiteral("{}"));
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            // A drop without MIME data still reaches the page, as empty lists.
            const QList<QUrl> urls = drop->mimeData() ? drop->mimeData()->urls() : QList<QUrl>();
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            deliver_drop(urls);
            return true;
        }
        case QEvent::MouseMove:
            // The left button is no longer held: the move stops, and the event goes on to the
            // view.
            if (moving_ && !(static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton)) {
                moving_ = false;  // released where this widget did not see it
                break;
            }
            if (moving_) {
                move(QCursor::pos() - move_offset_);
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            // The release that ends a manual move is consumed, so the page does not see it.
            if (moving_) {
                moving_ = false;
                return true;
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace vantra::shell
