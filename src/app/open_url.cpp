/*
 * Opens addresses through the context's browser launcher: an http(s) address as given, or the log
 * in the settings folder turned into a file URL.
 */
#include "app/open_url.hpp"

#include "app/settings_store.hpp"
#include "common/text.hpp"
#include "net/urls.hpp"

namespace vantra {

Result<void> open_url(const AppContext& context, std::string_view url) {
    if (!text::starts_with_http_scheme(url)) {
        return fail(FailureKind::invalid_input, "Seules les URL http(s) peuvent être ouvertes.");
    }
    if (auto opened = context.open_in_browser(url); !opened) {
        return fail_within(opened, "Ouverture du navigateur impossible");
    }
    return {};
}

Result<void> open_log(const AppContext& context) {
    const auto folder = settings_folder(context);
    if (!folder) return fail(folder.error());
    // This file URL never goes through open_url's scheme check.
    const std::string url = net::file_url((*folder / "app.log").string());
    if (auto opened = context.open_in_browser(url); !opened) {
        return fail_within(opened, "Ouverture du journal impossible");
    }
    return {};
}

}  // namespace vantra
