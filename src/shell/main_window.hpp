#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <filesystem>
#include <optional>

#include "app/app_context.hpp"
#include "shell/window_placement.hpp"

class QWebEngineView;

namespace vantra::shell {

class AssetSchemeHandler;
class CommandBridge;

// The page's background colour (--bg in ui/styles.css), which the window and the view show
// before the page has painted.
inline constexpr QRgb page_background = qRgb(0xf5, 0xf5, 0xf7);

// The string the page receives for a dropped local file: its absolute path when the path's bytes
// are UTF-8, otherwise a file URL ("file:///dir/name%FF.jpg") with every byte outside the
// unreserved characters and "/" percent-encoded, which the commands decode back to those bytes.
QString dropped_path(const QUrl& url);

// Whether a dropped local URL names a folder (or a link to one), which the page sends as a batch
// of its files.
bool names_folder(const QUrl& url);

// The local file URLs of the paths given on the command line (a launch from the desktop's "Open
// with", or `vantra a.jpg dossier/`), in order: a relative path is taken from `working_dir`, "."
// and ".." are resolved by name and a trailing "/" is dropped; a "file:" URL is taken as it is.
// The bytes of a path are kept whatever they are. Arguments that begin with "-" before a "--" are
// options, not paths: they are left out.
QList<QUrl> launch_urls(const QList<QByteArray>& arguments, const QByteArray& working_dir);

// The application's icon (the one the desktop entry names), for its windows.
QIcon application_icon();

// Whether the machine offers a GPU to draw with: a DRM device under `dev`/dri, or NVIDIA's own
// device.
bool has_gpu_device(const std::filesystem::path& dev = "/dev");

// Sets the web engine up, before the application object exists (it reads this set-up once), to
// leave out what costs memory and start-up time where that loses nothing. What the environment
// gives already is kept:
// - without a GPU, Qt Quick's software backend draws the view and the engine renders without
//   OpenGL, which would only run through Mesa's software rasteriser there, at a higher cost;
// - with the engine's sandbox off (as for root), Chromium starts its helper processes directly:
//   its zygotes serve the sandbox only.
// VANTRA_DEFAULT_ENGINE=1 leaves the engine as Qt sets it up (to compare, or should a machine
// draw badly this way).
void prefer_light_engine();

// A page that stays on the application's own origin: any other navigation is refused, and links
// reach the browser only through the open_url command.
class AppPage : public QWebEnginePage {
    Q_OBJECT
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

// The one window, the embedded page filling it: 360 × 472 at its first launch and at least that,
// then as large and where it was left (window.json in the configuration directory).
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(const AppContext& context, QWidget* parent = nullptr);
    ~MainWindow() override;

    QWebEngineView* view() const { return view_; }
    CommandBridge* bridge() const { return bridge_; }

    // Files to hand to the page as a drop, once it is ready to take one (those the program was
    // launched with).
    void drop_when_ready(const QList<QUrl>& urls);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Closing while files are being sent asks first; once it closes, no new file starts.
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void watch_input_widget(QObject* widget);
    void start_window_move();
    void deliver_drop(const QList<QUrl>& urls);
    void deliver_pending_drop();
    void place_window();
    void note_placement();
    void save_placement_now();

    QWebEngineView* view_ = nullptr;
    CommandBridge* bridge_ = nullptr;
    AssetSchemeHandler* scheme_handler_ = nullptr;
    QPointer<QObject> input_widget_;
    bool moving_ = false;  // moving by hand, where the window system cannot
    QPoint move_offset_;

    bool page_ready_ = false;
    QList<QUrl> pending_drop_;

    std::filesystem::path placement_file_;  // empty without a configuration directory
    WindowPlacement placement_;             // the window's size and place when not maximised
    std::optional<WindowPlacement> saved_;  // what window.json holds
    bool keeps_position_ = true;            // false where the window system alone places windows
    QTimer save_timer_;                     // one write after a move or a resize has settled
};

}  // namespace vantra::shell
