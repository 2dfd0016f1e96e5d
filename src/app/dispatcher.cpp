#include "app/dispatcher.hpp"

#include <array>
#include <functional>
#include <new>

#include "app/batch.hpp"
#include "app/file_intake.hpp"
#include "app/open_url.hpp"
#include "app/server_commands.hpp"
#include "app/settings_store.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace vantra {

namespace {

using Json = nlohmann::ordered_json;

// The named arguments of one call, decoded on demand with French errors.
class Arguments {
  public:
    Arguments(std::string_view command, json_text::ParsedJson document)
        : command_(command), document_(std::move(document)) {}

    Result<std::string> string(const char* key) const {
        auto value = member(key);
        if (!value) return fail(value.error());
        if (!(*value)->is_string())
            return fail(wrong_type(key, "une chaîne est attendue", **value));
        return (*value)->get<std::string>();
    }

    // A local path: an absolute path, or a file URL for a path whose bytes are not UTF-8 (a
    // JSON string carries only UTF-8 text).
    Result<std::string> path(const char* key) const {
        auto text = string(key);
        if (!text) return text;
        auto path = path_argument(*text);
        if (!path) return fail(invalid(key) + path.error());
        return path;
    }

    // The whole argument object, for a command that reads it as one record.
    const Json& all() const { return document_.value; }

    Result<Settings> settings(const char* key) const {
        auto value = member(key);
        if (!value) return fail(value.error());
        if (!(*value)->is_object()) return fail(wrong_type(key, "un objet est attendu", **value));
        auto decoded = decode_settings(document_, "/" + json_text::pointer_token(key));
        if (!decoded) return fail(invalid(key) + decoded.error());
        return decoded;
    }

  private:
    Result<const Json*> member(const char* key) const {
        const auto found = document_.value.find(key);
        if (found == document_.value.end()) {
            return fail("Argument " + text::quoted(key) + " manquant pour la commande " +
                        text::quoted(command_) + ".");
        }
        return &*found;
    }

    std::string invalid(const char* key) const {
        return "Argument " + text::quoted(key) + " invalide pour la commande " +
               text::quoted(command_) + " : ";
    }

    std::string wrong_type(const char* key, const char* expected, const Json& value) const {
        return invalid(key) + expected + ", pas " + json_text::describe_type(value) + ".";
    }

    std::string_view command_;
    json_text::ParsedJson document_;
};

template <class T>
Result<std::string> as_json_text(const Result<T>& result) {
    if (!result) return fail(result.error());
    return to_json(*result).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> null_or_error(const Result<void>& result) {
    if (!result) return fail(result.error());
    return std::string("null");
}

using Handler = std::function<Result<std::string>(const AppContext&, const Arguments&)>;

struct Command {
    std::string_view name;
    Execution execution;
    Handler run;
};

// A batch of uploads for the window: files dropped while one runs join it ({"joined": true});
// otherwise the call runs a new one and answers when it has ended ({"summary": …}). Each change
// of a file goes to the context's listener as a "batch-file" event.
Result<std::string> upload_batch_command(const AppContext& context, const Arguments& args) {
    auto request = batch_request(args.all());
    if (!request) {
        return fail("Arguments invalides pour la commande « upload_batch » : " + request.error() +
                    ".");
    }
    BatchListener listener;
    if (context.notify) {
        listener = [notify = context.notify](const BatchFile& file) {
            notify("batch-file", to_json(file));
        };
    }
    std::optional<BatchSummary> summary;
    if (context.batches) {
        summary = context.batches->join_or_run(context, request->paths, request->options,
                                               std::move(listener));
    } else {
        Batch batch(context, request->options, std::move(listener));
        batch.add(request->paths);
        summary = batch.run();
    }
    const Json answer = summary ? Json{{"summary", to_json(*summary)}} : Json{{"joined", true}};
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::array<Command, 10>& command_table() {
    static const std::array<Command, 10> table{{
        {"get_settings", Execution::async,
         [](const AppContext& context, const Arguments&) {
             return as_json_text(load_settings(context));
         }},
        {"save_settings", Execution::async,
         [](const AppContext& context, const Arguments& args) -> Result<std::string> {
             const auto settings = args.settings("settings");
             if (!settings) return fail(settings.error());
             return null_or_error(save_settings(context, *settings));
         }},
        {"inspect_file", Execution::async,
         [](const AppContext&, const Arguments& args) -> Result<std::string> {
             const auto path = args.path("path");
             if (!path) return fail(path.error());
             return as_json_text(inspect_file(*path));
         }},
        {"preview_file", Execution::async,
         [](const AppContext&, const Arguments& args) -> Result<std::string> {
             const auto path = args.path("path");
             if (!path) return fail(path.error());
             const auto preview = preview_file(*path);
             if (!preview) return fail(preview.error());
             return *preview ? Json(**preview).dump() : std::string("null");
         }},
        {"open_url", Execution::async,
         [](const AppContext& context, const Arguments& args) -> Result<std::string> {
             const auto url = args.string("url");
             if (!url) return fail(url.error());
             return null_or_error(open_url(context, *url));
         }},
        {"test_connection", Execution::async,
         [](const AppContext&, const Arguments& args) -> Result<std::string> {
             const auto settings = args.settings("settings");
             if (!settings) return fail(settings.error());
             return as_json_text(test_connection(*settings));
         }},
        {"fetch_types", Execution::async,
         [](const AppContext&, const Arguments& args) -> Result<std::string> {
             const auto settings = args.settings("settings");
             if (!settings) return fail(settings.error());
             return as_json_text(fetch_types(*settings));
         }},
        {"upload_file", Execution::async,
         [](const AppContext& context, const Arguments& args) -> Result<std::string> {
             const auto path = args.path("path");
             if (!path) return fail(path.error());
             const auto idno = args.string("idno");
             if (!idno) return fail(idno.error());
             return as_json_text(upload_file(context, *path, *idno));
         }},
        {"upload_batch", Execution::async, upload_batch_command},
        {"stop_batch", Execution::async,
         [](const AppContext& context, const Arguments&) -> Result<std::string> {
             const bool stopped = context.batches && context.batches->stop();
             return Json{{"stopped", stopped}}.dump();
         }},
    }};
    return table;
}

const Command* find_command(std::string_view name) {
    for (const Command& command : command_table()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

std::optional<Execution> command_execution(std::string_view name) {
    const Command* command = find_command(name);
    if (!command) return std::nullopt;
    return command->execution;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const Command& command : command_table()) names.push_back(command.name);
    return names;
}

Result<std::string> dispatch(const AppContext& context, std::string_view name,
                             std::string_view arguments) {
    const Command* command = find_command(name);
    if (!command) return fail("Commande inconnue : " + text::quoted(name) + ".");

    // Nothing that a command meets, not even memory running out on a hostile answer, may end
    // the program: the command fails, and the window goes on.
    try {
        auto document = json_text::parse_strict(arguments);
        const std::string bad_arguments =
            "Arguments invalides pour la commande " + text::quoted(name) + " : ";
        if (!document) return fail(bad_arguments + document.error());
        if (!document->value.is_object()) {
            return fail(bad_arguments + "un objet JSON est attendu.");
        }
        return command->run(context, Arguments(command->name, std::move(*document)));
    } catch (const std::bad_alloc&) {
        return fail("Mémoire insuffisante : la commande " + text::quoted(name) +
                    " a été abandonnée.");
    } catch (const std::exception& error) {
        return fail("Erreur interne de la commande " + text::quoted(name) + " : " + error.what());
    }
}

}  // namespace vantra
