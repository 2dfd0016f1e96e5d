#include "shell/command_bridge.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

#include "app/dispatcher.hpp"

namespace vantra::shell {

namespace {

// A slow upload must never hold up a connection test or a type listing.
constexpr int worker_threads = 8;

}  // namespace

CommandBridge::CommandBridge(const AppContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    workers_.setMaxThreadCount(worker_threads);
}

CommandBridge::~CommandBridge() = default;

bool CommandBridge::wait_for_commands(int milliseconds) {
    return workers_.waitForDone(milliseconds);
}

void CommandBridge::invoke(int call_id, const QString& name, const QString& arguments) {
    const std::string command = name.toStdString();
    const std::string args = arguments.toStdString();
    const auto execution = command_execution(command);

    if (execution != Execution::async) {  // sync commands, and unknown names for their error
        const auto result = dispatch(context_, command, args);
        emit answered(call_id, result.has_value(),
                      QString::fromStdString(result ? *result : result.error()));
        return;
    }

    QPointer<CommandBridge> self(this);
    workers_.start([self, context = &context_, call_id, command, args] {
        const auto result = dispatch(*context, command, args);
        const bool ok = result.has_value();
        const QString payload = QString::fromStdString(ok ? *result : result.error());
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

void CommandBridge::emit_event(const QString& name, const QString& payload_json) {
    emit event(name, payload_json);
}

void CommandBridge::emit_drop(const QStringList& paths) {
    const QJsonObject payload{{QStringLiteral("paths"), QJsonArray::fromStringList(paths)}};
    emit_event(QStringLiteral("drop"),
               QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
}

}  // namespace vantra::shell
