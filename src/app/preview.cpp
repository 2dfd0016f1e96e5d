#include "app/preview.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "upload/intake.hpp"

namespace vantra {

namespace {

// The window shows the preview in a zone a few hundred pixels wide: 600 on the long side stays
// sharp on a high-density screen, and its data URL stays around a hundred kilobytes.
constexpr int preview_side = 600;
constexpr int jpeg_quality = 80;

// A TIFF or a PNG is decoded whole, line after line, in a time that follows its pixels (here
// 0.6 s for a TIFF of 100 million, 3 s for a 16-bit PNG of 64 million); a PNG of hundreds of
// millions can fit in a few hundred kilobytes. Beyond this, no preview.
constexpr double max_pixels = 256.0 * 1024 * 1024;
// An interlaced PNG is decoded whole in memory before any of it is shrunk: bytes of pixels.
constexpr double max_interlaced_bytes = 64.0 * 1024 * 1024;

// The loaders of the formats the program takes. Every other loader of libvips is blocked, and so
// is every operation that libvips counts as untrusted: a file only ever reaches one of these,
// whatever its bytes claim to be. The PDF loader (poppler) is
// among those that libvips counts as untrusted; it is let through on purpose, for the first page
// of a PDF the user dropped, and only once the file has begun as a PDF.
constexpr std::array allowed_loaders = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",
                                        "VipsForeignLoadTiff", "VipsForeignLoadPdf"};

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using SourcePtr = std::unique_ptr<VipsSource, ObjectUnref>;
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;

struct GFree {
    void operator()(void* block) const { g_free(block); }
};

// What libvips said of its first failure, taken out of its buffer so that the next call starts
// from an empty one. The lines after the first are the operations that gave up after it.
std::string vips_error_text() {
    const std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
    const std::string_view said = text ? text.get() : "";
    return std::string(text::trim(said.substr(0, said.find('\n'))));
}

// libvips tells a damaged file's troubles line by line as GLib warnings, hundreds for one file,
// on the standard error of whatever process runs it. The failure carries libvips's error; the
// warnings are dropped.
void drop_vips_warning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libvips once for the process: its start, the loaders allowed, no cache of operations (each
// preview is of a new file: a cache would only keep decoded pixels alive).
Result<void> start_vips() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        if (VIPS_INIT("vantra") != 0) {
            failure = vips_error_text();
            if (failure.empty()) failure = "vips_init";
            return;
        }
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_vips_warning, nullptr);
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* loader : allowed_loaders) vips_operation_block_set(loader, FALSE);
    });
    if (!failure.empty()) {
        return fail(FailureKind::internal,
                    "Aperçu impossible : la bibliothèque d'images n'a pas démarré.", failure);
    }
    return {};
}

std::unexpected<Failure> unreadable(std::string_view name) {
    return fail(FailureKind::local_file,
                "Aperçu impossible : " + text::quoted(text::lossy_utf8(name)) +
                    " n'a pas pu être lu, le fichier est sans doute endommagé.",
                vips_error_text());
}

std::unexpected<Failure> too_large(std::string_view name, std::string_view what) {
    return fail(Failure{.kind = FailureKind::limit_reached,
                        .cause = Cause::too_large,
                        .message = "Aperçu impossible : " + text::quoted(text::lossy_utf8(name)) +
                                   " est " + std::string(what) + ", trop grande pour un aperçu."});
}

// Takes the picture made by a libvips operation that returned `status` in place of `image`.
bool advance(ImagePtr& image, int status, VipsImage*& made) {
    if (status != 0) return false;
    image.reset(std::exchange(made, nullptr));
    return true;
}

// JPEG and PDF are decoded already small (a JPEG at 1/2 to 1/8 of its size, a page rendered at
// the scale of the preview): libvips's thumbnail works from the file.
Result<ImagePtr> thumbnail_on_load(VipsSource* source, std::string_view name) {
    VipsImage* made = nullptr;
    // A truncated file is refused rather than shown with a grey band. libvips 8.14 drops the
    // thumbnail's own "fail_on" when it reads a source: the loader hears it through its options.
    if (vips_thumbnail_source(source, &made, preview_side, "height", preview_side, "size",
                              VIPS_SIZE_DOWN, "option_string", "fail_on=truncated", nullptr) != 0) {
        return unreadable(name);
    }
    return ImagePtr(made);
}

// Averages blocks of `factor` × `factor` pixels, along each line first, premultiplied so that the
// colour of transparent pixels does not bleed into the others.
bool shrink_by_blocks(ImagePtr& image, int factor) {
    const VipsBandFormat format = vips_image_get_format(image.get());
    const bool alpha = vips_image_hasalpha(image.get()) != 0;
    VipsImage* made = nullptr;
    if (alpha && !advance(image, vips_premultiply(image.get(), &made, nullptr), made)) {
        return false;
    }
    return advance(image, vips_shrinkh(image.get(), &made, factor, nullptr), made) &&
           advance(image, vips_shrinkv(image.get(), &made, factor, nullptr), made) &&
           (!alpha || (advance(image, vips_unpremultiply(image.get(), &made, nullptr), made) &&
                       advance(image, vips_cast(image.get(), &made, format, nullptr), made)));
}

// TIFF and PNG have nothing to shrink on load: they are decoded a band of full lines at a time,
// top to bottom. libvips's thumbnail shrinks such a picture vertically first, in tiles, and keeps
// full-width lines for as many tiles as are in flight: its memory grows with the picture. Blocks
// averaged along each line first leave only narrow lines to keep; the thumbnail then works on a
// picture about twice the preview's size.
Result<ImagePtr> thumbnail_by_lines(VipsSource* source, std::string_view name) {
    ImagePtr image(vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
    if (!image) return unreadable(name);

    // Only the header has been read: a picture whose decoding would take more time or memory
    // than a preview is worth is refused before it starts.
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    const double pixels = static_cast<double>(width) * height;
    const std::string megapixels = std::to_string(std::lround(pixels / 1e6)) + " mégapixels";
    if (pixels > max_pixels) return too_large(name, "une image de " + megapixels);
    int interlaced = 0;
    if (vips_image_get_typeof(image.get(), "interlaced") != 0) {
        (void)vips_image_get_int(image.get(), "interlaced", &interlaced);
    }
    const double decoded_bytes =
        pixels * vips_image_get_bands(image.get()) *
        static_cast<double>(vips_format_sizeof(vips_image_get_format(image.get())));
    // Its passes are spread over the whole picture: libpng decodes it whole, in memory.
    if (interlaced != 0 && decoded_bytes > max_interlaced_bytes) {
        return too_large(name, "une image entrelacée de " + megapixels);
    }

    const int factor = std::max(width, height) / (2 * preview_side);
    if (factor >= 2 && !shrink_by_blocks(image, factor)) return unreadable(name);
    VipsImage* made = nullptr;
    if (!advance(image,
                 vips_thumbnail_image(image.get(), &made, preview_side, "height", preview_side,
                                      "size", VIPS_SIZE_DOWN, nullptr),
                 made)) {
        return unreadable(name);
    }
    return image;
}

// The picture of an open file as a JPEG, or a PNG when it has transparency to keep; never
// enlarged. libvips reads the descriptor it is given, never the path: the file read is the one
// that was checked.
Result<std::string> thumbnail_data_url(const LocalFile& file, std::string_view media_type,
                                       std::string_view name) {
    vips_error_clear();  // the detail of a failure is of this file only
    const SourcePtr source(vips_source_new_from_descriptor(file.descriptor()));
    if (!source) return unreadable(name);
    const bool small_on_load = media_type == "image/jpeg" || media_type == "application/pdf";
    auto made = small_on_load ? thumbnail_on_load(source.get(), name)
                              : thumbnail_by_lines(source.get(), name);
    if (!made) return fail(made.error());
    ImagePtr thumbnail = std::move(*made);
    // A page is paper: what its drawing leaves empty shows as white.
    if (media_type == "application/pdf" && vips_image_hasalpha(thumbnail.get())) {
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        VipsImage* flat = nullptr;
        const int status = vips_flatten(thumbnail.get(), &flat, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (!advance(thumbnail, status, flat)) return unreadable(name);
    }

    const bool transparent = vips_image_hasalpha(thumbnail.get()) != 0;
    void* bytes = nullptr;
    std::size_t length = 0;
    // The metadata (EXIF, XMP, the colour profile once converted to sRGB) has no use in a
    // preview and may be larger than its pixels.
    const int status = transparent ? vips_pngsave_buffer(thumbnail.get(), &bytes, &length,
                                                         "bitdepth", 8, "strip", TRUE, nullptr)
                                   : vips_jpegsave_buffer(thumbnail.get(), &bytes, &length, "Q",
                                                          jpeg_quality, "strip", TRUE, nullptr);
    const std::unique_ptr<void, GFree> encoded(bytes);
    if (status != 0) return unreadable(name);
    return std::string(transparent ? "data:image/png;base64," : "data:image/jpeg;base64,") +
           base64_encode(std::string_view(static_cast<const char*>(bytes), length));
}

}  // namespace

Result<std::optional<std::string>> preview_file(std::string_view path) {
    const auto name = file_name_of(path);
    const auto extension = name ? extension_of(*name) : std::nullopt;
    if (!extension || !text::is_valid_utf8(*extension)) return std::optional<std::string>{};
    const auto media_type = media_type_of(*extension);
    if (!media_type) return std::optional<std::string>{};

    auto file = LocalFile::open(std::string(path), Links::follow);
    if (!file) return fail_within(file, "Aperçu impossible");
    std::array<char, 8> head{};
    const auto read = file->read_at(0, std::as_writable_bytes(std::span(head)));
    if (!read) return fail_within(read, "Aperçu impossible");
    // A file that does not begin as its name says is not shown: it is refused when sent, and its
    // bytes go to no decoder.
    if (!has_signature(*media_type, std::string_view(head.data(), *read))) {
        return std::optional<std::string>{};
    }

    if (const auto started = start_vips(); !started) return fail(started.error());
    auto url = thumbnail_data_url(*file, *media_type, *name);
    if (!url) return fail(url.error());
    return std::optional<std::string>(std::move(*url));
}

}  // namespace vantra
