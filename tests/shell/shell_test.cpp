// The window's bridge, asset scheme and drop handling, inside a real web engine.

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>

#include "app/app_context.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/command_bridge.hpp"
#include "shell/main_window.hpp"

using vantra::shell::MainWindow;

class ShellTest : public QObject {
    Q_OBJECT

  private:
    QVariant evaluate(const QString& script) {
        QVariant result;
        bool done = false;
        window_->view()->page()->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            qWarning("script timed out: %s", qPrintable(script));
        return result;
    }

    // Waits until `expression` (JavaScript) is truthy; its last value.
    QVariant wait_for(const QString& expression) {
        QVariant value;
        (void)QTest::qWaitFor(
            [&] {
                value = evaluate("!!(" + expression + ")");
                return value.isValid() && value.toBool();
            },
            15000);
        return value;
    }

    void send_drop(const QList<QUrl>& urls) {
        QWidget* target = window_->view()->focusProxy();
        QVERIFY(target);
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint point(180, 200);
        QDragEnterEvent enter(point, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(point), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        QVERIFY(drop.isAccepted());
    }

    QTemporaryDir dir_;
    vantra::AppContext context_;
    std::unique_ptr<MainWindow> window_;

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        context_ = vantra::make_system_context();
        const std::string config = (dir_.path() + "/config").toStdString();
        context_.config_dir = [config]() -> vantra::Result<std::filesystem::path> {
            return config;
        };
        window_ = std::make_unique<MainWindow>(context_);
        QSignalSpy loaded(window_->view(), &QWebEngineView::loadFinished);
        window_->show();
        QVERIFY(loaded.wait(30000));
        QCOMPARE(loaded.first().first().toBool(), true);
        QCOMPARE(window_->view()->url(), vantra::shell::app_url());
        // Record what the page's listeners receive.
        evaluate(
            "window.__events = [];"
            "['drag-enter','drag-leave','drop'].forEach(n => vantra.listen(n, p => "
            "__events.push([n, p])));");
    }

    void windowIsFixedAtItsSize() {
        QCOMPARE(window_->windowTitle(), QStringLiteral("CA Vantra"));
        QCOMPARE(window_->size(), QSize(360, 472));
        QCOMPARE(window_->minimumSize(), window_->maximumSize());
        QVERIFY(!(window_->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window_->windowFlags() & Qt::WindowMinimizeButtonHint);
    }

    void assetsAreServedWithTheirTypes() {
        const QString check = QStringLiteral(
            "(() => { const r = new XMLHttpRequest(); r.open('GET', '%1', false);"
            " try { r.send(); } catch (e) { return 'error'; }"
            " return r.status + ' ' + r.getResponseHeader('Content-Type'); })()");
        QCOMPARE(evaluate(check.arg("/styles.css")).toString(),
                 QStringLiteral("200 text/css; charset=utf-8"));
        QCOMPARE(evaluate(check.arg("/main.js")).toString(),
                 QStringLiteral("200 text/javascript; charset=utf-8"));
        QCOMPARE(evaluate(check.arg("/pdf_icon.svg")).toString(),
                 QStringLiteral("200 image/svg+xml"));
        QCOMPARE(evaluate(check.arg("/secret.txt")).toString(), QStringLiteral("error"));
    }

    void invokeAnswersAndRejects() {
        evaluate(
            "window.__answers = {};"
            "vantra.invoke('inspect_file', {path: '/tmp/photo.tiff'}).then(r => __answers.a = "
            "['ok', r], e => __answers.a = ['ko', e]);"
            "vantra.invoke('nope', {}).then(r => __answers.b = ['ok', r], e => __answers.b = "
            "['ko', e]);"
            "vantra.invoke('preview_file', {path: '/x/y.pdf'}).then(r => __answers.c = ['ok', r], "
            "e => __answers.c = ['ko', e]);");
        QVERIFY(wait_for("__answers.a && __answers.b && __answers.c").toBool());
        QCOMPARE(
            evaluate("JSON.stringify(__answers.a)").toString(),
            QStringLiteral(
                R"(["ko","Format non pris en charge (photo.tiff) : seuls les fichiers JPEG, PNG et PDF sont acceptés."])"));
        QCOMPARE(evaluate("JSON.stringify(__answers.b)").toString(),
                 QStringLiteral(R"(["ko","Commande inconnue : « nope »."])"));
        QCOMPARE(evaluate("JSON.stringify(__answers.c)").toString(),
                 QStringLiteral(R"(["ok",null])"));
    }

    void dropsReachThePageWithAbsolutePaths() {
        const QString first = dir_.path() + "/2019.12.3 recto.jpg";
        const QString second = dir_.path() + "/été 2.png";
        evaluate("__events.length = 0");
        send_drop({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second),
                   QUrl(QStringLiteral("https://example.org/x.jpg"))});
        QVERIFY(wait_for("__events.length >= 2").toBool());
        const auto events =
            QJsonDocument::fromJson(evaluate("JSON.stringify(__events)").toString().toUtf8())
                .array();
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].toArray()[0].toString(), QStringLiteral("drag-enter"));
        QCOMPARE(events[1].toArray()[0].toString(), QStringLiteral("drop"));
        const QJsonArray paths = events[1].toArray()[1].toObject()["paths"].toArray();
        QCOMPARE(paths, QJsonArray({first, second}));
        // Two files at once: the page refuses them; the view never navigated to a file.
        QCOMPARE(evaluate("document.getElementById('status').textContent").toString(),
                 QStringLiteral("Déposez un seul fichier à la fois."));
        QCOMPARE(window_->view()->url(), vantra::shell::app_url());
    }

    void aDroppedFileGoesThroughInspectionAndPreview() {
        const QString path = dir_.path() + "/IMG_0042 face.png";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8B"
                                   "QDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
        file.close();
        send_drop({QUrl::fromLocalFile(path)});
        QVERIFY(wait_for("document.getElementById('dropzone').classList.contains('has-image')")
                    .toBool());
        QCOMPARE(evaluate("document.getElementById('dropzone-file').textContent").toString(),
                 QStringLiteral("IMG_0042 face.png"));
        QCOMPARE(evaluate("document.getElementById('idno').value").toString(),
                 QStringLiteral("IMG_0042"));
        // The upload that follows every accepted drop answered too (with whatever error this
        // unconfigured profile gets), and the button is usable again.
        QVERIFY(wait_for("document.getElementById('upload-btn').textContent === 'Uploader' && "
                         "document.getElementById('status').textContent !== ''")
                    .toBool());
    }

    void dragLeaveClearsTheHighlight() {
        QWidget* target = window_->view()->focusProxy();
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile("/tmp/a.jpg")});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QVERIFY(wait_for("document.getElementById('dropzone').classList.contains('dragover')")
                    .toBool());
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(target, &leave);
        QVERIFY(wait_for("!document.getElementById('dropzone').classList.contains('dragover')")
                    .toBool());
    }

    void navigationAwayIsRefused() {
        evaluate("location.href = 'https://example.org/'");
        QTest::qWait(500);
        QCOMPARE(window_->view()->url(), vantra::shell::app_url());
        QVERIFY(evaluate("typeof window.vantra.invoke === 'function'").toBool());
        // A frame of another origin gets no bridge.
        QVERIFY(
            wait_for("(() => { const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
                     " document.body.appendChild(f); window.__frame = f; return true; })()")
                .toBool());
        QVERIFY(wait_for("__frame.contentWindow.document.readyState === 'complete'").toBool());
        QCOMPARE(evaluate("typeof __frame.contentWindow.vantra").toString(),
                 QStringLiteral("undefined"));
    }

    void cleanupTestCase() {
        window_->bridge()->wait_for_commands(30000);
        window_.reset();
    }
};

int main(int argc, char** argv) {
    vantra::shell::register_app_scheme();
    QApplication app(argc, argv);
    ShellTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
