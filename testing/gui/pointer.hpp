#pragma once
// A user's pointer for window tests on the private display: the X server's test extension
// moves it and presses its first button, as a hand on a mouse would.

namespace zyr::testing {

// Moves the pointer to (x, y) of the screen.
void pointer_move(int x, int y);
// Presses (down) or lets go of the first button where the pointer is.
void pointer_button(bool down);

}  // namespace zyr::testing
