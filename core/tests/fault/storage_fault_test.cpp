// Allocation failures in what is kept at rest: the message log, attachments, the identity, the
// device key file, and the post-quantum key exchange beside them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fault_sweep.hpp"
#include "test_support.hpp"
#include "vostrel/crypto.hpp"
#include "vostrel/identity.hpp"
#include "vostrel/keystore.hpp"
#include "vostrel/media.hpp"
#include "vostrel/pqkem.hpp"
#include "vostrel/store.hpp"

using namespace vostrel;
using fault::FaultRun;
using fault::require;
using fault::Scenario;
using fault::sweep_all;
using test::filled;
namespace fs = std::filesystem;

namespace {

// Two distinct keys: everything is sealed under kStorageKey, and kOtherKey exists only to check
// that opening under the wrong key is refused, both during a sweep and after it.
const Key32 kStorageKey = filled<32>(0x33);
const Key32 kOtherKey = filled<32>(0x44);

// OpenSSL's first use made, so that a sweep fails only the allocations of the call itself.
void warm_up() {
  require(crypto::sha256({as_bytes("abc")}) != Key32{}, "warm-up");
}

// ---- the message log

// Texts long enough to live outside the string, so that each entry allocates.
const std::string kLongText(40, 'a');
// The 'é' takes two bytes in UTF-8, so this reply is 49 bytes and mixes multibyte text into the
// sealed log alongside the ASCII text.
const std::string kLongReply = "r\u00e9ponse " + std::string(40, 'b');

// Entries alternate from index 0: Sent with kLongText, then Received with kLongReply, numbered
// 1000 + i. For example, log_of(3) is Sent 1000, Received 1001, Sent 1002. Appending Sent 1002
// kLongText to log_of(2) therefore yields exactly log_of(3), which the scenarios below rely on.
store::MessageLog log_of(std::size_t entries) {
  store::MessageLog log;
  for (std::size_t i = 0; i < entries; ++i) {
    const auto direction = i % 2 == 0 ? store::Direction::Sent : store::Direction::Received;
    require(log.append(direction, 1000 + i, i % 2 == 0 ? kLongText : kLongReply), "append");
  }
  return log;
}

// The log, sealed and opened again, still holds `expected` and seals as before.
void log_still_serves(const store::MessageLog& log, const store::MessageLog& expected) {
  // Equal entries are not enough: the blob must match byte for byte a fresh seal of `expected`
  // under the same key. This requires to_encrypted to give identical output for identical entries
  // and key.
  require(log.entries() == expected.entries(), "the entries");
  const Bytes blob = log.to_encrypted(kStorageKey);
  require(blob == expected.to_encrypted(kStorageKey), "the sealed log");
  const auto opened = store::MessageLog::from_encrypted(kStorageKey, blob);
  require(opened && opened->entries() == expected.entries(), "the log opened again");
}

// ---- attachments

// Long enough to live outside the string.
constexpr std::string_view kMime = "application/vnd.oasis.opendocument.presentation";

Bytes patterned(std::size_t size) {
  Bytes file(size);
  // Byte k is (31 * k + 7) mod 256, so k = 0 gives 7 and k = 9 gives 286 mod 256 = 30. Because 31
  // is odd, each run of 256 bytes holds every value once.
  for (std::size_t k = 0; k < size; ++k) file[k] = static_cast<std::uint8_t>((31 * k + 7) % 256);
  return file;
}

media::EncryptedFile encrypted(ByteView file) {
  auto result = media::encrypt_file(file, kMime);
  // A refusal here fails the scenario rather than returning an empty file, so callers always get a
  // usable sealed file.
  require(result.has_value(), "encrypt_file");
  return std::move(*result);
}

// An encrypted file that opens to `file`, with a manifest that reads back.
void opens_to(const media::EncryptedFile& sealed, const Bytes& file) {
  const auto& [manifest, chunks] = sealed;
  require(manifest.size == file.size() && manifest.mime == kMime, "the manifest");
  for (const media::Chunk& chunk : chunks) {
    // Every sealed chunk must be the same size, the last one included, even when the plaintext
    // ends in a short piece.
    require(chunk.size() == media::kSealedChunkBytes, "a uniform chunk");
  }
  require(media::decrypt_file(manifest, chunks) == file, "the attachment decrypts");
  // The manifest is serialised and parsed again, and the parsed copy must still decrypt the same
  // chunks.
  const auto read_back = media::Manifest::from_bytes(manifest.to_bytes().view());
  require(read_back && media::decrypt_file(*read_back, chunks) == file, "the manifest reads back");
}

// SHA-256 over the chunks fed in order, as one continuous stream.
Key32 hash_of(std::span<const media::Chunk> chunks) {
  crypto::Sha256 hash;
  for (const media::Chunk& chunk : chunks) hash.update(chunk);
  return hash.finish();
}

// ---- identity

const ByteView kMessage = as_bytes("attach this to the handshake transcript");

// The identity point as key and R, with S = 0: good over any message in the ordinary mode,
// refused by libsodium's stricter one.
Key32 identity_point() {
  Key32 point{};
  point[0] = 1;
  return point;
}
// Paired with identity_point(): a signature whose first byte is 1 and all other bytes are zero.
identity::Signature small_order_signature() {
  identity::Signature signature{};
  signature[0] = 1;
  return signature;
}

// A signature refused by libsodium's check and by nothing before it.
identity::Signature forged(const identity::Identity& signer) {
  // Starts from a genuine signature and flips the lowest bit of byte 40, so only the signature's
  // contents are wrong, not its shape.
  identity::Signature signature = signer.sign(kMessage);
  signature[40] ^= 0x01;
  return signature;
}

// Every verdict is right, whatever stopped before.
void verdicts_still_right(const identity::Identity& signer) {
  // Each path is run with no fault armed, so any state left behind by a stopped call would show up
  // here as a wrong verdict.
  require(identity::verify(signer.public_key(), kMessage, signer.sign(kMessage)),
          "a good signature after the stop");
  require(!identity::verify(signer.public_key(), kMessage, forged(signer)),
          "a forged signature after the stop");
  require(identity::verify(identity_point(), kMessage, small_order_signature()),
          "a small-order signature after the stop");
}

// One verdict of verify, by whichever of its paths the signature takes.
Scenario verdict_of(std::string_view what, bool expected,
                    std::function<bool(const identity::Identity&)> verdict) {
  // `what`, `expected` and `verdict` are captured by value, so the returned Scenario outlives this
  // call safely. The signer is generated before faulted, so only the verdict itself runs under the
  // fault. When faulted yields a result it must equal `expected`; either way, the three verdicts
  // are then checked again.
  return {std::string(what), [=](FaultRun& run) {
            warm_up();
            const identity::Identity signer = identity::Identity::generate();
            if (auto got = run.faulted([&] { return verdict(signer); })) {
              require(*got == expected, what);
            }
            verdicts_still_right(signer);
          }};
}

// Two identities count as the same only if the public key, a signature over kMessage and the
// sealed seed all agree.
void same_identity(const identity::Identity& got, const identity::Identity& expected) {
  require(got.public_key() == expected.public_key(), "the public key");
  require(got.sign(kMessage) == expected.sign(kMessage), "the signature");
  require(got.to_encrypted(kStorageKey) == expected.to_encrypted(kStorageKey), "the sealed seed");
}

// ---- the device key file

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes, fs::perms mode) {
  {
    // The inner scope closes the stream before the permissions are set, so the bytes are written
    // out by then.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // fs::permissions replaces the mode outright, so the file gets exactly `mode` whatever the
  // umask. The loading scenario depends on this when it checks for 0644.
  fs::permissions(path, mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // A failed stat gives 0, so a missing file fails any check for 0600 or 0644.
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Only the permission bits are kept, so the result compares directly with 0600 or 0644.
  return info.st_mode & 0777;
}

std::size_t files_in(const fs::path& dir) {
  // Counts every entry, directories included, so stray temporary files or leftover directories
  // show up in the count.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A directory removed with everything in it, also what failed runs left behind.
struct ScratchDir {
  explicit ScratchDir(const fs::path& where) : path(where) {
    // Removing first clears anything a crashed earlier run left at the same path, so each run
    // starts empty.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload does not throw, so cleanup cannot raise a second exception during
    // stack unwinding.
    fs::remove_all(path, ignored);
  }
  // Copying is deleted so that only one object ever removes the directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path path;
};

fs::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty.
  return fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp");
}

// Each run of a sweep is a process of its own, with a directory of its own.
fs::path run_dir(const fs::path& sweep_dir) {
  // Named by the process id, so runs in different processes never share a directory.
  return sweep_dir / ("run-" + std::to_string(::getpid()));
}

}  // namespace

TEST(store_faults, message_log) {
  sweep_all({
      {"MessageLog append, growing",
       [](FaultRun& run) {
         store::MessageLog log = log_of(2);
         // On the branch where faulted yields nothing, the stopped append must have left no
         // partial entry: the log must still equal log_of(2), and a retry must succeed. Either
         // way, the log ends as log_of(3).
         if (!run.faulted([&] { return log.append(store::Direction::Sent, 1002, kLongText); })) {
           log_still_serves(log, log_of(2));
           require(log.append(store::Direction::Sent, 1002, kLongText), "append again");
         }
         log_still_serves(log, log_of(3));
       }},
      {"MessageLog append, with room",
       [](FaultRun& run) {
         // The same check as above, starting from three entries and appending Received 1003
         // kLongReply to reach log_of(4).
         store::MessageLog log = log_of(3);
         if (!run.faulted(
                 [&] { return log.append(store::Direction::Received, 1003, kLongReply); })) {
           log_still_serves(log, log_of(3));
           require(log.append(store::Direction::Received, 1003, kLongReply), "append again");
         }
         log_still_serves(log, log_of(4));
       }},
      {"MessageLog to_encrypted",
       [](FaultRun& run) {
         warm_up();
         const store::MessageLog log = log_of(3);
         // Computed before the fault from a separate log, so the comparison also rests on sealing
         // giving identical output.
         const Bytes expected = log_of(3).to_encrypted(kStorageKey);
         if (auto blob = run.faulted([&] { return log.to_encrypted(kStorageKey); })) {
           require(*blob == expected, "the sealed log");
         }
         log_still_serves(log, log_of(3));
       }},
      {"MessageLog from_encrypted",
       [](FaultRun& run) {
         warm_up();
         const Bytes blob = log_of(3).to_encrypted(kStorageKey);
         if (auto opened = run.faulted(
                 [&] { return store::MessageLog::from_encrypted(kStorageKey, blob); })) {
           // faulted wraps the call's optional result. A completed call must not report a refusal,
           // because an allocation failure must never look like a wrong key or a damaged blob.
           require(opened->has_value(), "a stop inside from_encrypted is no refusal");
           log_still_serves(**opened, log_of(3));
         }
         const auto again = store::MessageLog::from_encrypted(kStorageKey, blob);
         require(again.has_value(), "the log opens after the stop");
         log_still_serves(*again, log_of(3));
       }},
      {"MessageLog from_encrypted under another key",
       [](FaultRun& run) {
         warm_up();
         const Bytes blob = log_of(3).to_encrypted(kStorageKey);
         if (auto opened =
                 run.faulted([&] { return store::MessageLog::from_encrypted(kOtherKey, blob); })) {
           require(!opened->has_value(), "opened under another key");
         }
         // After the stop, the wrong key must still be refused and the right key must still open,
         // so the refusal comes from the key and not from leftover state.
         require(!store::MessageLog::from_encrypted(kOtherKey, blob), "opened under another key");
         require(store::MessageLog::from_encrypted(kStorageKey, blob).has_value(), "the right key");
       }},
  });
}

TEST(media_faults, attachments) {
  // One chunk, then one whole chunk and a short one.
  const std::pair<std::size_t, std::string> files[] = {{1000, "one chunk"},
                                                       {media::CHUNK_SIZE + 1, "two chunks"}};
  // `file` and `pieces` are captured by reference in the scenarios below, so each sweep_all must
  // finish its runs before this iteration ends.
  for (const auto& [size, pieces] : files) {
    const Bytes file = patterned(size);
    sweep_all({
        {"encrypt_file, " + pieces,
         [&](FaultRun& run) {
           warm_up();
           // A completed encryption must succeed and open back to the file. A fresh encryption
           // afterwards must work as well.
           if (auto got = run.faulted([&] { return media::encrypt_file(file, kMime); })) {
             require(got->has_value(), "a stop inside encrypt_file is no refusal");
             opens_to(**got, file);
           }
           opens_to(encrypted(file), file);
         }},
        {"decrypt_file, " + pieces,
         [&](FaultRun& run) {
           warm_up();
           const auto sealed = encrypted(file);
           const auto& [manifest, chunks] = sealed;
           // A copy taken before the fault, to show that decryption leaves its input chunks
           // unchanged even when stopped.
           const std::vector<media::Chunk> chunks_before = chunks;
           if (auto got = run.faulted([&] { return media::decrypt_file(manifest, chunks); })) {
             require(*got == file, "a stop inside decrypt_file is no refusal");
           }
           require(chunks == chunks_before, "the chunks");
           opens_to(sealed, file);
         }},
        {"decrypt_file of a tampered chunk, " + pieces,
         [&](FaultRun& run) {
           warm_up();
           auto [manifest, chunks] = encrypted(file);
           // Flips one bit in the last chunk, which is the only chunk for the 1000-byte file.
           chunks.back()[100] ^= 0x01;
           // Past the hash, so that the tag refuses it.
           manifest.hash = hash_of(chunks);
           if (auto got = run.faulted([&] { return media::decrypt_file(manifest, chunks); })) {
             // The tampered chunk must be reported as Corrupt whether the call runs under the
             // fault or afterwards.
             require(*got == std::unexpected(media::MediaError::Corrupt),
                     "a tampered chunk opened");
           }
           require(
               media::decrypt_file(manifest, chunks) == std::unexpected(media::MediaError::Corrupt),
               "a tampered chunk opened");
         }},
    });
  }
  sweep_all({
      {"Manifest to_bytes",
       [](FaultRun& run) {
         const auto sealed = encrypted(patterned(1000));
         // Compared through views, since the SecretBytes values are checked by content only.
         const SecretBytes expected = sealed.first.to_bytes();
         if (auto got = run.faulted([&] { return sealed.first.to_bytes(); })) {
           require(std::ranges::equal(got->view(), expected.view()), "the manifest bytes");
         }
         require(std::ranges::equal(sealed.first.to_bytes().view(), expected.view()),
                 "the manifest bytes after the stop");
       }},
      {"Manifest from_bytes",
       [](FaultRun& run) {
         const Bytes file = patterned(1000);
         const auto sealed = encrypted(file);
         const SecretBytes bytes = sealed.first.to_bytes();
         if (auto got = run.faulted([&] { return media::Manifest::from_bytes(bytes.view()); })) {
           // A completed parse must succeed and serialise back to the very same bytes.
           require(got->has_value(), "a stop inside from_bytes is no refusal");
           require(std::ranges::equal((*got)->to_bytes().view(), bytes.view()), "the manifest");
         }
         const auto again = media::Manifest::from_bytes(bytes.view());
         // After the stop, the manifest must parse again and still decrypt the original chunks.
         require(again && media::decrypt_file(*again, sealed.second) == file, "read back again");
       }},
  });
}

TEST(identity_faults, identity) {
  sweep_all({
      {"Identity to_encrypted",
       [](FaultRun& run) {
         warm_up();
         const identity::Identity id = identity::Identity::generate();
         // Sealing the same identity twice must give the same bytes; the seal taken before the
         // fault serves as the reference.
         const Bytes expected = id.to_encrypted(kStorageKey);
         if (auto blob = run.faulted([&] { return id.to_encrypted(kStorageKey); })) {
           require(*blob == expected, "the sealed seed");
         }
         require(id.to_encrypted(kStorageKey) == expected, "sealed after the stop");
         // The reference seal must open to an identity equal to the original in key, signature and
         // sealed seed.
         const auto opened = identity::Identity::from_encrypted(kStorageKey, expected);
         require(opened.has_value(), "opened after the stop");
         same_identity(*opened, id);
       }},
      {"Identity from_encrypted",
       [](FaultRun& run) {
         warm_up();
         const identity::Identity id = identity::Identity::generate();
         const Bytes blob = id.to_encrypted(kStorageKey);
         if (auto got = run.faulted(
                 [&] { return identity::Identity::from_encrypted(kStorageKey, blob); })) {
           require(got->has_value(), "a stop inside from_encrypted is no refusal");
           same_identity(**got, id);
         }
         const auto again = identity::Identity::from_encrypted(kStorageKey, blob);
         require(again.has_value(), "opened after the stop");
         same_identity(*again, id);
       }},
      {"Identity from_encrypted under another key",
       [](FaultRun& run) {
         warm_up();
         const Bytes blob = identity::Identity::generate().to_encrypted(kStorageKey);
         if (auto got =
                 run.faulted([&] { return identity::Identity::from_encrypted(kOtherKey, blob); })) {
           // Under the fault, a completed call with the wrong key must still refuse; allocation
           // failure must not turn a refusal into a success.
           require(!got->has_value(), "opened under another key");
         }
         require(!identity::Identity::from_encrypted(kOtherKey, blob), "opened under another key");
         require(identity::Identity::from_encrypted(kStorageKey, blob).has_value(),
                 "the right key");
       }},
  });
  // Generation, signing and the three verify paths are grouped under expect_allocation_free rather
  // than sweep_all. Whenever faulted yields a result, the bodies still check it.
  fault::expect_allocation_free({
      {"Identity generate",
       [](FaultRun& run) {
         warm_up();
         if (auto got = run.faulted([] { return identity::Identity::generate(); })) {
           // The new identity is round-tripped through sealing and opening, and must also give
           // correct verdicts on all three paths.
           const auto opened =
               identity::Identity::from_encrypted(kStorageKey, got->to_encrypted(kStorageKey));
           require(opened.has_value(), "the new identity opens");
           same_identity(*opened, *got);
           verdicts_still_right(*got);
         }
       }},
      {"Identity sign",
       [](FaultRun& run) {
         warm_up();
         const identity::Identity signer = identity::Identity::generate();
         const identity::Signature expected = signer.sign(kMessage);
         // Signing is compared with a signature made before the fault over the same message, so
         // signing must be deterministic.
         if (auto got = run.faulted([&] { return signer.sign(kMessage); })) {
           require(*got == expected, "the signature");
         }
         verdicts_still_right(signer);
       }},
      verdict_of("verify of a good signature", true,
                 [](const identity::Identity& signer) {
                   return identity::verify(signer.public_key(), kMessage, signer.sign(kMessage));
                 }),
      verdict_of("verify of a forged signature", false,
                 [](const identity::Identity& signer) {
                   return identity::verify(signer.public_key(), kMessage, forged(signer));
                 }),
      verdict_of("verify of a small-order signature", true,
                 [](const identity::Identity&) {
                   return identity::verify(identity_point(), kMessage, small_order_signature());
                 }),
  });
}

// The message of the stop the key file must make; a failed allocation on the way still throws.
std::string stop_of_dev_keystore(const std::string& path) {
  // Turns the Panic into its message so that faulted can return it as an ordinary value. The text
  // "no stop" means dev_keystore returned without panicking.
  try {
    (void)keystore::dev_keystore(path);
  } catch (const Panic& stop) {
    return stop.what();
  }
  return "no stop";
}

TEST(keystore_faults, device_key_file) {
  // The sweep directory is named by this test's process id; each run then makes its own
  // subdirectory inside it, named by the run's process id.
  const ScratchDir dir(temp_dir() / ("vostrel-storage-faults-" + std::to_string(::getpid())));
  const fs::path sweep_dir = dir.path;
  // A 32-byte file is expected to load as it stands; the 31-byte file is the one the scenarios
  // expect dev_keystore to replace.
  const Bytes stored(32, 0x7E);
  const Bytes unusable(31, 0x61);
  fault::sweep_all_from_the_start({
      {"dev_keystore creating the file",
       [&](FaultRun& run) {
         const ScratchDir here(run_dir(sweep_dir));
         const fs::path path = here.path / "device.key";
         const std::string name = path.string();
         if (auto got = run.faulted([&] { return keystore::dev_keystore(name); })) {
           // A completed call must have written exactly the key it returned.
           require(file_bytes(path) == Bytes(got->begin(), got->end()), "the key stored");
         } else {
           // A stopped creation must leave the directory empty, with no partial or temporary file.
           require(files_in(here.path) == 0, "a stopped creation leaves a file behind");
         }
         // A clean call then creates exactly one file with mode 0600, and a second call must load
         // the same key rather than make a new one.
         const PlainSecret32 key = keystore::dev_keystore(name);
         require(file_bytes(path) == Bytes(key.begin(), key.end()), "the key stored");
         require(mode_of(path) == 0600 && files_in(here.path) == 1, "one private file");
         require(keystore::dev_keystore(name) == key, "the key loaded again");
       }},
      {"dev_keystore loading the file",
       [&](FaultRun& run) {
         const ScratchDir here(run_dir(sweep_dir));
         const fs::path path = here.path / "device.key";
         // Mode 0644 on purpose: loading must neither rewrite the file nor change its permissions.
         write_file(path, stored, fs::perms(0644));
         const std::string name = path.string();
         if (auto got = run.faulted([&] { return keystore::dev_keystore(name); })) {
           require(Bytes(got->begin(), got->end()) == stored,
                   "a stop inside loading is no refusal");
         }
         require(file_bytes(path) == stored && mode_of(path) == 0644, "the stored file untouched");
         require(files_in(here.path) == 1, "a file left behind");
         const PlainSecret32 key = keystore::dev_keystore(name);
         require(Bytes(key.begin(), key.end()) == stored, "the key loaded after the stop");
       }},
      {"dev_keystore replacing an unusable file",
       [&](FaultRun& run) {
         const ScratchDir here(run_dir(sweep_dir));
         const fs::path path = here.path / "device.key";
         write_file(path, unusable, fs::perms(0644));
         const std::string name = path.string();
         // A completed call replaces the 31-byte file with the returned key. A stopped one must
         // leave the old bytes in place and add no file, so the replacement happens entirely or
         // not at all.
         if (auto got = run.faulted([&] { return keystore::dev_keystore(name); })) {
           require(file_bytes(path) == Bytes(got->begin(), got->end()), "the key stored");
         } else {
           require(file_bytes(path) == unusable && files_in(here.path) == 1,
                   "a stopped replacement changed the file");
         }
         const PlainSecret32 key = keystore::dev_keystore(name);
         require(file_bytes(path) == Bytes(key.begin(), key.end()), "the key stored");
         // After a clean replacement, the key file ends private with mode 0600 and is the only
         // entry.
         require(mode_of(path) == 0600 && files_in(here.path) == 1, "one private file");
       }},
      {"dev_keystore stopping at a directory in the path's place",
       [&](FaultRun& run) {
         const ScratchDir here(run_dir(sweep_dir));
         const fs::path path = here.path / "device.key";
         // A directory occupies the key's path, so opening the path fails with the C library's "Is
         // a directory" error, which the panic message must carry.
         fs::create_directory(path);
         if (auto stop = run.faulted([&] { return stop_of_dev_keystore(path.string()); })) {
           require(stop->find("Is a directory") != std::string::npos, "the stop's message");
         }
         // The directory must come through untouched and empty, with nothing added beside it.
         require(fs::is_directory(path) && fs::is_empty(path) && files_in(here.path) == 1,
                 "the directory changed");
       }},
      {"dev_keystore stopping where the key cannot be stored",
       [&](FaultRun& run) {
         const ScratchDir here(run_dir(sweep_dir));
         // The parent directory "missing" is never created, so storing the key must fail with "No
         // such file or directory" and leave nothing in `here`.
         const fs::path path = here.path / "missing" / "device.key";
         if (auto stop = run.faulted([&] { return stop_of_dev_keystore(path.string()); })) {
           require(stop->find("No such file or directory") != std::string::npos,
                   "the stop's message");
         }
         require(files_in(here.path) == 0, "a stopped creation leaves a file behind");
       }},
  });
}

TEST(pqkem_faults, key_exchange_allocates_nothing) {
  fault::expect_allocation_free({
      {"KemKeyPair generate, encapsulate, decapsulate",
       [](FaultRun& run) {
         // A fresh key pair agrees with itself: decapsulating the ciphertext must give the secret
         // produced by encapsulation.
         const auto exchanged = [] {
           const pqkem::KemKeyPair pair = pqkem::KemKeyPair::generate();
           const pqkem::Encapsulation sent = pqkem::encapsulate(pair.ek);
           return pqkem::decapsulate(pair.dk, sent.ct).bytes() == sent.ss.bytes();
         };
         if (auto got = run.faulted(exchanged)) require(*got, "the shared secret");
       }},
      {"KemKeyPair from_seed, encapsulate_with",
       [](FaultRun& run) {
         const auto seed = filled<pqkem::kSeedBytes>(5);
         const auto randomness = filled<pqkem::kEncapsulationRandomnessBytes>(6);
         // Computed once outside the fault from the fixed seed and randomness. The faulted run
         // must reproduce it both from encapsulation and from decapsulation, so from_seed and
         // encapsulate_with must be deterministic.
         const Key32 expected =
             pqkem::encapsulate_with(pqkem::KemKeyPair::from_seed(seed).ek, randomness).ss.bytes();
         const auto exchanged = [&] {
           const pqkem::KemKeyPair pair = pqkem::KemKeyPair::from_seed(seed);
           const pqkem::Encapsulation sent = pqkem::encapsulate_with(pair.ek, randomness);
           return sent.ss.bytes() == expected &&
                  pqkem::decapsulate(pair.dk, sent.ct).bytes() == expected;
         };
         if (auto got = run.faulted(exchanged)) require(*got, "the shared secret");
       }},
  });
}
