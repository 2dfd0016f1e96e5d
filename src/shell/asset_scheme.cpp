#include "shell/asset_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vantra::shell {

namespace {

struct Asset {
    const char* path;
    const char* mime_type;
};

constexpr Asset assets[] = {
    {"/index.html", "text/html;charset=utf-8"},    {"/styles.css", "text/css;charset=utf-8"},
    {"/main.js", "text/javascript;charset=utf-8"}, {"/pdf_icon.svg", "image/svg+xml"},
    {"/logo_corvane.svg", "image/svg+xml"},
};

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
    // local scheme load file:// resources as well.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!is_app_url(url) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    for (const Asset& asset : assets) {
        if (url.path() != QLatin1String(asset.path)) continue;
        QFile file(QStringLiteral(":/ui") + url.path());
        if (!file.open(QIODevice::ReadOnly)) break;
        auto* buffer = new QBuffer(job);  // freed with the job
        buffer->setData(file.readAll());
        buffer->open(QIODevice::ReadOnly);
        job->reply(asset.mime_type, buffer);
        return;
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

}  // namespace vantra::shell
