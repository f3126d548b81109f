#include "vostrel/keystore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "test_support.hpp"

using namespace vostrel;
using vostrel::keystore::dev_keystore;
namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp");
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// A per-test directory, so that parallel runs do not share files.
struct ScratchDir {
  explicit ScratchDir(const std::string& name)
      : path(temp_dir() / ("vostrel-keystore-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

}  // namespace

TEST(keystore, dev_keystore_is_stable_per_device_and_random_across_devices) {
  const fs::path a = temp_dir() / "vostrel-test-devkey-a.bin";
  const fs::path b = temp_dir() / "vostrel-test-devkey-b.bin";
  remove_quietly(a);
  remove_quietly(b);
  const Key32 first = dev_keystore(a.string());
  const Key32 again = dev_keystore(a.string());
  const Key32 other = dev_keystore(b.string());
  remove_quietly(a);
  remove_quietly(b);
  ASSERT_TRUE(first == again) << "same device → same key across runs";
  ASSERT_TRUE(other != first) << "different device → different random key";
  ASSERT_TRUE(first != Key32{}) << "key is not all-zero / unset";
}

TEST(keystore, new_file_is_private_and_replaces_unusable_contents) {
  const ScratchDir dir("replace");
  const fs::path path = dir.path / "device.key";
  const Key32 created = dev_keystore(path.string());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), Bytes(created.begin(), created.end()));

  for (std::size_t size : {0u, 31u, 33u}) {
    write_file(path, Bytes(size, 0x61));
    fs::permissions(path, fs::perms(0644));
    const Key32 replaced = dev_keystore(path.string());
    EXPECT_EQ(read_file(path), Bytes(replaced.begin(), replaced.end())) << size << " bytes";
    EXPECT_EQ(mode_of(path), 0600u) << size << " bytes";
    EXPECT_EQ(dev_keystore(path.string()), replaced);
  }
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(keystore, usable_file_is_only_read) {
  const ScratchDir dir("usable");
  const fs::path path = dir.path / "device.key";
  const Bytes stored(32, 0x7E);
  write_file(path, stored);
  fs::permissions(path, fs::perms(0644));
  const Key32 key = dev_keystore(path.string());
  EXPECT_EQ(Bytes(key.begin(), key.end()), stored);
  EXPECT_EQ(mode_of(path), 0644u);
}

// The message of a Panic, empty for none.
std::string message_of(const std::exception_ptr& stopped) {
  try {
    if (stopped) std::rethrow_exception(stopped);
  } catch (const Panic& stop) {
    return stop.what();
  }
  return {};
}

std::exception_ptr call_dev_keystore(const std::string& path) {
  try {
    (void)dev_keystore(path);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The message of the stop that the call must make, empty when it returned a key.
std::string stop_of(const std::string& path) {
  return message_of(call_dev_keystore(path));
}

// The message of the stop that the call makes in a child process, once `prepare` has changed what
// that process may do; empty when it returned a key.
template <class Prepare>
std::string stop_in_a_child(const fs::path& path, Prepare prepare) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string message = "could not prepare the child";
    if (prepare()) message = stop_of(path.string());
    const ssize_t wrote = ::write(pipe_ends[1], message.data(), message.size());
    ::_exit(wrote == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string message;
  char chunk[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
    message.append(chunk, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return message;
}

// As a user who is not the file's owner: root reads any file, so root plays "nobody" in a child.
std::string stop_as_another_user(const fs::path& path) {
  if (::geteuid() != 0) {
    fs::permissions(path, fs::perms::owner_write);
    return stop_of(path.string());
  }
  return stop_in_a_child(path, [] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; });
}

// With every descriptor taken: the soft limit lowered to the lowest free one, until the scope ends.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

bool mentions(const std::string& message, std::string_view what) {
  return message.starts_with("device key file: ") && message.find(what) != std::string::npos;
}

TEST(keystore, a_key_file_that_cannot_be_read_stops_and_stays) {
  const ScratchDir dir("unreadable");
  const fs::path path = dir.path / "device.key";
  const Bytes stored(32, 0x7E);

  write_file(path, stored);
  fs::permissions(path, fs::perms(0600));
  const std::string denied = stop_as_another_user(path);
  EXPECT_TRUE(mentions(denied, "cannot open") && mentions(denied, "Permission denied")) << denied;
  fs::permissions(path, fs::perms(0600));
  EXPECT_EQ(read_file(path), stored);

  // Only caught while no descriptor is free: the sanitizers need one to look at the stop.
  std::exception_ptr stopped;
  {
    const NoFreeDescriptor no_descriptor;
    stopped = call_dev_keystore(path.string());
  }
  const std::string exhausted = message_of(stopped);
  EXPECT_TRUE(mentions(exhausted, "Too many open files")) << exhausted;
  EXPECT_EQ(read_file(path), stored);
  const Key32 key = dev_keystore(path.string());
  EXPECT_EQ(Bytes(key.begin(), key.end()), stored);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(keystore, a_key_that_cannot_be_stored_stops_and_nothing_is_left) {
  const ScratchDir dir("unwritable");
  const fs::path in_missing_dir = dir.path / "no-such-dir" / "device.key";
  const fs::path at_a_directory = dir.path / "a-directory";
  fs::create_directory(at_a_directory);
  const fs::path at_a_fifo = dir.path / "a-fifo";
  ASSERT_EQ(::mkfifo(at_a_fifo.c_str(), 0600), 0);
  const std::string with_nul = (dir.path / "a").string() + std::string(1, '\0') + "b";
  const struct {
    std::string path;
    std::string_view says;
  } cases[] = {
      {in_missing_dir.string(), "No such file or directory"},
      {at_a_directory.string(), "Is a directory"},
      {with_nul, "NUL byte"},
      {at_a_fifo.string(), "not a regular file"},
  };
  for (const auto& [path, says] : cases) {
    for (int call = 0; call < 2; ++call) {
      const std::string message = stop_of(path);
      EXPECT_TRUE(mentions(message, says)) << message;
    }
  }
  EXPECT_FALSE(fs::exists(in_missing_dir.parent_path()));
  EXPECT_TRUE(fs::is_empty(at_a_directory));
  EXPECT_TRUE(fs::is_fifo(at_a_fifo));
  // Only what was made above: no key file and no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

// A regular file that opens but whose read fails: the process's own memory, unmapped at offset 0.
TEST(keystore, a_key_file_whose_read_fails_stops_saying_so) {
  const std::string path = "/proc/self/mem";
  const std::string expected =
      "device key file: cannot read \"" + path + "\": " + std::generic_category().message(EIO);
  for (int call = 0; call < 2; ++call) EXPECT_EQ(stop_of(path), expected);
}

// Where no file may grow, the new key's write fails: the call stops and leaves the path as it was,
// absent, with no temporary file beside it; the key is never returned as stored.
TEST(keystore, a_new_key_whose_write_fails_stops_and_leaves_nothing) {
  const ScratchDir dir("write-fails");
  const fs::path path = dir.path / "device.key";
  const std::string message = stop_in_a_child(path, [] {
    const rlimit no_growth{0, 0};
    return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &no_growth) == 0;
  });
  EXPECT_EQ(message, "device key file: cannot write the new key beside \"" + path.string() +
                         "\": " + std::generic_category().message(EFBIG));
  EXPECT_TRUE(fs::is_empty(dir.path));
}
