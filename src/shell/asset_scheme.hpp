#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace vantra::shell {

// The page's own origin: vantra://app/index.html and the other assets of ui/assets.txt, served from
// the resources compiled into the program.
inline constexpr char app_scheme[] = "vantra";
QUrl app_url(const QString& path = QStringLiteral("/index.html"));
bool is_app_url(const QUrl& url);

// Registers the scheme with the web engine; must run before the application object exists.
void register_app_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace vantra::shell
