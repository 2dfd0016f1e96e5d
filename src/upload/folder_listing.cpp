/*
 * Turns one path given to a batch into the paths to inspect. A path that is not a folder is passed
 * through with links followed. A folder is walked depth first: its names are read and sorted by
 * natural_less, hidden names are counted, and sub-folders are either entered or counted. Links are
 * resolved against the folder's canonical root, kept in Walk. Paths that are left out stay in the
 * list with a Failure, and the counts become the French notice.
 */
#include "upload/folder_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace vantra {

namespace {

namespace fs = std::filesystem;

// Both path and open_path hold the same string, so `path` is copied, not moved; the cause defaults
// to none.
ListedPath refused(std::string path, std::string message, std::string detail = {},
                   Cause cause = Cause::none) {
    return {.path = path,
            .open_path = path,
            .failure = Failure{.kind = FailureKind::local_file,
                               .cause = cause,
                               .message = std::move(message),
                               .detail = std::move(detail)}};
}

// State shared by the recursion: entries pile up in visit order, so a sub-folder's files sit where
// its name falls in the natural order.
struct Walk {
    bool recursive = false;
    std::string root;  // the dropped folder, resolved: links may lead inside it only
    std::vector<ListedPath> files;
    std::size_t folders_left = 0;
    std::size_t hidden = 0;
};

// A link found in the folder: to a regular file of the folder it is that file; anything else is
// refused.
ListedPath from_link(const Walk& walk, const std::string& path) {
    std::error_code error;
    // canonical resolves every link in the chain, so a dangling link or a loop ends here with an
    // error.
    const fs::path target = fs::canonical(path, error);
    if (error) return refused(path, "Lien symbolique sans cible : non envoyé.", error.message());
    const std::string resolved = target.string();
    // The trailing separator keeps a sibling such as "/a/photos2" from passing for the root
    // "/a/photos".
    if (!resolved.starts_with(walk.root + "/")) {
        return refused(path, "Lien symbolique vers un fichier hors du dossier déposé : non envoyé.",
                       {}, Cause::is_link);
    }
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return refused(path, "Lien symbolique vers autre chose qu'un fichier : non envoyé.", {},
                       Cause::is_link);
    }
    // The resolved target is what gets opened, while path keeps the name found in the folder.
    return {.path = path, .open_path = resolved, .links = Links::refuse};
}

// The entries of one folder, in natural order of their names.
Result<std::vector<std::string>> names_in(const std::string& folder) {
    // closedir runs on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        return fail(FailureKind::local_file, {}, os_error_text(errno));
    }
    std::vector<std::string> names;
    // readdir gives null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return fail(FailureKind::local_file, {}, os_error_text(errno));
    std::ranges::sort(names, natural_less);
    return names;
}

void walk_folder(Walk& walk, const std::string& folder) {
    const auto names = names_in(folder);
    if (!names) {
        walk.files.push_back(refused(folder, "Dossier illisible : ses fichiers n'ont pas été pris.",
                                     names.error().detail, Cause::permission_denied));
        return;
    }
    for (const std::string& name : *names) {
        const std::string path = folder + "/" + name;
        // Checked before lstat, so hidden sub-folders count as hidden, not as folders left.
        if (name.starts_with('.')) {
            ++walk.hidden;
            continue;
        }
        struct stat status {};
        // lstat, not stat: a link shows as a link and goes through from_link, so a link to a
        // folder is never walked into.
        if (::lstat(path.c_str(), &status) != 0) {
            walk.files.push_back({.path = path,
                                  .open_path = path,
                                  .failure = os_failure(errno).within("Fichier inaccessible")});
        } else if (S_ISDIR(status.st_mode)) {
            if (walk.recursive) {
                // An unreadable sub-folder adds one refused entry and the walk goes on with its
                // siblings.
                walk_folder(walk, path);
            } else {
                ++walk.folders_left;
            }
        } else if (S_ISLNK(status.st_mode)) {
            walk.files.push_back(from_link(walk, path));
        } else if (S_ISREG(status.st_mode)) {
            walk.files.push_back({.path = path, .open_path = path, .links = Links::refuse});
        } else {
            walk.files.push_back(refused(path, "Ce n'est pas un fichier ordinaire : non envoyé.",
                                         {}, Cause::not_regular_file));
        }
    }
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    // Trace "2022.3.2" against "2022.3.10": 2022 equals 2022, the dots match, 3 equals 3, then the
    // run "2" (one digit) is shorter than "10" (two), so the answer is true.
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Leading zeros do not count; then the longer run is the larger number.
            std::size_t ai = i, bj = j;
            while (ai < a.size() && a[ai] == '0') ++ai;
            while (bj < b.size() && b[bj] == '0') ++bj;
            std::size_t ae = ai, be = bj;
            while (ae < a.size() && is_digit(a[ae])) ++ae;
            while (be < b.size() && is_digit(b[be])) ++be;
            // Once the zeros are stripped, a longer run is a larger number; equal lengths fall
            // through to comparing the digits as text.
            if (ae - ai != be - bj) return ae - ai < be - bj;
            const int order = a.substr(ai, ae - ai).compare(b.substr(bj, be - bj));
            if (order != 0) return order < 0;
            i = ae;
            j = be;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // When one name is a prefix of the other, the one with less left over comes first: "a" before
    // "ab".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Equal apart from zeros, e.g. "01" and "1": the byte order keeps the order strict and total.
    return a < b;  // same order, other zeros: any fixed order will do
}

FolderListing list_files(const std::string& path, bool recursive) {
    FolderListing listing;
    struct stat status {};
    // stat follows links, so a link given directly stands for its target.
    if (::stat(path.c_str(), &status) != 0) {
        listing.paths.push_back({.path = path,
                                 .open_path = path,
                                 .failure = os_failure(errno).within("Fichier inaccessible")});
        return listing;
    }
    if (!S_ISDIR(status.st_mode)) {
        listing.paths.push_back({.path = path, .open_path = path, .links = Links::follow});
        return listing;
    }
    std::error_code error;
    Walk walk{.recursive = recursive, .root = fs::canonical(path, error).string()};
    walk_folder(walk, path);
    listing.paths = std::move(walk.files);
    std::vector<std::string> aside;
    if (walk.folders_left > 0)
        aside.push_back(
            text::counted(walk.folders_left, "sous-dossier ignoré", "sous-dossiers ignorés"));
    if (walk.hidden > 0)
        aside.push_back(
            text::counted(walk.hidden, "fichier caché ignoré", "fichiers cachés ignorés"));
    const std::string folder = text::quoted(text::lossy_utf8(path));
    if (!aside.empty()) {
        listing.notice =
            folder + " : " + aside.front() + (aside.size() > 1 ? ", " + aside[1] : "") + ".";
    }
    // All entries hidden or left as sub-folders also ends here; the notice still says why.
    if (listing.paths.empty()) {
        listing.paths.push_back(refused(path, "Dossier vide : aucun fichier à envoyer."));
    }
    return listing;
}

}  // namespace vantra
