#include <gtest/gtest.h>

#include "app/file_intake.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

using testing::TempDir;

std::string unsupported(const std::string& name) {
    return "Format non pris en charge (" + name +
           ") : seuls les fichiers JPEG, PNG et PDF sont acceptés.";
}

class FileIntakeTest : public ::testing::Test {
  protected:
    std::string make(const std::string& name, std::size_t size = 3) {
        const auto path = dir / name;
        testing::write_file(path, std::string(size, 'x'));
        return path.string();
    }
    TempDir dir;
};

TEST_F(FileIntakeTest, InspectTable) {
    struct Case {
        std::string name;  // created in the temporary directory unless `create` is false
        std::size_t size;
        bool create;
        std::string idno;  // expected inventory number, or empty when refused
        std::string error;
    };
    const std::string no_idno =
        "Impossible de déterminer un numéro d'inventaire à partir du nom du fichier.";
    const Case cases[] = {
        {"2019.12.3 recto.jpg", 3, true, "2019.12.3", ""},
        {"IMG_0042.JPG", 3, true, "IMG_0042", ""},
        {"1999.4.5  bis.pdf", 3, true, "1999.4.5", ""},
        {"scan.final.pdf", 3, true, "scan.final", ""},
        {"photo.Jpeg", 3, true, "photo", ""},
        {" 2019.1.png", 3, true, "", no_idno},
        {"\t.png", 3, true, "", no_idno},
        {"a\tb.png", 3, true, "a\tb", ""},
        {"\tab\t.png", 3, true, "ab", ""},
        {"\xC2\xA0"
         "A-1\xE2\x80\x83 x.png",
         3, true, "A-1", ""},                             // no-break and em spaces
        {"caf\xE9.png", 3, true, "caf\xEF\xBF\xBD", ""},  // Latin-1 name
        {"photo.tiff", 3, false, "", unsupported("photo.tiff")},
        {"archive.tar.gz", 3, false, "", unsupported("archive.tar.gz")},
        {"README", 3, false, "", unsupported("README")},
        {".jpg", 3, false, "", unsupported(".jpg")},
        {"name.", 3, false, "", unsupported("name.")},
        {"gone.png", 3, false, "", "Fichier inaccessible : No such file or directory"},
        {"exact.jpg", 5242880, true, "exact", ""},
        {"over.jpg", 5242881, true, "",
         "Fichier trop volumineux (5.0 Mo) : la limite est de 5 Mo."},
        {"big.pdf", 10000000, true, "",
         "Fichier trop volumineux (9.5 Mo) : la limite est de 5 Mo."},
        {"tie.png", 5505024, true, "", "Fichier trop volumineux (5.2 Mo) : la limite est de 5 Mo."},
        {"empty.jpg", 0, true, "empty", ""},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        const std::string path = c.create ? make(c.name, c.size) : (dir / c.name).string();
        const auto info = inspect_file(path);
        if (c.error.empty()) {
            ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error();
            EXPECT_EQ(info->idno, c.idno) << c.name;
            EXPECT_EQ(info->size, c.size) << c.name;
            EXPECT_EQ(info->filename, std::string(text::lossy_utf8(c.name))) << c.name;
        } else {
            ASSERT_FALSE(info.has_value()) << c.name;
            EXPECT_EQ(info.error(), c.error) << c.name;
        }
    });
}

TEST_F(FileIntakeTest, ValidateGivesTheMediaTypeAndChecksTheKind) {
    auto file = validate_file(make("IMG_0042.JPG"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->media_type, "image/jpeg");
    EXPECT_EQ(validate_file(make("a.pdf"))->media_type, "application/pdf");

    std::filesystem::create_directory(dir / "folder.jpg");
    EXPECT_EQ(validate_file((dir / "folder.jpg").string()).error(),
              "Seuls les fichiers peuvent être déposés.");
    EXPECT_EQ(validate_file("/dev/null.png").error().substr(0, 21), "Fichier inaccessible ");

    for (const char* path : {"", "/", "/tmp/..", "x/.."}) {
        EXPECT_EQ(validate_file(path).error(), "Nom de fichier invalide.") << path;
    }
}

TEST_F(FileIntakeTest, SymbolicLinksAreFollowedButKeepTheirName) {
    const std::string target = make("target.bin", 1234);
    std::filesystem::create_symlink(target, dir / "link name.png");
    const auto info = inspect_file((dir / "link name.png").string());
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->filename, "link name.png");
    EXPECT_EQ(info->idno, "link");
    EXPECT_EQ(info->size, 1234u);
}

TEST(FileNames, ComponentsAndExtensions) {
    EXPECT_EQ(file_name_of("/a/b.jpg/").value_or("-"), "b.jpg");
    EXPECT_EQ(file_name_of("/a/b.jpg/.").value_or("-"), "b.jpg");
    EXPECT_EQ(file_name_of("b.jpg").value_or("-"), "b.jpg");
    EXPECT_FALSE(file_name_of(".").has_value());
    EXPECT_EQ(extension_of("..jpg").value_or("-"), "jpg");
    EXPECT_EQ(stem_of("a.b.c"), "a.b");
    EXPECT_EQ(stem_of(".bashrc"), ".bashrc");
}

TEST(FileNames, SizeTextRoundsHalfToEven) {
    EXPECT_EQ(size_in_mib_text(5242881), "5.0");
    EXPECT_EQ(size_in_mib_text(10000000), "9.5");
    EXPECT_EQ(size_in_mib_text(5505024), "5.2");  // 5.25 exactly
    EXPECT_EQ(size_in_mib_text(5636096), "5.4");  // 5.375 -> 5.4
    EXPECT_EQ(size_in_mib_text(6815744), "6.5");  // 6.5 exactly
    EXPECT_EQ(size_in_mib_text(5767168), "5.5");  // 5.5
    EXPECT_EQ(size_in_mib_text(5662310), "5.4");  // 5.39999...
    EXPECT_EQ(size_in_mib_text(18446744073709551615ull), "17592186044416.0");
}

TEST_F(FileIntakeTest, PreviewTable) {
    const std::string png = make("scan.PNG");
    testing::write_file(png, std::string("\x89PNG\r\n", 6));
    auto preview = preview_file(png);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->value_or("-"), "data:image/png;base64,iVBORw0K");

    EXPECT_EQ(preview_file(make("empty.jpeg", 0))->value_or("-"), "data:image/jpeg;base64,");
    EXPECT_EQ(preview_file(make("two.jpg", 2))->value_or("-"), "data:image/jpeg;base64,eHg=");

    // No preview, and the file is not even opened.
    testing::for_each_case({"missing.pdf", "missing", "missing.gif", "bad\xFF.\xFFjpg"},
                           [&](const char* name) {
                               const auto none = preview_file((dir / name).string());
                               ASSERT_TRUE(none.has_value()) << name;
                               EXPECT_FALSE(none->has_value()) << name;
                           });

    const auto missing = preview_file((dir / "missing.png").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Lecture du fichier impossible : No such file or directory");
}

}  // namespace
}  // namespace vantra
