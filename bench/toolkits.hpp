// The toolkit comparison of tarnwick-bench: the launcher built on GTK 3 + WebKit2GTK 4.1
// and built on GTK 4 + WebKitGTK 6.0, each beside a bare window of its own toolkit (the
// floor of the same build), interleaved round by round so that the machine's noise falls
// on all four alike.
//
//   tarnwick-bench --toolkits --backend <fake backend>
//                  --gtk3 <install prefix> <floor> --gtk4 <install prefix> <floor>
//                  [--runs N] [--cpu-window S] [--work <dir>]
//
// This file is part of the driver: driver.cpp includes it inside its own unnamed
// namespace, after its measurements, so that both tables take every figure the same way.
// It is kept apart so that the contender table and the toolkit table can change
// independently.
#pragma once

// ---- a web process's memory by mapping -------------------------------------------

// What a mapping of /proc/<pid>/smaps is counted as: a library by its name without its
// version, the same library of either API under one name (the web engine, its
// JavaScript engine, the toolkit), any other file by its name, the kernel's name for the
// heap and the stack, the name a program gave an anonymous mapping or a memory file,
// and "anonymous" for the rest.
std::string mapping_key(const std::string& header) {
  // "start-end perms offset dev inode   [path]": the path is what follows the fifth field.
  std::istringstream words(header);
  std::string range, perms, offset, device, inode;
  words >> range >> perms >> offset >> device >> inode;
  std::string path;
  std::getline(words, path);
  path.erase(0, path.find_first_not_of(' '));
  if (path.ends_with(" (deleted)")) path.erase(path.size() - 10);
  if (path.empty()) return "anonymous";
  if (!path.starts_with('/')) return path;
  std::string name = fs::path(path).filename().string();
  static const std::vector<std::pair<std::vector<std::string>, std::string>> SAME_LIBRARY = {
      {{"libwebkit2gtk-4.1.so", "libwebkitgtk-6.0.so"}, "libwebkit2gtk-4.1 / libwebkitgtk-6.0"},
      {{"libjavascriptcoregtk-4.1.so", "libjavascriptcoregtk-6.0.so"}, "libjavascriptcoregtk-4.1 / -6.0"},
      {{"libgtk-3.so", "libgdk-3.so", "libgtk-4.so"}, "libgtk-3 + libgdk-3 / libgtk-4"}};
  for (const auto& [prefixes, shared_name] : SAME_LIBRARY) {
    for (const auto& prefix : prefixes) {
      if (name.starts_with(prefix)) return shared_name;
    }
  }
  if (auto so = name.find(".so."); so != std::string::npos) name.erase(so + 3);
  return name;
}

// The broad kind of a mapping, for the summary above the list of single mappings.
std::string mapping_kind(const std::string& key) {
  if (key == "anonymous") return "anonymous";
  if (key == "[heap]") return "heap";
  if (key.find(".so") != std::string::npos || key.find(" / ") != std::string::npos) return "libraries";
  if (key.starts_with("memfd:") || key.starts_with("/memfd:")) return "memory files";
  if (key.starts_with('[')) return "stack and kernel";
  return "other files";
}

// PSS in KiB of each mapping key of `pid`.
std::map<std::string, double> pss_by_mapping(pid_t pid) {
  std::map<std::string, double> found;
  std::istringstream smaps(read_proc_file("/proc/" + std::to_string(pid) + "/smaps").value_or(""));
  std::string line, key = "anonymous";
  while (std::getline(smaps, line)) {
    std::string first = line.substr(0, line.find(' '));
    if (first.empty()) continue;
    if (!first.ends_with(':')) {
      key = mapping_key(line);
    } else if (first == "Pss:") {
      found[key] += std::atof(line.c_str() + first.size());
    }
  }
  return found;
}

// Resident set size in KiB, or 0 when the process has gone. Unlike the PSS it does not
// depend on what else runs on the machine and maps the same libraries (other programs'
// web processes, for one), so it shows whether a difference in PSS is the contender's.
long rss_kib(pid_t pid) { return rollup_kib(pid, "Rss:"); }

// The name a process of a contender's tree is counted under: the process that owns the
// window, or what the engine calls its helpers (the kernel keeps 15 characters of it).
std::string process_role(pid_t pid, pid_t ui) {
  if (pid == ui) return "UI process";
  std::string name;
  std::getline(std::istringstream(read_proc_file("/proc/" + std::to_string(pid) + "/comm").value_or("")), name);
  if (name.starts_with("WebKitWebProces")) return "web process";
  if (name.starts_with("WebKitNetworkPr")) return "network process";
  if (name == "bwrap") return "sandbox (bwrap)";
  if (name == "xdg-dbus-proxy") return "sandbox's D-Bus proxy";
  if (name == "tnwk-lifeline") return "launcher's lifeline";
  return name;
}

// ---- one start of a contender ----------------------------------------------------

struct ToolkitStartup {
  double ui_ms = 0, pss_tree_mib = 0, pss_ui_mib = 0, rss_tree_mib = 0;
  std::optional<double> shutdown_ms;
  std::map<std::string, double> pss_by_role_mib;  // summed over the processes of a role
  std::map<std::string, double> web_kib;          // the web processes' PSS by mapping
};

// What Bench::startup measures (time to the backend's first request, memory once the
// page has loaded and settled, shutdown), and where the tree's memory is by process and
// the web process's by mapping, all from the same start.
std::optional<ToolkitStartup> toolkit_startup(Bench& bench, Kind kind) {
  auto started = bench.start_until_page(kind);
  if (!started) return std::nullopt;
  Run& run = started->first;
  ToolkitStartup result;
  result.ui_ms = started->second;

  pid_t excluded = run.own_backend ? -1 : run.backend;
  wait_until_settled(run.root, excluded);
  Found found = find_window_of(run.root, excluded);
  pid_t ui = found.window != 0 ? found.pid : run.root;
  for (pid_t pid : tree(run.root, excluded)) {
    const double kib = static_cast<double>(pss_kib(pid));
    const std::string role = process_role(pid, ui);
    result.pss_tree_mib += kib / 1024.0;
    result.rss_tree_mib += static_cast<double>(rss_kib(pid)) / 1024.0;
    result.pss_by_role_mib[role] += kib / 1024.0;
    if (role == "web process") {
      for (const auto& [key, mapped] : pss_by_mapping(pid)) result.web_kib[key] += mapped;
    }
  }
  result.pss_ui_mib = static_cast<double>(pss_kib(ui)) / 1024.0;
  result.shutdown_ms = bench.stop(run, true);
  return result;
}

// ---- the comparison --------------------------------------------------------------

struct ToolkitContender {
  std::string toolkit, name;  // "GTK 3", "tarnwick"
  Bench* bench;
  Kind kind;
  std::string label() const { return toolkit + " " + name; }
};

// Samples of one figure, by contender label.
using Samples = std::map<std::string, std::vector<double>>;

std::string spread(const std::vector<double>& samples, int decimals) {
  if (samples.empty()) return "-";
  auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return format(median(samples), decimals) + " (" + format(*low, decimals) + "–" + format(*high, decimals) + ")";
}

double median_or_zero(const std::vector<double>& samples) { return samples.empty() ? 0 : median(samples); }

// The mean of a key's values over `rounds` samples; a round without it counts as 0.
double mean_of(const std::map<std::string, double>& sums, const std::string& key, int rounds) {
  auto it = sums.find(key);
  return it == sums.end() || rounds == 0 ? 0 : it->second / rounds;
}

bool wants_toolkits(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--toolkits") == 0) return true;
  }
  return false;
}

int run_toolkits(int argc, char** argv) {
  Options shared;
  shared.with_chromium = false;
  fs::path prefix[2], floor[2];
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--toolkits") continue;
    if (arg == "--backend") shared.backend = value();
    else if (arg == "--work") shared.work = value();
    else if (arg == "--runs") shared.runs = std::atoi(value().c_str());
    else if (arg == "--cpu-window") shared.cpu_window_s = std::atoi(value().c_str());
    else if (arg == "--gtk3" || arg == "--gtk4") {
      const int side = arg == "--gtk3" ? 0 : 1;
      prefix[side] = value();
      floor[side] = value();
    } else die("unknown argument " + arg);
  }
  if (shared.backend.empty() || prefix[0].empty() || prefix[1].empty()) {
    die("usage: tarnwick-bench --toolkits --backend B --gtk3 PREFIX FLOOR --gtk4 PREFIX FLOOR [--runs N] "
        "[--cpu-window S] [--work DIR]");
  }
  if (shared.runs < 1) die("--runs must be at least 1");
  if (shared.cpu_window_s < 1 || shared.cpu_window_s > 24) die("--cpu-window must be 1..24 seconds");
  if (shared.work.empty()) shared.work = fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(getpid()));
  shared.backend = fs::absolute(shared.backend);
  shared.work = fs::absolute(shared.work);

  // One Bench for each build, each with its own prefix, floor and working directory (the
  // backend's records are numbered per Bench).
  auto options_for = [&](int side, const char* name) {
    Options options = shared;
    options.prefix = fs::absolute(prefix[side]);
    options.floor = fs::absolute(floor[side]);
    options.work = shared.work / name;
    return options;
  };
  Bench gtk3(options_for(0, "gtk3")), gtk4(options_for(1, "gtk4"));
  const std::vector<ToolkitContender> contenders = {{"GTK 3", "tarnwick", &gtk3, Kind::Tarnwick},
                                                    {"GTK 3", "floor", &gtk3, Kind::Floor},
                                                    {"GTK 4", "tarnwick", &gtk4, Kind::Tarnwick},
                                                    {"GTK 4", "floor", &gtk4, Kind::Floor}};

  Samples ui, pss_tree, rss_tree, pss_ui, shutdown, first_frame, light_frames, paint, cpu_ui, cpu_tree, cpu_own;
  std::map<std::string, Samples> pss_role;                // by role, then by contender
  std::map<std::string, std::map<std::string, double>> web_kib;  // by contender: sums over rounds
  std::map<std::string, int> web_rounds;
  std::vector<double> ui_ratio;  // the GTK 3 build's time over the GTK 4 build's, per round
  const std::string load_before = load_average();

  std::fprintf(stderr, "tarnwick-bench: toolkits: warming up\n");
  for (const auto& contender : contenders) toolkit_startup(*contender.bench, contender.kind);

  for (int run = 0; run < shared.runs; ++run) {
    std::fprintf(stderr, "tarnwick-bench: toolkits: round %d of %d (load %s)\n", run + 1, shared.runs,
                 load_average().c_str());
    std::map<std::string, double> round_ui;
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const auto& contender = contenders[(k + static_cast<std::size_t>(run)) % contenders.size()];
      auto result = toolkit_startup(*contender.bench, contender.kind);
      if (!result) continue;
      const std::string label = contender.label();
      round_ui[label] = result->ui_ms;
      ui[label].push_back(result->ui_ms);
      pss_tree[label].push_back(result->pss_tree_mib);
      rss_tree[label].push_back(result->rss_tree_mib);
      pss_ui[label].push_back(result->pss_ui_mib);
      if (result->shutdown_ms) shutdown[label].push_back(*result->shutdown_ms);
      for (const auto& [role, mib] : result->pss_by_role_mib) pss_role[role][label].push_back(mib);
      for (const auto& [key, kib] : result->web_kib) web_kib[label][key] += kib;
      ++web_rounds[label];
    }
    if (round_ui.contains("GTK 3 tarnwick") && round_ui.contains("GTK 4 tarnwick")) {
      ui_ratio.push_back(round_ui["GTK 3 tarnwick"] / round_ui["GTK 4 tarnwick"]);
    }
    // The order of the waits turns the other way round from the starts', so that no
    // contender always follows the same one.
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const auto& contender =
          contenders[(contenders.size() - 1 - k + static_cast<std::size_t>(run)) % contenders.size()];
      auto result = contender.bench->waiting(contender.kind);
      const std::string label = contender.label();
      if (result.first_frame_ms) first_frame[label].push_back(*result.first_frame_ms);
      if (result.light_frames) light_frames[label].push_back(*result.light_frames);
      if (result.paint_ms) paint[label].push_back(*result.paint_ms);
      cpu_ui[label].push_back(result.cpu_launcher_pct);
      cpu_tree[label].push_back(result.cpu_tree_pct);
      cpu_own[label].push_back(result.cpu_own_pct);
    }
  }
  const std::string load_after = load_average();

  utsname system{};
  uname(&system);
  std::printf("\nMachine: %s, %ld cores, %s MiB RAM, Linux %s; Xvfb 1920x1080x24, software GL\n",
              first_line_of("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              std::to_string(static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1024 / 1024).c_str(),
              system.release);
  std::printf("Toolkits: %d rounds of each, interleaved; load average before %s, after %s\n\n", shared.runs,
              load_before.c_str(), load_after.c_str());

  // Each figure: the median with the lowest and highest sample, for the four contenders,
  // and each launcher over its own toolkit's floor.
  std::printf("| Figure | GTK 3: tarnwick | GTK 3: floor | GTK 4: tarnwick | GTK 4: floor | GTK 3 over GTK 4, tarnwick "
              "| tarnwick over floor: GTK 3, GTK 4 |\n|---|---:|---:|---:|---:|---:|---:|\n");
  auto row = [&](const std::string& figure, const std::string& unit, Samples& data, int decimals, bool with_floor) {
    const double m3 = median_or_zero(data["GTK 3 tarnwick"]), m4 = median_or_zero(data["GTK 4 tarnwick"]);
    const double f3 = median_or_zero(data["GTK 3 floor"]), f4 = median_or_zero(data["GTK 4 floor"]);
    auto ratio = [](double a, double b) { return b > 0 ? format(a / b, 2) : std::string("-"); };
    std::printf("| %s (%s) | %s | %s | %s | %s | %s | %s |\n", figure.c_str(), unit.c_str(),
                spread(data["GTK 3 tarnwick"], decimals).c_str(),
                with_floor ? spread(data["GTK 3 floor"], decimals).c_str() : "-",
                spread(data["GTK 4 tarnwick"], decimals).c_str(),
                with_floor ? spread(data["GTK 4 floor"], decimals).c_str() : "-", ratio(m3, m4).c_str(),
                with_floor ? (ratio(m3, f3) + ", " + ratio(m4, f4)).c_str() : "-");
  };
  row("time to backend UI", "ms", ui, 0, true);
  std::printf("| time to backend UI, GTK 3 over GTK 4, per round (x) | %s | - | - | - | - | - |\n",
              spread(ui_ratio, 2).c_str());
  row("first window frame", "ms", first_frame, 0, true);
  row("light frames before the loading page", "frames", light_frames, 0, true);
  row("first paint of the loading page", "ms", paint, 0, true);
  row("PSS, whole tree", "MiB", pss_tree, 1, true);
  for (auto& [role, data] : pss_role) row("PSS, " + role, "MiB", data, 1, true);
  row("RSS, whole tree", "MiB", rss_tree, 1, true);
  row("shutdown", "ms", shutdown, 0, true);
  const std::string wait = "CPU while the loading page shows, " + std::to_string(shared.cpu_window_s) + " s, ";
  row(wait + "UI process", "% of a core", cpu_ui, 2, true);
  row(wait + "whole tree", "% of a core", cpu_tree, 2, true);
  row(wait + "the launcher's own threads", "% of a core", cpu_own, 2, false);

  // The goals, from the medians.
  const double ui3 = median_or_zero(ui["GTK 3 tarnwick"]), ui4 = median_or_zero(ui["GTK 4 tarnwick"]);
  const double pss3 = median_or_zero(pss_tree["GTK 3 tarnwick"]), pss4 = median_or_zero(pss_tree["GTK 4 tarnwick"]);
  auto met = [](bool yes) { return yes ? "yes" : "no"; };
  std::printf("\n| Goal | Figure (median) | Met |\n|---|---|---|\n");
  std::printf("| GTK 3 build not slower to the backend UI than the GTK 4 build by more than 5 %% | %s ms over %s ms = "
              "%sx (per round %s) | %s |\n",
              format(ui3, 0).c_str(), format(ui4, 0).c_str(), format(ui4 > 0 ? ui3 / ui4 : 0, 2).c_str(),
              spread(ui_ratio, 2).c_str(), met(ui3 > 0 && ui4 > 0 && ui3 <= ui4 * 1.05));
  std::printf("| GTK 3 build not heavier in whole-tree PSS than the GTK 4 build by more than 15 %% | %s MiB over %s MiB "
              "= %sx | %s |\n",
              format(pss3, 1).c_str(), format(pss4, 1).c_str(), format(pss4 > 0 ? pss3 / pss4 : 0, 2).c_str(),
              met(pss3 > 0 && pss4 > 0 && pss3 <= pss4 * 1.15));
  for (const char* toolkit : {"GTK 3", "GTK 4"}) {
    const auto& samples = cpu_ui[std::string(toolkit) + " tarnwick"];
    std::printf("| %s build's UI process under 20 %% of a core while the loading page shows | %s %% | %s |\n",
                toolkit, spread(samples, 2).c_str(), met(!samples.empty() && median(samples) < 20.0));
  }

  // Where the web process's memory is: by kind of mapping, then the mappings whose share
  // differs most between the two builds of the launcher.
  auto web_mib = [&](const std::string& label, auto&& select) {
    double kib = 0;
    for (const auto& [key, sum] : web_kib[label]) {
      if (select(key)) kib += sum;
    }
    return web_rounds[label] > 0 ? kib / web_rounds[label] / 1024.0 : 0.0;
  };
  std::set<std::string> keys, kinds;
  for (const auto& [label, sums] : web_kib) {
    for (const auto& [key, sum] : sums) {
      keys.insert(key);
      kinds.insert(mapping_kind(key));
    }
  }
  const char* labels[4] = {"GTK 3 tarnwick", "GTK 4 tarnwick", "GTK 3 floor", "GTK 4 floor"};
  std::printf("\nWeb process PSS by mapping (MiB, mean over rounds)\n\n| Mapping | GTK 3: tarnwick | GTK 4: tarnwick "
              "| difference | GTK 3: floor | GTK 4: floor | difference |\n|---|---:|---:|---:|---:|---:|---:|\n");
  auto web_row = [&](const std::string& name, auto&& select) {
    double v[4];
    for (int i = 0; i < 4; ++i) v[i] = web_mib(labels[i], select);
    std::printf("| %s | %s | %s | %+.1f | %s | %s | %+.1f |\n", name.c_str(), format(v[0], 1).c_str(),
                format(v[1], 1).c_str(), v[0] - v[1], format(v[2], 1).c_str(), format(v[3], 1).c_str(), v[2] - v[3]);
  };
  web_row("all", [](const std::string&) { return true; });
  for (const auto& kind : kinds) {
    web_row("kind: " + kind, [&](const std::string& key) { return mapping_kind(key) == kind; });
  }
  // The mappings whose share differs most between the two builds, or between the two
  // floors, largest first.
  std::vector<std::pair<double, std::string>> by_difference;
  auto mean_mib = [&](const char* label, const std::string& key) {
    return mean_of(web_kib[label], key, web_rounds[label]) / 1024.0;
  };
  for (const auto& key : keys) {
    const double builds = mean_mib(labels[0], key) - mean_mib(labels[1], key);
    const double floors = mean_mib(labels[2], key) - mean_mib(labels[3], key);
    by_difference.emplace_back(-std::max({builds, -builds, floors, -floors}), key);
  }
  std::sort(by_difference.begin(), by_difference.end());
  for (std::size_t i = 0; i < by_difference.size() && i < 20; ++i) {
    const std::string& key = by_difference[i].second;
    web_row(key, [&](const std::string& other) { return other == key; });
  }
  std::fflush(stdout);
  return 0;
}
