// The JSON API v1.7 media and records: the file staged by SFTP (and taken up again where an
// earlier run left it), the object created with it and read back with its representations, the
// staged copy removed, an object removed; the simulated server for the API and a real sshd on the
// same loopback address, as on a real installation.

#include <gtest/gtest.h>

#include <regex>

#include "common/base64.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra::jsonapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;
using testing::SshdServer;

class JsonV17UploadTest : public ::testing::Test {
  protected:
    void SetUp() override { home.write_known_hosts(sshd.known_hosts_line() + "\n"); }

    std::unique_ptr<JsonV17Backend> backend(const std::string& import_path = "") {
        auto created = JsonV17Backend::create(
            testing::account(sim.url(), SshdServer::user(), SshdServer::password(), "image", "",
                             import_path),
            {.first_retry_delay = std::chrono::milliseconds(10)});
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    struct Staged {
        Result<StoredMedia> media = fail(FailureKind::internal, {});
        std::vector<std::uint64_t> acknowledged;
    };
    Staged stage(JsonV17Backend& made, const std::string& content, TransferState& transfer,
                 const std::string& name = "I-1 recto.jpg") {
        Staged staged;
        MemorySource source(testing::bytes_of(content));
        staged.media = made.send_media(name, source, transfer,
                                       {.bytes_sent = [&](std::uint64_t done, std::uint64_t) {
                                           staged.acknowledged.push_back(done);
                                       }});
        return staged;
    }

    testing::TemporaryHome home;
    SshdServer sshd;
    SimServer sim{"json", testing::json_sim_options(sshd), sshd.address()};
};

TEST_F(JsonV17UploadTest, StagesCreatesReadsBackAndRemoves) {
    const auto made = backend();
    const std::string content = testing::media_bytes("jpeg", 200 * 1024, 1);
    TransferState transfer;
    LogCapture log;
    const Staged staged = stage(*made, content, transfer);
    ASSERT_TRUE(staged.media.has_value()) << staged.media.error();
    EXPECT_TRUE(
        std::regex_match(transfer.address, std::regex(R"(\d+_[0-9a-f]{12}_I-1_recto\.jpg)")))
        << transfer.address;
    const fs::path on_disk = fs::canonical(sshd.home()) / transfer.address;
    EXPECT_EQ(staged.media->staged_path, on_disk.string());
    EXPECT_EQ(staged.media->reference, on_disk.string());
    EXPECT_TRUE(testing::read_file(on_disk) == content);
    EXPECT_EQ(staged.acknowledged.back(), content.size());
    EXPECT_TRUE(std::ranges::is_sorted(staged.acknowledged));

    const auto object = made->create_object({.idno = "I-1", .media = &*staged.media});
    ASSERT_TRUE(object.has_value()) << object.error();
    // The object read back by its id, with its representation and the content's MD5.
    const auto read = made->read_object(*object, "I-1");
    ASSERT_TRUE(read.has_value() && read->has_value())
        << (read ? "" : testing::message_of(read.error()));
    ASSERT_EQ((*read)->representations.size(), 1u);
    EXPECT_EQ((*read)->representations[0].md5, testing::md5_hex(content));
    EXPECT_GT((*read)->representations[0].id, 0);
    // Another number is not that object.
    EXPECT_FALSE(made->read_object(*object, "I-2")->has_value());

    made->release_media(*staged.media);
    EXPECT_FALSE(fs::exists(on_disk));
    const auto found = made->find_objects("I-1");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_TRUE(found->front().holds(testing::md5_hex(content)));

    ASSERT_TRUE(made->delete_object(*object).has_value());
    EXPECT_FALSE(made->read_object(*object, "I-1")->has_value());
    EXPECT_TRUE(made->find_objects("I-1")->empty());
    // Nothing secret reached the log.
    EXPECT_EQ(log.text().find(SshdServer::password()), std::string::npos);
    EXPECT_EQ(log.text().find(base64_encode(SshdServer::user() + ":" + SshdServer::password())),
              std::string::npos);
}

TEST_F(JsonV17UploadTest, AStagedFileOfAnEarlierRunIsTakenUpWhereItStopped) {
    const std::string content = testing::media_bytes("tiff", 300 * 1024, 2);
    // An earlier run staged the first part, then stopped.
    const std::string name = "1700000000_0123456789ab_I-3.tif";
    testing::write_file(sshd.home() / name, content.substr(0, 100 * 1024));
    fs::permissions(sshd.home() / name, fs::perms::all);
    TransferState transfer{.address = name, .stored_name = name};
    const Staged staged = stage(*backend(), content, transfer, "I-3.tif");
    ASSERT_TRUE(staged.media.has_value()) << staged.media.error();
    EXPECT_EQ(transfer.address, name);
    EXPECT_GT(staged.acknowledged.front(), 100u * 1024);
    EXPECT_TRUE(testing::read_file(sshd.home() / name) == content);

    // A staged copy longer than the file is no copy of it: staged anew under a new name.
    const std::string other = "1700000000_0123456789ab_I-4.tif";
    testing::write_file(sshd.home() / other, content + "more");
    fs::permissions(sshd.home() / other, fs::perms::all);
    TransferState stale{.address = other, .stored_name = other};
    const Staged again = stage(*backend(), content, stale, "I-4.tif");
    ASSERT_TRUE(again.media.has_value()) << again.media.error();
    EXPECT_NE(stale.address, other);
    EXPECT_FALSE(fs::exists(sshd.home() / other));
}

TEST_F(JsonV17UploadTest, AMediaPathTheServerCannotReadMakesAnObjectWithoutMedia) {
    // A real server skips a representation whose media it cannot find, and answers success: only
    // reading the object back shows it (the upload road removes such an object).
    const StoredMedia nowhere{.reference = "/nonexistent/x.jpg"};
    const auto made = backend();
    const auto object = made->create_object({.idno = "E-1", .media = &nowhere});
    ASSERT_TRUE(object.has_value()) << object.error();
    const auto read = made->read_object(*object, "E-1");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE((*read)->representations.empty());
    // The server's import folder stands in front of the staged name.
    const auto with_import = backend("/srv/import/");
    TransferState transfer;
    const Staged staged =
        stage(*with_import, testing::media_bytes("png", 900, 3), transfer, "p.png");
    ASSERT_TRUE(staged.media.has_value()) << staged.media.error();
    EXPECT_EQ(staged.media->reference, "/srv/import/" + transfer.address);
}

}  // namespace
}  // namespace vantra::jsonapi
