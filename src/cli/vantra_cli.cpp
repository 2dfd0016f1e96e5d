// vantra-cli: runs one command of CA Vantra without the window.
//
//   vantra-cli <command> [<json-arguments> | -]
//
// Prints the JSON result on standard output and exits 0, or the error on standard error and
// exits 1; a usage error exits 2.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "app/startup.hpp"
#include "backend/failure_text.hpp"
#include "cli/batch_command.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace {

// No argument object is anywhere near this size: standard input is read up to it, no further.
constexpr std::size_t arguments_limit = 16 * 1024 * 1024;

// The commands that act on the batch running in a window.
bool window_only(std::string_view name) {
    return name == "stop_batch" || name == "cancel_file" || name == "resume_batch" ||
           name == "watch_start" || name == "watch_stop";
}

// The settings that save_settings takes, from their table: key, type and bounds, default.
void print_settings(std::FILE* out) {
    using vantra::SettingType;
    std::fputs("\nRéglages (save_settings {\"settings\":{…}}, get_settings) :\n", out);
    const vantra::Settings defaults;
    for (const vantra::SettingField& field : vantra::setting_fields) {
        std::string kind(vantra::type_name(field.type));
        if (field.type == SettingType::integer) {
            kind += " " + std::to_string(field.min) + "–" + std::to_string(field.max);
            if (!field.unit.empty()) kind += " " + std::string(field.unit);
        }
        if (field.type == SettingType::choice) {
            std::string values;
            for (const std::string_view choice : field.choices) {
                values += (values.empty() ? "" : "|") + std::string(choice);
            }
            kind += " " + values;
        }
        std::string line = "  " + std::string(field.key);
        line.resize(std::max<std::size_t>(line.size() + 1, 24), ' ');
        line += std::string(field.label) + " (" + kind;
        const auto shown_default = vantra::to_json(defaults)[std::string(field.key)];
        const bool empty = shown_default.is_string() ? shown_default.get<std::string>().empty()
                                                     : shown_default.empty();
        if (!empty) line += ", par défaut " + shown_default.dump();
        line += ")\n";
        std::fputs(line.c_str(), out);
    }
}

void print_usage(std::FILE* out) {
    std::fputs(
        "Usage : vantra-cli <commande> [<arguments-json> | -]\n"
        "\n"
        "Exécute une commande de CA Vantra sans fenêtre, avec les réglages enregistrés.\n"
        "Le résultat JSON est écrit sur la sortie standard ; une erreur, sur la sortie d'erreur\n"
        "(code de sortie 1). Avec « - », les arguments sont lus sur l'entrée standard (pour qu'un\n"
        "mot de passe n'apparaisse jamais sur la ligne de commande).\n"
        "\n"
        "Commandes :\n",
        out);
    for (const std::string_view name : vantra::command_names()) {
        // The window's commands of a running batch have no use here: upload_batch runs in the
        // foreground (below) and Ctrl+C stops it; history is listed below.
        if (window_only(name) || name == "upload_batch" || name == "history") continue;
        std::fprintf(out, "  %.*s\n", static_cast<int>(name.size()), name.data());
    }
    std::fputs(
        "  upload_batch   {\"paths\":[…],\"jobs\":2,\"resend\":false,\"recursive\":false}\n"
        "                 envoie des fichiers et dossiers ; une ligne JSON par fichier, puis un\n"
        "                 bilan ; code 0 si tout est envoyé (ou déjà sur le serveur), 1 si un\n"
        "                 fichier est refusé ou en échec, 3 si l'envoi a été arrêté (Ctrl-C)\n"
        "  watch          {\"folder\":\"…\",\"jobs\":2,\"sort\":false,\"settle_seconds\":5}\n"
        "                 surveille un dossier (par défaut celui des réglages) : envoie ses\n"
        "                 fichiers pas encore envoyés, puis chaque nouveau fichier complet, une\n"
        "                 ligne JSON par fichier, jusqu'à Ctrl-C ; « sort » range les fichiers\n"
        "                 dans « envoyés » et « refusés » ; code 0 à l'arrêt si aucun fichier\n"
        "                 n'est refusé ni en échec, 1 sinon\n"
        "  history        {\"idno\":\"…\",\"since\":\"2026-01-01\",\"until\":\"2027-01-01\"}\n"
        "                 l'historique des envois, une ligne JSON par envoi, du plus ancien\n"
        "                 au plus récent (tous les filtres sont facultatifs)\n",
        out);
    print_settings(out);
    std::fputs(
        "\n"
        "Exemples :\n"
        "  vantra-cli get_settings\n"
        "  vantra-cli inspect_file '{\"path\":\"/home/moi/2019.12.3 recto.jpg\"}'\n"
        "  vantra-cli upload_batch '{\"paths\":[\"/home/moi/numérisations\"],\"jobs\":4}'\n"
        "  vantra-cli watch '{\"folder\":\"/home/moi/numérisations\",\"sort\":true}'\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    vantra::platform::keep_memory_private();
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        print_usage(stdout);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        print_usage(stderr);
        return 2;
    }

    // "-" takes the arguments from standard input, so that a password never has to stand on a
    // command line, where other users can read it.
    std::string arguments = argc == 3 ? argv[2] : "{}";
    if (arguments == "-") {
        arguments.clear();
        char buffer[65536];
        while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
            arguments.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
            if (arguments.size() > arguments_limit) {
                std::cerr << "Arguments trop volumineux sur l'entrée standard (plus de 16 Mo).\n";
                return 2;
            }
        }
    }

    // The batch's own thread waits for SIGINT and SIGTERM: they are blocked before any other
    // thread exists (the credential store's, libcurl's), since a thread that had them unblocked
    // would take them and end the program.
    const std::string_view command = argv[1];
    if (command == "upload_batch" || command == "watch") vantra::cli::block_stop_signals();
    const vantra::AppContext context = vantra::make_system_context();
    vantra::run_startup_step(context);

    if (command == "upload_batch") return vantra::cli::run_upload_batch(context, arguments);
    if (command == "history") return vantra::cli::run_history(context, arguments);
    if (command == "watch") return vantra::cli::run_watch(context, arguments);
    const auto result = vantra::dispatch(context, command, arguments);
    if (!result) {
        std::cerr << vantra::text::one_line(vantra::explain(result.error())) << '\n';
        return 1;
    }
    std::cout << *result << '\n';
    return 0;
}
