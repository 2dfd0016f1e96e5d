// The window's bridge, asset scheme and drop handling, inside a real web engine.

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "app/app_context.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/command_bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/window_placement.hpp"

using vantra::shell::MainWindow;
using vantra::shell::WindowPlacement;

// This lets std::optional<WindowPlacement> travel in the data columns of the placement tests,
// which QTest keeps in QVariant.
Q_DECLARE_METATYPE(std::optional<WindowPlacement>)

class ShellTest : public QObject {
    Q_OBJECT

  private:
    // Runs a script in the page and spins the event loop until its asynchronous callback fires,
    // for up to 10 s. After a timeout only a warning is printed and the result is an invalid
    // QVariant, so callers see an empty value rather than a failure.
    static QVariant evaluate_in(QWebEnginePage* page, const QString& script) {
        QVariant result;
        bool done = false;
        page->runJavaScript(script, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            qWarning("script timed out: %s", qPrintable(script));
        return result;
    }

    // Same, in the main window's page, where the bridge and the listeners installed by
    // initTestCase live.
    QVariant evaluate(const QString& script) {
        return evaluate_in(window_->view()->page(), script);
    }

    // A document of the application's origin that states no policy of its own (one of the
    // pictures, opened as a page of its own), so that what it may load is what the scheme allows.
    std::unique_ptr<QWebEnginePage> bare_app_document() {
        // The page gets its own instance in the default profile. The first argument of the first
        // loadFinished signal is its ok flag. If the load does not finish within 30 s, or reports
        // failure, the result is nullptr, which callers check with QVERIFY.
        auto page = std::make_unique<QWebEnginePage>(QWebEngineProfile::defaultProfile());
        QSignalSpy loaded(page.get(), &QWebEnginePage::loadFinished);
        page->load(vantra::shell::app_url(QStringLiteral("/pdf_icon.svg")));
        if (!loaded.wait(30000) || !loaded.first().first().toBool()) return nullptr;
        return page;
    }

    // The temporary folder's path as bytes, checked to need no percent-encoding in a file URL,
    // so that the URLs below can be written out by hand.
    QByteArray plain_dir() {
        const QByteArray dir = QFile::encodeName(dir_.path());
        for (const char c : dir) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || QByteArray("/-._~").contains(c);
            if (!plain)
                qFatal("temporary folder with an unexpected character: %s", dir.constData());
        }
        return dir;
    }

    // The same bytes are written wherever a picture file is needed. The preview test expects the
    // page's data URL to begin with the same base64 text.
    static QByteArray one_pixel_png() {
        return QByteArray::fromBase64(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU"
            "5E"
            "rkJggg==");
    }

    // Waits until `expression` (JavaScript) is truthy; its last value.
    QVariant wait_for(const QString& expression) {
        // Polls for up to 15 s, and each poll is a full evaluate. The double negation turns any
        // JavaScript value into a boolean, so a poll that times out (an invalid value) or gives
        // false keeps polling. The last value is returned even after the timeout, which is why
        // callers wrap it in QVERIFY(...toBool()).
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
        // Events go to the view's focus proxy, the widget through which the web engine receives
        // input.
        QWidget* target = window_->view()->focusProxy();
        QVERIFY(target);
        QMimeData mime;
        mime.setUrls(urls);
        // One point serves for both events, and the drop is sent only after the enter was
        // accepted, as in a real drag. Each QVERIFY records a failure if the page refused either
        // event.
        const QPoint point(180, 200);
        QDragEnterEvent enter(point, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(point), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        QVERIFY(drop.isAccepted());
    }

    // The page's assets, as ui/assets.txt lists them (the list that the program's resources are
    // made from): paths relative to ui/.
    static QStringList listed_assets() {
        // VANTRA_UI_DIR is a string macro naming the ui/ folder. Lines are trimmed, and blank
        // lines and lines starting with '#' are skipped. A missing list yields no assets, which
        // then fails the check that index.html and the others are listed.
        QFile list(QStringLiteral(VANTRA_UI_DIR "/assets.txt"));
        if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
        QStringList assets;
        for (const QString& line : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'))) {
            const QString path = line.trimmed();
            if (!path.isEmpty() && !path.startsWith(QLatin1Char('#'))) assets << path;
        }
        return assets;
    }

    // The config folder lives inside the temporary folder, so the run reads and writes window.json
    // only there.
    std::filesystem::path config_dir() const { return (dir_.path() + "/config").toStdString(); }

    // dir_ owns the temporary folder that every test writes into. context_ and window_ are built
    // once in initTestCase and shared by all tests, which run in declaration order. A test that
    // resizes the window or fills __events therefore leaves that state to the tests after it.
    QTemporaryDir dir_;
    vantra::AppContext context_;
    std::unique_ptr<MainWindow> window_;

  private slots:
    // The system context gets its config_dir replaced by one that always returns the temporary
    // config folder. This happens before the window is built, because MainWindow applies the saved
    // placement as it is constructed, as theWindowOpensAsItWasLeft shows.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        context_ = vantra::make_system_context();
        const std::filesystem::path config = config_dir();
        std::filesystem::create_directories(config);
        context_.config_dir = [config]() -> vantra::Result<std::filesystem::path> {
            return config;
        };
        window_ = std::make_unique<MainWindow>(context_);
        // The spy is connected before show(), so a load that finishes quickly is not missed.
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

    // At its first launch (no window.json yet) the window has the size the page is laid out for,
    // which is also its smallest; it may grow and be maximised. Its icon is the application's.
    void windowOpensAtItsFirstSizeAndMayGrow() {
        // These sizes hold only while no window.json exists, which is why this test comes before
        // theWindowOpensAsItWasLeft.
        QCOMPARE(window_->windowTitle(), QStringLiteral("CA Vantra"));
        QCOMPARE(window_->size(), QSize(360, 472));
        QCOMPARE(window_->minimumSize(), QSize(360, 472));
        QCOMPARE(window_->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QVERIFY(window_->windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(window_->windowFlags() & Qt::WindowMinimizeButtonHint);

        const QIcon icon = window_->windowIcon();
        // Only one size is offered, so pixmap(256, 256) returns it unscaled and the sampled pixel
        // positions are exact.
        QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(256, 256)});
        const QImage image = icon.pixmap(QSize(256, 256)).toImage();
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);                    // a rounded corner
        QCOMPARE(image.pixelColor(128, 20), QColor(0x00, 0x71, 0xe3));  // the blue ground
        QCOMPARE(image.pixelColor(128, 80), QColor(Qt::white));         // the pediment
    }

    void windowAndViewShowThePageBackgroundBeforeItPaints() {
        const QColor window = window_->palette().color(QPalette::Window);
        // The palette colour is rewritten as the rgb() text that getComputedStyle returns, so the
        // window, the view, the page and the body can all be compared with one value.
        const QString as_css = QStringLiteral("rgb(%1, %2, %3)")
                                   .arg(window.red())
                                   .arg(window.green())
                                   .arg(window.blue());
        QCOMPARE(as_css, QStringLiteral("rgb(245, 245, 247)"));
        QCOMPARE(evaluate("getComputedStyle(document.body).backgroundColor").toString(), as_css);
        QVERIFY(window_->autoFillBackground());
        QVERIFY(window_->view()->autoFillBackground());
        QCOMPARE(window_->view()->palette().color(QPalette::Window), window);
        QCOMPARE(window_->view()->page()->backgroundColor(), window);
    }

    void assetsAreServedWithTheirTypes() {
        // The page's own policy forbids it any request: ask from a document without it.
        const auto document = bare_app_document();
        QVERIFY(document);
        // check returns "status Content-Type", or "error" when the synchronous send throws, which
        // is how a refused or unknown URL shows up. body returns the response text, for comparison
        // with the file on disk.
        const QString check = QStringLiteral(
            "(() => { const r = new XMLHttpRequest(); r.open('GET', '%1', false);"
            " try { r.send(); } catch (e) { return 'error'; }"
            " return r.status + ' ' + r.getResponseHeader('Content-Type'); })()");
        const QString body = QStringLiteral(
            "(() => { const r = new XMLHttpRequest(); r.open('GET', '%1', false); r.send();"
            " return r.responseText; })()");
        // What each kind of asset is served as, by the extension of its name.
        const std::map<QString, QString> types = {
            {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
            {QStringLiteral("css"), QStringLiteral("text/css; charset=utf-8")},
            {QStringLiteral("js"), QStringLiteral("text/javascript; charset=utf-8")},
            {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        };
        // The three assets the page cannot run without must be listed. An empty or unreadable list
        // therefore fails here instead of passing with nothing to check.
        const QStringList assets = listed_assets();
        for (const char* needed : {"index.html", "styles.css", "js/main.js"})
            QVERIFY2(assets.contains(QLatin1String(needed)), needed);
        for (const QString& asset : assets) {
            // Every listed asset must have one of the four known extensions, since each one is
            // checked against its expected Content-Type.
            const auto type = types.find(QFileInfo(asset).suffix());
            QVERIFY2(type != types.end(), qPrintable(asset));
            // Assets are requested by absolute path on the app origin, for example "/js/main.js".
            QCOMPARE(evaluate_in(document.get(), check.arg("/" + asset)).toString(),
                     "200 " + type->second);
            // The very file of ui/, as it stands.
            QFile source(QStringLiteral(VANTRA_UI_DIR "/") + asset);
            QVERIFY(source.open(QIODevice::ReadOnly));
            QCOMPARE(evaluate_in(document.get(), body.arg("/" + asset)).toString(),
                     QString::fromUtf8(source.readAll()));
        }
        // Nothing else: neither another file of ui/ nor one beside it, nor a folder.
        for (const char* path : {"/secret.txt", "/assets.txt", "/README.md", "/js", "/js/",
                                 "/../CMakeLists.txt", "/..%2Fshell/bridge_bootstrap.js"}) {
            // Each of these must fail the request outright rather than come back with any status:
            // files of ui/ that are not listed, the list itself, folders, and paths that climb out
            // of ui/, whether with ".." or with an encoded slash.
            QCOMPARE(evaluate_in(document.get(), check.arg(QLatin1String(path))).toString(),
                     QStringLiteral("error"));
        }
    }

    void localFilesAreOutOfReachOfTheAppOrigin() {
        // A picture on disk that any page allowed to read local files would show.
        const QString picture = dir_.path() + "/local.png";
        QFile file(picture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(one_pixel_png());
        file.close();
        // The picture is written before the document loads, so a refusal cannot come from a
        // missing file.
        const auto document = bare_app_document();
        QVERIFY(document);
        const QString load = QStringLiteral(
            "window.__image = 'pending'; { const i = new Image();"
            " i.onload = () => { window.__image = 'loaded'; };"
            " i.onerror = () => { window.__image = 'refused'; }; i.src = '%1'; }");
        // The first case proves the image check can succeed at all. The second one's "refused"
        // then comes from the file URL being out of reach, not from a broken script.
        const struct {
            QString src;
            const char* outcome;
        } cases[] = {
            {QStringLiteral("/pdf_icon.svg"), "loaded"},  // the check itself can see a picture
            {QUrl::fromLocalFile(picture).toString(QUrl::FullyEncoded), "refused"},
        };
        // Each case resets __image to "pending" and waits up to 10 s for onload or onerror to
        // replace it.
        for (const auto& c : cases) {
            evaluate_in(document.get(), load.arg(c.src));
            QVERIFY(QTest::qWaitFor(
                [&] { return evaluate_in(document.get(), "window.__image") != "pending"; }, 10000));
            QCOMPARE(evaluate_in(document.get(), "window.__image").toString(),
                     QString::fromLatin1(c.outcome));
        }

        // A synchronous read of an ordinary system file must throw rather than return any status.
        const QString read = QStringLiteral(
            "(() => { const r = new XMLHttpRequest(); r.open('GET', 'file:///etc/hostname', false);"
            " try { r.send(); } catch (e) { return 'error'; } return 'read ' + r.status; })()");
        QCOMPARE(evaluate_in(document.get(), read).toString(), QStringLiteral("error"));
    }

    // Three calls start at once, and each records ["ok", value] or ["ko", error]. The expected
    // texts are the French messages the commands reject with: an unsupported extension, an unknown
    // command name, and a preview of a missing path, whose message ends with the system's own
    // error text.
    void invokeAnswersAndRejects() {
        evaluate(
            "window.__answers = {};"
            "vantra.invoke('inspect_file', {path: '/tmp/photo.gif'}).then(r => __answers.a = "
            "['ok', r], e => __answers.a = ['ko', e]);"
            "vantra.invoke('nope', {}).then(r => __answers.b = ['ok', r], e => __answers.b = "
            "['ko', e]);"
            "vantra.invoke('preview_file', {path: '/x/y.pdf'}).then(r => __answers.c = ['ok', r], "
            "e => __answers.c = ['ko', e]);");
        QVERIFY(wait_for("__answers.a && __answers.b && __answers.c").toBool());
        QCOMPARE(
            evaluate("JSON.stringify(__answers.a)").toString(),
            QStringLiteral(
                R"(["ko","Format non pris en charge (photo.gif) : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés."])"));
        QCOMPARE(evaluate("JSON.stringify(__answers.b)").toString(),
                 QStringLiteral(R"(["ko","Commande inconnue : « nope »."])"));
        QCOMPARE(
            evaluate("JSON.stringify(__answers.c)").toString(),
            QStringLiteral(
                R"x(["ko","Aperçu impossible : fichier ou dossier introuvable (No such file or directory)"])x"));
    }

    // Each row pairs a dropped URL with what dropped_path hands the page. Decoded bytes that are
    // valid UTF-8 give a plain path; otherwise the whole URL is given, re-encoded with capital
    // escapes and without a localhost host. So %C3%A9 decodes to é and gives a path, while %E9
    // alone is not UTF-8 and keeps the URL. %C0%AF is an overlong form and is also not accepted as
    // UTF-8.
    void droppedUrlsBecomePathsOrFileUrls_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QString>("page_gets");
        const auto row = [](const char* name, const char* url, const QString& expected) {
            QTest::newRow(name) << QByteArray(url) << expected;
        };
        row("UTF-8 with spaces and accents",
            "file:///tmp/R%C3%A9serve%20%C3%A9t%C3%A9/2019.12.3%20recto.jpg",
            QStringLiteral("/tmp/Réserve été/2019.12.3 recto.jpg"));
        row("UTF-8 holding %, # and ?", "file:///tmp/100%25%20%23%3F.png",
            QStringLiteral("/tmp/100% #?.png"));
        row("UTF-8 written unencoded", "file:///tmp/a~b_c-d.e", QStringLiteral("/tmp/a~b_c-d.e"));
        row("bytes FF FE", "file:///tmp/I-7%20%FF%FE.jpg",
            QStringLiteral("file:///tmp/I-7%20%FF%FE.jpg"));
        row("Latin-1 e acute", "file:///tmp/caf%E9/B-2.pdf",
            QStringLiteral("file:///tmp/caf%E9/B-2.pdf"));
        row("UTF-8 beside a stray byte: all encoded", "file:///tmp/%C3%A9t%C3%A9%FF.png",
            QStringLiteral("file:///tmp/%C3%A9t%C3%A9%FF.png"));
        row("%, # and ? beside a stray byte", "file:///tmp/100%25%23%3F%FF.png",
            QStringLiteral("file:///tmp/100%25%23%3F%FF.png"));
        row("overlong UTF-8", "file:///tmp/%C0%AF.jpg", QStringLiteral("file:///tmp/%C0%AF.jpg"));
        row("lower-case escapes come out in capitals", "file:///tmp/%ff.jpg",
            QStringLiteral("file:///tmp/%FF.jpg"));
        row("host localhost is left out", "file://localhost/tmp/%FE.jpg",
            QStringLiteral("file:///tmp/%FE.jpg"));
    }

    // fromEncoded keeps the escapes as bytes, the way a drop from another program delivers them.
    void droppedUrlsBecomePathsOrFileUrls() {
        QFETCH(QByteArray, url);
        QFETCH(QString, page_gets);
        const QUrl dropped = QUrl::fromEncoded(url);
        QVERIFY(dropped.isValid());
        QVERIFY(dropped.isLocalFile());
        QCOMPARE(vantra::shell::dropped_path(dropped), page_gets);
    }

    void dropsReachThePageWithTheirPaths() {
        // third and folder are built from raw escapes, so the folder's own path must need none.
        const QByteArray dir = plain_dir();
        const QString first = dir_.path() + "/2019.12.3 recto.jpg";
        const QString second = dir_.path() + "/été 2.png";
        const QUrl third = QUrl::fromEncoded("file://" + dir + "/%FF%FE%203.png");
        // An empty folder, named by its bytes that are not UTF-8.
        QVERIFY(QDir().mkpath(QString::fromLatin1(dir + "/drop-folder")));
        // The folder is renamed through the C library with raw bytes, because a QString path
        // cannot hold byte FF as such.
        QVERIFY(::rename(dir + "/drop-folder", dir + "/empty \xFF") == 0);
        const QUrl folder = QUrl::fromEncoded("file://" + dir + "/empty%20%FF");
        evaluate("__events.length = 0");
        // Five URLs are dropped. The https one is not a local file and is left out, so four reach
        // the page as paths, and the folder is also listed under folders.
        send_drop({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second), third,
                   QUrl(QStringLiteral("https://example.org/x.jpg")), folder});
        QVERIFY(wait_for("__events.length >= 2").toBool());
        const auto events =
            QJsonDocument::fromJson(evaluate("JSON.stringify(__events)").toString().toUtf8())
                .array();
        // There are exactly two events, drag-enter then drop, with no drag-leave in between.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].toArray()[0].toString(), QStringLiteral("drag-enter"));
        QCOMPARE(events[1].toArray()[0].toString(), QStringLiteral("drop"));
        const QJsonObject payload = events[1].toArray()[1].toObject();
        const QString folder_path = QString::fromLatin1("file://" + dir + "/empty%20%FF");
        QCOMPARE(
            payload["paths"].toArray(),
            QJsonArray({first, second, QString::fromLatin1("file://" + dir + "/%FF%FE%203.png"),
                        folder_path}));
        QCOMPARE(payload["folders"].toArray(), QJsonArray({folder_path}));
        // Several files at once go to the program as a batch; none of these exists, the folder
        // is empty, and each comes back refused through the bridge's events. The view never
        // navigated to a file.
        QVERIFY(wait_for("document.getElementById('batch-title').textContent"
                         ".startsWith('Envoi terminé')")
                    .toBool());
        QCOMPARE(evaluate("document.getElementById('batch-title').textContent").toString(),
                 QStringLiteral("Envoi terminé\u00a0: 4\u00a0refusés sur 4\u00a0fichiers"));
        QCOMPARE(evaluate("[...document.querySelectorAll('#batch-list > li')]"
                          ".map(li => li.className).join()")
                     .toString(),
                 QStringLiteral("batch-row status-refused,batch-row status-refused,"
                                "batch-row status-refused,batch-row status-refused"));
        // Dropping file URLs must not make the view navigate to them.
        QCOMPARE(window_->view()->url(), vantra::shell::app_url());
    }

    // Builds a small tree under kinds/: a folder, a folder named with byte FE, an empty file, and
    // links to the folder and to the file. "missing" is never made. The rows paste the folder
    // bytes into file URLs, so plain_dir must hold.
    void droppedFoldersAreTold_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("folder");
        const QByteArray dir = plain_dir();
        QVERIFY(QDir().mkpath(dir_.path() + "/kinds/folder"));
        QVERIFY(QDir().mkpath(QString::fromLatin1(dir + "/kinds/raw")));
        QVERIFY(::rename(dir + "/kinds/raw", dir + "/kinds/raw \xFE") == 0);
        {
            QFile file(dir_.path() + "/kinds/file.jpg");
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // QFile::link makes symbolic links on Unix, so these rows check that names_folder follows
        // a link to what it points at.
        QVERIFY(QFile::link(dir_.path() + "/kinds/folder", dir_.path() + "/kinds/to-folder"));
        QVERIFY(QFile::link(dir_.path() + "/kinds/file.jpg", dir_.path() + "/kinds/to-file"));
        const auto row = [&](const char* name, const QByteArray& path, bool folder) {
            QTest::newRow(name) << QByteArray("file://" + path) << folder;
        };
        row("a folder", dir + "/kinds/folder", true);
        row("a folder named by bytes that are not UTF-8", dir + "/kinds/raw%20%FE", true);
        row("a link to a folder", dir + "/kinds/to-folder", true);
        row("a file", dir + "/kinds/file.jpg", false);
        row("a link to a file", dir + "/kinds/to-file", false);
        row("nothing", dir + "/kinds/missing", false);
        row("a folder of localhost", "localhost" + dir + "/kinds/folder", true);
        QTest::newRow("a path on another host")
            << QByteArray("file://nas.example.org" + dir + "/kinds/folder") << false;
    }

    void droppedFoldersAreTold() {
        QFETCH(QByteArray, url);
        QFETCH(bool, folder);
        QCOMPARE(vantra::shell::names_folder(QUrl::fromEncoded(url)), folder);
    }

    // Entries ending in '/' become folders and the others empty files. A card or render node file
    // under dri/, or nvidiactl at the top, counts as a GPU. A folder named dri, its sub-folders,
    // or a file merely named driver do not.
    void gpuDevicesAreFound_data() {
        QTest::addColumn<QStringList>("entries");  // made under a stand-in for /dev
        QTest::addColumn<bool>("gpu");
        QTest::newRow("nothing") << QStringList() << false;
        QTest::newRow("an empty dri folder") << QStringList{"dri/"} << false;
        QTest::newRow("dri with its sub-folders only") << QStringList{"dri/by-path/"} << false;
        QTest::newRow("a render node") << QStringList{"dri/by-path/", "dri/renderD128"} << true;
        QTest::newRow("a card") << QStringList{"dri/card0"} << true;
        QTest::newRow("the NVIDIA control device") << QStringList{"nvidiactl", "null"} << true;
        QTest::newRow("other devices") << QStringList{"null", "tty0", "driver"} << false;
    }

    void gpuDevicesAreFound() {
        QFETCH(QStringList, entries);
        QFETCH(bool, gpu);
        QTemporaryDir dev;
        QVERIFY(dev.isValid());
        for (const QString& entry : entries) {
            if (entry.endsWith('/')) {
                QVERIFY(QDir().mkpath(dev.filePath(entry)));
                continue;
            }
            // The parent folders are made first, so "dri/card0" works even when no "dri/" entry is
            // listed.
            QVERIFY(QDir().mkpath(QFileInfo(dev.filePath(entry)).path()));
            QFile file(dev.filePath(entry));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // has_gpu_device is given the root to look under as a plain string path.
        QCOMPARE(vantra::shell::has_gpu_device(dev.path().toStdString()), gpu);
    }

    // Each row is the text of window.json and the placement it must give, or none when the whole
    // text must be rejected. A missing or zero size, a value that is text or a fraction, x without
    // y, a position far beyond any screen, a maximized that is not a boolean, or a repeated key
    // each reject the file rather than keep part of it.
    void placementsAreReadFromWindowJson_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::optional<WindowPlacement>>("placement");
        const auto row = [](const char* name, const char* text,
                            std::optional<WindowPlacement> placement) {
            QTest::newRow(name) << QByteArray(text) << placement;
        };
        row("size, place and state",
            R"({"width":720,"height":600,"x":-40,"y":30,"maximized":true})",
            WindowPlacement{QSize(720, 600), QPoint(-40, 30), true});
        row("size alone", R"({"width":400,"height":500})", WindowPlacement{QSize(400, 500)});
        const std::optional<WindowPlacement> none;
        row("empty", "", none);
        row("cut short", R"({"width":720,"height":)", none);
        row("no object", "[720, 600]", none);
        row("no height", R"({"width":720})", none);
        row("a size of nothing", R"({"width":0,"height":600})", none);
        row("a size as text", R"({"width":"720","height":600})", none);
        row("a size as a fraction", R"({"width":720.5,"height":600})", none);
        row("x without y", R"({"width":720,"height":600,"x":10})", none);
        row("a place far beyond any screen", R"({"width":720,"height":600,"x":1e9,"y":0})", none);
        row("a state that is no flag", R"({"width":720,"height":600,"maximized":"yes"})", none);
        row("a key twice", R"({"width":720,"width":800,"height":600})", none);
    }

    void placementsAreReadFromWindowJson() {
        QFETCH(QByteArray, text);
        QFETCH(std::optional<WindowPlacement>, placement);
        const auto parsed = vantra::shell::parse_placement(text.toStdString());
        QCOMPARE(parsed.has_value(), placement.has_value());
        // Rejected rows stop here. Accepted ones must also survive placement_text and a second
        // parse unchanged, which checks the writer against the reader.
        if (!placement) return;
        QVERIFY(*parsed == *placement);
        // And written back, it reads the same.
        QVERIFY(vantra::shell::parse_placement(vantra::shell::placement_text(*parsed)) == parsed);
    }

    // Screens are given as their available areas. Traced: 3000 × 2000 at 0,0 on the 1920 × 1050
    // area becomes 1920 × 1050. At 2000,20 the window lies on the area starting at x 1920, so 1600
    // × 1200 is cut to 1280 × 1024. A width of 200 is raised to the first width, 360. A top-left
    // corner outside every area drops the position, leaving placement to the window system.
    void placementsFitTheScreensThereAre_data() {
        QTest::addColumn<std::optional<WindowPlacement>>("saved");
        QTest::addColumn<QList<QRect>>("screens");
        QTest::addColumn<WindowPlacement>("opens");
        const QRect laptop(0, 0, 1920, 1050);     // a panel takes the bottom 30 px
        const QRect beside(1920, 0, 1280, 1024);  // a second screen to its right
        const auto row = [](const char* name, std::optional<WindowPlacement> saved,
                            QList<QRect> screens, WindowPlacement opens) {
            QTest::newRow(name) << saved << screens << opens;
        };
        row("nothing saved: the first size, placed by the window system", std::nullopt, {laptop},
            WindowPlacement{});
        row("as it was left", WindowPlacement{QSize(800, 600), QPoint(100, 50)}, {laptop},
            WindowPlacement{QSize(800, 600), QPoint(100, 50)});
        row("maximised, with the size it goes back to",
            WindowPlacement{QSize(800, 600), QPoint(100, 50), true}, {laptop},
            WindowPlacement{QSize(800, 600), QPoint(100, 50), true});
        row("never below the first size", WindowPlacement{QSize(200, 900), QPoint(10, 10)},
            {laptop}, WindowPlacement{QSize(360, 900), QPoint(10, 10)});
        row("no larger than its screen", WindowPlacement{QSize(3000, 2000), QPoint(0, 0)}, {laptop},
            WindowPlacement{QSize(1920, 1050), QPoint(0, 0)});
        row("on the second screen, no larger than it",
            WindowPlacement{QSize(1600, 1200), QPoint(2000, 20)}, {laptop, beside},
            WindowPlacement{QSize(1280, 1024), QPoint(2000, 20)});
        row("its screen is gone: placed by the window system",
            WindowPlacement{QSize(800, 600), QPoint(2000, 20)}, {laptop},
            WindowPlacement{QSize(800, 600)});
        row("its header above the screen's top: placed anew",
            WindowPlacement{QSize(800, 600), QPoint(100, -40)}, {laptop},
            WindowPlacement{QSize(800, 600)});
        row("its header left of the screen: placed anew",
            WindowPlacement{QSize(800, 600), QPoint(-500, 40)}, {laptop},
            WindowPlacement{QSize(800, 600)});
        row("no place saved, larger than any screen", WindowPlacement{QSize(4000, 4000)},
            {laptop, beside}, WindowPlacement{QSize(1920, 1050)});
        row("no screen known: as it was left", WindowPlacement{QSize(800, 600), QPoint(5, 5)}, {},
            WindowPlacement{QSize(800, 600), QPoint(5, 5)});
    }

    void placementsFitTheScreensThereAre() {
        QFETCH(std::optional<WindowPlacement>, saved);
        QFETCH(QList<QRect>, screens);
        QFETCH(WindowPlacement, opens);
        // The position is compared only when one is expected, since placements with no position
        // must not be dereferenced.
        const WindowPlacement placement = vantra::shell::fit_placement(saved, screens);
        QCOMPARE(placement.size, opens.size);
        QCOMPARE(placement.position.has_value(), opens.position.has_value());
        if (opens.position) QCOMPARE(*placement.position, *opens.position);
        QCOMPARE(placement.maximized, opens.maximized);
    }

    // A window that is resized and moved opens the next time as it was left; window.json is
    // written once the change has settled, without waiting for the window to close.
    void theWindowOpensAsItWasLeft() {
        // The file lives under the config folder that initTestCase set up.
        const std::filesystem::path file = config_dir() / "window.json";
        // Within the offscreen platform's one screen of 800 × 600.
        const WindowPlacement left{QSize(640, 560), QPoint(30, 40)};
        window_->resize(left.size);
        window_->move(*left.position);
        // The comparison covers the size, the position and the maximised flag, not the size alone.
        QTRY_VERIFY_WITH_TIMEOUT(vantra::shell::load_placement(file) == left, 10000);
        {
            // A second window built from the same context reads the file as it is constructed. It
            // comes up at the saved size and place and still keeps its minimum.
            MainWindow again(context_);
            QCOMPARE(again.size(), left.size);
            QCOMPARE(again.pos(), *left.position);
            QCOMPARE(again.minimumSize(), QSize(360, 472));
        }
        // Resizing back to the first size leaves window.json describing that size. Later tests
        // then work with the window as it started, for instance send_drop's point at 180,200.
        window_->resize(360, 472);
        QTRY_COMPARE_WITH_TIMEOUT(vantra::shell::load_placement(file)->size, QSize(360, 472),
                                  10000);
    }

    // launch_urls receives the arguments as raw bytes plus a working folder. Relative paths join
    // that folder, and '.', '..' and doubled slashes are resolved by name, since none of these
    // paths exists. An argument that is already a file URL is taken as encoded. Options before
    // "--" are dropped, and after it "-b.jpg" is a file. An empty argument is skipped, "/" stays
    // the root, and "lot 4/" loses its slash.
    void launchArgumentsBecomeFileUrls_data() {
        QTest::addColumn<QByteArrayList>("arguments");
        QTest::addColumn<QStringList>("page_gets");  // as a drop gives them to the page
        const auto row = [](const char* name, QByteArrayList arguments, QStringList paths) {
            QTest::newRow(name) << arguments << paths;
        };
        row("absolute paths, spaces and accents kept", {"/srv/Réserve été/2019.12.3 recto.jpg"},
            {QStringLiteral("/srv/Réserve été/2019.12.3 recto.jpg")});
        row("relative to the working folder", {"2019.12.3 recto.jpg", "lot 4/"},
            {QStringLiteral("/home/anna/scans/2019.12.3 recto.jpg"),
             QStringLiteral("/home/anna/scans/lot 4")});
        row("dots resolved by name", {"./a/../b.jpg", "../c.png", "/x//y/./z.pdf"},
            {QStringLiteral("/home/anna/scans/b.jpg"), QStringLiteral("/home/anna/c.png"),
             QStringLiteral("/x/y/z.pdf")});
        row("bytes that are not UTF-8 kept", {"/tmp/I-7 \xFF\xFE.jpg"},
            {QStringLiteral("file:///tmp/I-7%20%FF%FE.jpg")});
        row("a file URL taken as it is", {"file:///tmp/%C3%A9t%C3%A9.png", "file:///tmp/%FF.jpg"},
            {QStringLiteral("/tmp/été.png"), QStringLiteral("file:///tmp/%FF.jpg")});
        row("a URL of another scheme is no file", {"https://example.org/x.jpg"}, {});
        row("options left out, up to --", {"-v", "--reverse", "a.jpg", "--", "-b.jpg"},
            {QStringLiteral("/home/anna/scans/a.jpg"), QStringLiteral("/home/anna/scans/-b.jpg")});
        row("the root and empty arguments", {"/", ""}, {QStringLiteral("/")});
    }

    void launchArgumentsBecomeFileUrls() {
        QFETCH(QByteArrayList, arguments);
        QFETCH(QStringList, page_gets);
        QStringList paths;
        // Every URL launch_urls gives must be local. Each is then turned into what a drop would
        // give the page, so these rows follow the same UTF-8 rule as dropped_path's own rows.
        for (const QUrl& url : vantra::shell::launch_urls(arguments, "/home/anna/scans")) {
            QVERIFY2(url.isLocalFile(), qPrintable(url.toString()));
            paths << vantra::shell::dropped_path(url);
        }
        QCOMPARE(paths, page_gets);
    }

    // Files given at launch reach the page as a drop once its script listens, folders told as
    // such, however early they are given.
    void filesGivenAtLaunchAreDroppedOnceThePageIsReady() {
        const QString first = dir_.path() + "/2019.12.3 recto.jpg";
        // "lot 4" is made as an empty folder, while the file is left missing.
        QVERIFY(QDir().mkpath(dir_.path() + "/lot 4"));
        {
            // drop_when_ready is called before show(), that is before the page loads. The window
            // must hold the URLs until the page's script listens.
            MainWindow window(context_);
            window.drop_when_ready(
                {QUrl::fromLocalFile(first), QUrl::fromLocalFile(dir_.path() + "/lot 4")});
            QSignalSpy loaded(window.view(), &QWebEngineView::loadFinished);
            window.show();
            QVERIFY(loaded.wait(30000));
            // Two paths make a batch: its list shows the one missing file, refused, and the
            // empty folder.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return evaluate_in(window.view()->page(),
                                       "document.querySelectorAll('#batch-list > li').length")
                               .toInt() == 2;
                },
                15000));
            QCOMPARE(evaluate_in(window.view()->page(),
                                 "[...document.querySelectorAll('#batch-list .row-name')]"
                                 ".map(e => e.textContent).join('|')")
                         .toString(),
                     QStringLiteral("2019.12.3 recto.jpg|lot 4"));
            // Waits for the batch's commands to end before the window is destroyed at the close of
            // this block.
            window.bridge()->wait_for_commands(30000);
        }
        // Given once the page is up, they come at once, as a drop.
        evaluate("__events.length = 0");
        // On the already loaded window, the same call delivers at once, as one drop event with the
        // folder under both keys.
        window_->drop_when_ready({QUrl::fromLocalFile(dir_.path() + "/lot 4")});
        QVERIFY(wait_for("__events.length >= 1").toBool());
        QCOMPARE(evaluate("JSON.stringify(__events)").toString(),
                 QStringLiteral(R"([["drop",{"folders":["%1"],"paths":["%1"]}]])")
                     .arg(dir_.path() + "/lot 4"));
    }

    // notify_desktop reaches the desktop's notification service as "CA Vantra" with the
    // application's icon; without a service, or refused by it, it is a French rejection.
    void desktopNotifications_data() {
        QTest::addColumn<QString>("service");  // "", or the stand-in's argument
        QTest::addColumn<QString>("answer");   // how the page's call settles, as JSON
        // The first row runs before any stand-in has held the name.
        QTest::newRow("no service") << QString()
                                    << QStringLiteral(
                                           "[\"ko\",\"Notification du bureau impossible "
                                           "(GDBus.Error:org.freedesktop.DBus.Error."
                                           "ServiceUnknown: ");
        // A service that shows the notification answers with its id, and the page's call settles
        // with null.
        QTest::newRow("a service that shows it")
            << QStringLiteral("--show") << QStringLiteral("[\"ok\",null]");
        QTest::newRow("a service that refuses it")
            << QStringLiteral("--refuse")
            << QStringLiteral(
                   "[\"ko\",\"Notification du bureau impossible "
                   "(GDBus.Error:org.freedesktop.DBus.Error.Failed: notification "
                   "refused).\"]");
    }

    // When a row names an option, the notification_sink program is started with it. The test waits
    // for its ready line, which the program prints only once it owns the bus name.
    void desktopNotifications() {
        QFETCH(QString, service);
        QFETCH(QString, answer);
        QProcess sink;
        if (!service.isEmpty()) {
            sink.start(QStringLiteral(VANTRA_NOTIFICATION_SINK), {service});
            QVERIFY2(sink.waitForReadyRead(10000), qPrintable(sink.readAllStandardError()));
            QCOMPARE(sink.readLine(), QByteArray("NOTIFICATION_SINK_READY\n"));
        }
        // The title and body carry non-breaking spaces, which must reach the service unchanged.
        evaluate(
            "window.__notified = null;"
            "vantra.invoke('notify_desktop', {title: 'Envoi terminé', body: "
            "'3\u00a0fichiers\u00a0: "
            "3\u00a0envoyés.'}).then(r => __notified = ['ok', r], e => __notified = ['ko', e]);");
        QVERIFY(wait_for("__notified").toBool());
        const QString got = evaluate("JSON.stringify(__notified)").toString();
        // The check uses startsWith because the no-service message goes on with text from the bus
        // after ServiceUnknown. That row must run first, while no one owns the name.
        QVERIFY2(got.startsWith(answer), qPrintable(got));
        if (!service.isEmpty()) {
            // The sink prints each Notify call as one JSON line, even one it refuses, so both
            // service rows check it. The whole object is compared: the desktop-entry hint, the
            // empty actions and the -1 timeout.
            QTRY_VERIFY_WITH_TIMEOUT(sink.canReadLine(), 10000);
            const QJsonObject call = QJsonDocument::fromJson(sink.readLine()).object();
            QCOMPARE(call,
                     QJsonObject({{"app_name", "CA Vantra"},
                                  {"replaces_id", 0},
                                  {"app_icon", "com.corvane.vantra"},
                                  {"summary", "Envoi terminé"},
                                  {"body", "3\u00a0fichiers\u00a0: 3\u00a0envoyés."},
                                  {"actions", QJsonArray()},
                                  {"hints", QJsonObject({{"desktop-entry", "com.corvane.vantra"}})},
                                  {"expire_timeout", -1}}));
            // The sink runs until killed. Killing it here frees the name, so the next row can
            // start its own sink.
            sink.kill();
            sink.waitForFinished();
        }
    }

    // What a command tells while it runs reaches the page, before its answer, with the number
    // of the call: here a batch in a profile without settings, whose files are refused or fail
    // at once.
    void eventsOfACommandReachThePageBeforeItsAnswer() {
        // The batch folder holds three files: two PNGs, one of them named with byte FF, and a text
        // file. Each is written with std::ofstream from its bytes, since a QString cannot name the
        // second file.
        const QByteArray dir = plain_dir() + "/batch";
        QVERIFY(QDir().mkpath(QString::fromLatin1(dir)));
        for (const QByteArray& name : {QByteArray("2024.1.1 recto.png"),
                                       QByteArray("2024.1.2 \xFF.png"), QByteArray("notes.txt")}) {
            std::ofstream file((dir + "/" + name).toStdString(), std::ios::binary);
            const QByteArray png = one_pixel_png();
            file.write(png.constData(), png.size());
            QVERIFY(file.good());
        }
        // Listens for batch-file events, then runs the same batch twice in a row. The second run
        // starts once the first has answered, so the two runs must carry different call numbers.
        evaluate(
            QStringLiteral("window.__log = [];"
                           "vantra.listen('batch-file', p => __log.push(['event', p]));"
                           "window.__batch = (paths) => vantra.invoke('upload_batch', {paths})"
                           ".then(r => __log.push(['answer', r]), e => __log.push(['error', e]));"
                           "__batch(['%1']).then(() => __batch(['%1']));")
                .arg(QString::fromLatin1(dir)));
        // Two entries that are not events mean both answers, or errors, have arrived.
        QVERIFY(wait_for("__log.filter(e => e[0] !== 'event').length === 2").toBool());
        const auto log =
            QJsonDocument::fromJson(evaluate("JSON.stringify(__log)").toString().toUtf8()).array();
        // Each batch: a refusal and two files waiting as they join, two failures, the answer.
        QVERIFY2(log.size() == 12, QJsonDocument(log).toJson().constData());
        // Each answer sums up its batch: notes.txt refused, and the two pictures failed because
        // the profile has no settings.
        const QJsonObject summary{
            {"uploaded", 0}, {"skipped", 0}, {"refused", 1}, {"failed", 2}, {"not_sent", 0}};
        std::set<int> calls;
        // Each batch takes six entries with its answer last: 0–4 are events and 5 the answer for
        // the first batch, 6–10 and 11 for the second. So every event comes before its own answer.
        for (int batch = 0; batch < 2; ++batch) {
            const int first = batch * 6;
            QCOMPARE(log[first + 5].toArray()[0].toString(), QStringLiteral("answer"));
            QCOMPARE(log[first + 5].toArray()[1].toObject(), QJsonObject({{"summary", summary}}));
            QStringList seen;
            int call = 0;
            for (int i = first; i < first + 5; ++i) {
                QCOMPARE(log[i].toArray()[0].toString(), QStringLiteral("event"));
                const QJsonObject event = log[i].toArray()[1].toObject();
                // The first event's call number is the one every other event of the batch must
                // carry.
                if (i == first) call = event["call"].toInt();
                QCOMPARE(event["call"].toInt(), call);  // the call that started the batch
                seen << QString::number(event["index"].toInt()) + " " +
                            event["filename"].toString() + " " + event["status"].toString();
                if (event["status"] == QLatin1String("failed")) {
                    QVERIFY(event["error"].toString().startsWith(
                        QStringLiteral("Réglages incomplets")));
                }
            }
            // The events are sorted, so only their set is checked, not their order. The name
            // holding byte FF shows U+FFFD in its place.
            seen.sort();
            QCOMPARE(seen, QStringList({
                               QStringLiteral("0 2024.1.1 recto.png failed"),
                               QStringLiteral("0 2024.1.1 recto.png waiting"),
                               QStringLiteral("1 2024.1.2 \uFFFD.png failed"),
                               QStringLiteral("1 2024.1.2 \uFFFD.png waiting"),
                               QStringLiteral("2 notes.txt refused"),
                           }));
            // The call number must be positive, and the set below must end with two distinct
            // numbers.
            QVERIFY(call > 0);
            calls.insert(call);
        }
        QCOMPARE(calls.size(), std::size_t(2));  // each batch its own number
    }

    // In both rows, idno is the part of the file name before its first space. A name holding bytes
    // FF FE is shown with one U+FFFD for each byte.
    void aDroppedFileGoesThroughInspectionAndPreview_data() {
        QTest::addColumn<QByteArray>("name");     // the file's name on disk, as bytes
        QTest::addColumn<QByteArray>("encoded");  // the same, percent-encoded as a drop names it
        QTest::addColumn<QString>("shown");       // the name the page shows
        QTest::addColumn<QString>("idno");
        QTest::newRow("UTF-8 name")
            << QByteArray("IMG_0042 face.png") << QByteArray("IMG_0042%20face.png")
            << QStringLiteral("IMG_0042 face.png") << QStringLiteral("IMG_0042");
        QTest::newRow("name holding bytes FF FE")
            << QByteArray("2024.9.1 \xFF\xFE.png") << QByteArray("2024.9.1%20%FF%FE.png")
            << QStringLiteral("2024.9.1 \uFFFD\uFFFD.png") << QStringLiteral("2024.9.1");
    }

    void aDroppedFileGoesThroughInspectionAndPreview() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, encoded);
        QFETCH(QString, shown);
        QFETCH(QString, idno);
        const QByteArray dir = plain_dir();
        {
            // Written by its bytes: a QString could not name the second file.
            std::ofstream file((dir + "/" + name).toStdString(), std::ios::binary);
            const QByteArray png = one_pixel_png();
            file.write(png.constData(), png.size());
            QVERIFY(file.good());
        }
        // The status text and the dropzone classes are cleared first. The previous row leaves them
        // set, and the waits below look for them to appear again.
        evaluate(
            "document.getElementById('status').textContent = '';"
            "document.getElementById('dropzone').classList.remove('has-image', 'is-pdf')");
        // The URL joins the plain folder and the row's escaped name, so the second row delivers
        // bytes FF FE the way a real drop would.
        send_drop({QUrl::fromEncoded("file://" + dir + "/" + encoded)});
        QVERIFY(wait_for("document.getElementById('dropzone').classList.contains('has-image')")
                    .toBool());
        QCOMPARE(evaluate("document.getElementById('dropzone-file').textContent").toString(),
                 shown);
        QCOMPARE(evaluate("document.getElementById('idno').value").toString(), idno);
        // The preview is a CSS background holding the file as a data URL, checked here by the
        // start of its base64 text.
        QVERIFY(evaluate("getComputedStyle(document.getElementById('dropzone')).backgroundImage")
                    .toString()
                    .startsWith(QStringLiteral("url(\"data:image/png;base64,iVBORw0KGgo")));
        // The upload that follows every accepted drop answered too (with whatever error this
        // unconfigured profile gets), and the button is usable again.
        QVERIFY(wait_for("document.getElementById('upload-btn').textContent === 'Envoyer' && "
                         "document.getElementById('status').textContent !== ''")
                    .toBool());
    }

    // A drag-enter must set the dropzone's dragover class, and a drag-leave must clear it. Nothing
    // is dropped here.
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

    // The page asks to leave for an https URL. Half a second later, the view must still show the
    // app URL with its bridge in place.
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
        // The frame is waited on until its document is complete. An undefined vantra then means
        // the bridge was not given to the frame, not that the frame was still loading.
        QVERIFY(wait_for("__frame.contentWindow.document.readyState === 'complete'").toBool());
        QCOMPARE(evaluate("typeof __frame.contentWindow.vantra").toString(),
                 QStringLiteral("undefined"));
    }

    // Commands still running may use the window, so they are awaited before it is destroyed.
    // remove_all then works on the encoded bytes of the folder and ignores errors, so names with
    // byte FF or FE are removed too.
    void cleanupTestCase() {
        window_->bridge()->wait_for_commands(30000);
        window_.reset();
        // Names that are not UTF-8 are beyond QTemporaryDir, which removes what is left.
        std::error_code ignored;
        std::filesystem::remove_all(
            std::filesystem::path(QFile::encodeName(dir_.path()).toStdString()), ignored);
    }
};

int main(int argc, char** argv) {
    // This is called before the QApplication is constructed, because Qt WebEngine accepts custom
    // URL scheme registration only before that point.
    vantra::shell::register_app_scheme();
    QApplication app(argc, argv);
    ShellTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
