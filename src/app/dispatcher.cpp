/*
 * Turns a command name and the JSON text of its arguments into the compact JSON text of an answer,
 * or into a failure. dispatch looks the name up in command_table, parses the arguments strictly
 * and requires an object. It then hands the handler an Arguments that decodes each member only
 * when asked, so a handler that fails on its first argument never reads the rest. Handlers are
 * plain function pointers over AppContext and Arguments, and those for batches and the watch go
 * through context.uploads when it is set. Any std::exception a handler throws is turned into a
 * failure by dispatch.
 */
#include "app/dispatcher.hpp"

#include <array>
#include <functional>
#include <new>

#include "app/open_url.hpp"
#include "app/preview.hpp"
#include "app/server_commands.hpp"
#include "app/settings_store.hpp"
#include "app/upload_commands.hpp"
#include "backend/failure_text.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "upload/intake.hpp"

namespace vantra {

namespace {

using Json = nlohmann::ordered_json;

// The named arguments of one call, decoded on demand with French errors.
class Arguments {
  public:
    Arguments(std::string_view command, json_text::ParsedJson document)
        : command_(command), document_(std::move(document)) {}

    // A missing key fails through member with the "manquant" sentence; a present value that is not
    // a string, such as 12 or null, fails through wrong_type, which names the type found.
    Result<std::string> string(const char* key) const {
        auto value = member(key);
        if (!value) return fail(value.error());
        if (!(*value)->is_string()) return wrong_type(key, "une chaîne est attendue", **value);
        return (*value)->get<std::string>();
    }

    // An optional flag: false when absent.
    Result<bool> flag(const char* key) const {
        // Looks the key up directly instead of through member, so absence answers false rather
        // than a missing-argument failure; a present null or 1 is still refused.
        const auto found = document_.value.find(key);
        if (found == document_.value.end()) return false;
        if (!found->is_boolean()) return wrong_type(key, "true ou false est attendu", *found);
        return found->get<bool>();
    }

    // Only a JSON integer of unsigned kind passes: 3 does, while -3, 3.0 and "3" are refused,
    // since the parser keeps negatives as signed integers and 3.0 as a floating-point number.
    Result<std::size_t> index(const char* key) const {
        auto value = member(key);
        if (!value) return fail(value.error());
        if (!(*value)->is_number_unsigned()) {
            return wrong_type(key, "un entier positif est attendu", **value);
        }
        return (*value)->get<std::size_t>();
    }

    // A local path: an absolute path, or a file URL for a path whose bytes are not UTF-8 (a
    // JSON string carries only UTF-8 text).
    Result<std::string> path(const char* key) const {
        // The value must first be a string; path_argument then keeps it as is, or decodes it when
        // it starts with "file:". A bad URL's error is wrapped in the sentence naming this
        // argument and this command.
        auto text = string(key);
        if (!text) return text;
        auto path = path_argument(*text);
        if (!path) return fail(path.error().within(invalid(key)));
        return path;
    }

    // The whole argument object, for a command that reads it as one record.
    const Json& all() const { return document_.value; }

    // The object check comes first, so a string or an array gets the plain type message. The
    // members are then decoded from the whole document at the JSON pointer of this key, so an
    // error can point inside it, and the error is wrapped with the argument's name.
    Result<Settings> settings(const char* key) const {
        auto value = member(key);
        if (!value) return fail(value.error());
        if (!(*value)->is_object()) return wrong_type(key, "un objet est attendu", **value);
        auto decoded = decode_settings(document_, "/" + json_text::pointer_token(key));
        if (!decoded) return fail(decoded.error().within(invalid(key)));
        return decoded;
    }

    // Serves both as the head of type errors, followed by " : " and the expectation, and as the
    // outer sentence around errors of the path and settings decoders.
    std::string invalid(const char* key) const {
        return "Argument " + text::quoted(key) + " invalide pour la commande " +
               text::quoted(command_);
    }

  private:
    // Answers a pointer into document_, valid only while this Arguments lives; unlike invalid(),
    // the missing-argument sentence ends with a full stop.
    Result<const Json*> member(const char* key) const {
        const auto found = document_.value.find(key);
        if (found == document_.value.end()) {
            return fail(FailureKind::invalid_input, "Argument " + text::quoted(key) +
                                                        " manquant pour la commande " +
                                                        text::quoted(command_) + ".");
        }
        return &*found;
    }

    // Returned as std::unexpected so that each decoder can return it as its own Result type,
    // whatever that type holds.
    std::unexpected<Failure> wrong_type(const char* key, const char* expected,
                                        const Json& value) const {
        return fail(FailureKind::invalid_input, invalid(key) + " : " + expected + ", pas " +
                                                    json_text::describe_type(value) + ".");
    }

    std::string_view command_;
    json_text::ParsedJson document_;
};

// Serialises any result whose value has a to_json overload: compact (indent -1) and with
// error_handler_t::replace, so invalid UTF-8 inside a string becomes U+FFFD instead of making
// nlohmann throw.
template <class T>
Result<std::string> as_json_text(const Result<T>& result) {
    if (!result) return fail(result.error());
    return to_json(*result).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// For commands whose success carries no value: the answer is the JSON text null.
Result<std::string> null_or_error(const Result<void>& result) {
    if (!result) return fail(result.error());
    return std::string("null");
}

// Same compact dump with UTF-8 replacement as as_json_text, for answers built here as JSON values.
std::string text_of(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

using Handler = Result<std::string> (*)(const AppContext&, const Arguments&);

// One row of command_table; find_command matches the name exactly, letter case included.
struct Command {
    std::string_view name;
    Handler run;
};

// The stored rules of the files taken; settings.json alone (no credential store is asked).
Result<IntakeRules> stored_rules(const AppContext& context) {
    const auto settings = load_settings_file(context);
    if (!settings) return fail(settings.error());
    return intake_rules(*settings);
}

// The path is decoded before the settings file is read, so a bad argument fails without touching
// the file.
Result<std::string> inspect_command(const AppContext& context, const Arguments& args) {
    const auto path = args.path("path");
    if (!path) return fail(path.error());
    const auto rules = stored_rules(context);
    if (!rules) return fail(rules.error());
    return as_json_text(inspect_file(*path, *rules));
}

// The context is not used. An empty optional from preview_file is answered as null, not as a
// failure; otherwise the value is answered encoded as JSON.
Result<std::string> preview_command(const AppContext&, const Arguments& args) {
    const auto path = args.path("path");
    if (!path) return fail(path.error());
    const auto preview = preview_file(*path);
    if (!preview) return fail(preview.error());
    return *preview ? Json(**preview).dump() : std::string("null");
}

// What the rule of a settings record reads from a sample name ({"settings": {…}, "name": "…"}):
// {"idno": "…"}, or why it reads none.
Result<std::string> idno_rule_command(const AppContext&, const Arguments& args) {
    // The settings are decoded first, then the name. The rule sees only the name's stem: for "A
    // 12.jpg" it reads "A 12".
    const auto settings = args.settings("settings");
    if (!settings) return fail(settings.error());
    const auto name = args.string("name");
    if (!name) return fail(name.error());
    const auto rules = intake_rules(*settings);
    if (!rules) return fail(rules.error());
    auto idno = rules->idno_rule.number_of(stem_of(*name));
    if (!idno) return fail(idno.error());
    return text_of(Json{{"idno", *idno}});
}

// path and idno are required; resend is optional and false when absent.
Result<std::string> upload_file_command(const AppContext& context, const Arguments& args) {
    const auto path = args.path("path");
    if (!path) return fail(path.error());
    const auto idno = args.string("idno");
    if (!idno) return fail(idno.error());
    const auto resend = args.flag("resend");
    if (!resend) return fail(resend.error());
    return as_json_text(upload_file(context, *path, *idno, *resend));
}

// A batch of uploads for the window: files dropped while one runs join it ({"joined": true});
// otherwise the call runs a new one and answers when it has ended ({"summary": …}).
Result<std::string> upload_batch_command(const AppContext& context, const Arguments& args) {
    // The whole argument object is read as one record, and any error is wrapped in a sentence
    // naming the command.
    auto request = batch_request(args.all());
    if (!request) {
        return fail(
            request.error().within("Arguments invalides pour la commande « upload_batch »"));
    }
    // With a registry in the context, the files may join a batch that already runs, and then no
    // summary comes back. Without one, a runner of its own is filled and run on this thread, so
    // the call returns only once every file has ended.
    std::optional<BatchSummary> summary;
    if (context.uploads) {
        summary = context.uploads->join_or_run(batch_setup(context), request->files,
                                               request->options, batch_events(context));
    } else {
        UploadRunner runner(batch_setup(context), request->options, batch_events(context));
        runner.add(request->files);
        summary = runner.run();
    }
    // An empty summary means the files joined, and the answer then carries only {"joined": true}.
    return text_of(summary ? Json{{"summary", to_json(*summary)}} : Json{{"joined", true}});
}

// The watched folder of the stored settings (or of the optional arguments, as vantra-cli watch
// takes them), run until stopped: its files come as "batch-file" events, its state as
// "watch-state"; answers the summary.
Result<std::string> watch_start_command(const AppContext& context, const Arguments& args) {
    const std::string bad_arguments = "Arguments invalides pour la commande « watch_start »";
    auto request = watch_request(args.all());
    if (!request) return fail(request.error().within(bad_arguments));
    // The watch runs on this thread until it is stopped. When context.uploads is set it runs
    // through that object, the same one watch_stop asks to stop; otherwise it runs by its own run.
    auto watch = make_watch(context, *request, watch_events(context));
    if (!watch) return fail(watch.error());
    auto summary = context.uploads ? context.uploads->run_watch(**watch) : (*watch)->run();
    if (!summary) return fail(summary.error());
    return text_of(Json{{"summary", to_json(*summary)}});
}

Result<std::string> history_command(const AppContext& context, const Arguments& args) {
    // history_page reads its own arguments from the whole object; any failure it reports is
    // wrapped with the history's title.
    auto page = history_page(context, args.all());
    if (!page) return fail(page.error().within("Historique des envois"));
    return text_of(*page);
}

// Captureless lambdas convert to Handler function pointers, which lets the table be constexpr. The
// names are unique, and command_names answers them in this order.
constexpr auto command_table = std::to_array<Command>({
    {"get_settings", [](const AppContext& context,
                        const Arguments&) { return as_json_text(load_settings(context)); }},
    {"settings_fields",
     [](const AppContext&, const Arguments&) -> Result<std::string> {
         Json fields = Json::array();
         for (const SettingField& field : setting_fields) fields.push_back(to_json(field));
         return text_of(Json{{"fields", std::move(fields)}});
     }},
    {"save_settings",
     [](const AppContext& context, const Arguments& args) -> Result<std::string> {
         const auto settings = args.settings("settings");
         if (!settings) return fail(settings.error());
         return null_or_error(save_settings(context, *settings));
     }},
    {"inspect_file", inspect_command},
    {"preview_file", preview_command},
    {"open_url",
     [](const AppContext& context, const Arguments& args) -> Result<std::string> {
         const auto url = args.string("url");
         if (!url) return fail(url.error());
         return null_or_error(open_url(context, *url));
     }},
    {"open_log",
     [](const AppContext& context, const Arguments&) { return null_or_error(open_log(context)); }},
    {"notify_desktop",
     [](const AppContext& context, const Arguments& args) -> Result<std::string> {
         const auto title = args.string("title");
         if (!title) return fail(title.error());
         const auto body = args.string("body");
         if (!body) return fail(body.error());
         // Without a desktop notifier in the context this fails with kind desktop. Either way, the
         // message of any failure is replaced by one fixed French sentence while the kind is kept.
         auto shown = context.notify_desktop ? context.notify_desktop(*title, *body)
                                             : fail(FailureKind::desktop, {});
         if (!shown) shown.error().message = "Notification du bureau impossible.";
         return null_or_error(shown);
     }},
    {"test_connection",
     [](const AppContext&, const Arguments& args) -> Result<std::string> {
         const auto settings = args.settings("settings");
         if (!settings) return fail(settings.error());
         return as_json_text(test_connection(*settings));
     }},
    {"fetch_types",
     [](const AppContext&, const Arguments& args) -> Result<std::string> {
         const auto settings = args.settings("settings");
         if (!settings) return fail(settings.error());
         return as_json_text(fetch_types(*settings));
     }},
    {"test_idno_rule", idno_rule_command},
    {"upload_file", upload_file_command},
    {"upload_batch", upload_batch_command},
    {"stop_batch",
     [](const AppContext& context, const Arguments&) -> Result<std::string> {
         // This one and the stop, cancel and resume commands below answer false rather than
         // failing when the context has no upload registry.
         return text_of(Json{{"stopped", context.uploads && context.uploads->stop_batch()}});
     }},
    {"cancel_file",
     [](const AppContext& context, const Arguments& args) -> Result<std::string> {
         // A missing or non-integer index fails before the registry is asked.
         const auto index = args.index("index");
         if (!index) return fail(index.error());
         return text_of(Json{{"cancelled", context.uploads && context.uploads->cancel(*index)}});
     }},
    {"resume_batch",
     [](const AppContext& context, const Arguments&) -> Result<std::string> {
         return text_of(Json{{"resumed", context.uploads && context.uploads->resume()}});
     }},
    {"history", history_command},
    {"watch_start", watch_start_command},
    {"watch_stop",
     [](const AppContext& context, const Arguments&) -> Result<std::string> {
         return text_of(Json{{"stopped", context.uploads && context.uploads->stop_watch()}});
     }},
});

// Linear search, first exact match; nullptr for an unknown name, which dispatch turns into a
// failure.
const Command* find_command(std::string_view name) {
    for (const Command& command : command_table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const Command& command : command_table) names.push_back(command.name);
    return names;
}

bool is_command(std::string_view name) {
    return find_command(name) != nullptr;
}

Result<std::string> dispatch(const AppContext& context, std::string_view name,
                             std::string_view arguments) {
    // The name is checked before the arguments are parsed, so an unknown command fails even when
    // its arguments are malformed.
    const Command* command = find_command(name);
    if (!command) {
        return fail(FailureKind::invalid_input, "Commande inconnue : " + text::quoted(name) + ".");
    }
    // Nothing that a command meets, not even memory running out on a hostile answer, may end
    // the program: the command fails, and the window goes on.
    try {
        // A parse failure is wrapped in the sentence naming the command. An array or a scalar
        // parses but is refused just after, since Arguments looks members up by key.
        auto document = json_text::parse_strict(arguments);
        const std::string bad_arguments =
            "Arguments invalides pour la commande " + text::quoted(name);
        if (!document) return fail(document.error().within(bad_arguments));
        if (!document->value.is_object()) {
            return fail(FailureKind::invalid_input,
                        bad_arguments + " : un objet JSON est attendu.");
        }
        // Arguments gets command->name, a view into the static table, rather than the caller's
        // view.
        return command->run(context, Arguments(command->name, std::move(*document)));
    } catch (const std::bad_alloc&) {
        // Listed before std::exception, of which bad_alloc is a subclass, so it gets the
        // limit_reached kind rather than being reported as internal.
        return fail(FailureKind::limit_reached, "Mémoire insuffisante : la commande " +
                                                    text::quoted(name) + " a été abandonnée.");
    } catch (const std::exception& error) {
        // The sentence names only the command; the exception's what() goes into the failure as a
        // separate third part.
        return fail(FailureKind::internal,
                    "Erreur interne de la commande " + text::quoted(name) + ".", error.what());
    }
}

}  // namespace vantra
