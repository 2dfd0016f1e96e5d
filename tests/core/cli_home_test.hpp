#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra::testing {

// A test that runs vantra-cli with a configuration folder and a home of its own, and leaves the
// credential store without the password it saved.
class CliHomeTest : public ::testing::Test {
  protected:
    std::map<std::string, std::string> environment() const {
        return {{"XDG_CONFIG_HOME", dir.path().string()}, {"HOME", home.path().string()}};
    }

    ProcessResult cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VANTRA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, environment());
    }

    void save(const std::string& url, const std::string& login = "webservices",
              const std::string& password = "webservices-pw") {
        const auto saved =
            cli({"save_settings",
                 nlohmann::json{{"settings", settings_json(url, login, password, "image", "front")}}
                     .dump()});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
    }

    void TearDown() override { (void)cli({"save_settings", R"({"settings":{}})"}); }

    TempDir dir;
    TemporaryHome home;
};

}  // namespace vantra::testing
