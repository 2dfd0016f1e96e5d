// The pure rules of the web media uploader's exchanges.

#include "graphql/media_rules.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "net/urls.hpp"

namespace vantra::graphql {

std::optional<std::string> extract_csrf_token(std::string_view html) {
    const std::size_t field = html.find("csrfToken");
    if (field == std::string_view::npos) return std::nullopt;
    const std::size_t value = html.find("value=", field);
    if (value == std::string_view::npos) return std::nullopt;
    const std::size_t quote_at = value + 6;
    if (quote_at >= html.size() || (html[quote_at] != '"' && html[quote_at] != '\'')) {
        return std::nullopt;
    }
    const std::size_t close = html.find(html[quote_at], quote_at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(html.substr(quote_at + 1, close - quote_at - 1));
}

std::string sanitize_user_dir(std::string_view login) {
    return text::keep_ascii_alnum(login, "-");
}

std::optional<std::optional<std::string>> session_key_of(std::string_view body) {
    const auto answer = json_access::parse(body);
    if (!answer) return std::nullopt;
    return std::optional<std::string>(json_access::string_at(*answer, "/key"));
}

std::string session_refusal_message(std::string_view body) {
    if (body.find("Invalid size") != std::string_view::npos) {
        return "Session d'upload refusée par le serveur : taille de fichier invalide.";
    }
    if (body.find("CollectiveAccess error") != std::string_view::npos ||
        body.find("erreur fatale") != std::string_view::npos ||
        body.find("Media uploader is not enabled") != std::string_view::npos) {
        return "Le serveur renvoie une erreur fatale sur l'uploader média : media_uploader_enabled "
               "n'est pas pris en compte par l'instance (vérifiez le fichier app.conf modifié — "
               "app/conf/local/app.conf —, l'instance visée et videz le cache app/tmp).";
    }
    if (body.find("<html") != std::string_view::npos ||
        body.find("<!DOCTYPE") != std::string_view::npos) {
        return "Session d'upload refusée : le serveur renvoie une page web au lieu de JSON (login "
               "web rejeté ou uploader média indisponible). Détails dans app.log.";
    }
    return "Session d'upload refusée : vérifiez les identifiants et que l'uploader média est "
           "activé sur le serveur (media_uploader_enabled).";
}

namespace {

// The value of a JSON string token ("…" with its escapes); a token cut short by the end of the
// text is read up to its last whole character. Nothing when it cannot be read.
std::optional<std::string> json_string_value(std::string_view token, bool cut_short) {
    std::string text(token);
    if (cut_short) {
        // Drop an escape left unfinished by the cut, then close the string.
        const std::size_t backslash = text.rfind('\\');
        if (backslash != std::string::npos && backslash + 6 > text.size()) {
            std::size_t run = 0;
            for (std::size_t i = backslash + 1; i-- > 1 && text[i - 1] == '\\';) ++run;
            if (run % 2 == 0) text.resize(backslash);
        }
        text += '"';
    }
    const auto value = json_access::parse(text);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Masks `key` in `text` wherever it stands: as raw text, and as any JSON string whose value is
// the key, however the server escaped it (or, cut short at the end of the text, whose value
// begins the key with at least four characters).
std::string mask_key(std::string_view text, const std::string& key) {
    std::string masked;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '"') {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        const bool cut_short = end >= text.size();
        const std::string_view token =
            text.substr(at, cut_short ? std::string_view::npos : end - at + 1);
        const auto value = json_string_value(token, cut_short);
        const bool is_key = value && (*value == key || (cut_short && value->size() >= 4 &&
                                                        std::string_view(key).starts_with(*value)));
        if (is_key) {
            masked.append(text.substr(from, at + 1 - from));
            masked += "***";
            if (!cut_short) masked += '"';
            from = cut_short ? text.size() : end + 1;
        }
        at = cut_short ? text.size() : end + 1;
    }
    masked.append(text.substr(std::min(from, text.size())));

    std::string result;
    from = 0;
    for (std::size_t at; (at = masked.find(key, from)) != std::string::npos;
         from = at + key.size()) {
        result.append(masked, from, at - from);
        result += "***";
    }
    result.append(masked, from);
    // A raw part of the key that the cut left at the end.
    for (std::size_t length = key.size() - 1; length >= 4; --length) {
        if (result.ends_with(std::string_view(key).substr(0, length))) {
            result.replace(result.size() - length, length, "***");
            break;
        }
    }
    return result;
}

}  // namespace

std::string masked_snippet(std::string_view body, const std::optional<std::string>& key) {
    std::string snippet(text::first_characters(body, 300));
    for (char& c : snippet) {
        if (c == '\n') c = ' ';
    }
    if (key && !key->empty()) snippet = mask_key(snippet, *key);
    return snippet;
}

bool is_usable_session_key(std::string_view key) {
    // The key goes into a request header and an address: visible ASCII only (a line break in it
    // would add a header of the server's choosing).
    return std::ranges::all_of(key, [](char c) { return c > 0x20 && c < 0x7F; });
}

Result<std::string> upload_address(std::string_view base_url, std::string_view creation_url,
                                   std::string_view location) {
    const auto refused = [&](std::string what) {
        return fail(FailureKind::invalid_answer, "Adresse d'upload refusée : " + std::move(what) +
                                                     " n'est pas sur le serveur de l'instance (" +
                                                     std::string(base_url) + ").");
    };
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            return fail(FailureKind::invalid_answer, "Réponse tus sans en-tête Location.");
        }
    }
    // A relative Location is resolved as a browser would, against the creation's own address,
    // and only then judged: text glued to the origin could name another host or port.
    const auto resolved = net::resolve_url(creation_url, location);
    if (!resolved) return refused(std::string(text::first_characters(location, 300)));
    // The file, the session key and the web session go only to the instance itself.
    const auto origin = net::url_origin(base_url);
    if (!origin || net::url_origin(*resolved) != origin) {
        // The resolved address names the host decoded (%e1 is a byte of its own): the header's
        // own text, ASCII, when that is not UTF-8.
        const std::string_view shown =
            text::is_valid_utf8(*resolved) ? std::string_view(*resolved) : location;
        return refused(std::string(text::first_characters(shown, 300)));
    }
    return *resolved;
}

std::string upload_metadata(std::string_view stored_name, std::string_view session_key) {
    return "filename " + base64_encode("." + std::string(stored_name) + ".part") + ",sessionKey " +
           base64_encode(session_key);
}

std::optional<std::string> media_reference_from_recent(std::string_view body,
                                                       std::string_view session_key,
                                                       std::string_view stored_name) {
    const auto answer = json_access::parse(body);
    if (!answer) return std::nullopt;
    const auto* recent = json_access::member(*answer, "recent");
    if (!recent || !recent->is_array()) return std::nullopt;
    for (const auto& session : *recent) {
        const auto* key = json_access::member(session, "session_key");
        if (!key || !key->is_string() || key->get<std::string>() != session_key) continue;
        const auto* files = json_access::member(session, "files");
        const auto* file = files ? json_access::member(*files, stored_name) : nullptr;
        const auto* filename = file ? json_access::member(*file, "filename") : nullptr;
        if (filename && filename->is_string()) return filename->get<std::string>();
        return std::nullopt;  // only the first session with the key counts
    }
    return std::nullopt;
}

std::uint64_t chunk_size_for(std::uint64_t file_size) {
    constexpr std::uint64_t mib = 1024 * 1024;
    const std::uint64_t sixteenth = (file_size + 15) / 16;
    const std::uint64_t rounded = (sixteenth + mib - 1) / mib * mib;
    return std::clamp(rounded, mib, 16 * mib);
}

}  // namespace vantra::graphql
