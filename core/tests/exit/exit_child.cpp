// A program whose static and thread_local destructors call into the library, as an application's
// objects that save or send one last thing do. It prints each answer as "<caller>: <probe>
// <answer>", first from main and then from every caller at exit; exit_test.cpp runs it and
// compares. The callers made before the library's first use are destroyed after everything the
// library made, in the process and on the main thread; another thread's helpers outlive its
// thread_local objects.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "test_support.hpp"
#include "vostrel/crypto.hpp"
#include "vostrel/identity.hpp"
#include "vostrel/internal/crypto_exit_probe.hpp"
#include "vostrel/labels.hpp"
#include "vostrel/offline.hpp"
#include "vostrel/pqkem.hpp"
#include "vostrel/ratchet.hpp"
#include "vostrel/relay.hpp"

using namespace vostrel;
using test::filled;

namespace {

std::string hex_of(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(refused)";
}

// Written at once and flushed: the process may be past stdio's own flush at exit.
void say(std::string_view caller, std::string_view probe, std::string_view answer) {
  const std::string line =
      std::string(caller) + ": " + std::string(probe) + " " + std::string(answer) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

const Key32 kKey = filled<32>(0x42);
const crypto::Nonce12 kNonce = filled<12>(0x07);
const ByteView kText = as_bytes("one last thing");

std::string sha256_probe() {
  crypto::Sha256 hash;
  hash.update(as_bytes("a"));
  hash.update(as_bytes("bc"));
  return hex_of(crypto::sha256({as_bytes("abc")})) + " " + hex_of(hash.finish());
}

std::string mac_probe() {
  crypto::HmacKey key(kKey);
  return hex_of(crypto::hmac_sha256(kKey, {kText})) + " " + hex_of(key.mac({kText}));
}

std::string derivation_probe() {
  // Without salt, then with one.
  Key32 salted{};
  crypto::hkdf_sha256(kKey, kText, {as_bytes("info")}, salted);
  return hex_of(crypto::derive_session_key(kKey, as_bytes("context")).view()) + " " +
         hex_of(salted) + " " + crypto::sas(kKey);
}

std::string aead_probe() {
  const Bytes sealed = crypto::seal(kKey, kNonce, as_bytes("ad"), kText);
  crypto::AeadContext context;
  const ByteView ad = as_bytes("ad");
  return hex_of(sealed) + " " + text_of(context.open(kKey, kNonce, {&ad, 1}, sealed));
}

std::string x25519_probe() {
  const Key32 peer = crypto::x25519_public(filled<32>(9));
  return hex_of(crypto::x25519(kKey, peer).view());
}

std::string identity_probe() {
  // The seed sealed as an identity at rest, so that the identity is the same in every caller.
  const Bytes blob =
      crypto::seal(kKey, crypto::kAtRestNonce, as_bytes(labels::kIdentityAtRest), filled<32>(0x11));
  const auto identity = identity::Identity::from_encrypted(kKey, blob);
  if (!identity) return "(not opened)";
  const identity::Signature signature = identity->sign(kText);
  const bool verified = identity::verify(identity->public_key(), kText, signature);
  return hex_of(signature) + (verified ? " verified" : " refused");
}

std::string kem_probe() {
  const auto pair = pqkem::KemKeyPair::from_seed(filled<pqkem::kSeedBytes>(0x33));
  const auto sent = pqkem::encapsulate_with(pair.ek, filled<32>(0x44));
  const auto received = pqkem::decapsulate(pair.dk, sent.ct);
  return hex_of(crypto::sha256({sent.ct})) + " " + hex_of(sent.ss.view()) + " " +
         hex_of(received.view());
}

std::string relay_probe() {
  const relay::MailboxId mailbox = filled<32>(0xA5);
  const auto request = relay::build_request(relay::RelayOp::Deposit, kKey, mailbox, 10000, kText);
  if (!request) return "(not built)";
  relay::Relay relay(300, 1000, kKey, relay::kBuildRequestDifficulty);
  const auto admitted = relay.check_request(relay::RelayOp::Deposit, *request, kText, 10000);
  return admitted ? "admitted" : "refused";
}

std::string offline_probe() {
  const Key32 root = filled<32>(0x55);
  const Key32 sender_identity = filled<32>(0x66);
  const auto envelope = offline::OfflineSender(root, sender_identity).seal(kText);
  if (!envelope) return "(not sealed)";
  offline::OfflineReceiver receiver(root, sender_identity);
  const auto opened = offline::ingest(receiver, *envelope);
  if (!opened) return hex_of(*envelope) + " (refused)";
  return hex_of(*envelope) + " " + std::string(opened->begin(), opened->end());
}

// Two parties whose conversation goes on in every caller: the message differs each time, so its
// answer is only whether it opened. Defined before the callers at exit, so it outlives them.
struct Conversation {
  ratchet::Ratchet alice;
  ratchet::Ratchet bob;
};
std::optional<Conversation> conversation;

Conversation new_conversation() {
  const Secret32 bob_secret = random_secret32();
  const Key32 root = filled<32>(0x5A);
  return Conversation{ratchet::Ratchet::init_sender(root, crypto::x25519_public(bob_secret.view())),
                      ratchet::Ratchet::init_receiver(root, bob_secret.view())};
}

std::string ratchet_probe() {
  // Begun here when no call came before.
  if (!conversation) conversation.emplace(new_conversation());
  const auto message = conversation->alice.encrypt(kText, as_bytes("ad"));
  return text_of(ratchet::decrypt(conversation->bob, message, as_bytes("ad")));
}

// Run after the others: the library leaves no error and no mark on the thread's OpenSSL queue.
std::string error_queue_probe() {
  return crypto::openssl_error_queue_is_empty() ? "empty" : "holds the library's errors or marks";
}

struct Probe {
  std::string_view name;
  std::string (*answer)();
};
constexpr Probe kProbes[] = {
    {"sha256", sha256_probe},
    {"hmac", mac_probe},
    {"hkdf", derivation_probe},
    {"aead", aead_probe},
    {"x25519", x25519_probe},
    {"identity", identity_probe},
    {"ml-kem", kem_probe},
    {"relay", relay_probe},
    {"offline", offline_probe},
    {"ratchet", ratchet_probe},
    {"error-queue", error_queue_probe},
};

void answer_all(std::string_view caller) {
  for (const Probe& probe : kProbes) {
    try {
      say(caller, probe.name, probe.answer());
    } catch (const std::exception& stop) {
      say(caller, probe.name, std::string("(stopped: ") + stop.what() + ")");
    }
  }
}

// Answers every probe when destroyed.
class LastWords {
 public:
  explicit LastWords(std::string_view caller) : caller_(caller) {}
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;
  ~LastWords() { answer_all(caller_); }
  // Makes a thread_local one, which is otherwise made only on first use.
  void touch() const noexcept {}

 private:
  std::string_view caller_;
};

// Whether OpenSSL's cleanup at exit has run.
std::string openssl_state() {
  return crypto::openssl_still_whole() ? "whole" : "cleaned up";
}

// Made before anything of the library's, so destroyed after all of it: after the library's own
// statics, and after OpenSSL's cleanup at exit if that was registered.
class MadeFirst : public LastWords {
 public:
  MadeFirst() : LastWords("static made first") {}
  MadeFirst(const MadeFirst&) = delete;
  MadeFirst& operator=(const MadeFirst&) = delete;
  ~MadeFirst() { say("static made first", "openssl", openssl_state()); }
};
const MadeFirst made_first;

void other_thread() {
  thread_local const LastWords on_thread_exit("thread_local of another thread");
  on_thread_exit.touch();
  answer_all("another thread");
}

bool given(std::span<char*> arguments, std::string_view option) {
  return std::ranges::find(arguments, option) != arguments.end();
}

}  // namespace

// With --openssl-first, the program starts OpenSSL itself before the library's first use, as an
// application with other users of OpenSSL may; with --openssl-first-without-cleanup, it does so
// without OpenSSL's cleanup at exit. With --only-at-exit, the static made first is the
// only caller: the library's first use comes from its destructor, unless --one-call-at-start
// makes one call during start-up.
int main(int argc, char** argv) {
  const std::span<char*> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  if (given(arguments, "--openssl-first")) {
    if (!crypto::start_openssl_as_an_application()) return 1;
  }
  if (given(arguments, "--openssl-first-without-cleanup")) {
    if (!crypto::start_openssl_without_cleanup_at_exit()) return 1;
  }
  if (given(arguments, "--only-at-exit")) {
    if (given(arguments, "--one-call-at-start")) static_cast<void>(crypto::sha256({kText}));
    return 0;
  }
  // Made before the thread's first hash: destroyed after the thread's pooled helpers.
  thread_local const LastWords on_main_thread_exit("thread_local of the main thread");
  on_main_thread_exit.touch();
  conversation.emplace(new_conversation());
  answer_all("main");
  std::thread(other_thread).join();
  // Made after everything of the library's: destroyed before it.
  static const LastWords made_last("static made last");
  return 0;
}
