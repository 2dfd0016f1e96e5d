#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantra::shell {

// The window's size at its first launch, and the smallest it may be made: the page is laid out
// for it.
inline constexpr QSize first_window_size{360, 472};

// Where the window was left. It is kept in window.json beside the settings, rewritten whole
// (replace_file) at each change, so that a crash or a kill never leaves half a file:
//   {"width":720,"height":600,"x":40,"y":30,"maximized":false}
// QSettings would have put a second file in a second folder of its own naming, outside the
// program's configuration directory and its rules for the files it writes.
struct WindowPlacement {
    QSize size = first_window_size;
    // The top-left corner of the window's frame; none where the window system places windows
    // itself (Wayland) or where the window was last seen on a screen that is gone.
    std::optional<QPoint> position;
    bool maximized = false;

    bool operator==(const WindowPlacement&) const = default;
};

// The placement that window.json's text holds, or none for any text that is not one (the window
// then opens as at its first launch).
std::optional<WindowPlacement> parse_placement(std::string_view text);
std::string placement_text(const WindowPlacement& placement);

// What the window opens with, given what was saved (if anything) and the screens' available
// areas now: at least the first size; a position only when the window's header (by which it is
// moved: the middle of its top edge, 16 px down) lies on one of the screens, and then no larger
// than that screen; otherwise no larger than the largest screen, placed by the window system.
WindowPlacement fit_placement(const std::optional<WindowPlacement>& saved,
                              const QList<QRect>& screens);

std::optional<WindowPlacement> load_placement(const std::filesystem::path& file);
Result<void> save_placement(const std::filesystem::path& file, const WindowPlacement& placement);

}  // namespace vantra::shell
