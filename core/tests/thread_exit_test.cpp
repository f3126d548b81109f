// Calls into the library from pthread_key destructors, with which C code and thread pools clean up
// after a thread and which glibc runs after the thread's thread_local destructors.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "test_support.hpp"
#include "vostrel/crypto.hpp"

using namespace vostrel;
using test::filled;

namespace {

const Key32 kKey = filled<32>(0x42);

// A digest, a MAC and two derivations, with and without salt.
struct Hashes {
  Key32 digest{};
  Key32 mac{};
  Key32 salted{};
  Key32 unsalted{};
  bool operator==(const Hashes&) const = default;
};
Hashes hashes() {
  Hashes made;
  made.digest = crypto::sha256({kKey});
  made.mac = crypto::hmac_sha256(kKey, {kKey});
  crypto::hkdf_sha256(kKey, kKey, {as_bytes("info")}, made.salted);
  crypto::hkdf_sha256({}, kKey, {as_bytes("info")}, made.unsalted);
  return made;
}

// What a thread's pthread_key destructor is given: the answers it must find.
struct LastCalls {
  Hashes expected;
  std::atomic<int> right{0};
};
void hash_at_thread_exit(void* value) {
  auto* last = static_cast<LastCalls*>(value);
  if (hashes() == last->expected) ++last->right;
}

// Threads whose only calls come from a pthread_key destructor of theirs, one after another.
void run_threads(pthread_key_t key, LastCalls& last, int count) {
  for (int i = 0; i < count; ++i) {
    std::thread([&] { ASSERT_EQ(::pthread_setspecific(key, &last), 0); }).join();
  }
}

// Bytes allocated from the heap, every arena and mapped block included. (Under the sanitizers and
// valgrind the heap is theirs and this stays still; their leak checks look instead.)
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

// Each thread's first hashes come after its thread_local destructors have run: the helpers they
// make there are freed as the thread ends, and a thousand threads leave the heap as it was. A
// thread that kept its helpers would hold over 500 bytes.
TEST(exit, first_hashes_in_pthread_key_destructors_leave_nothing) {
  LastCalls last;
  last.expected = hashes();
  constexpr int kThreads = 1000;
  // One key made before any thread's helpers, so before the library's own key, and one after.
  pthread_key_t made_first{};
  ASSERT_EQ(::pthread_key_create(&made_first, hash_at_thread_exit), 0);
  // OpenSSL's and the library's first use on a thread other than main, which they keep.
  run_threads(made_first, last, 1);
  pthread_key_t made_after{};
  ASSERT_EQ(::pthread_key_create(&made_after, hash_at_thread_exit), 0);
  for (const pthread_key_t key : {made_first, made_after}) {
    const std::size_t before = heap_in_use();
    run_threads(key, last, kThreads);
    const std::size_t after = heap_in_use();
    EXPECT_LE(after, before + 16 * 1024) << "from " << before << " to " << after << " bytes";
  }
  ::pthread_key_delete(made_first);
  ::pthread_key_delete(made_after);
  EXPECT_EQ(last.right.load(), 1 + 2 * kThreads);
}
