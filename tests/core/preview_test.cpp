/*
 * Tests preview_file on real files in a temporary directory. libvips draws pictures whose left
 * half is black and right half white or transparent, and saves them as JPEG, PNG, interlaced PNG
 * or TIFF; hand-built PNG and PDF bytes cover headers and pages that libvips is not asked to
 * write. Each preview comes back as a base64 data URL, and decoded() turns it back into an image
 * so its size, alpha and pixels can be checked. The suite starts libvips once with its operation
 * cache set to zero, so counting live libvips objects before and after a preview shows whether the
 * preview left any behind.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/preview.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

using testing::TempDir;

// Deleter that drops the held libvips reference with g_object_unref; unique_ptr calls it only for
// a non-null pointer.
struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, ObjectUnref>;

// Deleter for blocks that glib allocates, such as the error text copy and the output of
// g_base64_decode.
struct GFree {
    void operator()(void* block) const { g_free(block); }
};

// Copies libvips's error text into a std::string, giving "" when the copy is null, so it can be
// streamed after any failed assertion.
std::string vips_error_text() {
    std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
    return text ? text.get() : "";
}

// The pictures of the tests: the left half black, the right half white. With `alpha`, the right
// half is transparent as well; `deep` writes 16-bit samples.
Image two_halves(int width, int height, bool alpha = false, bool deep = false) {
    // Three colour bands, plus a fourth for alpha.
    const int bands = alpha ? 4 : 3;
    // Multiplied in size_t, not int: for banner.png, 9608 × 208 × 4 = 7,993,856 samples.
    const std::size_t count = static_cast<std::size_t>(width) * height * bands;
    // Both depths are filled as 16-bit samples; the 8-bit case narrows them afterwards.
    std::vector<std::uint16_t> samples(count);
    const std::uint16_t white = deep ? 65535 : 255;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The right half starts at width / 2, so for a width of 9608 it is columns 4804 to
            // 9607.
            const bool right = x >= width / 2;
            // Samples are interleaved: pixel (x, y) starts at (y × width + x) × bands.
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * bands;
            for (int band = 0; band < 3; ++band) samples[at + band] = right ? white : 0;
            // Alpha is opaque on the left and zero on the right, so the right half is white but
            // invisible.
            if (alpha) samples[at + 3] = right ? 0 : white;
        }
    }
    VipsImage* image = nullptr;
    if (deep) {
        // count × 2 bytes because each 16-bit sample takes two; the data is copied, so `samples`
        // may be freed on return.
        image = vips_image_new_from_memory_copy(samples.data(), count * 2, width, height, bands,
                                                VIPS_FORMAT_USHORT);
    } else {
        // Each value is 0 or 255 here, so narrowing to a byte loses nothing.
        const std::vector<std::uint8_t> bytes(samples.begin(), samples.end());
        image = vips_image_new_from_memory_copy(bytes.data(), count, width, height, bands,
                                                VIPS_FORMAT_UCHAR);
    }
    // EXPECT, not ASSERT: a gtest ASSERT cannot be used in a function that returns a value. A null
    // image is still returned, and its user fails later.
    EXPECT_NE(image, nullptr) << vips_error_text();
    return Image(image);
}

enum class Format { jpeg, png, interlaced_png, tiff };

// The saver follows `format`, not the path's extension, so a name and its content can be made to
// disagree.
void save(const Image& image, Format format, const std::filesystem::path& path) {
    int status = -1;
    switch (format) {
        case Format::jpeg:
            status = vips_jpegsave(image.get(), path.c_str(), nullptr);
            break;
        case Format::png:
            status = vips_pngsave(image.get(), path.c_str(), nullptr);
            break;
        case Format::interlaced_png:
            // With interlace set, the PNG is written with Adam7 interlacing, which a reader can
            // only decode whole.
            status = vips_pngsave(image.get(), path.c_str(), "interlace", TRUE, nullptr);
            break;
        case Format::tiff:
            status = vips_tiffsave(image.get(), path.c_str(), nullptr);
            break;
    }
    // A fatal failure here returns from save only; the calling test goes on.
    ASSERT_EQ(status, 0) << vips_error_text();
}

// Four bytes, most significant first, as PNG stores integers: 600 gives 00 00 02 58.
std::string big_endian(std::uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
}

// Bitwise CRC-32, starting from all ones and inverted at the end. 0U - (crc & 1U) is all ones when
// the low bit is set and zero otherwise, so the polynomial is XORed in only for a set bit.
std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0U - (crc & 1U)));
    }
    return ~crc;
}

// Chunk layout is length, type, data, CRC: the length counts only the data, and the CRC covers the
// type and the data.
std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return big_endian(static_cast<std::uint32_t>(data.size())) + body + big_endian(crc32_of(body));
}

// A PNG whose header announces an 8-bit RGB picture of this size, followed by data that is not
// the picture's: only a reader that decodes it finds out.
std::string png_announcing(std::uint32_t width, std::uint32_t height, bool interlaced) {
    const std::string depth_and_kind("\x08\x02\x00\x00", 4);
    // The last IHDR byte selects interlacing. The IDAT holds 64 zero bytes, far too few for the
    // announced size, and IEND is empty.
    return std::string("\x89PNG\r\n\x1A\n", 8) +
           png_chunk("IHDR", big_endian(width) + big_endian(height) + depth_and_kind +
                                 std::string(1, interlaced ? '\x01' : '\x00')) +
           png_chunk("IDAT", std::string(64, '\0')) + png_chunk("IEND", "");
}

// A PDF with one page per entry: its size in points and its content stream.
struct PdfPage {
    // The width and height in points become the page's MediaBox.
    int width;
    int height;
    std::string content;
};

// Objects are numbered from 1: the catalog is 1, the page tree is 2, and page i is 3 + 2i with its
// content stream at 4 + 2i. With two pages, Kids reads "3 0 R 5 0 R ".
std::string pdf_of(const std::vector<PdfPage>& pages) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    }
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size()) + " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& page = pages[i];
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                          std::to_string(page.width) + " " + std::to_string(page.height) +
                          "] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
        // /Length is the content's byte count, which tells a reader where the stream ends.
        objects.push_back("<< /Length " + std::to_string(page.content.size()) + " >>\nstream\n" +
                          page.content + "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    // Each object's byte offset is taken before it is appended; the xref table lists these
    // offsets.
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table has one more entry than there are objects, because entry 0 is the head of the free
    // list.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        const std::string number = std::to_string(offset);
        // Offsets are zero-padded to 10 digits, which gives 20-byte entries such as the free one
        // above.
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// An A4 page whose left half is painted black; a second page, landscape and all black, that a
// preview must not show.
std::string two_page_pdf() {
    // The first page is 595 × 842 points with its left 297 points black. A preview 600 high is
    // therefore 595 × 600 / 842 ≈ 424 wide, the size the format test expects.
    return pdf_of(
        {{595, 842, "0 0 0 rg 0 0 297 842 re f"}, {842, 595, "0 0 0 rg 0 0 842 595 re f"}});
}

// The picture a data URL holds, decoded by the loader of the type that it names.
Image decoded(const std::string& url, const std::string& media_type) {
    // The URL must begin with exactly this media type and the base64 marker.
    const std::string prefix = "data:" + media_type + ";base64,";
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    // A mismatch has already been reported; null makes the caller's ASSERT_TRUE stop the case.
    if (!url.starts_with(prefix)) return nullptr;
    gsize length = 0;
    const std::unique_ptr<guchar, GFree> bytes(
        g_base64_decode(url.substr(prefix.size()).c_str(), &length));
    // The loader is chosen by sniffing the bytes, so this checks that the content is what the
    // URL's media type claims.
    const char* loader = vips_foreign_find_load_buffer(bytes.get(), length);
    EXPECT_STREQ(loader, media_type == "image/png" ? "VipsForeignLoadPngBuffer"
                                                   : "VipsForeignLoadJpegBuffer");
    // Random access is requested so that vips_getpoint can read any pixel afterwards.
    VipsImage* image =
        vips_image_new_from_buffer(bytes.get(), length, "", "access", VIPS_ACCESS_RANDOM, nullptr);
    EXPECT_NE(image, nullptr) << vips_error_text();
    // The bytes are gone when this returns: the pixels are read now.
    if (image && vips_image_wio_input(image) != 0) {
        ADD_FAILURE() << vips_error_text();
        g_object_unref(image);
        return nullptr;
    }
    return Image(image);
}

// Returns one value per band at (x, y). vips_getpoint allocates the array, which is freed here. On
// failure the result is empty, and the callers' size checks stop the case.
std::vector<double> pixel(const Image& image, int x, int y) {
    double* values = nullptr;
    int count = 0;
    if (vips_getpoint(image.get(), &values, &count, x, y, nullptr) != 0) {
        ADD_FAILURE() << vips_error_text();
        return {};
    }
    std::vector<double> pixel(values, values + count);
    g_free(values);
    return pixel;
}

// The libvips objects alive in the process: a preview, made or failed, leaves none behind (they
// stay reachable from libvips's own list, so a leak checker would not see them).
int live_vips_objects() {
    int count = 0;
    // The callback runs for each live libvips object; returning nullptr keeps the walk going to
    // the end.
    vips_object_map(
        [](void*, void* counter, void*) -> void* {
            ++*static_cast<int*>(counter);
            return nullptr;
        },
        &count, nullptr);
    return count;
}

class PreviewTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before its first test.
    static void SetUpTestSuite() {
        ASSERT_EQ(VIPS_INIT("preview_test"), 0) << vips_error_text();
        // The operations of the tests themselves are not kept either: the objects counted
        // around a preview are the preview's.
        vips_cache_set_max(0);
    }

    // A fresh temporary directory for each test.
    TempDir dir;
};

TEST_F(PreviewTest, PicturesOfEachFormatAtMost600PixelsLong) {
    struct Case {
        std::string name;
        // Writes the file at the path.
        std::function<void(const std::filesystem::path&)> write;
        int width;  // of the preview
        int height;
        std::string media_type;  // of the preview
        bool transparent_right;  // the right half is transparent in the preview
    };
    // Returns a writer that captures the sizes and options by value, so each case's file is drawn
    // and saved only when the case runs.
    const auto image = [](int width, int height, Format format, bool alpha = false,
                          bool deep = false) {
        return [=](const std::filesystem::path& path) {
            save(two_halves(width, height, alpha, deep), format, path);
        };
    };
    // The longer side becomes at most 600, and pictures already smaller keep their size. Pictures
    // without alpha come back as JPEG, those with alpha as PNG. Example: 9608 × 208 gives 600 ×
    // 208 × 600 / 9608 ≈ 13.
    const Case cases[] = {
        {"photo.jpg", image(1600, 1200, Format::jpeg), 600, 450, "image/jpeg", false},
        {"TALL SCAN.JPEG", image(900, 1800, Format::jpeg), 300, 600, "image/jpeg", false},
        {"small.png", image(300, 200, Format::png), 300, 200, "image/jpeg", false},
        {"logo.png", image(800, 400, Format::png, true), 600, 300, "image/png", true},
        // Shrunk by 8 across first, its middle inside a block of 8 pixels.
        {"banner.png", image(9608, 208, Format::png, true), 600, 13, "image/png", true},
        {"adam7.png", image(640, 480, Format::interlaced_png), 600, 450, "image/jpeg", false},
        {"plan.tif", image(1500, 1000, Format::tiff), 600, 400, "image/jpeg", false},
        {"tall.tif", image(2400, 3600, Format::tiff), 400, 600, "image/jpeg", false},
        {"deep.tiff", image(1200, 1200, Format::tiff, false, true), 600, 600, "image/jpeg", false},
        {"small.tif", image(120, 90, Format::tiff, true), 120, 90, "image/png", true},
        {"page.pdf",
         [](const std::filesystem::path& path) { testing::write_file(path, two_page_pdf()); }, 424,
         600, "image/jpeg", false},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        c.write(path);
        // Counted after the file is written, so any difference belongs to preview_file alone.
        const int objects = live_vips_objects();
        const auto preview = preview_file(path.string());
        EXPECT_EQ(live_vips_objects(), objects);
        // The outer result fails only on an error. Its message and detail are shown when it does.
        ASSERT_TRUE(preview) << preview.error().message << " " << preview.error().detail;
        // The inner optional is empty when the file has nothing to show.
        ASSERT_TRUE(preview->has_value());
        const auto picture = decoded(**preview, c.media_type);
        ASSERT_TRUE(picture);
        EXPECT_EQ(vips_image_get_width(picture.get()), c.width);
        EXPECT_EQ(vips_image_get_height(picture.get()), c.height);
        EXPECT_EQ(vips_image_hasalpha(picture.get()) != 0, c.transparent_right);

        // The picture itself, the right way round: black on the left, white (or nothing) on
        // the right.
        const auto left = pixel(picture, c.width / 4, c.height / 2);
        const auto right = pixel(picture, c.width * 3 / 4, c.height / 2);
        ASSERT_GE(left.size(), 3U);
        ASSERT_GE(right.size(), 3U);
        // The thresholds 40 and 215 leave room for JPEG loss and resampling.
        for (int band = 0; band < 3; ++band) EXPECT_LT(left[band], 40) << "band " << band;
        if (c.transparent_right) {
            EXPECT_GT(left[3], 215);
            EXPECT_LT(right[3], 40);
            // Where the halves meet, the white of the transparent pixels does not bleed into
            // the black ones.
            for (int x = c.width / 2 - 4; x <= c.width / 2 + 4; ++x) {
                const auto edge = pixel(picture, x, c.height / 2);
                ASSERT_EQ(edge.size(), 4U);
                if (edge[3] > 10) {
                    EXPECT_LT(edge[0], 60) << "x " << x << ", alpha " << edge[3];
                }
            }
        } else {
            for (int band = 0; band < 3; ++band) EXPECT_GT(right[band], 215) << "band " << band;
        }
    });
}

// Files of another type, or whose content does not match their name, give a successful result with
// no preview rather than an error.
TEST_F(PreviewTest, NothingToShowForOtherFiles) {
    const auto jpeg = dir / "source.jpg";
    // Real JPEG bytes, reused below under names that do not fit them.
    save(two_halves(64, 48), Format::jpeg, jpeg);
    const std::string jpeg_bytes = testing::read_file(jpeg);
    const struct Case {
        std::string name;
        std::string content;
    } cases[] = {
        {"notes.png", "Ceci n'est pas une image.\n"},
        {"photo.txt", jpeg_bytes},  // no format of ours by its name
        {"photo.png", jpeg_bytes},  // not the format its name says
        {"scan.pdf", jpeg_bytes},
        {"scan.tif", jpeg_bytes},
        {"README", jpeg_bytes},
        {"empty.jpg", ""},
    };
    // Each case writes its file, then expects a successful result holding nothing.
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        testing::write_file(dir / c.name, c.content);
        const auto preview = preview_file((dir / c.name).string());
        ASSERT_TRUE(preview) << preview.error().message;
        EXPECT_FALSE(preview->has_value());
    });
}

// Each of these is refused as a local-file failure with its cause, and the failure carries a
// single context entry.
TEST_F(PreviewTest, FilesThatCannotBeOpenedAreRefusedAtOnce) {
    // A FIFO blocks whoever opens it for reading until a writer comes: none ever will.
    ASSERT_EQ(::mkfifo((dir / "scan.jpg").c_str(), 0600), 0);
    // A symlink to an endless device counts as not a regular file, like the FIFO and the
    // directory.
    std::filesystem::create_symlink("/dev/zero", dir / "x.jpg");
    std::filesystem::create_directory(dir / "folder.png");
    const struct Case {
        std::string name;
        Cause cause;
    } cases[] = {
        {"scan.jpg", Cause::not_regular_file},
        {"x.jpg", Cause::not_regular_file},
        {"folder.png", Cause::not_regular_file},
        {"absent.png", Cause::missing},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const auto preview = preview_file((dir / c.name).string());
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().kind, FailureKind::local_file);
        EXPECT_EQ(preview.error().cause, c.cause);
        EXPECT_EQ(preview.error().context, std::vector<std::string>{"Aperçu impossible"});
    });
}

// The PNG data cannot be decoded, so a refusal can only come from the dimensions in the header.
// 20000 × 20000 is 400 megapixels. The interlaced 6000 × 6000 is 36 megapixels, which is refused
// because an interlaced picture is decoded whole.
TEST_F(PreviewTest, PicturesTooLargeToDecodeAreRefusedFromTheirHeader) {
    const struct Case {
        std::string name;
        std::string content;
        std::string message;
    } cases[] = {
        {"huge.png", png_announcing(20000, 20000, false),
         "Aperçu impossible : « huge.png » est une image de 400 mégapixels, trop grande pour un "
         "aperçu."},
        // Decoded whole: 108 MB.
        {"adam7.png", png_announcing(6000, 6000, true),
         "Aperçu impossible : « adam7.png » est une image entrelacée de 36 mégapixels, trop "
         "grande pour un aperçu."},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        testing::write_file(dir / c.name, c.content);
        const auto preview = preview_file((dir / c.name).string());
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error().kind, FailureKind::limit_reached);
        EXPECT_EQ(preview.error().cause, Cause::too_large);
        EXPECT_EQ(preview.error().message, c.message);
    });
}

// Real files cut in half and known file signatures followed by random bytes must all fail as
// local-file failures with one message, and leave no libvips object behind.
TEST_F(PreviewTest, DamagedFilesFailWithTheLibrarysWordsAsDetail) {
    const auto jpeg = dir / "whole.jpg";
    const auto png = dir / "whole.png";
    save(two_halves(800, 600), Format::jpeg, jpeg);
    save(two_halves(800, 600), Format::png, png);
    const std::string jpeg_bytes = testing::read_file(jpeg);
    const std::string png_bytes = testing::read_file(png);
    const std::string pdf_bytes = two_page_pdf();
    const std::string noise = testing::random_bytes(4096);
    const struct Case {
        std::string name;
        std::string content;
        bool has_detail;  // libvips says why (its PNG loader sometimes only warns)
    } cases[] = {
        {"cut.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() / 2), true},
        {"cut.png", png_bytes.substr(0, png_bytes.size() / 2), true},
        {"cut.pdf", pdf_bytes.substr(0, pdf_bytes.size() / 2), true},
        {"noise.jpg", "\xFF\xD8\xFF" + noise, true},
        {"noise.png", png_bytes.substr(0, 8) + noise, false},
        {"noise.tif", std::string("II*\0", 4) + noise, true},
        {"noise.pdf", "%PDF-1.4\n" + noise, true},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        testing::write_file(dir / c.name, c.content);
        const int objects = live_vips_objects();
        const auto preview = preview_file((dir / c.name).string());
        EXPECT_EQ(live_vips_objects(), objects);
        // The streamed text is evaluated only when the assertion fails, that is, when a preview
        // was made, and it then shows that preview's size.
        ASSERT_FALSE(preview) << "a preview of " << preview->value_or("nothing").size() << " bytes";
        EXPECT_EQ(preview.error().kind, FailureKind::local_file);
        EXPECT_EQ(preview.error().message, "Aperçu impossible : « " + c.name +
                                               " » n'a pas pu être lu, le fichier est sans "
                                               "doute endommagé.");
        if (c.has_detail) {
            EXPECT_NE(preview.error().detail, "");
        }
    });
}

}  // namespace
}  // namespace vantra
