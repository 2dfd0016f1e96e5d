// What a path given to a batch stands for: a file, or the files of a folder in natural order,
// with every path left out said so.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "common/text.hpp"
#include "test_support.hpp"
#include "upload/folder_listing.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_of(const FolderListing& listing) {
    std::vector<std::string> names;
    for (const ListedPath& path : listing.paths) {
        names.push_back(fs::path(path.path).filename().string() + (path.failure ? " !" : ""));
    }
    return names;
}

// What `list` answers when run by the user "nobody", in a child process (as root, the test would
// read every folder).
std::vector<std::string> as_nobody(const std::function<std::vector<std::string>()>& list) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {"pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        std::string out;
        for (const std::string& name : list()) out += name + "\n";
        (void)!::write(pipe_ends[1], out.data(), out.size());
        _exit(0);
    }
    ::close(pipe_ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

TEST(FolderListing, NaturalOrder) {
    const std::vector<std::string> sorted{"2022.3.2 a.jpg", "2022.3.10 a.jpg", "2022.10.1.jpg",
                                          "A-9.jpg",        "A-10.jpg",        "A-010b.jpg",
                                          "b.jpg"};
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(natural_less(sorted[i], sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
        EXPECT_FALSE(natural_less(sorted[i + 1], sorted[i])) << sorted[i + 1];
    }
    EXPECT_FALSE(natural_less("x", "x"));
}

TEST(FolderListing, FilesOfAFolderAndWhatIsLeftAside) {
    testing::TempDir dir;
    const fs::path folder = dir / "scans";
    fs::create_directories(folder / "sub" / "deeper");
    for (const char* name : {"2022.3.10.jpg", "2022.3.2.jpg", ".DS_Store"}) {
        testing::write_file(folder / name, "x");
    }
    testing::write_file(folder / "sub" / "2022.4.1.jpg", "x");
    testing::write_file(folder / "sub" / "deeper" / "2022.5.1.jpg", "x");
    testing::write_file(dir / "secret", "-----BEGIN OPENSSH PRIVATE KEY-----");
    fs::create_symlink(dir / "secret", folder / "70.2 verso.jpg");         // leads outside
    fs::create_symlink(folder / "2022.3.2.jpg", folder / "2022.3.3.jpg");  // stays inside
    ASSERT_EQ(::mkfifo((folder / "2022.3.4.jpg").c_str(), 0600), 0);

    const FolderListing flat = list_files(folder.string(), false);
    EXPECT_EQ(names_of(flat),
              (std::vector<std::string>{"70.2 verso.jpg !", "2022.3.2.jpg", "2022.3.3.jpg",
                                        "2022.3.4.jpg !", "2022.3.10.jpg"}));
    EXPECT_EQ(flat.notice, text::quoted(folder.string()) +
                               " : 1\u00A0sous-dossier ignoré, 1\u00A0fichier caché ignoré.");
    // A link inside the folder is read through its target, never followed again.
    EXPECT_EQ(flat.paths[2].open_path, fs::canonical(folder / "2022.3.2.jpg").string());
    EXPECT_EQ(flat.paths[2].links, Links::refuse);
    ASSERT_TRUE(flat.paths[0].failure.has_value());
    EXPECT_EQ(testing::message_of(*flat.paths[0].failure),
              "Lien symbolique vers un fichier hors du dossier déposé : non envoyé.");
    ASSERT_TRUE(flat.paths[3].failure.has_value());
    EXPECT_EQ(testing::message_of(*flat.paths[3].failure),
              "Ce n'est pas un fichier ordinaire : non envoyé.");

    const FolderListing deep = list_files(folder.string(), true);
    EXPECT_EQ(names_of(deep).size(), 7u);
    EXPECT_EQ(names_of(deep)[5], "2022.4.1.jpg");
    EXPECT_EQ(names_of(deep)[6], "2022.5.1.jpg");
    EXPECT_EQ(deep.notice, text::quoted(folder.string()) + " : 1\u00A0fichier caché ignoré.");

    // A sub-folder that cannot be read is said so, not skipped in silence; so is a dropped
    // folder that cannot be read. (Root reads everything: the listing runs as "nobody".)
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder / "sub", fs::perms::none);
    EXPECT_EQ(as_nobody([&] { return names_of(list_files(folder.string(), true)); }),
              (std::vector<std::string>{"70.2 verso.jpg !", "2022.3.2.jpg", "2022.3.3.jpg",
                                        "2022.3.4.jpg !", "2022.3.10.jpg", "sub !"}));
    EXPECT_EQ(as_nobody([&] { return names_of(list_files((folder / "sub").string(), true)); }),
              (std::vector<std::string>{"sub !"}));
    fs::permissions(folder / "sub", fs::perms::owner_all);
}

TEST(FolderListing, EveryPathGivenEndsAsOneOfTheBatch) {
    testing::TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "only folders" / "inner");
    testing::write_file(dir / "one.jpg", "x");
    struct Case {
        std::string path;
        std::vector<std::string> names;
        std::string message;  // of the first path, when refused
    };
    const Case cases[] = {
        {(dir / "one.jpg").string(), {"one.jpg"}, ""},
        {(dir / "missing").string(),
         {"missing !"},
         "Fichier inaccessible : fichier ou dossier introuvable (No such file or directory)"},
        {(dir / "empty").string(), {"empty !"}, "Dossier vide : aucun fichier à envoyer."},
        {(dir / "only folders").string(),
         {"only folders !"},
         "Dossier vide : aucun fichier à envoyer."},
    };
    for (const Case& c : cases) {
        const FolderListing listing = list_files(c.path, false);
        EXPECT_EQ(names_of(listing), c.names) << c.path;
        if (!c.message.empty()) {
            EXPECT_EQ(testing::message_of(*listing.paths.front().failure), c.message);
        }
    }
}

}  // namespace
}  // namespace vantra
