#pragma once

class QWidget;

namespace vantra::shell {

// What the platform's window system needs beyond the portable window set-up: on macOS a
// transparent title bar laid over the page; elsewhere nothing.
void apply_platform_window_style(QWidget& window);

}  // namespace vantra::shell
