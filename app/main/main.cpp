// The desktop program's entry.
#include "app/startup.hpp"

int main() { zyr::app::run(); }
