// The desktop program's entry.
#include "app/lib.hpp"

int main() { zyr::app::run(); }
