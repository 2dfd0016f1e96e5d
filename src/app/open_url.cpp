#include "app/open_url.hpp"

#include "common/text.hpp"

namespace vantra {

Result<void> open_url(const AppContext& context, std::string_view url) {
    if (!text::starts_with_http_scheme(url)) {
        return fail("Seules les URL http(s) peuvent être ouvertes.");
    }
    if (auto opened = context.open_in_browser(url); !opened) {
        return fail("Ouverture du navigateur impossible : " + opened.error());
    }
    return {};
}

}  // namespace vantra
