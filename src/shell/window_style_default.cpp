#include "shell/window_style.hpp"

namespace vantra::shell {

// Linux and others: the window manager decorates the window as usual.
void apply_platform_window_style(QWidget&) {}

}  // namespace vantra::shell
