/*
 * Checks a local file before any of it is sent and reads its inventory number. accept_file runs
 * its checks in order of cost: the path's last component, the extension against the accepted
 * formats, opening it as a regular file, its size against the settings' limit, its first bytes
 * against the format's signatures, and last the number through the IdnoRule. It records the file's
 * device and inode so that open_accepted can reopen the same file later and refuse it if another
 * took its place or its size changed. Paths stay raw bytes throughout and become UTF-8 text or
 * file URLs only for display.
 */
#include "upload/intake.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "net/urls.hpp"

namespace vantra {

namespace {

struct Format {
    std::string_view extension;
    std::string_view media_type;
};

// Extensions are compared after ascii_lower, so these entries are lower case, and two extensions
// may share one media type.
constexpr std::array<Format, 6> accepted_formats{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"pdf", "application/pdf"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
}};

// How each format's files begin.
struct Signature {
    std::string_view media_type;
    std::string_view bytes;
};

// One format may have several signatures, and has_signature accepts a head that starts with any
// entry of its media type. No entry is longer than the eight bytes accept_file reads.
constexpr std::array<Signature, 7> signatures{{
    {"image/jpeg", std::string_view("\xFF\xD8\xFF", 3)},
    {"image/png", std::string_view("\x89PNG\r\n\x1A\n", 8)},
    {"application/pdf", "%PDF-"},
    {"image/tiff", std::string_view("II*\0", 4)},
    {"image/tiff", std::string_view("MM\0*", 4)},
    {"image/tiff", std::string_view("II+\0", 4)},  // BigTIFF
    {"image/tiff", std::string_view("MM\0+", 4)},
}};

// Any media type other than the three named falls to "PDF"; only types from accepted_formats are
// passed here.
const char* format_names(std::string_view media_type) {
    if (media_type == "image/jpeg") return "JPEG";
    if (media_type == "image/png") return "PNG";
    if (media_type == "image/tiff") return "TIFF";
    return "PDF";
}

// Every intake refusal has the local_file kind. The cause, none by default, marks the cases of a
// file that is not regular, one that is too large, and one that changed.
std::unexpected<Failure> refused_file(std::string message, Cause cause = Cause::none) {
    return std::unexpected(
        Failure{.kind = FailureKind::local_file, .cause = cause, .message = std::move(message)});
}

}  // namespace

Result<IntakeRules> intake_rules(const Settings& settings) {
    auto rule = IdnoRule::make(settings.idno_pattern, settings.idno_replace);
    if (!rule) return fail(rule.error());
    // A setting of 0 becomes 1 MiB, and anything above max_size_mb_limit becomes the limit. The
    // product is taken in 64 bits, so 5 gives 5 × 1024 × 1024 = 5242880 bytes.
    const std::uint32_t megabytes =
        std::clamp<std::uint32_t>(settings.max_size_mb, 1, max_size_mb_limit);
    return IntakeRules{.max_size = std::uint64_t{megabytes} * 1024 * 1024,
                       .idno_rule = std::move(*rule)};
}

std::optional<std::string_view> file_name_of(std::string_view path) {
    // Trailing separators and "." components do not count as the last component.
    for (;;) {
        while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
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

std::optional<std::string_view> extension_of(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A leading dot belongs to the name, so ".profile" has no extension. A trailing dot gives an
    // empty extension ("scan." gives ""), which media_type_of then refuses.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file_name.substr(dot + 1);
}

std::string_view stem_of(std::string_view file_name) {
    // Cuts at the same last dot as extension_of, so "a.b.jpg" has the stem "a.b" and ".profile"
    // keeps its whole name.
    if (!extension_of(file_name)) return file_name;
    return file_name.substr(0, file_name.rfind('.'));
}

std::string size_in_mib_text(std::uint64_t bytes) {
    // tenths = bytes * 10 / 2^20, rounded half to even, in integers so that no size overflows.
    constexpr std::uint64_t mib = 1024 * 1024;
    const std::uint64_t fraction = (bytes % mib) * 10;
    // Whole MiB are counted first, then the tenths of the remainder, so bytes * 10 is never
    // formed. For 786432 bytes (0.75 MiB): fraction is 7864320 and tenths is 7, and the remainder
    // 524288 is exactly half a MiB, a tie; 7 is odd, so it rounds to 8 and gives "0,8". For 262144
    // bytes the tie falls on tenths 2, which is even and stays, giving "0,2".
    std::uint64_t tenths = bytes / mib * 10 + fraction / mib;
    const std::uint64_t remainder = fraction % mib;
    if (remainder * 2 > mib || (remainder * 2 == mib && tenths % 2 == 1)) ++tenths;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

std::optional<std::string_view> media_type_of(std::string_view extension) {
    const std::string lower = text::ascii_lower(extension);
    for (const Format& format : accepted_formats) {
        if (format.extension == lower) return format.media_type;
    }
    return std::nullopt;
}

bool has_signature(std::string_view media_type, std::string_view head) {
    return std::ranges::any_of(signatures, [&](const Signature& signature) {
        return signature.media_type == media_type && head.starts_with(signature.bytes);
    });
}

Result<std::string> path_argument(std::string_view text) {
    std::string path(text);
    // A "file:" argument is decoded to its path's bytes, and any other text is taken as the path
    // itself.
    if (text.starts_with("file:")) {
        auto bytes = net::file_url_path(text);
        if (!bytes) return fail(FailureKind::invalid_input, "adresse de fichier invalide");
        path = std::move(*bytes);
    }
    // A NUL would end the path where the system reads it, leaving a name whose checks no longer
    // hold ("secret.txt\0.jpg").
    if (path.find('\0') != std::string::npos) {
        return fail(FailureKind::invalid_input, "chemin invalide (caractère nul)");
    }
    return path;
}

std::string path_text(std::string_view path) {
    if (text::is_valid_utf8(path)) return std::string(path);
    return net::file_url(path);
}

Result<AcceptedFile> accept_file(std::string_view path, const IntakeRules& rules, Links links) {
    const auto name = file_name_of(path);
    // The name is checked first because every later message quotes it. The NUL test applies to any
    // path given here, whether or not it passed through path_argument.
    if (!name || path.find('\0') != std::string_view::npos) {
        return refused_file("Nom de fichier invalide.");
    }
    // filename is lossy UTF-8, used for messages and for the number, while path and open_path keep
    // the original bytes.
    AcceptedFile file{.path = std::string(path),
                      .open_path = std::string(path),
                      .links = links,
                      .filename = text::lossy_utf8(*name)};
    const auto extension = extension_of(*name);
    const auto media_type = extension ? media_type_of(*extension) : std::nullopt;
    if (!media_type) {
        return refused_file("Format non pris en charge (" + file.filename +
                            ") : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés.");
    }
    file.media_type = std::string(*media_type);

    // The file is opened before the size and content checks because both read from the open file.
    // links decides whether a symbolic link at the path is followed.
    auto opened = LocalFile::open(file.open_path, links);
    if (!opened) {
        if (opened.error().cause == Cause::not_regular_file) {
            return refused_file("Seuls les fichiers peuvent être déposés.",
                                Cause::not_regular_file);
        }
        return fail_within(opened, "Fichier inaccessible");
    }
    file.size = opened->size();
    file.device = opened->device();
    file.inode = opened->inode();
    // An empty file is refused before its head is read, so the signature check never judges zero
    // bytes.
    if (file.size == 0) {
        return refused_file("Fichier vide (" + file.filename + ") : rien à envoyer.");
    }
    if (file.size > rules.max_size) {
        // max_size from intake_rules is a whole number of MiB, so the limit prints without a
        // decimal, while the file's size is rounded to tenths.
        return refused_file("Fichier trop volumineux (" + size_in_mib_text(file.size) +
                                " Mo) : la limite est de " +
                                std::to_string(rules.max_size / (1024 * 1024)) + " Mo.",
                            Cause::too_large);
    }
    std::array<std::byte, 8> head{};
    // read holds how many bytes came back. A file shorter than its signature fails the prefix test
    // below and is refused.
    const auto read = opened->read_at(0, head);
    if (!read) return fail(read.error().within("Fichier illisible"));
    if (!has_signature(file.media_type,
                       std::string_view(reinterpret_cast<const char*>(head.data()), *read))) {
        return refused_file("Le contenu de " + text::quoted(file.filename) +
                            " n'est pas celui d'un fichier " + format_names(file.media_type) +
                            " : il n'a pas été envoyé.");
    }
    // The number is read from the lossy filename's stem, which gives number_of the valid UTF-8 it
    // requires.
    auto idno = rules.idno_rule.number_of(stem_of(file.filename));
    if (!idno) return fail(idno.error());
    file.idno = std::move(*idno);
    return file;
}

Result<LocalFile> open_accepted(const AcceptedFile& file) {
    auto opened = LocalFile::open(file.open_path, file.links);
    if (!opened) return fail(opened.error().within("Lecture du fichier impossible"));
    // Device and inode show that the same file was opened, and the size shows that it neither grew
    // nor shrank since accept_file. The new handle is what the upload then reads.
    if (opened->device() != file.device || opened->inode() != file.inode ||
        opened->size() != file.size) {
        return refused_file("Le fichier " + text::quoted(file.filename) +
                                " a changé depuis son inspection : déposez-le à nouveau.",
                            Cause::changed);
    }
    return opened;
}

Result<FileInfo> inspect_file(std::string_view path, const IntakeRules& rules) {
    // Links are followed, as for a path the user gave, and only the name, number and size are
    // given back.
    auto file = accept_file(path, rules, Links::follow);
    if (!file) return fail(file.error());
    return FileInfo{std::move(file->filename), std::move(file->idno), file->size};
}

}  // namespace vantra
