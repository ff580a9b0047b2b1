// zyr-x-window: what the whole-program test does to the program's window on a display with no
// window manager (Xvfb): wait until a top-level window of a given title is shown, or ask it to
// close the way a window manager's close button does (WM_DELETE_WINDOW).
//
//   zyr-x-window wait TITLE [SECONDS]   prints the window's id once it is mapped
//   zyr-x-window close TITLE            asks that window to close
// Exit code 1 when no such window appears in time (or at all, for close), 2 on a usage error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

std::string title_of(Display* d, Window w) {
  // _NET_WM_NAME (UTF-8) first: GTK sets both, and the title is not ASCII everywhere.
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
    std::string t(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!t.empty()) return t;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string t(name);
    XFree(name);
    return t;
  }
  return {};
}

std::optional<Window> find(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (title_of(d, children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// A window may go between listing it and reading it: such errors only mean "not this one".
int ignore_errors(Display*, XErrorEvent*) { return 0; }

int usage() {
  std::fputs("usage: zyr-x-window wait TITLE [SECONDS] | close TITLE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1], title = argv[2];
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("zyr-x-window: cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  if (command == "wait") {
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30.0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (auto w = find(d, title)) {
        std::printf("0x%lx\n", *w);
        return 0;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "zyr-x-window: no window \"%s\"\n", title.c_str());
    return 1;
  }
  if (command == "close") {
    auto w = find(d, title);
    if (!w) {
      std::fprintf(stderr, "zyr-x-window: no window \"%s\"\n", title.c_str());
      return 1;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, *w, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  return usage();
}
