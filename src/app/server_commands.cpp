#include "app/server_commands.hpp"

#include <cstddef>
#include <span>
#include <string>

#include "app/file_intake.hpp"
#include "app/file_upload.hpp"
#include "app/server_detection.hpp"
#include "app/upload_journal.hpp"
#include "backend/server_names.hpp"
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

    const auto settings = load_settings(context);
    if (!settings) return fail(settings.error());
    if (auto valid = validate_settings(*settings); !valid) return fail(valid.error());

    auto backend = make_backend(*settings);
    if (!backend) return fail(backend.error());
    const auto journal = UploadJournal::of(context);
    const std::string path_text(path);
    return send_file(**backend, {path_text, file->filename, file->size, number},
                     normalize_base_url(settings->url), journal ? &*journal : nullptr,
                     progress_events(context, path_text));
}

UploadProgress progress_events(const AppContext& context, const std::string& path) {
    if (!context.notify) return {};
    // At most one event per whole percent: a page need not hear of each part of the file.
    auto last_percent = std::make_shared<int>(-1);
    const std::string shown = text::lossy_utf8(path);
    return {.bytes_sent =
                [notify = context.notify, last_percent, shown](std::uint64_t sent,
                                                               std::uint64_t total) {
                    const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
                    if (percent == *last_percent) return;
                    *last_percent = percent;
                    notify("upload-progress", {{"path", shown}, {"sent", sent}, {"total", total}});
                },
            .processing =
                [notify = context.notify, shown] {
                    notify("upload-processing", {{"path", shown}});
                }};
}

}  // namespace vantra
