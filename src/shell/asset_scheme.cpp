#include "shell/asset_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vantra::shell {

namespace {

// The type of each kind of asset, by the extension of its name. The assets themselves are the
// resources under ":/ui", made from the list ui/assets.txt.
struct AssetType {
    const char* extension;
    const char* mime_type;
};

constexpr AssetType asset_types[] = {
    {".html", "text/html;charset=utf-8"},
    {".css", "text/css;charset=utf-8"},
    {".js", "text/javascript;charset=utf-8"},
    {".svg", "image/svg+xml"},
};

const char* mime_type_of(const QString& path) {
    for (const AssetType& type : asset_types) {
        if (path.endsWith(QLatin1String(type.extension))) return type.mime_type;
    }
    return nullptr;
}

// Whether a page address's path names a file under ":/ui" and nothing else: absolute, made of
// names only (no empty, "." or ".." step that could lead out of the page's assets).
bool is_asset_path(const QString& path) {
    if (!path.startsWith(QLatin1Char('/'))) return false;
    const QStringList steps = path.mid(1).split(QLatin1Char('/'));
    for (const QString& step : steps) {
        if (step.isEmpty() || step == QLatin1String(".") || step == QLatin1String(".."))
            return false;
    }
    return true;
}

}  // namespace

QUrl app_url(const QString& path) {
    QUrl url;
    url.setScheme(QString::fromLatin1(app_scheme));
    url.setHost(QStringLiteral("app"));
    url.setPath(path);
    return url;
}

bool is_app_url(const QUrl& url) {
    return url.scheme() == QLatin1String(app_scheme) && url.host() == QLatin1String("app");
}

void register_app_scheme() {
    QWebEngineUrlScheme scheme(app_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // The page reaches local files only through the commands, never by loading a file:// address
    // itself: neither LocalAccessAllowed nor LocalScheme, since the engine lets a document of a
    // local scheme load file:// resources as well. CorsEnabled: the page's scripts are modules,
    // which the engine loads in CORS mode.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    const QString path = url.path();
    const char* mime_type = mime_type_of(path);
    if (!is_app_url(url) || job->requestMethod() != "GET" || !is_asset_path(path) ||
        mime_type == nullptr) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    const QString resource = QStringLiteral(":/ui") + path;
    QFile file(resource);
    if (!QFileInfo(resource).isFile() || !file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);  // freed with the job
    buffer->setData(file.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime_type, buffer);
}

}  // namespace vantra::shell
