/*
 * Judges a local path before an upload from its name and its stat. The last path component gives
 * the file name, and the text after its last dot gives the extension, matched without regard to
 * case against JPEG, PNG and PDF. The text before the first space of the stem gives the inventory
 * number. validate_file checks the name and format before touching the disk, then requires a
 * regular file within max_file_size. inspect_file adds the inventory number, preview_file builds a
 * base64 data URL for images only, and path_argument turns a file: URL back into path bytes.
 */
#include "app/file_intake.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "net/urls.hpp"

namespace vantra {

namespace {

struct Format {
    std::string_view extension;
    std::string_view media_type;
};

// The only formats taken; jpg and jpeg share one media type, and extensions are compared in lower
// case, so "PHOTO.JPG" matches.
constexpr std::array<Format, 4> accepted_formats{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"pdf", "application/pdf"},
}};

// Lowers ASCII letters only, so an extension with other letters matches nothing; an empty
// extension, from a name ending in a dot, matches none.
std::optional<std::string_view> media_type_of(std::string_view extension) {
    const std::string lower = text::ascii_lower(extension);
    for (const Format& format : accepted_formats) {
        if (format.extension == lower) return format.media_type;
    }
    return std::nullopt;
}

}  // namespace

// Works on the text alone and resolves nothing on disk: "x/./" gives "x", "/" and "/." give none,
// and "a/.." gives none, since ".." is not resolved.
std::optional<std::string_view> file_name_of(std::string_view path) {
    // Trailing separators and "." components do not count as the last component.
    for (;;) {
        while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
        // After "/." is cut the loop runs again, since what remains may end in another separator
        // or "/.": "a//." becomes "a".
        if (path.ends_with("/.")) {
            path.remove_suffix(2);
            if (path.empty()) return std::nullopt;  // "/."
            continue;
        }
        break;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

// A leading dot, as in ".png", marks a hidden name rather than an extension; "a." answers an empty
// extension, and "a.tar.gz" answers "gz".
std::optional<std::string_view> extension_of(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file_name.substr(dot + 1);
}

// Cuts at the same last dot: "photo.jpg" gives "photo", while ".png" stays whole.
std::string_view stem_of(std::string_view file_name) {
    if (!extension_of(file_name)) return file_name;
    return file_name.substr(0, file_name.rfind('.'));
}

// Takes the text before the first space, or all of it when there is none, then trims it: "A-12
// recto" gives "A-12". A stem starting with a space gives an empty number, which inspect_file
// refuses.
std::string inventory_number_from_stem(std::string_view stem) {
    const std::string_view first_part = stem.substr(0, stem.find(' '));
    return std::string(text::trim(first_part));
}

std::string size_in_mib_text(std::uint64_t bytes) {
    // tenths = bytes * 10 / 2^20, rounded half to even, in integers so that no size overflows.
    constexpr std::uint64_t mib = 1024 * 1024;
    // Example: 786432 bytes (0.75 MiB) gives a fraction of 7864320, 7 tenths and a remainder of
    // 524288, exactly half a MiB. Since 7 is odd it rounds up: "0.8". 262144 bytes gives 2 tenths,
    // which is even, and stays "0.2".
    const std::uint64_t fraction = (bytes % mib) * 10;
    std::uint64_t tenths = bytes / mib * 10 + fraction / mib;
    const std::uint64_t remainder = fraction % mib;
    if (remainder * 2 > mib || (remainder * 2 == mib && tenths % 2 == 1)) ++tenths;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

Result<std::string> path_argument(std::string_view text) {
    // Only text starting with "file:", in this exact case, is decoded; any other text is taken
    // unchanged as the path bytes.
    if (!text.starts_with("file:")) return std::string(text);
    if (auto bytes = net::file_url_path(text)) return std::move(*bytes);
    return fail("adresse de fichier invalide.");
}

Result<ValidatedFile> validate_file(std::string_view path) {
    const auto name = file_name_of(path);
    if (!name) return fail("Nom de fichier invalide.");
    // The lossy UTF-8 form serves the messages and the result; the checks below use the raw name
    // and path bytes.
    std::string filename = text::lossy_utf8(*name);

    const auto extension = extension_of(*name);
    const auto media_type = extension ? media_type_of(*extension) : std::nullopt;
    if (!media_type) {
        return fail("Format non pris en charge (" + filename +
                    ") : seuls les fichiers JPEG, PNG et PDF sont acceptés.");
    }

    struct stat status {};
    // stat follows symbolic links, so a link to a regular file is accepted with its target's size;
    // errno is read straight after the failing call.
    if (::stat(std::string(path).c_str(), &status) != 0) {
        return fail("Fichier inaccessible : " + os_error_text(errno));
    }
    if (!S_ISREG(status.st_mode)) return fail("Seuls les fichiers peuvent être déposés.");

    const auto size = static_cast<std::uint64_t>(status.st_size);
    // A file of exactly max_file_size bytes still passes; only a larger one is refused.
    if (size > max_file_size) {
        return fail("Fichier trop volumineux (" + size_in_mib_text(size) +
                    " Mo) : la limite est de 5 Mo.");
    }
    return ValidatedFile{std::move(filename), size, std::string(*media_type)};
}

Result<FileInfo> inspect_file(std::string_view path) {
    auto file = validate_file(path);
    if (!file) return fail(file.error());
    // The number is read from the lossy UTF-8 name, not from the raw bytes.
    std::string idno = inventory_number_from_stem(stem_of(file->filename));
    if (idno.empty()) {
        return fail("Impossible de déterminer un numéro d'inventaire à partir du nom du fichier.");
    }
    return FileInfo{std::move(file->filename), std::move(idno), file->size};
}

Result<std::optional<std::string>> preview_file(std::string_view path) {
    const auto name = file_name_of(path);
    const auto extension = name ? extension_of(*name) : std::nullopt;
    // Having no preview is not an error: no name, no extension, an extension that is not UTF-8, or
    // a non-image format such as PDF all answer an empty optional without reading the file.
    if (!extension || !text::is_valid_utf8(*extension)) return std::optional<std::string>{};
    const auto media_type = media_type_of(*extension);
    if (!media_type || !media_type->starts_with("image/")) return std::optional<std::string>{};

    // The whole file is read and encoded, as in "data:image/png;base64,…"; a read error becomes a
    // failure.
    const auto content = read_whole_file(std::string(path));
    if (!content) return fail("Lecture du fichier impossible : " + content.error());
    return std::optional<std::string>("data:" + std::string(*media_type) + ";base64," +
                                      base64_encode(*content));
}

}  // namespace vantra
