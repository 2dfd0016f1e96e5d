/*
 * Runs the vantra-cli binary as a child process and checks it from outside. It covers the settings
 * round trip and where the password goes, arguments read from standard input and their size limit,
 * the absence of core dumps, file inspection, error and usage messages, and failure without a
 * secret service. CliTest points XDG_CONFIG_HOME at a temporary folder, so each test reads and
 * writes its own settings and log. TearDown saves empty settings, so the password stored by the
 * tool does not outlast the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace vantra {
namespace {

using testing::run_process;

class CliTest : public ::testing::Test {
  protected:
    testing::ProcessResult cli(const std::vector<std::string>& args,
                               std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv{VANTRA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // emplace keeps any XDG_CONFIG_HOME the caller already set; otherwise every run uses this
        // test's temporary folder.
        env.emplace("XDG_CONFIG_HOME", dir.path().string());
        return run_process(argv, env);
    }
    // The result is not checked, so this cleanup cannot fail a test on its own.
    void TearDown() override { cli({"save_settings", R"({"settings":{}})"}); }

    testing::TempDir dir;
};

TEST_F(CliTest, SettingsRoundTripThroughTheBinary) {
    const auto saved = cli(
        {"save_settings",
         R"({"settings":{"url":"https://ca.example","login":"webservices","password":"s3cret","object_type":"image"}})"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    // A successful save_settings prints the JSON null value and a newline.
    EXPECT_EQ(saved.out, "null\n");

    const auto loaded = cli({"get_settings"});
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    // Fields that were never saved come back with their defaults, for example max_size_mb 5 and
    // empty strings. The password comes back as well, even though the settings file below does not
    // hold it.
    EXPECT_EQ(
        loaded.out,
        R"({"url":"https://ca.example","login":"webservices","password":"s3cret","object_type":"image","representation_type":"","import_path":"","max_size_mb":5,"idno_pattern":"","idno_replace":{},"watch_folder":"","watch_sort":false})"
        "\n");

    const std::string file = testing::read_file(dir / "com.corvane.vantra/settings.json");
    EXPECT_NE(file.find("webservices"), std::string::npos);
    // The login is written to the settings file but the password is not, so get_settings must have
    // taken it from somewhere else.
    EXPECT_EQ(file.find("s3cret"), std::string::npos);

    // Each run starts the log with its own start line; the password never reaches it.
    const std::string log = testing::read_file(dir / "com.corvane.vantra/app.log");
    // A bracketed 23-character timestamp made of digits, dashes, colons, spaces and dots, followed
    // by the start text.
    const std::regex start_line(R"(\[[-0-9: .]{23}\] --- démarrage de l'application ---\n)");
    // Two start lines, one for save_settings and one for get_settings; TearDown's run has not
    // happened yet.
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), start_line),
                            std::sregex_iterator()),
              2)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(CliTest, ArgumentsFromStandardInputKeepThePasswordOffTheCommandLine) {
    const std::string arguments =
        R"({"settings":{"url":"https://ca.example","login":"w","password":"from stdin"}})";
    // The argument "-" makes the tool read its JSON arguments from the third parameter, fed in as
    // standard input, so the password never appears in argv.
    const auto saved = run_process({VANTRA_CLI_PATH, "save_settings", "-"},
                                   {{"XDG_CONFIG_HOME", dir.path().string()}}, arguments);
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    const auto loaded = cli({"get_settings"});
    EXPECT_NE(loaded.out.find(R"("password":"from stdin")"), std::string::npos) << loaded.out;

    const auto broken = run_process({VANTRA_CLI_PATH, "get_settings", "-"},
                                    {{"XDG_CONFIG_HOME", dir.path().string()}}, "{not json");
    // Input that is not JSON fails with exit code 1, and the message names the command.
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_TRUE(broken.err.starts_with("Arguments invalides pour la commande « get_settings » : "))
        << broken.err;
}

TEST_F(CliTest, StandardInputIsReadUpToALimit) {
    // An endless standard input is cut, not held whole.
    const auto endless = testing::run_process(
        {"/bin/sh", "-c", "head -c 20000000 /dev/zero | \"$0\" get_settings -", VANTRA_CLI_PATH},
        {{"XDG_CONFIG_HOME", (dir / "xdg").string()}});
    // 20,000,000 bytes is more than 16 Mo under either reading of the unit, so the tool stops
    // reading and exits with 2.
    EXPECT_EQ(endless.exit_code, 2);
    EXPECT_EQ(endless.err, "Arguments trop volumineux sur l'entrée standard (plus de 16 Mo).\n");
    // AddressSanitizer's shadow memory would inflate the peak, so the memory bound is only checked
    // without it.
    if (!testing::address_sanitizer) {
        // A peak under 64 MiB shows the input was cut off and never held in full.
        EXPECT_LT(endless.peak_resident_kib, 64 * 1024);
    }
}

TEST_F(CliTest, TheProcessLeavesNoCoreDumpBehind) {
    // A program that waits for its standard input is ended by SIGABRT, core dumps allowed: an
    // ordinary program leaves a core file, vantra-cli (which may hold the password) does not.
    const auto core_files = [](const std::filesystem::path& where) {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(where)) {
            // Every entry whose name starts with "core" counts, whatever its suffix.
            count += entry.path().filename().string().starts_with("core");
        }
        return count;
    };
    const auto aborted_while_waiting = [&](const std::string& program,
                                           const std::filesystem::path& where) {
        std::filesystem::create_directories(where);
        // The program's input is a pipe that this test holds open: it waits there.
        int input[2];
        // O_CLOEXEC keeps both pipe ends from leaking into the child. Only the read end is passed
        // to start_process, as standard input, while the test keeps the write end open so the read
        // never reaches end of file.
        if (::pipe2(input, O_CLOEXEC) != 0) return false;
        // The shell lifts the core size limit, moves into `where` so a core file would land there,
        // and then execs, so SIGABRT reaches the program itself and not the shell.
        const auto started = testing::start_process(
            {"/bin/sh", "-c", "ulimit -c unlimited; cd \"$0\" && exec \"$@\"", where.string(),
             program, "get_settings", "-"},
            {{"XDG_CONFIG_HOME", dir.path().string()}}, input[0]);
        // The pause lets the program start and block on its read before the signal arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(started.pid, SIGABRT);
        int status = 0;
        ::waitpid(started.pid, &status, 0);
        for (const int fd : {started.out, input[0], input[1]}) ::close(fd);
        // True only when the child really ended by SIGABRT; any other exit makes the comparison
        // meaningless.
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    };
    ASSERT_TRUE(aborted_while_waiting("/bin/cat", dir / "plain"));
    // /bin/cat is the control: if it leaves no core here, an empty vantra folder would prove
    // nothing.
    if (core_files(dir / "plain") == 0) {
        GTEST_SKIP() << "this machine writes no core file into the working directory "
                        "(kernel.core_pattern), so there is nothing to compare";
    }
    ASSERT_TRUE(aborted_while_waiting(VANTRA_CLI_PATH, dir / "vantra"));
    EXPECT_EQ(core_files(dir / "vantra"), 0u);
}

TEST_F(CliTest, InspectAndErrors) {
    testing::write_file(dir / "2019.12.3 recto.jpg", testing::media_bytes("jpeg", 300));
    const auto inspected = cli(
        {"inspect_file", nlohmann::json{{"path", (dir / "2019.12.3 recto.jpg").string()}}.dump()});
    EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
    // The idno is the part of the name before the space, and size is the 300 bytes written.
    EXPECT_EQ(inspected.out, R"({"filename":"2019.12.3 recto.jpg","idno":"2019.12.3","size":300})"
                             "\n");

    const auto refused = cli({"inspect_file", R"({"path":"/tmp/photo.gif"})"});
    EXPECT_EQ(refused.exit_code, 1);
    // A refusal prints nothing on standard output; the message goes only to standard error, with
    // exit code 1.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Format non pris en charge (photo.gif) : seuls les fichiers JPEG, PNG, TIFF et PDF "
              "sont acceptés.\n");

    // A name from outside reaches the terminal without its control characters.
    const auto escaped = cli({"inspect_file", R"({"path":"/tmp/\u001b]0;title\u0007x.gif"})"});
    EXPECT_EQ(escaped.exit_code, 1);
    EXPECT_EQ(escaped.err.find('\x1b'), std::string::npos) << escaped.err;
    // ESC and BEL appear as the escapes \x1b and \x07, so the name cannot retitle or steer the
    // terminal.
    EXPECT_NE(escaped.err.find("\\x1b]0;title\\x07x.gif"), std::string::npos) << escaped.err;

    EXPECT_EQ(cli({"no_such_command"}).exit_code, 1);
    // No arguments print the usage text and exit with 2, which is distinct from the 1 of an
    // unknown command.
    const auto usage = cli({});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("Usage : vantra-cli"), std::string::npos);
    // Each command is listed once; the window's commands of a running batch are not the tool's.
    EXPECT_NE(usage.err.find("\n  upload_file\n"), std::string::npos) << usage.err;
    EXPECT_EQ(usage.err.find("\n  upload_batch\n"), std::string::npos) << usage.err;
    // upload_batch appears only with its argument shape after it, never on a line of its own.
    EXPECT_NE(usage.err.find("\n  upload_batch   {"), std::string::npos) << usage.err;
    EXPECT_NE(usage.err.find("\n  history        {"), std::string::npos) << usage.err;
    for (const char* window_only : {"stop_batch", "cancel_file", "resume_batch"}) {
        EXPECT_EQ(usage.err.find(window_only), std::string::npos) << window_only;
    }
    // Too many arguments are also a usage error and exit with 2.
    EXPECT_EQ(cli({"a", "b", "c"}).exit_code, 2);
}

TEST_F(CliTest, WithoutASecretServiceTheSettingsCommandsFailCleanly) {
    // One bus address is empty and one points to a socket that does not exist. DISPLAY is emptied
    // too, so no session bus can be started from an X display.
    for (const char* bus : {"", "unix:path=/nonexistent/bus"}) {
        const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus},
                                                     {"DISPLAY", ""}};
        const auto loaded = cli({"get_settings"}, env);
        EXPECT_EQ(loaded.exit_code, 1);
        // In French first; GLib's own words come after, as a detail.
        EXPECT_TRUE(
            loaded.err.starts_with("Lecture des réglages impossible : trousseau du bureau "
                                   "inaccessible : aucune session D-Bus"))
            << loaded.err;

        // Saving fails the same way, with its own French prefix.
        const auto saved = cli({"save_settings", R"({"settings":{"password":"x"}})"}, env);
        EXPECT_EQ(saved.exit_code, 1);
        EXPECT_TRUE(saved.err.starts_with("Écriture des réglages impossible : ")) << saved.err;
    }
}

}  // namespace
}  // namespace vantra
