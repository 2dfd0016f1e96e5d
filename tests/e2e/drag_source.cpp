// A small window that starts a drag of local files when the primary button is pressed on it, so
// that the window tests can drop real files on vantra through the X server (driven by xdotool).
//
//   drag_source --at X,Y PATH...
//
// A PATH that begins with "file://" is taken as a URL already percent-encoded, byte for byte:
// that is how a file whose name is not UTF-8 is named, since the arguments reach the program as
// text.
//
// Prints "DRAG_SOURCE_READY <window id>" once the window is shown, then "DRAG_DONE <action>"
// after each drag ("copy", "move", "link" or "ignore" when nobody accepted the drop). Runs until
// it is terminated.

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

const char* action_name(Qt::DropAction action) {
    switch (action) {
        case Qt::CopyAction:
            return "copy";
        case Qt::MoveAction:
            return "move";
        case Qt::LinkAction:
            return "link";
        default:
            return "ignore";
    }
}

class DragSource : public QWidget {
  public:
    explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
        setWindowTitle(QStringLiteral("drag source"));
        setFixedSize(120, 80);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x2a, 0x30, 0xa0));
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter,
                         QString::number(urls_.size()) + QStringLiteral(" file(s)"));
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        auto* mime = new QMimeData;
        mime->setUrls(urls_);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("DRAG_DONE %s\n", action_name(action));
        std::fflush(stdout);
    }

  private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QApplication::arguments().mid(1);
    QPoint at(0, 0);
    if (args.size() >= 2 && args.first() == QStringLiteral("--at")) {
        const QStringList xy = args.at(1).split(QLatin1Char(','));
        if (xy.size() == 2) at = QPoint(xy.at(0).toInt(), xy.at(1).toInt());
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        std::fputs("usage: drag_source --at X,Y PATH...\n", stderr);
        return 2;
    }
    QList<QUrl> urls;
    for (const QString& path : args) {
        urls << (path.startsWith(QStringLiteral("file://")) ? QUrl::fromEncoded(path.toLatin1())
                                                            : QUrl::fromLocalFile(path));
    }

    DragSource window(urls);
    window.move(at);
    window.show();
    // Announce once the window is mapped, so that a press on it reaches this program.
    QTimer::singleShot(0, &window, [&window] {
        std::printf("DRAG_SOURCE_READY %llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
    });
    return QApplication::exec();
}
