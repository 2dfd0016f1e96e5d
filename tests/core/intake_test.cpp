// The rules a file meets before anything of it is sent: its name, its content's beginning, its
// kind and size, and the number that the rule reads from its name.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/text.hpp"
#include "test_support.hpp"
#include "upload/intake.hpp"

namespace vantra {
namespace {

using testing::TempDir;

class IntakeTest : public ::testing::Test {
  protected:
    // A file of `format` (its real beginning), or of other bytes when `format` is empty.
    std::string make(const std::string& name, const std::string& format, std::size_t size = 300) {
        const auto path = dir / name;
        testing::write_file(
            path, format.empty() ? std::string(size, 'x') : testing::media_bytes(format, size));
        return path.string();
    }
    TempDir dir;
    IntakeRules rules;
};

TEST_F(IntakeTest, InspectTable) {
    const std::string no_idno =
        "Impossible de déterminer un numéro d'inventaire à partir du nom du fichier.";
    const auto unsupported = [](const std::string& name) {
        return "Format non pris en charge (" + name +
               ") : seuls les fichiers JPEG, PNG, TIFF et PDF sont acceptés.";
    };
    const auto not_its_content = [](const std::string& name, const char* format) {
        return "Le contenu de « " + name + " » n'est pas celui d'un fichier " + format +
               " : il n'a pas été envoyé.";
    };
    struct Case {
        std::string name;
        std::string format;  // the content written; "" for plain bytes; "-" for no file at all
        std::size_t size;
        std::string idno;   // expected inventory number, or empty when refused
        std::string error;  // the refusal as the user reads it
    };
    const Case cases[] = {
        {"2019.12.3 recto.jpg", "jpeg", 300, "2019.12.3", ""},
        {"IMG_0042.JPG", "jpeg", 300, "IMG_0042", ""},
        {"1999.4.5  bis.pdf", "pdf", 300, "1999.4.5", ""},
        {"scan.final.pdf", "pdf", 300, "scan.final", ""},
        {"photo.Jpeg", "jpeg", 300, "photo", ""},
        {"master.tif", "tiff", 300, "master", ""},
        {"MASTER 2.TIFF", "tiff", 300, "MASTER", ""},
        {" 2019.1.png", "png", 300, "", no_idno},
        {"a\tb.png", "png", 300, "a\tb", ""},
        {"\xC2\xA0"
         "A-1\xE2\x80\x83 x.png",
         "png", 300, "A-1", ""},                             // no-break and em spaces
        {"caf\xE9.png", "png", 300, "caf\xEF\xBF\xBD", ""},  // Latin-1 name
        {"archive.tar.gz", "-", 3, "", unsupported("archive.tar.gz")},
        {"README", "-", 3, "", unsupported("README")},
        {".jpg", "-", 3, "", unsupported(".jpg")},
        {"gone.png", "-", 3, "",
         "Fichier inaccessible : fichier ou dossier introuvable (No such file or directory)"},
        {"exact.jpg", "jpeg", 5242880, "exact", ""},
        {"over.jpg", "jpeg", 5242881, "",
         "Fichier trop volumineux (5,0 Mo) : la limite est de 5 Mo."},
        {"big.pdf", "pdf", 10000000, "",
         "Fichier trop volumineux (9,5 Mo) : la limite est de 5 Mo."},
        // Nothing to send: refused before any request.
        {"empty.jpg", "", 0, "", "Fichier vide (empty.jpg) : rien à envoyer."},
        // The name says one format, the content another (or none): nothing goes.
        {"70.2 verso.jpg", "", 300, "", not_its_content("70.2 verso.jpg", "JPEG")},
        {"key.png", "jpeg", 300, "", not_its_content("key.png", "PNG")},
        {"doc.pdf", "png", 300, "", not_its_content("doc.pdf", "PDF")},
        {"scan.tif", "pdf", 300, "", not_its_content("scan.tif", "TIFF")},
        {"tiny.jpg", "", 2, "", not_its_content("tiny.jpg", "JPEG")},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const std::string path =
            c.format == "-" ? (dir / c.name).string() : make(c.name, c.format, c.size);
        const auto info = inspect_file(path, rules);
        if (c.error.empty()) {
            ASSERT_TRUE(info.has_value()) << info.error();
            EXPECT_EQ(info->idno, c.idno);
            EXPECT_EQ(info->size, c.size);
            EXPECT_EQ(info->filename, std::string(text::lossy_utf8(c.name)));
        } else {
            ASSERT_FALSE(info.has_value());
            EXPECT_EQ(testing::message_of(info.error()), c.error);
        }
    });
}

TEST_F(IntakeTest, TheSizeLimitAndTheNumberRuleComeFromTheSettings) {
    auto chosen = intake_rules(
        {.max_size_mb = 12, .idno_pattern = "^([0-9_]+)", .idno_replace = {{"_", "."}}});
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    const auto info = inspect_file(make("2019_12_3-verso.tif", "tiff", 11 * 1024 * 1024), *chosen);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->idno, "2019.12.3");
    const auto over = inspect_file(make("2019_12_4.tif", "tiff", 13 * 1024 * 1024), *chosen);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(testing::message_of(over.error()),
              "Fichier trop volumineux (13,0 Mo) : la limite est de 12 Mo.");
    const auto unmatched = inspect_file(make("IMG_4821.JPG", "jpeg"), *chosen);
    ASSERT_FALSE(unmatched.has_value());
    EXPECT_EQ(testing::message_of(unmatched.error()),
              "Le nom du fichier ne correspond pas à la règle du numéro d'inventaire (motif « "
              "^([0-9_]+) ») : aucun numéro n'en est tiré.");
}

TEST_F(IntakeTest, OnlyRegularFilesAndTheVeryFileInspected) {
    std::filesystem::create_directory(dir / "folder.jpg");
    EXPECT_EQ(testing::message_of(accept_file((dir / "folder.jpg").string(), rules).error()),
              "Seuls les fichiers peuvent être déposés.");
    // A FIFO named like a picture is refused at once, never waited on.
    ASSERT_EQ(::mkfifo((dir / "scan.jpg").c_str(), 0600), 0);
    EXPECT_EQ(accept_file((dir / "scan.jpg").string(), rules).error().cause,
              Cause::not_regular_file);
    for (const char* path : {"", "/", "/tmp/..", "x/.."}) {
        EXPECT_EQ(testing::message_of(accept_file(path, rules).error()), "Nom de fichier invalide.")
            << path;
    }

    // A link the user dropped is followed; found in a folder, it is not (Links::refuse).
    const std::string target = make("target.bin", "png", 1234);
    std::filesystem::create_symlink(target, dir / "link name.png");
    const auto info = inspect_file((dir / "link name.png").string(), rules);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->filename, "link name.png");
    EXPECT_EQ(info->size, 1234u);
    EXPECT_EQ(accept_file((dir / "link name.png").string(), rules, Links::refuse).error().cause,
              Cause::is_link);

    // The file sent must be the file inspected: another one put in its place is refused.
    const std::string path = make("I-1.jpg", "jpeg");
    const auto accepted = accept_file(path, rules);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(open_accepted(*accepted).has_value());
    // Made while the first one still stands, so that it is another file (another inode).
    make("I-1 other.jpg", "jpeg");
    std::filesystem::rename(dir / "I-1 other.jpg", path);
    const auto replaced = open_accepted(*accepted);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().cause, Cause::changed);
    EXPECT_EQ(testing::message_of(replaced.error()),
              "Le fichier « I-1.jpg » a changé depuis son inspection : déposez-le à nouveau.");
}

TEST(FileNames, ComponentsExtensionsAndPathTexts) {
    EXPECT_EQ(file_name_of("/a/b.jpg/").value_or("-"), "b.jpg");
    EXPECT_EQ(file_name_of("/a/b.jpg/.").value_or("-"), "b.jpg");
    EXPECT_EQ(file_name_of("b.jpg").value_or("-"), "b.jpg");
    EXPECT_FALSE(file_name_of(".").has_value());
    EXPECT_EQ(extension_of("..jpg").value_or("-"), "jpg");
    EXPECT_EQ(stem_of("a.b.c"), "a.b");
    EXPECT_EQ(stem_of(".bashrc"), ".bashrc");
    // A path whose bytes are not UTF-8 is given back as a file URL, which decodes to it again.
    EXPECT_EQ(path_text("/scans/2019.1 é.jpg"), "/scans/2019.1 é.jpg");
    EXPECT_EQ(path_text("/scans/caf\xE9 x.jpg"), "file:///scans/caf%E9%20x.jpg");
    EXPECT_EQ(path_argument(path_text("/scans/caf\xE9 x.jpg")).value_or("-"),
              "/scans/caf\xE9 x.jpg");
    EXPECT_EQ(path_argument(std::string("/a/secret.txt\0.jpg", 18)).error().kind,
              FailureKind::invalid_input);
    EXPECT_EQ(path_argument("file:///a/secret.txt%00.jpg").error().kind,
              FailureKind::invalid_input);
}

TEST(FileNames, SizeTextRoundsHalfToEvenWithADecimalComma) {
    EXPECT_EQ(size_in_mib_text(5242881), "5,0");
    EXPECT_EQ(size_in_mib_text(10000000), "9,5");
    EXPECT_EQ(size_in_mib_text(5505024), "5,2");  // 5.25 exactly
    EXPECT_EQ(size_in_mib_text(5636096), "5,4");  // 5.375 -> 5.4
    EXPECT_EQ(size_in_mib_text(6815744), "6,5");  // 6.5 exactly
    EXPECT_EQ(size_in_mib_text(5662310), "5,4");  // 5.39999...
    EXPECT_EQ(size_in_mib_text(18446744073709551615ull), "17592186044416,0");
}

TEST(FileSignatures, EachFormatByItsFirstBytes) {
    const std::tuple<const char*, std::string, bool> cases[] = {
        {"image/jpeg", "\xFF\xD8\xFF\xE0", true},
        {"image/jpeg", "\xFF\xD8", false},
        {"image/png", "\x89PNG\r\n\x1A\n", true},
        {"image/png", "\x89PNG\r\n", false},
        {"application/pdf", "%PDF-1.7", true},
        {"application/pdf", "%PDF", false},
        {"image/tiff", std::string("II*\0", 4), true},
        {"image/tiff", std::string("MM\0*", 4), true},
        {"image/tiff", std::string("II+\0", 4), true},  // BigTIFF
        {"image/tiff", "II*", false},
        {"image/tiff", "-----BEGIN OPENSSH PRIVATE KEY-----", false},
    };
    for (const auto& [type, head, expected] : cases) {
        EXPECT_EQ(has_signature(type, head), expected) << type << " " << head;
    }
}

}  // namespace
}  // namespace vantra
