#include "vostrel/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "vostrel/panic.hpp"
#include "vostrel/random.hpp"
#include "vostrel/secret.hpp"

namespace vostrel::keystore {
namespace {

constexpr std::size_t kKeyBytes = 32;

[[noreturn]] void stop(const std::string& what, const std::string& path, int error) {
  throw Panic("device key file: " + what + " \"" + path +
              "\": " + std::generic_category().message(error));
}

// Closes on every way out, so that a stop leaks no descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // The close's own verdict: a write may only report its failure there.
  [[nodiscard]] bool close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads the file at `path` into `out`, which holds one byte more than a key, to tell a key file
// from a longer one: the count read, or absent when there is no file. Any other failure stops: a
// key must never be replaced because it could not be read just now.
std::optional<std::size_t> read_existing(const std::string& path, std::span<std::uint8_t> out) {
  int fd;
  do {
    // Non-blocking, so that a FIFO at the path cannot hang the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) stop("cannot open", path, errno);
  const Descriptor file(fd);

  struct stat info {};
  if (::fstat(fd, &info) != 0) stop("cannot inspect", path, errno);
  // Only a regular file is ever replaced: not a directory, a device or a FIFO.
  if (S_ISDIR(info.st_mode)) stop("cannot use", path, EISDIR);
  if (!S_ISREG(info.st_mode))
    throw Panic("device key file: \"" + path + "\" is not a regular file");

  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) stop("cannot read", path, errno);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void write_whole(const Descriptor& file, ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(file.get(), data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) stop("cannot write the new key beside", path, errno);
    if (wrote == 0) stop("cannot write the new key beside", path, EIO);
    done += static_cast<std::size_t>(wrote);
  }
}

// The temporary file is removed again on every way out but the rename.
class TemporaryName {
 public:
  explicit TemporaryName(std::string name) noexcept : name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!renamed_) ::unlink(name_.c_str());
  }
  std::string& name() noexcept { return name_; }
  void renamed() noexcept { renamed_ = true; }

 private:
  std::string name_;
  bool renamed_ = false;
};

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Best effort: the rename reaches the disk with the directory's next flush where this one fails.
void flush_directory(const std::string& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A 0600 temporary file beside the path, written whole, flushed and renamed over the path: no
// other user can read it, and a crash never leaves a short key file behind.
void replace_key_file(const std::string& path, const PlainSecret32& key) {
  // Everything that allocates comes first: once the file is renamed into place, nothing may stop.
  const std::string directory = directory_of(path);
  TemporaryName temporary(path + ".tmp-XXXXXX");
  const int fd = ::mkostemp(temporary.name().data(), O_CLOEXEC);
  if (fd < 0) {
    // Nothing was created, so there is nothing to remove.
    temporary.renamed();
    stop("cannot create a new key file beside", path, errno);
  }
  Descriptor file(fd);
  // The umask may have taken bits off mkostemp's 0600.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    stop("cannot set the mode of a new key file beside", path, errno);
  write_whole(file, key, path);
  if (::fsync(fd) != 0) stop("cannot flush the new key beside", path, errno);
  if (!file.close()) stop("cannot flush the new key beside", path, errno);
  if (::rename(temporary.name().c_str(), path.c_str()) != 0) {
    stop("cannot put the new key file at", path, errno);
  }
  temporary.renamed();
  flush_directory(directory);
}

}  // namespace

PlainSecret32 dev_keystore(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw Panic("device key file: the path contains a NUL byte");
  }
  const std::string file(path);
  PlainSecret32 key{};
  ByteArray<kKeyBytes + 1> contents{};
  const WipeOnExit wipe_contents(contents);
  if (read_existing(file, contents) == kKeyBytes) {
    std::copy_n(contents.begin(), kKeyBytes, key.begin());
    return key;
  }
  os_random(key);
  replace_key_file(file, key);
  return key;
}

}  // namespace vostrel::keystore
