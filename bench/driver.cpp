// tarnwick-bench: runs the launcher, the bare platform ("floor") and a browser in app
// mode side by side on the X display in $DISPLAY, and prints what each costs.
//
//   tarnwick-bench --prefix <install prefix> --backend <fake backend> --floor <floor>
//                  --chromium <chromium-app.sh> [--runs N] [--cpu-window S]
//                  [--work <dir>] [--no-chromium] [--only startup,slow,handover,waiting]
//   tarnwick-bench --toolkits ...   the two toolkits' builds side by side (toolkits.hpp)
//
// Every figure is taken from outside the programs: the driver notes the CLOCK_MONOTONIC
// time of each exec, the backend (the fake backend with TNWK_FAKE_STAMP) notes the same
// clock when it starts to listen and when a request arrives, the X server shows when the
// window first shows the loading page's colour, and /proc tells memory and CPU time. The
// driver is a child subreaper, so a backend that a contender leaves behind comes back to
// it and is reported instead of being lost.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat.hpp"
#include "tarnwick/generated_config.hpp"

// After the rest: Xlib's macros (None, Bool, Status) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_close_request.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Nanos = std::int64_t;

constexpr Nanos MS = 1000000;
// The loading page's background is the colour configured for the window, which the
// launcher shows from the window's first frame; its accent (the logo and the spinner's
// arc) shows that the page itself has been painted.
const unsigned LOADING_BACKGROUND = [] {
  const shell::Colour colour = tarnwick::generated_config().windows.at(0).background.value();
  return unsigned(colour.red) << 16 | unsigned(colour.green) << 8 | colour.blue;
}();
constexpr unsigned LOADING_ACCENT = 0x6366f1;

Nanos now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanos>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleep_until(Nanos when) {
  Nanos left = when - now_ns();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tarnwick-bench: %s\n", message.c_str());
  std::exit(1);
}

// ---- processes -------------------------------------------------------------------

struct Options {
  fs::path prefix, backend, floor, chromium, work;
  int runs = 10;
  int cpu_window_s = 20;
  bool with_chromium = true;
  std::set<std::string> groups = {"startup", "slow", "handover", "waiting"};
};

struct Spawned {
  pid_t pid = -1;
  Nanos exec_ns = 0;
};

// Starts `argv` with the driver's environment plus `extra`, its standard output going
// to `stdout_fd` (or the log) and its standard error to the log.
Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra, int log_fd,
              int stdout_fd = -1) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!extra.contains(text.substr(0, text.find('=')))) env_text.push_back(text);
  }
  for (const auto& [name, value] : extra) env_text.push_back(name + "=" + value);
  std::vector<char*> env_ptrs, argv_ptrs;
  for (auto& text : env_text) env_ptrs.push_back(text.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& arg : args) argv_ptrs.push_back(arg.data());
  argv_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  Spawned spawned;
  spawned.exec_ns = now_ns();
  int error = posix_spawnp(&spawned.pid, args[0].c_str(), &actions, &attributes, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(null_fd);
  if (error != 0) die("cannot start " + args[0] + ": " + std::strerror(error));
  return spawned;
}

pid_t parent_of(pid_t pid) {
  auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  return stat ? std::atoi(stat->fields[1].c_str()) : -1;
}

// The user and system CPU time in `stat`'s fields from `first` on, `count` of them.
double ticks_of(const ProcStat& stat, std::size_t first, std::size_t count) {
  if (stat.fields.size() < first + count) return 0;
  double ticks = 0;
  for (std::size_t i = first; i < first + count; ++i) ticks += std::atof(stat.fields[i].c_str());
  return ticks;
}

double ticks_to_ms(double ticks) { return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') pids.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return pids;
}

// `root` and everything below it, minus `excluded` and what runs below that.
std::vector<pid_t> tree(pid_t root, pid_t excluded = -1) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : all_pids()) children.emplace(parent_of(pid), pid);
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    if (pid == excluded) continue;
    found.push_back(pid);
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) todo.push_back(it->second);
  }
  return found;
}

// A figure of the process's memory summary in KiB ("Pss:", "Rss:"), or 0 when the
// process has gone.
long rollup_kib(pid_t pid, const std::string& figure) {
  std::istringstream rollup(read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup").value_or(""));
  std::string name;
  long value = 0;
  while (rollup >> name) {
    if (name == figure) {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 20, '\n');
  }
  return 0;
}

// Proportional set size in KiB, or 0 when the process has gone.
long pss_kib(pid_t pid) { return rollup_kib(pid, "Pss:"); }

// CPU time in milliseconds of the process (all threads) and of its reaped children:
// the file's fields 14 to 17 (utime, stime, cutime, cstime).
double cpu_ms(pid_t pid) {
  auto stat = read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  return stat ? ticks_to_ms(ticks_of(*stat, 11, 4)) : 0;
}

// CPU time in milliseconds of the threads that `pid` started itself: those that carry
// the name of its main thread, which a new thread inherits unless it is given its own.
// The toolkit's and the web engine's threads all have names of their own, so in the
// launcher this is the supervisor (the readiness probes) and the output drain.
double own_threads_cpu_ms(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string main_name;
  std::getline(std::istringstream(read_proc_file(base + "/comm").value_or("")), main_name);
  double ticks = 0;
  if (DIR* dir = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == pid) continue;
      std::string task = base + "/task/" + entry->d_name;
      std::string name;
      std::getline(std::istringstream(read_proc_file(task + "/comm").value_or("")), name);
      if (name != main_name) continue;
      // The thread's own utime and stime, the file's fields 14 and 15.
      if (auto stat = read_proc_stat(task + "/stat")) ticks += ticks_of(*stat, 11, 2);
    }
    closedir(dir);
  }
  return ticks_to_ms(ticks);
}

double tree_cpu_ms(pid_t root, pid_t excluded) {
  double total = 0;
  for (pid_t pid : tree(root, excluded)) total += cpu_ms(pid);
  return total;
}

// Waits until the tree has loaded and settled: no more than one clock tick of CPU time
// for the whole tree in each of three samples 100 ms apart (at most 8 s).
void wait_until_settled(pid_t root, pid_t excluded) {
  Nanos give_up = now_ns() + 8000 * MS;
  double last = tree_cpu_ms(root, excluded);
  int quiet = 0;
  while (quiet < 3 && now_ns() < give_up) {
    sleep_ms(100);
    double current = tree_cpu_ms(root, excluded);
    quiet = current - last <= 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) ? quiet + 1 : 0;
    last = current;
  }
}

long tree_pss_kib(pid_t root, pid_t excluded) {
  long total = 0;
  for (pid_t pid : tree(root, excluded)) total += pss_kib(pid);
  return total;
}

// Waits until `pid`, a child of the driver, has exited; returns when that was seen, or
// nothing after `timeout_ms`. The child is reaped.
std::optional<Nanos> wait_exit(pid_t pid, int timeout_ms) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  Nanos seen = 0;
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do ready = poll(&entry, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    seen = now_ns();
    close(pidfd);
    if (ready == 0) return std::nullopt;
  } else {
    Nanos deadline = now_ns() + timeout_ms * MS;
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (now_ns() > deadline) return std::nullopt;
      sleep_ms(1);
    }
    return now_ns();
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return seen;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Processes that outlived their parent come back to the driver (a subreaper). Web-engine
// helpers end by themselves once their UI process has gone; whatever is left after
// `grace_ms` is killed, so that no run leaks into the next.
void drain_orphans(int grace_ms) {
  Nanos deadline = now_ns() + grace_ms * MS;
  for (;;) {
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    std::vector<pid_t> mine;
    for (pid_t pid : all_pids()) {
      if (parent_of(pid) == getpid()) mine.push_back(pid);
    }
    if (mine.empty()) return;
    if (now_ns() > deadline) {
      for (pid_t pid : tree(mine.front())) kill(pid, SIGKILL);
      for (pid_t pid : mine) kill_and_reap(pid);
      return;
    }
    sleep_ms(10);
  }
}

// ---- the backend's record --------------------------------------------------------

struct Record {
  pid_t pid = -1;
  // `started` is the backend's first stamp, taken as its program begins.
  std::optional<Nanos> started, listening, first_accept, first_request;
};

Record read_record(const fs::path& path) {
  Record record;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Nanos stamp = 0;
    std::string fact;
    words >> stamp >> fact;
    if (fact == "pid") {
      words >> record.pid;
      record.started = stamp;
    } else if (fact == "listening" && !record.listening) {
      record.listening = stamp;
    } else if (fact == "accepted" && !record.first_accept) {
      record.first_accept = stamp;
    } else if (fact == "request" && !record.first_request) {
      std::string method, target;
      words >> method >> target;
      if (method == "GET" && target == "/") record.first_request = stamp;
    }
  }
  return record;
}

// Reads the record until `ready` holds for it, or nothing after `timeout_ms`.
template <class Ready>
std::optional<Record> wait_for_record(const fs::path& path, int timeout_ms, Ready ready) {
  Nanos deadline = now_ns() + timeout_ms * MS;
  while (now_ns() < deadline) {
    Record record = read_record(path);
    if (ready(record)) return record;
    sleep_ms(5);
  }
  return std::nullopt;
}

std::optional<Record> wait_for_request(const fs::path& path, int timeout_ms) {
  return wait_for_record(path, timeout_ms, [](const Record& record) { return record.first_request.has_value(); });
}

std::optional<Record> wait_for_backend(const fs::path& path, int timeout_ms) {
  return wait_for_record(path, timeout_ms, [](const Record& record) { return record.pid > 0; });
}

// ---- the X display ---------------------------------------------------------------

Display* display = nullptr;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<unsigned long> cardinal_property(Window window, const char* name) {
  Atom atom = XInternAtom(display, name, False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return value;
}

struct Found {
  Window window = 0;
  pid_t pid = -1;
};

// A shown top-level window that takes part in the close protocol and belongs to one of
// `pids`. Toolkits also make hidden leader windows; those are skipped.
Found find_window(Window root, const std::set<pid_t>& pids) {
  Window parent, *children = nullptr;
  unsigned int count = 0;
  Found found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && found.window == 0; ++i) {
    Window window = children[i];
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        attributes.width > 200 && attributes.height > 200) {
      auto pid = cardinal_property(window, "_NET_WM_PID");
      if (pid && pids.contains(static_cast<pid_t>(*pid))) {
        found = {window, static_cast<pid_t>(*pid)};
        break;
      }
    }
    found = find_window(window, pids);
  }
  if (children != nullptr) XFree(children);
  return found;
}

Found find_window_of(pid_t root, pid_t excluded) {
  auto pids = tree(root, excluded);
  return find_window(DefaultRootWindow(display), std::set<pid_t>(pids.begin(), pids.end()));
}

bool near_colour(unsigned long pixel, unsigned colour) {
  auto near = [](unsigned long a, unsigned long b) { return (a > b ? a - b : b - a) <= 3; };
  for (int shift : {0, 8, 16}) {
    if (!near((pixel >> shift) & 0xFF, (colour >> shift) & 0xFF)) return false;
  }
  return true;
}

int luminance(unsigned long pixel) {
  return static_cast<int>((2126 * ((pixel >> 16) & 0xFF) + 7152 * ((pixel >> 8) & 0xFF) + 722 * (pixel & 0xFF)) / 10000);
}

// Pixels of `drawable` at `points`, 0xRRGGBB; empty when the drawable cannot be read.
std::vector<unsigned long> pixels_at(Drawable drawable, const std::vector<std::pair<int, int>>& points) {
  std::vector<unsigned long> pixels;
  for (auto [x, y] : points) {
    XImage* image = XGetImage(display, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    pixels.push_back(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
  }
  return pixels;
}

// Whether the middle of the window, where the loading page's logo and spinner are, shows
// the page's accent colour.
bool shows_accent(Window window) {
  XImage* image = XGetImage(display, window, 720 - 120, 450 - 100, 240, 200, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool found = false;
  for (int y = 0; y < 200 && !found; ++y) {
    for (int x = 0; x < 240 && !found; ++x) found = near_colour(XGetPixel(image, x, y) & 0xFFFFFF, LOADING_ACCENT);
  }
  XDestroyImage(image);
  return found;
}

// Where the client area is sampled: its corners and its middle.
const std::vector<std::pair<int, int>> SAMPLE_POINTS = {{40, 40}, {1400, 40}, {720, 450}, {40, 860}, {1400, 860}};

// The real close request: the WM_DELETE_WINDOW message a window manager sends when the
// user clicks the close button. Returns the time it left the driver.
Nanos request_close(Window window) {
  Nanos sent = now_ns();
  send_close_request(display, window);
  XFlush(display);
  return sent;
}

// ---- contenders ------------------------------------------------------------------

enum class Kind { Tarnwick, TarnwickGl, Floor, Chromium };

struct Contender {
  Kind kind;
  std::string name;
};

// The GL paths of GTK and WebKit, set the way a user would set them; the launcher leaves
// such settings alone, so this shows what those paths cost on this machine.
const std::map<std::string, std::string> GL_FORCED = {{"GSK_RENDERER", "opengl"},
                                                      {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}};

struct Run {
  pid_t root = -1;
  pid_t backend = -1;  // the floor's backend is the driver's own child
  bool own_backend = false;
  bool loading_page = false;  // the floor on its own page, without a backend
  Nanos exec_ns = 0;
  fs::path record;
  fs::path profile;
};

class Bench {
 public:
  explicit Bench(Options options) : options_(std::move(options)) {
    fs::create_directories(options_.work);
    fs::remove_all(options_.work / "state");
    log_fd_ = open((options_.work / "contenders.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) die("cannot open the log in " + options_.work.string());
    launcher_ = options_.prefix / "bin" / "tarnwick";
    if (!fs::exists(launcher_)) die("no launcher at " + launcher_.string());
    // The installed launcher gets the bench backend (the fake backend, which stamps
    // what it records) in its resource directory.
    fs::path slot = options_.prefix / "lib" / "tarnwick" / "binaries" / "tarnwick" / "tarnwick";
    fs::create_directories(slot.parent_path());
    fs::copy_file(options_.backend, slot, fs::copy_options::overwrite_existing);
  }

  // Starts a contender; `listen` is the backend's TNWK_FAKE_LISTEN, `delay_ms` its
  // TNWK_FAKE_DELAY (the time it spends before it binds, listens and announces).
  Run start(Kind kind, const std::string& listen, bool loading_page = false, int delay_ms = 0) {
    Run run;
    run.loading_page = loading_page;
    run.record = options_.work / ("record-" + std::to_string(++serial_));
    fs::remove(run.record);
    std::map<std::string, std::string> env = {
        {"TNWK_FAKE_RECORD", run.record.string()}, {"TNWK_FAKE_STAMP", "1"}, {"TNWK_FAKE_LISTEN", listen}};
    if (delay_ms > 0) env["TNWK_FAKE_DELAY"] = std::to_string(delay_ms);
    // The launcher brings its window back at the size it had when it last closed; a size
    // left by the user's own runs would move the window off the points the bench samples.
    // Its state is the bench's own, and every window opens at the configured size.
    env["XDG_STATE_HOME"] = (options_.work / "state").string();
    Spawned spawned;
    switch (kind) {
      case Kind::Tarnwick:
        spawned = spawn({launcher_.string()}, env, log_fd_);
        break;
      case Kind::TarnwickGl: {
        auto gl_env = env;
        gl_env.insert(GL_FORCED.begin(), GL_FORCED.end());
        spawned = spawn({launcher_.string()}, gl_env, log_fd_);
        break;
      }
      case Kind::Floor: {
        std::string url = "--loading";
        if (!loading_page) {
          // The floor is given a backend that already runs: it shows what loading the
          // address costs, with nothing of the backend's start in it.
          int pipe_fds[2];
          if (pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe failed");
          Spawned backend = spawn({options_.backend.string()}, env, log_fd_, pipe_fds[1]);
          close(pipe_fds[1]);
          std::string output;
          char buffer[256];
          ssize_t n;
          while (output.find('\n') == std::string::npos && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
          }
          close(pipe_fds[0]);
          if (!output.starts_with("TNWK_PORT=")) die("the bench backend announced no port");
          url = "http://localhost:" + output.substr(10, output.find('\n') - 10);
          run.backend = backend.pid;
          run.own_backend = true;
        }
        spawned = spawn({options_.floor.string(), url}, env, log_fd_);
        break;
      }
      case Kind::Chromium:
        run.profile = fs::path("/tmp") / ("tarnwick-bench-chromium-" + std::to_string(getpid()) + "-" +
                                          std::to_string(serial_));
        fs::remove_all(run.profile);
        spawned = spawn({options_.chromium.string(), options_.backend.string(), run.profile.string()}, env, log_fd_);
        break;
    }
    run.root = spawned.pid;
    run.exec_ns = spawned.exec_ns;
    return run;
  }

  // Closes the contender's window the way a user does and returns how long it took
  // until the contender (and the backend it owns) had gone; nothing on failure.
  std::optional<double> stop(Run& run, bool measure) {
    if (!run.own_backend && run.backend < 0 && !run.loading_page) {
      if (auto record = wait_for_backend(run.record, 200)) run.backend = record->pid;
    }
    std::optional<double> took;
    Found found = find_window_of(run.root, run.own_backend ? -1 : run.backend);
    if (found.window != 0) {
      Nanos sent = request_close(found.window);
      auto exited = wait_exit(run.root, 10000);
      if (exited) took = static_cast<double>(*exited - sent) / MS;
    }
    if (!took) {
      std::fprintf(stderr, "tarnwick-bench: a contender did not close; killing it\n");
      for (pid_t pid : tree(run.root)) kill(pid, SIGKILL);
      kill_and_reap(run.root);
    }
    if (run.own_backend) {
      kill_and_reap(run.backend);
    } else if (run.backend > 0 && alive(run.backend)) {
      // A backend still running (or unreaped) after its owner exited has come back to
      // the driver: the contender failed to stop it.
      int status;
      if (waitpid(run.backend, &status, WNOHANG) == 0 || alive(run.backend)) {
        std::fprintf(stderr, "tarnwick-bench: the backend outlived its owner\n");
        took.reset();
      }
      kill_and_reap(run.backend);
    }
    drain_orphans(3000);
    if (!run.profile.empty()) fs::remove_all(run.profile);
    fs::remove(run.record);
    return measure ? took : std::nullopt;
  }

  struct Startup {
    double ui_ms = 0, pss_tree_mib = 0, pss_ui_mib = 0;
    std::optional<double> shutdown_ms;
  };

  // A contender started with a backend that is ready at once, up to the backend's first
  // request for its page, and the time to it (the time to backend UI); nothing when no
  // request came within 30 s, and the contender has then been stopped.
  std::optional<std::pair<Run, double>> start_until_page(Kind kind) {
    Run run = start(kind, "now");
    auto record = wait_for_request(run.record, 30000);
    if (!record) {
      std::fprintf(stderr, "tarnwick-bench: no request for / within 30 s\n");
      stop(run, false);
      return std::nullopt;
    }
    if (!run.own_backend) run.backend = record->pid;
    const double ui_ms = static_cast<double>(*record->first_request - run.exec_ns) / MS;
    return std::pair{std::move(run), ui_ms};
  }

  // Time to backend UI, memory once the page has loaded, and shutdown.
  std::optional<Startup> startup(Kind kind) {
    auto started = start_until_page(kind);
    if (!started) return std::nullopt;
    Run& run = started->first;
    Startup result;
    result.ui_ms = started->second;

    pid_t excluded = run.own_backend ? -1 : run.backend;
    wait_until_settled(run.root, excluded);
    Found found = find_window_of(run.root, excluded);
    result.pss_tree_mib = static_cast<double>(tree_pss_kib(run.root, excluded)) / 1024.0;
    result.pss_ui_mib = static_cast<double>(pss_kib(found.window != 0 ? found.pid : run.root)) / 1024.0;
    result.shutdown_ms = stop(run, true);
    return result;
  }

  // A backend that needs a while before it listens, as a research backend importing its
  // libraries does: the time to its page, and what is left of it beside the backend's
  // own start (from its program's first moment until it listens). What is left is what
  // the launcher adds: whatever of its own start the backend's does not hide, and the
  // hand-over.
  struct Slow {
    double ui_ms = 0, beyond_backend_ms = 0;
  };
  std::optional<Slow> slow_start(int delay_ms) {
    Run run = start(Kind::Tarnwick, "now", false, delay_ms);
    auto record = wait_for_request(run.record, 30000);
    std::optional<Slow> result;
    if (record && record->started && record->listening) {
      const double ui = static_cast<double>(*record->first_request - run.exec_ns) / MS;
      const double own = static_cast<double>(*record->listening - *record->started) / MS;
      result = Slow{ui, ui - own};
    } else {
      std::fprintf(stderr, "tarnwick-bench: no request for / from the slow backend within 30 s\n");
    }
    stop(run, false);
    return result;
  }

  // From the moment a backend that announced first starts to listen until the window's
  // first request, split at the first connection it accepts (the launcher's readiness
  // probe). The delay varies over one probe period, so that the moment falls evenly
  // between two probes.
  struct Handover {
    double total_ms = 0, to_probe_ms = 0, probe_to_request_ms = 0;
  };
  std::optional<Handover> handover() {
    int delay = 1000 + std::uniform_int_distribution<int>(0, 299)(random_);
    Run run = start(Kind::Tarnwick, std::to_string(delay));
    auto record = wait_for_request(run.record, 30000);
    std::optional<Handover> result;
    if (record && record->listening && record->first_accept) {
      result = Handover{static_cast<double>(*record->first_request - *record->listening) / MS,
                        static_cast<double>(*record->first_accept - *record->listening) / MS,
                        static_cast<double>(*record->first_request - *record->first_accept) / MS};
    }
    stop(run, false);
    return result;
  }

  struct Waiting {
    std::optional<double> first_frame_ms, paint_ms;
    std::optional<int> light_frames;
    double cpu_launcher_pct = 0, cpu_tree_pct = 0, cpu_own_pct = 0;
  };

  // The loading page with a backend that never listens: the window's first frame, the
  // frames brighter than the page's background before it, and the first paint of the
  // page itself; then the CPU time spent over a window inside the 30 s wait.
  Waiting waiting(Kind kind) {
    // What the screen shows where the window will be, before it is there: a mapped
    // window that has drawn nothing yet still shows it, and that is not a frame.
    const std::vector<unsigned long> backdrop = pixels_at(DefaultRootWindow(display), SAMPLE_POINTS);
    Run run = kind == Kind::Floor ? start(kind, "never", true) : start(kind, "never");
    Waiting result;
    Nanos give_up = run.exec_ns + 10000 * MS;
    Found found;
    int light = 0;
    bool dark_seen = false;
    while (now_ns() < give_up) {
      if (found.window == 0) found = find_window_of(run.root, -1);
      if (found.window != 0) {
        Window child;
        int left = 0, top = 0;
        XTranslateCoordinates(display, found.window, DefaultRootWindow(display), 0, 0, &left, &top, &child);
        std::vector<unsigned long> pixels = pixels_at(found.window, SAMPLE_POINTS);
        const Nanos seen = now_ns();
        if (pixels.empty()) {
          // Unmapped again, or gone: nothing was seen this time.
          sleep_ms(2);
          continue;
        }
        if (!result.first_frame_ms && (left != 0 || top != 0 || pixels != backdrop)) {
          result.first_frame_ms = static_cast<double>(seen - run.exec_ns) / MS;
        }
        if (result.first_frame_ms && !dark_seen) {
          dark_seen = std::ranges::all_of(pixels, [](unsigned long p) { return near_colour(p, LOADING_BACKGROUND); });
          const bool brighter = std::ranges::any_of(
              pixels, [](unsigned long p) { return luminance(p) > luminance(LOADING_BACKGROUND) + 8; });
          if (!dark_seen && brighter) ++light;
          if (dark_seen) result.light_frames = light;
        }
        if (dark_seen && near_colour(pixels.front(), LOADING_BACKGROUND) &&
            near_colour(pixels.back(), LOADING_BACKGROUND) && shows_accent(found.window)) {
          result.paint_ms = static_cast<double>(seen - run.exec_ns) / MS;
          break;
        }
      }
      sleep_ms(2);
    }
    if (kind != Kind::Floor) {
      if (auto record = wait_for_backend(run.record, 2000)) run.backend = record->pid;
    }
    Nanos from = run.exec_ns + 5000 * MS;
    Nanos to = from + static_cast<Nanos>(options_.cpu_window_s) * 1000 * MS;
    sleep_until(from);
    double launcher_before = cpu_ms(run.root), tree_before = tree_cpu_ms(run.root, run.backend),
           own_before = own_threads_cpu_ms(run.root);
    sleep_until(to);
    double launcher_after = cpu_ms(run.root), tree_after = tree_cpu_ms(run.root, run.backend),
           own_after = own_threads_cpu_ms(run.root);
    double window_ms = options_.cpu_window_s * 1000.0;
    result.cpu_launcher_pct = (launcher_after - launcher_before) / window_ms * 100.0;
    result.cpu_tree_pct = (tree_after - tree_before) / window_ms * 100.0;
    result.cpu_own_pct = (own_after - own_before) / window_ms * 100.0;
    stop(run, false);
    return result;
  }

  // Binary plus resource directory as installed, the backend excluded.
  double installed_kib() const {
    std::uintmax_t bytes = fs::file_size(launcher_);
    fs::path resources = options_.prefix / "lib" / "tarnwick";
    fs::path backend = resources / "binaries" / "tarnwick" / "tarnwick";
    for (const auto& entry : fs::recursive_directory_iterator(resources)) {
      if (entry.is_regular_file() && !fs::equivalent(entry.path(), backend)) bytes += entry.file_size();
    }
    return static_cast<double>(bytes) / 1024.0;
  }

  double floor_kib() const { return static_cast<double>(fs::file_size(options_.floor)) / 1024.0; }

  const Options& options() const { return options_; }

 private:
  Options options_;
  fs::path launcher_;
  int log_fd_ = -1;
  int serial_ = 0;
  std::mt19937 random_{std::random_device{}()};
};

// ---- the table -------------------------------------------------------------------

struct Row {
  std::string figure, contender, unit;
  std::vector<double> samples;
  std::string floor_key;  // the row whose median is this row's floor
  bool per_run = true;    // false for a figure taken once
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string first_line_of(const char* path, const char* key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      auto colon = line.find(':');
      std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

void print_table(const std::vector<Row>& rows, const Options& options, const std::string& load_before,
                 const std::string& load_after) {
  std::map<std::string, double> medians;
  for (const auto& row : rows) {
    if (!row.samples.empty()) medians[row.figure + "/" + row.contender] = median(row.samples);
  }
  utsname system{};
  uname(&system);
  std::printf("\nMachine: %s, %ld cores, %s MiB RAM, Linux %s; Xvfb 1920x1080x24, software GL\n",
              first_line_of("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              std::to_string(static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1024 / 1024).c_str(),
              system.release);
  std::printf("Runs: %d of each, interleaved; load average before %s, after %s\n\n", options.runs,
              load_before.c_str(), load_after.c_str());
  std::printf("| Figure | Contender | Median | Min | Max | x floor |\n|---|---|---:|---:|---:|---:|\n");
  for (const auto& row : rows) {
    if (row.samples.empty()) {
      std::printf("| %s | %s | failed | | | |\n", row.figure.c_str(), row.contender.c_str());
      continue;
    }
    double m = median(row.samples);
    auto [low, high] = std::minmax_element(row.samples.begin(), row.samples.end());
    int decimals = row.unit == "%" || row.unit == "x" ? 2 : row.unit == "MiB" ? 1 : 0;
    std::string ratio = "-";
    if (!row.floor_key.empty() && medians.contains(row.floor_key) && medians[row.floor_key] > 0) {
      ratio = format(m / medians[row.floor_key], 2);
    }
    std::string count = row.per_run && row.samples.size() < static_cast<std::size_t>(options.runs)
                            ? " (" + std::to_string(row.samples.size()) + " runs)"
                            : "";
    std::printf("| %s | %s%s | %s %s | %s | %s | %s |\n", row.figure.c_str(), row.contender.c_str(), count.c_str(),
                format(m, decimals).c_str(), row.unit.c_str(), format(*low, decimals).c_str(),
                format(*high, decimals).c_str(), ratio.c_str());
  }
  std::fflush(stdout);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--prefix") options.prefix = value();
    else if (arg == "--backend") options.backend = value();
    else if (arg == "--floor") options.floor = value();
    else if (arg == "--chromium") options.chromium = value();
    else if (arg == "--work") options.work = value();
    else if (arg == "--runs") options.runs = std::atoi(value().c_str());
    else if (arg == "--cpu-window") options.cpu_window_s = std::atoi(value().c_str());
    else if (arg == "--no-chromium") options.with_chromium = false;
    else if (arg == "--only") {
      options.groups.clear();
      std::istringstream list(value());
      for (std::string group; std::getline(list, group, ',');) options.groups.insert(group);
    }
    else die("unknown argument " + arg);
  }
  if (options.prefix.empty() || options.backend.empty() || options.floor.empty() ||
      (options.with_chromium && options.chromium.empty())) {
    die("usage: tarnwick-bench --prefix P --backend B --floor F --chromium S [--runs N] [--cpu-window S] "
        "[--work DIR] [--no-chromium] [--only startup,slow,handover,waiting]");
  }
  if (options.runs < 1) die("--runs must be at least 1");
  if (options.cpu_window_s < 1 || options.cpu_window_s > 24) die("--cpu-window must be 1..24 seconds");
  if (options.work.empty()) options.work = fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(getpid()));
  for (fs::path* path : {&options.prefix, &options.backend, &options.floor, &options.chromium, &options.work}) {
    if (!path->empty()) *path = fs::absolute(*path);
  }
  return options;
}

#include "toolkits.hpp"

}  // namespace

int main(int argc, char** argv) {
  const bool toolkits = wants_toolkits(argc, argv);
  Options options = toolkits ? Options{} : parse(argc, argv);
  display = XOpenDisplay(nullptr);
  if (display == nullptr) die("cannot open the X display (run under xvfb-run)");
  XSetErrorHandler(ignore_x_error);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("cannot become a child subreaper");
  signal(SIGPIPE, SIG_IGN);
  if (toolkits) return run_toolkits(argc, argv);

  Bench bench(options);
  std::vector<Contender> contenders = {{Kind::Tarnwick, "tarnwick"},
                                       {Kind::TarnwickGl, "tarnwick, GL forced"},
                                       {Kind::Floor, "floor"}};
  if (options.with_chromium) contenders.push_back({Kind::Chromium, "chromium-app"});
  std::vector<Contender> waiting = {{Kind::Tarnwick, "tarnwick"},
                                    {Kind::TarnwickGl, "tarnwick, GL forced"},
                                    {Kind::Floor, "floor"}};

  std::map<std::string, std::vector<double>> ui, pss_tree, pss_ui, shutdown, first_frame, light_frames, paint,
      cpu_launcher, cpu_tree, cpu_own;
  // The launcher's time to the backend's page over the other contender's, round by
  // round: the spread of the ratio, not only the ratio of the medians.
  std::map<std::string, std::vector<double>> ui_ratio;
  std::vector<double> handover, handover_probe, handover_request;
  // The backend that needs a second before it listens.
  constexpr int SLOW_BACKEND_MS = 1000;
  std::map<std::string, std::vector<double>> slow_ui, slow_beyond;
  std::vector<double> slow_beyond_ratio;
  std::string load_before = load_average();

  // One unrecorded round first, so that every contender starts from a warm page cache.
  std::fprintf(stderr, "tarnwick-bench: warming up\n");
  if (options.groups.contains("startup")) {
    for (const auto& contender : contenders) bench.startup(contender.kind);
  }

  for (int run = 0; run < options.runs; ++run) {
    std::fprintf(stderr, "tarnwick-bench: round %d of %d (load %s)\n", run + 1, options.runs, load_average().c_str());
    // Each round starts with a different contender, so that a burst of noise from the
    // rest of the machine does not always hit the same one.
    std::map<std::string, double> round_ui;
    for (std::size_t k = 0; k < contenders.size() && options.groups.contains("startup"); ++k) {
      const auto& contender = contenders[(k + static_cast<std::size_t>(run)) % contenders.size()];
      auto result = bench.startup(contender.kind);
      if (!result) continue;
      round_ui[contender.name] = result->ui_ms;
      ui[contender.name].push_back(result->ui_ms);
      pss_tree[contender.name].push_back(result->pss_tree_mib);
      pss_ui[contender.name].push_back(result->pss_ui_mib);
      if (result->shutdown_ms) shutdown[contender.name].push_back(*result->shutdown_ms);
    }
    for (const char* other : {"floor", "chromium-app"}) {
      if (round_ui.contains("tarnwick") && round_ui.contains(other) && round_ui[other] > 0) {
        ui_ratio[other].push_back(round_ui["tarnwick"] / round_ui[other]);
      }
    }
    if (options.groups.contains("slow")) {
      if (auto result = bench.slow_start(SLOW_BACKEND_MS)) {
        slow_ui["tarnwick"].push_back(result->ui_ms);
        slow_beyond["tarnwick"].push_back(result->beyond_backend_ms);
        if (round_ui.contains("floor") && round_ui["floor"] > 0) {
          slow_beyond_ratio.push_back(result->beyond_backend_ms / round_ui["floor"]);
        }
      }
    }
    // The hand-over's spread is the probe period by design, so it is sampled three
    // times a round (it takes a second or two) to give its median a narrower spread.
    for (int i = 0; i < 3 && options.groups.contains("handover"); ++i) {
      if (auto took = bench.handover()) {
        handover.push_back(took->total_ms);
        handover_probe.push_back(took->to_probe_ms);
        handover_request.push_back(took->probe_to_request_ms);
      }
    }
    for (std::size_t k = 0; k < waiting.size() && options.groups.contains("waiting"); ++k) {
      const auto& contender = waiting[(k + static_cast<std::size_t>(run)) % waiting.size()];
      auto result = bench.waiting(contender.kind);
      if (result.first_frame_ms) first_frame[contender.name].push_back(*result.first_frame_ms);
      if (result.light_frames) light_frames[contender.name].push_back(*result.light_frames);
      if (result.paint_ms) paint[contender.name].push_back(*result.paint_ms);
      cpu_launcher[contender.name].push_back(result.cpu_launcher_pct);
      cpu_tree[contender.name].push_back(result.cpu_tree_pct);
      cpu_own[contender.name].push_back(result.cpu_own_pct);
    }
  }

  std::vector<Row> rows;
  auto add = [&](const std::string& figure, const std::string& unit, std::map<std::string, std::vector<double>>& data,
                 const std::vector<Contender>& which) {
    for (const auto& contender : which) {
      rows.push_back({figure, contender.name, unit, data[contender.name], figure + "/floor"});
    }
  };
  add("time to backend UI", "ms", ui, contenders);
  for (const char* other : {"floor", "chromium-app"}) {
    if (std::string(other) == "chromium-app" && !options.with_chromium) continue;
    rows.push_back({std::string("time to backend UI, tarnwick over ") + other + ", per round", "tarnwick", "x",
                    ui_ratio[other], "", true});
  }
  // What the launcher adds beside a slow backend's own start is set against the floor's
  // time to its page with a backend that is up already (the startup figures).
  const std::string slow = "backend needing " + std::to_string(SLOW_BACKEND_MS) + " ms: time to backend UI";
  rows.push_back({slow, "tarnwick", "ms", slow_ui["tarnwick"], ""});
  rows.push_back({slow + " beyond the backend's own start", "tarnwick", "ms", slow_beyond["tarnwick"],
                  "time to backend UI/floor"});
  rows.push_back({slow + " beyond the backend's own start, over floor, per round", "tarnwick", "x",
                  slow_beyond_ratio, "", true});
  add("first window frame", "ms", first_frame, waiting);
  add("light frames before the loading page", "frames", light_frames, waiting);
  add("first paint of the loading page", "ms", paint, waiting);
  rows.push_back({"hand-over latency (3 per round)", "tarnwick", "ms", handover, "", false});
  rows.push_back({"hand-over: listen to first probe", "tarnwick", "ms", handover_probe, "", false});
  rows.push_back({"hand-over: first probe to request", "tarnwick", "ms", handover_request, "", false});
  add("PSS, whole tree", "MiB", pss_tree, contenders);
  add("PSS, UI process", "MiB", pss_ui, contenders);
  add("shutdown", "ms", shutdown, contenders);
  add("CPU in the 30 s wait, the launcher's own threads", "%", cpu_own, waiting);
  add("CPU in the 30 s wait, UI process", "%", cpu_launcher, waiting);
  add("CPU in the 30 s wait, whole tree", "%", cpu_tree, waiting);
  const std::string size = "installed size (binary + resources, stripped)";
  rows.push_back({size, "tarnwick", "KiB", std::vector<double>(1, bench.installed_kib()), size + "/floor", false});
  rows.push_back({size, "floor", "KiB", std::vector<double>(1, bench.floor_kib()), size + "/floor", false});
  print_table(rows, options, load_before, load_average());
  XCloseDisplay(display);
  return 0;
}
