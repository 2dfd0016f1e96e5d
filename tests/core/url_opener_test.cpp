// The URL opener with a stand-in for xdg-open (there is no desktop browser here): what the child
// inherits, and how its failures are told.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/url_opener.hpp"
#include "test_support.hpp"

namespace vantra::platform {
namespace {

namespace fs = std::filesystem;

class UrlOpenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        previous_path_ = path ? path : "";
        ::setenv("PATH", (dir.path().string() + ":" + previous_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", previous_path_.c_str(), 1); }

    // An xdg-open that notes its arguments and the descriptors it holds, says `said` on its
    // standard error and ends with `status`.
    void install_opener(const std::string& said, int status) {
        const fs::path script = dir / "xdg-open";
        testing::write_file(script,
                            "#!/bin/sh\n"
                            "echo \"$1\" > '" +
                                (dir / "argument").string() +
                                "'\n"
                                "ls /proc/$$/fd > '" +
                                (dir / "descriptors").string() +
                                "'\n"
                                "printf '%s' '" +
                                said +
                                "' >&2\n"
                                "exit " +
                                std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    testing::TempDir dir;

  private:
    std::string previous_path_;
};

TEST_F(UrlOpenerTest, TheOpenerInheritsNothingAndItsOwnErrorIsTold) {
    // A descriptor left inheritable, as a connection of the window's could be.
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 200);
    ASSERT_EQ(leaked, 200);

    install_opener("xdg-open: no method available for opening https://a\n", 3);
    const auto failed = open_in_browser("https://a/x?y=1&z");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, FailureKind::desktop);
    EXPECT_EQ(failed.error().detail, "xdg-open: no method available for opening https://a");
    EXPECT_EQ(testing::read_file(dir / "argument"), "https://a/x?y=1&z\n");
    const std::string descriptors = testing::read_file(dir / "descriptors");
    EXPECT_EQ(("\n" + descriptors).find("\n200\n"), std::string::npos) << descriptors;

    // Without a word on standard error, the exit status says what went wrong.
    install_opener("", 4);
    EXPECT_EQ(open_in_browser("https://a").error().detail,
              "xdg-open: exit status 4 (the action failed)");

    install_opener("", 0);
    EXPECT_TRUE(open_in_browser("https://a").has_value());
    ::close(leaked);
}

}  // namespace
}  // namespace vantra::platform
