#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace vantra {

// One path of a batch as a folder's listing gives it: a file to inspect, or why it is left out.
struct ListedPath {
    std::string path;       // as given, or found in the folder (bytes)
    std::string open_path;  // what is opened: the path, or the target of a link in the folder
    Links links = Links::follow;
    std::optional<Failure> failure;  // set: the path is refused for this reason
};

struct FolderListing {
    std::vector<ListedPath> paths;
    std::string notice;  // what was left aside without being a file of the batch, in French
};

// The paths that one path given to a batch stands for: itself when it is a file (or a link to
// one: the user gave it); the files of a folder in natural order ("2022.3.2" before
// "2022.3.10"), those of its sub-folders too when `recursive`. Nothing is left out without a word:
// a missing path, an empty or unreadable folder (or sub-folder), a link to a file outside the
// folder, a FIFO or a device are listed with their reason; sub-folders not taken and hidden files
// are counted in the notice. A link inside a folder is followed only to a file of that folder.
FolderListing list_files(const std::string& path, bool recursive);

// Whether `a` comes before `b` in natural order: runs of digits compare as numbers.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace vantra
