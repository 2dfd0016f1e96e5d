/*
 * Builds the names and sentences that face the server: the normalized base address, the stored
 * name of an uploaded file, the editor link, and the French messages that refuse an inventory
 * number. The one-argument stored_file_name gathers the current time and six bytes from
 * std::random_device. It then hands them to the three-argument form, which only assembles them and
 * gives the same name for the same inputs.
 */
#include "backend/server_names.hpp"

#include <array>
#include <chrono>
#include <random>

#include "common/text.hpp"

namespace vantra {

std::string normalize_base_url(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    if (url.ends_with("/service.php")) url.remove_suffix(12);
    if (url.ends_with("/index.php")) url.remove_suffix(10);
    return std::string(url);
}

std::string sanitize_filename(std::string_view name) {
    return text::keep_ascii_alnum(name, "._-");
}

std::string stored_file_name(std::string_view filename, std::uint64_t unix_seconds,
                             std::string_view random_part) {
    return std::to_string(unix_seconds) + "_" + std::string(random_part) + "_" +
           sanitize_filename(filename);
}

std::string stored_file_name(std::string_view filename) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    std::array<unsigned char, 6> random{};
    std::random_device source;  // the system's generator
    // Each call gives an unsigned int, and the cast keeps only its low eight bits.
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(source());
    static constexpr char hex[] = "0123456789abcdef";
    std::string random_part;
    // Each byte becomes two lower-case hex digits, high nibble first (0x3A gives "3a"), so six
    // bytes give twelve digits.
    for (const unsigned char byte : random) {
        random_part += hex[byte >> 4];
        random_part += hex[byte & 0x0F];
    }
    // A clock set before 1970 gives a negative count, which is written as 0 rather than wrapping
    // to a huge unsigned number.
    return stored_file_name(filename, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0,
                            random_part);
}

bool reads_as_every_object(std::string_view idno) {
    // "*" and "%%%" are refused, while "%1" passes. The empty string is excluded explicitly
    // because find_first_not_of on it returns npos.
    return idno == "*" || (!idno.empty() && idno.find_first_not_of('%') == std::string_view::npos);
}

std::string every_object_message(std::string_view idno) {
    return "Le numéro d'inventaire " + text::quoted(idno) +
           " désignerait tous les objets du serveur : renommez le fichier ; rien n'a été envoyé.";
}

std::string near_numbers_message(std::string_view idno, const std::vector<std::string>& numbers) {
    constexpr std::size_t shown = 5;
    std::string listed;
    // At most five numbers are named, each cut to 100 characters; with eight numbers, the list
    // ends with " et 3 autre(s)".
    for (std::size_t i = 0; i < numbers.size() && i < shown; ++i) {
        if (i > 0) listed += ", ";
        listed += text::quoted(text::excerpt(numbers[i], 100));
    }
    if (numbers.size() > shown) {
        listed += " et " + std::to_string(numbers.size() - shown) + " autre(s)";
    }
    return "Aucun objet ne porte exactement le numéro " + text::quoted(idno) +
           " sur le serveur, qui trouve à sa place : " + listed +
           ". Renommez le fichier avec le numéro exact ; rien n'a été créé ni envoyé.";
}

std::string editor_url(std::string_view base_url, std::int64_t object_id) {
    return std::string(base_url) + "/index.php/editor/objects/ObjectEditor/Edit/object_id/" +
           std::to_string(object_id);
}

}  // namespace vantra
