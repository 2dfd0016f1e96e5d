#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <atomic>

#include "app/app_context.hpp"

namespace vantra::shell {

// The object that the page reaches over the web channel. `invoke` hands a command to the core's
// dispatcher: every command (each may read a file, the credential store or the network) runs on
// a pool of worker threads, side by side, so that the window never waits for one. A name that is
// no command is answered at once on the GUI thread. Every answer comes back on the GUI thread
// through `answered`, with a failure's French sentence.
//
// What a command tells while it runs (the files of a batch, the bytes of an upload) reaches the
// page as an `event`, on the GUI thread too: the bridge's copy of the context has a `notify` that
// queues each event there, in the order the command sent them and before the command's answer.
class CommandBridge : public QObject {
    Q_OBJECT
  public:
    explicit CommandBridge(const AppContext& context, QObject* parent = nullptr);
    ~CommandBridge() override;

    // Waits for commands still running, at most `milliseconds`; whether none is left.
    bool wait_for_commands(int milliseconds);
    // Whether uploads run (the window asks before it closes), and stops them all: no new file
    // starts; those in flight are in the history as intents, for the next run to check.
    bool uploads_running() const;
    void stop_uploads();

    // Delivers a window event ("drag-enter", "drag-leave", "drop") to the page.
    void emit_event(const QString& name, const QString& payload_json);
    // `folders`: those of `paths` that name folders.
    void emit_drop(const QStringList& paths, const QStringList& folders);

  public slots:
    // `arguments` is the JSON text of one object of named arguments.
    void invoke(int call_id, const QString& name, const QString& arguments);
    // The page's drag region was pressed: the window follows the pointer.
    void startWindowMove();
    // The page's script has run and the channel is up: the page takes events from now on.
    void pageReady();

  signals:
    // ok: `payload` is the JSON text of the result; otherwise the error string itself.
    void answered(int call_id, bool ok, const QString& payload);
    void event(const QString& name, const QString& payload);
    void windowMoveRequested();
    void pageBecameReady();

  private:
    // The context of one call: its events carry the page's id of the call (see ui/README.md).
    AppContext call_context(int call);

    AppContext context_;
    QThreadPool workers_;
};

}  // namespace vantra::shell
