// The process entry of the launcher.
#include "launcher.hpp"

int main() { return tarnwick::launcher_main(); }
