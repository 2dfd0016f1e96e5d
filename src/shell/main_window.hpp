#pragma once

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include "app/app_context.hpp"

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

// A page that stays on the application's own origin: any other navigation is refused, and links
// reach the browser only through the open_url command.
class AppPage : public QWebEnginePage {
    Q_OBJECT
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

// The one window: 360 × 472, fixed, the embedded page filling it.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(const AppContext& context, QWidget* parent = nullptr);
    ~MainWindow() override;

    QWebEngineView* view() const { return view_; }
    CommandBridge* bridge() const { return bridge_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void watch_input_widget(QObject* widget);
    void start_window_move();

    QWebEngineView* view_ = nullptr;
    CommandBridge* bridge_ = nullptr;
    AssetSchemeHandler* scheme_handler_ = nullptr;
    QPointer<QObject> input_widget_;
    bool moving_ = false;  // moving by hand, where the window system cannot
    QPoint move_offset_;
};

}  // namespace vantra::shell
