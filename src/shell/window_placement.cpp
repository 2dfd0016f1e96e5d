#include "shell/window_placement.hpp"

#include <algorithm>
#include <cstdint>

#include "common/file_io.hpp"
#include "common/strict_json.hpp"

namespace vantra::shell {

namespace {

// No screen is this large: a number beyond it is no placement of ours.
constexpr int coordinate_limit = 100'000;

// window.json is a few dozen bytes.
constexpr std::size_t placement_file_limit = 4096;

std::optional<int> coordinate(const nlohmann::ordered_json& object, const char* key, int low) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    const auto value = found->get<std::int64_t>();
    if (value < low || value > coordinate_limit) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::optional<WindowPlacement> parse_placement(std::string_view text) {
    const auto parsed = json_text::parse_strict(text);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    const auto& object = parsed->value;
    const auto width = coordinate(object, "width", 1);
    const auto height = coordinate(object, "height", 1);
    if (!width || !height) return std::nullopt;

    WindowPlacement placement{.size = QSize(*width, *height)};
    const bool has_x = object.contains("x");
    const bool has_y = object.contains("y");
    if (has_x || has_y) {
        const auto x = coordinate(object, "x", -coordinate_limit);
        const auto y = coordinate(object, "y", -coordinate_limit);
        if (!x || !y) return std::nullopt;
        placement.position = QPoint(*x, *y);
    }
    if (const auto maximized = object.find("maximized"); maximized != object.end()) {
        if (!maximized->is_boolean()) return std::nullopt;
        placement.maximized = maximized->get<bool>();
    }
    return placement;
}

std::string placement_text(const WindowPlacement& placement) {
    nlohmann::ordered_json object{{"width", placement.size.width()},
                                  {"height", placement.size.height()}};
    if (placement.position) {
        object["x"] = placement.position->x();
        object["y"] = placement.position->y();
    }
    object["maximized"] = placement.maximized;
    return object.dump() + "\n";
}

WindowPlacement fit_placement(const std::optional<WindowPlacement>& saved,
                              const QList<QRect>& screens) {
    if (!saved) return WindowPlacement{};
    WindowPlacement placement = *saved;
    placement.size = placement.size.expandedTo(first_window_size);
    if (screens.isEmpty()) return placement;

    std::optional<QRect> home;
    if (placement.position) {
        const QPoint header = *placement.position + QPoint(placement.size.width() / 2, 16);
        for (const QRect& screen : screens) {
            if (screen.contains(header)) {
                home = screen;
                break;
            }
        }
    }
    if (!home) {
        placement.position.reset();
        home = *std::ranges::max_element(screens, {}, [](const QRect& screen) {
            return static_cast<qint64>(screen.width()) * screen.height();
        });
    }
    placement.size = placement.size.boundedTo(home->size()).expandedTo(first_window_size);
    return placement;
}

std::optional<WindowPlacement> load_placement(const std::filesystem::path& file) {
    const auto text = read_file(file.string(), placement_file_limit);
    if (!text) return std::nullopt;
    return parse_placement(*text);
}

Result<void> save_placement(const std::filesystem::path& file, const WindowPlacement& placement) {
    return replace_file(file, placement_text(placement));
}

}  // namespace vantra::shell
