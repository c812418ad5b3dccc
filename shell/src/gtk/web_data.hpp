// The web data that the application's pages keep (cookies, storage), on disk in the
// application's own folders, and bounded although every backend port is an origin of
// its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state.hpp"

namespace shell::detail {

// The application's folder under `base` (the user's data or cache folder).
std::string app_folder(const char* base, const std::string& identifier);

// The web context and the session that keeps the application's web data, cookies
// included, in XDG_DATA_HOME/<identifier> and its caches in XDG_CACHE_HOME/<identifier>.
// Event-loop thread.
WebEngine make_persistent_engine(const std::string& identifier);

// Keeps the storage of the backend's past ports bounded: see web_data.cpp. Connect
// after every other "decide-policy" handler of the window's view, so that a navigation
// that another handler refuses is never held here. Event-loop thread.
void watch_backend_origins(const std::shared_ptr<WindowCore>& window);

// How many loopback ports keep their pages' storage. A backend on a port of its own
// uses one; a backend that takes any free port starts a new one at every launch.
constexpr std::size_t KEPT_PORTS = 8;

// The list of ports with storage once `port` has been used, most recent first, and
// whether the storage of the ports left out must be removed: when `port` is new and
// the list is full, every port's storage goes (the engine removes the storage of a
// host, not of one port), and the list starts anew with `port`.
struct PortsAfterUse {
  std::vector<std::uint16_t> ports;
  bool clear_storage = false;
};
PortsAfterUse ports_after_use(std::vector<std::uint16_t> ports, std::uint16_t port);

}  // namespace shell::detail
