// vantra-bench-history <settings folder> <server> <folder> <count> <size>: records in the history
// of uploads, as sent to <server>, the files "B-<i> face.jpg" (i from 1 to <count>) of <folder>,
// of <size> bytes each: what a watch over a folder sent long ago finds at its start. Run it once
// the files are made (the watch takes a file changed after its upload as a new one).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/failure_text.hpp"
#include "upload/history.hpp"
#include "upload/intake.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs(
            "usage: vantra-bench-history <settings folder> <server> <folder> <count> <size>\n",
            stderr);
        return 2;
    }
    auto history = vantra::History::open(argv[1]);
    if (!history) {
        std::fprintf(stderr, "%s\n", vantra::explain(history.error()).c_str());
        return 1;
    }
    const std::string server = argv[2], folder = argv[3];
    const long count = std::atol(argv[4]);
    const auto size = static_cast<std::uint64_t>(std::atoll(argv[5]));
    for (long i = 1; i <= count; ++i) {
        const std::string idno = "B-" + std::to_string(i);
        const std::string filename = idno + " face.jpg";
        auto id = (*history)->begin({.server = server,
                                     .idno = idno,
                                     .filename = filename,
                                     .path = vantra::path_text(folder + "/" + filename),
                                     .size = size,
                                     .sha256 = std::string(64, '0'),
                                     .state = vantra::UploadState::sending});
        if (!id || !(*history)->finish(*id, vantra::UploadState::uploaded, nullptr)) {
            std::fprintf(stderr, "history: entry %ld not recorded\n", i);
            return 1;
        }
    }
    return 0;
}
