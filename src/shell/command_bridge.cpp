#include "shell/command_bridge.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

#include "app/dispatcher.hpp"
#include "app/upload_commands.hpp"
#include "backend/failure_text.hpp"

namespace vantra::shell {

namespace {

// A slow upload must never hold up a connection test or a type listing.
constexpr int worker_threads = 8;

}  // namespace

CommandBridge::CommandBridge(const AppContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    workers_.setMaxThreadCount(worker_threads);
    // Events come from the commands' threads; the page is reached from the GUI thread only. A
    // queued call keeps them in order with one another and with the answer that follows them.
    QPointer<CommandBridge> self(this);
    context_.notify = [self](std::string_view name, const nlohmann::json& payload) {
        if (!self) return;
        const QString event = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        // A name read from the disk may hold bytes that are not UTF-8: they become U+FFFD
        // rather than an exception on a worker thread.
        const QString text = QString::fromStdString(
            payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        QMetaObject::invokeMethod(
            self.data(),
            [self, event, text] {
                if (self) emit self->event(event, text);
            },
            Qt::QueuedConnection);
    };
}

CommandBridge::~CommandBridge() = default;

bool CommandBridge::uploads_running() const {
    return context_.uploads && context_.uploads->busy();
}

void CommandBridge::stop_uploads() {
    if (context_.uploads) context_.uploads->stop_all();
}

bool CommandBridge::wait_for_commands(int milliseconds) {
    return workers_.waitForDone(milliseconds);
}

AppContext CommandBridge::call_context(int call) {
    AppContext context = context_;
    context.notify = [notify = context_.notify, call](std::string_view name,
                                                      const nlohmann::json& payload) {
        nlohmann::json tagged = payload;
        if (tagged.is_object()) tagged["call"] = call;
        notify(name, tagged);
    };
    return context;
}

void CommandBridge::invoke(int call_id, const QString& name, const QString& arguments) {
    const std::string command = name.toStdString();
    const std::string args = arguments.toStdString();

    if (!is_command(command)) {  // answered at once, with its error
        const auto result = dispatch(context_, command, args);
        emit answered(call_id, false, QString::fromStdString(explain(result.error())));
        return;
    }

    // Every command may read a file, the credential store or the network: none runs on the
    // window's thread. Its events carry the page's own id of the call.
    QPointer<CommandBridge> self(this);
    workers_.start([self, context = call_context(call_id), call_id, command, args] {
        const auto result = dispatch(context, command, args);
        const bool ok = result.has_value();
        const QString payload = QString::fromStdString(ok ? *result : explain(result.error()));
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, call_id, ok, payload] {
                if (self) emit self->answered(call_id, ok, payload);
            },
            Qt::QueuedConnection);
    });
}

void CommandBridge::startWindowMove() {
    emit windowMoveRequested();
}

void CommandBridge::pageReady() {
    emit pageBecameReady();
}

void CommandBridge::emit_event(const QString& name, const QString& payload_json) {
    emit event(name, payload_json);
}

void CommandBridge::emit_drop(const QStringList& paths, const QStringList& folders) {
    const QJsonObject payload{{QStringLiteral("paths"), QJsonArray::fromStringList(paths)},
                              {QStringLiteral("folders"), QJsonArray::fromStringList(folders)}};
    emit_event(QStringLiteral("drop"),
               QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
}

}  // namespace vantra::shell
