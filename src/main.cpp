// The process entry of the launcher.
#include "launcher.hpp"

int main() {
  tarnwick::LauncherOptions options;
  options.developer_tools = TARNWICK_DEVELOPER_TOOLS;
  return tarnwick::launcher_main(options);
}
