#pragma once
// Window tests run on a private X server and D-Bus session of their own, never on the user's
// display: the test program starts Xvfb (a free display number, chosen by Xvfb itself), runs
// itself again inside dbus-run-session on it, and ends it afterwards.

namespace zyr::testing {

// Returns at once inside the private display. Otherwise starts it, runs this program with
// the same arguments in it, and exits with its status. Listing the tests needs no display.
void run_in_private_display(int argc, char** argv);

}  // namespace zyr::testing
