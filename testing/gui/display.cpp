/*
 * Runs the test program again inside a private Xvfb display and D-Bus session. The first call
 * forks Xvfb and reads from a pipe the display number that Xvfb writes. It then forks a child that
 * sets the marker variable and execs dbus-run-session on this same executable with the original
 * arguments. The parent waits for that child, stops Xvfb and exits with the child's status. In the
 * child, the marker makes the call only set the window environment and return.
 */
#include "testing/gui/display.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zyr::testing {

namespace {

constexpr const char* kMarker = "ZYR_PRIVATE_DISPLAY";

// Rendering without a GPU or compositor, no accessibility bus, X11 only.
void set_window_environment() {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "private display: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

void run_in_private_display(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The 18 compared characters are the whole flag, so forms with a suffix, such as an "=" value,
    // match too.
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
  }
  if (std::getenv(kMarker)) {
    set_window_environment();
    return;
  }

  int fds[2];
  if (::pipe(fds) != 0) fail("pipe");
  const pid_t xvfb = ::fork();
  if (xvfb < 0) fail("fork");
  if (xvfb == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    std::fprintf(stderr, "private display: Xvfb: %s\n", std::strerror(errno));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // An empty number means Xvfb closed its end without writing a line, for instance when it failed
  // to exec; it is reaped before exiting.
  if (number.empty()) {
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    std::fprintf(stderr, "private display: Xvfb did not start\n");
    std::_Exit(1);
  }

  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::setenv(kMarker, "1", 1);
    // Under AddressSanitizer, what the toolkit keeps until the process ends is no leak of ours.
    std::string lsan = "suppressions=" ZYR_GUI_LSAN_SUPPRESSIONS;
    if (const char* before = std::getenv("LSAN_OPTIONS"); before && *before) lsan = std::string(before) + ":" + lsan;
    ::setenv("LSAN_OPTIONS", lsan.c_str(), 1);
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    set_window_environment();
    std::vector<char*> args;
    args.push_back(const_cast<char*>("dbus-run-session"));
    args.push_back(const_cast<char*>("--"));
    args.push_back(const_cast<char*>("/proc/self/exe"));
    std::string self(4096, '\0');
    // readlink writes no terminator and returns the length, so the string is cut to n and replaces
    // the literal path as the program to run.
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n > 0) {
      self.resize(std::size_t(n));
      args.back() = self.data();
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    std::fprintf(stderr, "private display: dbus-run-session: %s\n", std::strerror(errno));
    std::_Exit(127);
  }
  int status = 0;
  // Waits again only when a signal interrupted waitpid.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  // A death by signal is reported the way shells do, as 128 plus the signal number; for example,
  // SIGSEGV (11) gives 139.
  std::_Exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace zyr::testing
