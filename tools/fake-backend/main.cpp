// tarnwick-fake-backend: a backend program that behaves as its environment tells it.
// The launcher passes its own environment through to the backend unchanged, so tests
// choose the behaviour by setting these variables on the launcher. With none of them
// set it is the demo backend: it announces a free port, listens on it and serves a
// small page that says which port it runs on, until it is killed.
//
//   TNWK_FAKE_DELAY=<ms>      After the record's start lines, wait that many
//                             milliseconds before anything else, as a backend that
//                             imports its libraries before it binds, listens and
//                             announces its port.
//   TNWK_FAKE_PORT=<n>        Port to bind on 127.0.0.1 (default 0: any free port).
//   TNWK_FAKE_OUTPUT=<text>   What to write to standard output first, instead of
//                             "TNWK_PORT={port}\n". Escapes: \n \r \t \\ \xHH; the
//                             text {port} stands for the bound port. Written with one
//                             write() per line, so a reader sees the lines in order.
//   TNWK_FAKE_LISTEN=<how>    "now" (default): listen before writing the output;
//                             "<ms>": bind at once but listen that many milliseconds
//                             after the output; "never": bind, never listen;
//                             "ipv6": listen on [::1] only (the port in {port} is
//                             that of the IPv6 socket).
//   TNWK_FAKE_THEN=<what>     After the output: "serve" (default) keeps running and
//                             serves HTTP; "exit" exits with status 0 at once;
//                             "close-stdout" closes standard output (so a last line
//                             without a line feed ends) and then serves.
//   TNWK_FAKE_PRELUDE=<bytes> Before the output, write that many bytes of filler to
//                             standard output: "x"s, with TNWK_FAKE_PRELUDE_BREAK
//                             (one character, escapes as above; unset: none) as every
//                             hundredth byte. Without a break it is all one line.
//   TNWK_FAKE_FLOOD=<bytes>   After the output, write that many bytes to standard
//                             output, then one line every 100 ms for as long as the
//                             program runs. SIGPIPE keeps its inherited disposition,
//                             so a closed pipe kills the program as it would a real
//                             backend.
//   TNWK_FAKE_STDIN=<when>    Read standard input to its end, "before" the output or
//                             "after" it (on a thread of its own, while serving).
//   TNWK_FAKE_PAGE=<file>     Serve that file's bytes as the page instead of the demo
//                             page (for pages that probe the window they are shown in).
//   TNWK_FAKE_REDIRECT=<path> <location>
//                             Answer requests for that exact path with
//                             "302 Found" to that location (any address, the
//                             window's own scheme included).
//   TNWK_FAKE_EXIT_ON_REQUEST=1  A request for /exit/<n> ends the program with exit
//                             status n, without an answer (a backend that stops while
//                             its pages are shown).
//   TNWK_FAKE_RECORD=<file>   Append what happens, one line per fact, each with a
//                             single write():
//                               pid <pid>
//                               ppid <parent's pid>
//                               fds <n>,<n>,...      open descriptors at start
//                               stderr <target>      where descriptor 2 points
//                               sigpipe default|ignored|blocked
//                               nofile <soft> <hard>   its descriptor limit
//                               listening <port>
//                               request <method> <target> host=<Host header>
//                               flooded <bytes>
//                               stdin <bytes> bytes  (or "stdin error <errno>")
//   Whatever the variables say, some request targets have answers of their own:
//     /download/<name>         an attachment named <name>: the bytes of DOWNLOAD_BODY
//     /download-broken/<name>  the same, announced at a megabyte, but the connection
//                              is closed after the first 4 KiB
//     /download-slow/<name>    the same, announced at a megabyte, 4 KiB sent, and then
//                              nothing more for a minute (for cancelling by hand)
//     /download-trickle/<name> the same, announced at a gigabyte, sent 16 KiB every
//                              50 ms for as long as the reader takes it (a download
//                              still running when the window closes)
//                              In each of these, <name> may be percent-encoded UTF-8;
//                              it is sent as the attachment's filename* as well.
//     /report?<anything>       204 No Content: a page reports what it sees in the
//                              target, which the record holds
//   TNWK_FAKE_STAMP=1         Begin each recorded line with the CLOCK_MONOTONIC time of
//                             the fact in nanoseconds and a space, so that a benchmark
//                             can compare it with times taken in other processes, and
//                             record every accepted connection as "accepted" as well.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

// Appends one line to the record file. O_APPEND plus a single write keeps lines from
// different threads whole.
bool stamping() {
  static const bool stamp = !env("TNWK_FAKE_STAMP").empty();
  return stamp;
}

void record(const std::string& line) {
  static const std::string path = env("TNWK_FAKE_RECORD");
  if (path.empty()) return;
  std::string text;
  if (stamping()) {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    text = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + " ";
  }
  text += line + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string unescape(std::string_view text, const std::string& port) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("{port}")) {
      out += port;
      i += 5;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      if (c == 'n')
        out += '\n';
      else if (c == 'r')
        out += '\r';
      else if (c == 't')
        out += '\t';
      else if (c == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else
        out += c;
    } else {
      out += text[i];
    }
  }
  return out;
}

void record_start() {
  record("pid " + std::to_string(::getpid()));
  record("ppid " + std::to_string(::getppid()));
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::vector<int> open_fds;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) open_fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(open_fds.begin(), open_fds.end());
    for (int fd : open_fds) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  record("fds " + fds);
  char target[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  record(std::string("stderr ") + (n > 0 ? target : "?"));
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  const char* sigpipe = sigismember(&mask, SIGPIPE) ? "blocked" : action.sa_handler == SIG_IGN ? "ignored" : "default";
  record(std::string("sigpipe ") + sigpipe);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  record("nofile " + std::to_string(files.rlim_cur) + " " + std::to_string(files.rlim_max));
}

// Binds a listening-ready socket on the loopback address; returns it and its port.
int bind_socket(bool ipv6, int port, int& bound_port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(address.sin6_port);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(address.sin_port);
  }
  return fd;
}

std::string page(int port) {
  std::string p = std::to_string(port);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
         "<title>Tarnwick demo backend</title>\n<style>\n"
         "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
         "flex-direction:column;gap:12px;background:#0a0a0f;color:#e2e8f0;"
         "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}\n"
         "h1{font-size:20px;font-weight:700;color:#fff}\np{font-size:13px;color:#64748b}\n"
         "span{color:#6366f1}\n</style>\n</head>\n<body>\n"
         "<h1 id=\"banner\">Tarnwick demo backend \xE2\x80\x94 running on port <span>" +
         p +
         "</span></h1>\n<p>Replace this program with the real backend to see the research engine here.</p>\n"
         "</body>\n</html>\n";
}

// The bytes of the file TNWK_FAKE_PAGE names, read once; nothing when it is unset. A
// file that cannot be read gives an empty page.
std::optional<std::string> file_page() {
  std::string file = env("TNWK_FAKE_PAGE");
  if (file.empty()) return std::nullopt;
  std::string bytes;
  if (FILE* in = std::fopen(file.c_str(), "rbe")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.append(chunk, n);
    (void)std::fclose(in);
  }
  return bytes;
}

// What the fake backend sends as a downloaded file.
constexpr std::string_view DOWNLOAD_BODY = "id,value\n1,downloaded\n2,bytes\n";

bool send_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a browser that hangs up early must not kill the server.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The bytes that a percent-encoded path component stands for.
std::string percent_decoded(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Every byte but unreserved ASCII as %HH, as a filename* parameter wants it.
std::string percent_encoded(const std::string& bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += HEX[c >> 4];
      text += HEX[c & 15];
    }
  }
  return text;
}

// Answers the targets that are not the page; false for any other target.
bool serve_special(int fd, const std::string& target) {
  if (target.starts_with("/report?")) {
    (void)send_all(fd, "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    return true;
  }
  const std::string kinds[] = {"/download/", "/download-broken/", "/download-slow/", "/download-trickle/"};
  for (const auto& kind : kinds) {
    if (!target.starts_with(kind)) continue;
    std::string name = percent_decoded(target.substr(kind.size()));
    const bool whole = kind == "/download/";
    const bool trickle = kind == "/download-trickle/";
    const std::size_t announced = whole ? DOWNLOAD_BODY.size() : std::size_t{1} << (trickle ? 30 : 20);
    std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"" +
                          name + "\"; filename*=UTF-8''" + percent_encoded(name) +
                          "\r\nContent-Length: " + std::to_string(announced) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (whole) {
      (void)send_all(fd, headers + std::string(DOWNLOAD_BODY));
      return true;
    }
    if (trickle) {
      const std::string chunk(16384, 'x');
      bool open = send_all(fd, headers);
      for (std::size_t sent = 0; open && sent + chunk.size() <= announced; sent += chunk.size()) {
        open = send_all(fd, chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return true;
    }
    (void)send_all(fd, headers + std::string(4096, 'x'));
    if (kind == "/download-slow/") std::this_thread::sleep_for(std::chrono::minutes(1));
    return true;
  }
  return false;
}

void serve_connection(int fd, int port) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (request.empty()) {
    ::close(fd);
    return;
  }
  std::string line = request.substr(0, request.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string target = line.substr(method.size() + (method.size() < line.size() ? 1 : 0));
  target = target.substr(0, target.find(' '));
  std::string host;
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    std::string header = request.substr(at, request.find("\r\n", at) - at);
    if (header.empty()) break;
    std::string name = header.substr(0, header.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "host" && header.size() > name.size() + 1) {
      host = header.substr(name.size() + 1);
      host.erase(0, host.find_first_not_of(" \t"));
    }
  }
  record("request " + method + " " + target + " host=" + host);
  if (serve_special(fd, target)) {
    ::close(fd);
    return;
  }
  static const bool exit_on_request = !env("TNWK_FAKE_EXIT_ON_REQUEST").empty();
  if (exit_on_request && target.starts_with("/exit/")) std::_Exit(std::atoi(target.c_str() + 6));
  static const std::optional<std::string> page_file = file_page();
  static const std::string redirect = env("TNWK_FAKE_REDIRECT");
  const std::size_t space = redirect.find(' ');
  std::string response;
  if (space != std::string::npos && target == redirect.substr(0, space)) {
    response = "HTTP/1.1 302 Found\r\nLocation: " + redirect.substr(space + 1) +
               "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  } else {
    std::string body = page_file ? *page_file : page(port);
    response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  }
  (void)send_all(fd, response);
  ::close(fd);
}

void prelude(long long bytes, const std::string& separator) {
  std::string chunk(65500, 'x');
  if (!separator.empty()) {
    for (std::size_t i = 99; i < chunk.size(); i += 100) chunk[i] = separator[0];
  }
  for (long long left = bytes; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
    if (!write_all(STDOUT_FILENO, std::string_view(chunk).substr(0, n))) return;
    left -= static_cast<long long>(n);
  }
}

void flood(long long bytes) {
  std::string chunk(65536, 'x');
  for (std::size_t i = 99; i < chunk.size(); i += 100) chunk[i] = '\n';
  long long left = bytes;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
    if (!write_all(STDOUT_FILENO, std::string_view(chunk).substr(0, n))) return;
    left -= static_cast<long long>(n);
  }
  record("flooded " + std::to_string(bytes));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!write_all(STDOUT_FILENO, "still here\n")) return;
  }
}

// Reads standard input until its end, as a backend that takes commands there does.
void read_standard_input() {
  char buffer[4096];
  long long total = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      record("stdin error " + std::to_string(errno));
      return;
    }
    if (n == 0) break;
    total += n;
  }
  record("stdin " + std::to_string(total) + " bytes");
}

[[noreturn]] void stay() {
  for (;;) ::pause();
}

}  // namespace

int main() {
  record_start();
  if (std::string delay = env("TNWK_FAKE_DELAY"); !delay.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
  }

  std::string listen_how = env("TNWK_FAKE_LISTEN", "now");
  bool ipv6 = listen_how == "ipv6";
  int port = 0;
  int listener = bind_socket(ipv6, std::atoi(env("TNWK_FAKE_PORT", "0").c_str()), port);
  if (listener < 0) {
    std::perror("tarnwick-fake-backend: bind");
    return 1;
  }
  bool listen_first = listen_how == "now" || ipv6;
  if (listen_first) {
    if (::listen(listener, 64) != 0) return 1;
    record("listening " + std::to_string(port));
  }

  std::string read_stdin = env("TNWK_FAKE_STDIN");
  if (read_stdin == "before") read_standard_input();

  if (std::string bytes = env("TNWK_FAKE_PRELUDE"); !bytes.empty()) {
    prelude(std::atoll(bytes.c_str()), unescape(env("TNWK_FAKE_PRELUDE_BREAK"), {}));
  }
  std::string output = unescape(env("TNWK_FAKE_OUTPUT", "TNWK_PORT={port}\\n"), std::to_string(port));
  for (std::size_t begin = 0; begin < output.size();) {
    std::size_t end = output.find('\n', begin);
    end = end == std::string::npos ? output.size() : end + 1;
    if (!write_all(STDOUT_FILENO, std::string_view(output).substr(begin, end - begin))) break;
    begin = end;
  }

  std::string then = env("TNWK_FAKE_THEN", "serve");
  if (then == "exit") return 0;
  if (then == "close-stdout") {
    // Descriptor 1 is pointed at the null device rather than closed, so that no
    // socket opened later lands on it.
    int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_device, STDOUT_FILENO);
    ::close(null_device);
  }

  if (read_stdin == "after") std::thread(read_standard_input).detach();

  if (std::string bytes = env("TNWK_FAKE_FLOOD"); !bytes.empty()) {
    std::thread(flood, std::atoll(bytes.c_str())).detach();
  }

  if (!listen_first) {
    if (listen_how == "never") stay();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(listen_how.c_str())));
    if (::listen(listener, 64) != 0) return 1;
    record("listening " + std::to_string(port));
  }

  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      stay();
    }
    if (stamping()) record("accepted");
    std::thread(serve_connection, connection, port).detach();
  }
}
