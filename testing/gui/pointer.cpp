#include "testing/gui/pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

namespace zyr::testing {
namespace {

// One connection of its own, kept for the test program's life.
Display* display() {
  static Display* d = [] {
    Display* opened = XOpenDisplay(nullptr);
    if (!opened) {
      std::fprintf(stderr, "pointer: no X display\n");
      std::abort();
    }
    return opened;
  }();
  return d;
}

}  // namespace

void pointer_move(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XFlush(display());
}

void pointer_button(bool down) {
  XTestFakeButtonEvent(display(), 1, down ? True : False, CurrentTime);
  XFlush(display());
}

}  // namespace zyr::testing
