#include "app/server_commands.hpp"

#include <cstddef>
#include <span>
#include <string>

#include "app/file_intake.hpp"
#include "app/server_detection.hpp"
#include "backend/server_names.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

namespace vantra {

Result<ConnectionInfo> test_connection(const Settings& settings) {
    if (auto valid = validate_settings(settings); !valid) return fail(valid.error());
    auto backend = make_backend(settings);
    if (!backend) return fail(backend.error());
    auto username = (*backend)->login();
    if (!username) return fail(username.error());
    return ConnectionInfo{std::move(*username), (*backend)->version()};
}

Result<AvailableTypes> fetch_types(const Settings& settings) {
    if (auto valid = validate_settings(settings); !valid) return fail(valid.error());
    auto backend = make_backend(settings);
    if (!backend) return fail(backend.error());
    auto object_types = (*backend)->list_types("ca_objects");
    if (!object_types) return fail(object_types.error());
    auto representation_types = (*backend)->list_types("ca_object_representations");
    if (!representation_types) return fail(representation_types.error());
    return AvailableTypes{std::move(*object_types), std::move(*representation_types)};
}

Result<UploadResult> upload_file(const AppContext& context, std::string_view path,
                                 std::string_view idno) {
    const std::string number(text::trim(idno));
    if (number.empty()) return fail("Le numéro d'inventaire est vide.");
    if (reads_as_every_object(number)) return fail(every_object_message(number));

    const auto file = validate_file(path);
    if (!file) return fail(file.error());
    const auto content = read_whole_file(std::string(path));
    if (!content) return fail("Lecture du fichier impossible : " + content.error());

    const auto settings = load_settings(context);
    if (!settings) return fail(settings.error());
    if (auto valid = validate_settings(*settings); !valid) return fail(valid.error());

    auto backend = make_backend(*settings);
    if (!backend) return fail(backend.error());
    return (*backend)->upload(number, file->filename, std::as_bytes(std::span(*content)));
}

}  // namespace vantra
