#include "own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace shell::detail {
namespace {

// Owns the descriptor for the length of one read.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK the open of a named pipe waits for a writer; without O_NOCTTY a
  // terminal there would become the launcher's controlling one.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail_os(errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail_os(errno);
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > max_bytes) return fail(too_large);
  // One byte more than allowed, so that a file that grew since the fstat is seen as too
  // large instead of cut short.
  std::string text(max_bytes + 1, '\0');
  std::size_t held = 0;
  while (held < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + held, text.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno);
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  if (held > max_bytes) return fail(too_large);
  text.resize(held);
  return text;
}

}  // namespace shell::detail
