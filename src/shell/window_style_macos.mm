#include "shell/window_style.hpp"

#import <AppKit/AppKit.h>

#include <QWidget>
#include <QWindow>

namespace vantra::shell {

// The page fills the whole window; the system's buttons lie over its header's left end and the
// title text is hidden (the title still names the window to the system).
void apply_platform_window_style(QWidget& window) {
    window.winId();  // creates the native window
    NSView* view = reinterpret_cast<NSView*>(window.windowHandle()->winId());
    NSWindow* native = [view window];
    native.titlebarAppearsTransparent = YES;
    native.titleVisibility = NSWindowTitleHidden;
    native.styleMask |= NSWindowStyleMaskFullSizeContentView;
    [[native standardWindowButton:NSWindowZoomButton] setEnabled:NO];
}

}  // namespace vantra::shell
