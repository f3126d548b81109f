// Allocation failures in the live sessions: the ratchet on both sides of a conversation, the
// handshake's steps, plain and authenticated, and the wire frame's reads and writes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fault_sweep.hpp"
#include "state_views.hpp"
#include "test_support.hpp"
#include "vostrel/crypto.hpp"
#include "vostrel/handshake.hpp"
#include "vostrel/identity.hpp"
#include "vostrel/internal/state_copy.hpp"
#include "vostrel/ratchet.hpp"
#include "vostrel/wire.hpp"

using namespace vostrel;
using fault::FaultRun;
using fault::require;
using fault::Scenario;
using fault::sweep_all;
using test::bytes_of;

namespace {

// --- ratchet ---

using ratchet::Ratchet;
using ratchet::RatchetMessage;

// Both sides start from this root key and use kAd on every encrypt and decrypt, so a message
// sealed by one side opens on the other only under these same values.
const Key32 kRoot = test::filled<32>(0x5A);
const Bytes kAd = bytes_of("live fault sweep");

using test::snapshot;
using test::Snapshot;

// What a decrypt decides: all but the own key pair and what derives from it, which a DH step
// draws afresh.
Snapshot receiving_side(const Ratchet& r) {
  Snapshot s = snapshot(r);
  // A DH step in decrypt draws a fresh key pair, so the own key pair, the root key derived with it
  // and the sending chain derived from that root differ between a faulted receiver and its twin
  // even when both acted alike; only the rest is compared.
  s.dh_secret = {};
  s.dh_public = {};
  s.root_key = {};
  s.send_chain.reset();
  return s;
}

// Alice starts as the sender and Bob as the receiver, so each test's first message goes from Alice
// to Bob.
struct Conversation {
  Ratchet alice;
  Ratchet bob;
};

// Built afresh on each call from the same fill, so init_sender, through the public key, and
// init_receiver see one key pair without sharing a Secret32 object.
Secret32 bob_secret() {
  return Secret32(test::filled<32>(0x42));
}

// Alice is given only Bob's public key and Bob the matching secret, both under kRoot.
Conversation started() {
  return {Ratchet::init_sender(kRoot, crypto::x25519_public(bob_secret().view())),
          Ratchet::init_receiver(kRoot, bob_secret().view())};
}

// Each encrypt moves the sender's chain on, so sending the same text twice gives two different
// messages.
RatchetMessage send(Ratchet& from, std::string_view text) {
  return from.encrypt(as_bytes(text), kAd);
}

void opens(Ratchet& to, const RatchetMessage& message, std::string_view text,
           std::string_view what) {
  // A refusal (an empty result) fails here just as a wrong plaintext does, with `what` as the
  // message.
  require(ratchet::decrypt(to, message, kAd) == bytes_of(text), what);
}

// Whatever stopped before, both sides go on talking, turn after turn.
void conversation_goes_on(Ratchet& a, Ratchet& b) {
  // The first two lines make each side take a turn, which forces a DH step on both. The last three
  // hold `late` back while `early` opens, so Bob must keep late's key and then use it.
  opens(b, send(a, "on"), "on", "the next message");
  opens(a, send(b, "back"), "back", "the answer");
  const RatchetMessage late = send(a, "late");
  opens(b, send(a, "early"), "early", "a message past a late one");
  opens(b, late, "late", "the late message");
}

// The library's first use made: a sweep fails only the allocations of the call itself.
void warm_up() {
  // The conversation is thrown away; only what the library keeps beyond it outlives the call.
  Conversation c = started();
  opens(c.bob, send(c.alice, "warm"), "warm", "warm-up");
}

// An encrypt gives the message that an untouched copy of the sender seals; one that stops leaves
// the sender as it was.
void encrypts_cleanly(FaultRun& run, Ratchet& sender, Ratchet& receiver) {
  // The twin is cloned before the faulted call and encrypts the same text. It gives both the
  // message and the state the sender must reach, which holds only because equal states seal the
  // same text to equal messages.
  Ratchet twin = internal::clone(sender);
  const RatchetMessage expected = send(twin, "faulted");
  const Snapshot before = snapshot(sender);
  // faulted gives an empty result when the injected failure stopped the call; then the sender must
  // be unchanged, and the encrypt is simply made again.
  auto got = run.faulted([&] { return send(sender, "faulted"); });
  if (!got) {
    require(snapshot(sender) == before, "a stopped encrypt changed the sender");
    got = send(sender, "faulted");
  }
  require(*got == expected, "the message is the one an untouched sender seals");
  // Retried or not, the sender ends in the state its twin reached after one encrypt, so a stopped
  // attempt advanced nothing.
  require(snapshot(sender) == snapshot(twin), "the sender moved on as its copy did");
  // Opening proves the receiver, untouched by the fault, still follows the sender.
  opens(receiver, *got, "faulted", "the receiver opens the message");
  conversation_goes_on(sender, receiver);
}

// A decrypt gives what an untouched copy of the receiver gives (a plaintext is never refused for
// want of memory) and leaves the receiver as that copy; one that stops leaves the receiver as it
// was.
void decrypts_cleanly(FaultRun& run, Ratchet& receiver, const RatchetMessage& message,
                      const std::optional<Bytes>& expected) {
  Ratchet twin = internal::clone(receiver);
  // Checks the fixture itself: the twin decides exactly as the test expects, a plaintext or a
  // refusal.
  require(ratchet::decrypt(twin, message, kAd) == expected, "the fixture's message");
  const Snapshot before = snapshot(receiver);
  // got holds an optional of an optional: empty when the call stopped, otherwise the decrypt's own
  // answer, which may be a refusal.
  auto got = run.faulted([&] { return ratchet::decrypt(receiver, message, kAd); });
  if (!got) {
    require(snapshot(receiver) == before, "a stopped decrypt changed the receiver");
    got = ratchet::decrypt(receiver, message, kAd);
  }
  // For a forged or tampered message, expected is empty, so only a refusal passes.
  require(*got == expected, expected ? "refused or wrong plaintext" : "a forged message opened");
  // Compared through receiving_side, because a DH step in the two decrypts draws two different key
  // pairs.
  require(receiving_side(receiver) == receiving_side(twin),
          "the receiver moved on otherwise than its copy");
}

// Alice has sent a0, a1, a2; Bob has opened a0 only.
struct LateMessages {
  // Members are made in declaration order: the conversation exists before a0, a1 and a2 are sent,
  // in that order.
  Conversation c = started();
  RatchetMessage a0 = send(c.alice, "a0");
  RatchetMessage a1 = send(c.alice, "a1");
  RatchetMessage a2 = send(c.alice, "a2");

  // Opening a0 is Bob's DH step onto Alice's chain, so a1 and a2 are the next two messages of the
  // same chain and nothing is kept yet.
  LateMessages() { opens(c.bob, a0, "a0", "fixture"); }
};

// Bob has opened every other message of Alice's chain, so that his table of kept keys is one
// key short of full: one more key fits, two more make it grow.
struct KeysAtTheLimit {
  Conversation c = started();
  std::vector<std::pair<RatchetMessage, std::string>> unopened;

  // kept is a reference, so each round reads size and capacity afresh, following any growth during
  // the rounds.
  KeysAtTheLimit() {
    const auto& kept = c.bob.skipped;
    do {
      const std::string skipped = "k" + std::to_string(unopened.size());
      // Each round sends one message Bob skips and one he opens; opening the second keeps the
      // first's key, so the table gains one key per round. The loop stops once two more keys would
      // not fit: with a capacity of 8, it stops at 7 keys.
      unopened.emplace_back(send(c.alice, skipped), skipped);
      opens(c.bob, send(c.alice, "opened"), "opened", "fixture");
    } while (kept.size() + 2 <= kept.capacity());
  }

  // Each message whose key the fixture kept still opens.
  void kept_keys_open() {
    // Each kept key is used once here, in the order the fixture sent them.
    for (const auto& [message, text] : unopened) opens(c.bob, message, text, "a key kept before");
  }
};

// Bob keeps exactly RATCHET_MAX_KEPT keys, those of every message of Alice's but the last of each
// round of RATCHET_MAX_SKIP + 1.
struct KeysAtTheBound {
  Conversation c = started();
  std::vector<std::pair<RatchetMessage, std::string>> earliest;

  KeysAtTheBound() {
    // Each round keeps RATCHET_MAX_SKIP keys, so the rounds total RATCHET_MAX_KEPT only when it is
    // a multiple of RATCHET_MAX_SKIP; the check below holds the fixture to that. With a skip limit
    // of 4 and a bound of 12, three rounds keep 4 keys each.
    for (std::size_t round = 0; round < ratchet::RATCHET_MAX_KEPT / ratchet::RATCHET_MAX_SKIP;
         ++round) {
      for (std::uint32_t i = 0; i < ratchet::RATCHET_MAX_SKIP; ++i) {
        const std::string text = "r" + std::to_string(round) + "." + std::to_string(i);
        const RatchetMessage message = send(c.alice, text);
        // The first three messages of the first round hold the oldest kept keys; the bound test
        // expects the first two to go and the third to stay.
        if (round == 0 && i < 3) earliest.emplace_back(message, text);
      }
      // Opening this message makes Bob skip the round's RATCHET_MAX_SKIP messages and keep their
      // keys.
      opens(c.bob, send(c.alice, "opened"), "opened", "fixture");
    }
    require(c.bob.skipped.size() == ratchet::RATCHET_MAX_KEPT, "fixture at the bound");
  }
};

// Bob keeps the keys of `late`, and has opened as many of them (the earliest) as leave the next
// open of a kept key to give back room.
struct KeysBeforeAShrink {
  Conversation c = started();
  std::vector<std::pair<RatchetMessage, std::string>> late;

  KeysBeforeAShrink() {
    // Sending 64 messages and then opening only "ahead" makes Bob keep 64 keys in one decrypt.
    for (int i = 0; i < 64; ++i) {
      const std::string text = "late " + std::to_string(i);
      late.emplace_back(send(c.alice, text), text);
    }
    opens(c.bob, send(c.alice, "ahead"), "ahead", "fixture");
    const auto& kept = c.bob.skipped;
    // Opens the earliest kept keys until, after the next open, at most a quarter of the capacity
    // would stay filled: with 128 slots it stops at 33 keys, since 4 × 32 is not above 128. At 1
    // key, 4 × 0 never exceeds the capacity, so late never empties and size − 1 never wraps.
    while (4 * (kept.size() - 1) > kept.capacity()) {
      opens(c.bob, late.front().first, late.front().second, "fixture");
      late.erase(late.begin());
    }
  }
};

}  // namespace

TEST(ratchet_faults, both_sides_of_a_conversation) {
  // Each scenario's checks rest on run.faulted marking the call that may stop; everything around
  // it is fixture or check.
  sweep_all({
      {"init_sender",
       [](FaultRun& run) {
         // Keeps the library's first-use allocations out of the faulted call.
         warm_up();
         Ratchet bob = Ratchet::init_receiver(kRoot, bob_secret().view());
         const Key32 bob_public = crypto::x25519_public(bob_secret().view());
         auto alice = run.faulted([&] { return Ratchet::init_sender(kRoot, bob_public); });
         // A stopped init_sender leaves nothing to check but a retry, which must still talk with
         // Bob.
         if (!alice) alice = Ratchet::init_sender(kRoot, bob_public);
         conversation_goes_on(*alice, bob);
       }},
      {"encrypt, the sender's first message",
       [](FaultRun& run) {
         Conversation c = started();
         // Alice's first encrypt, before any message has passed.
         encrypts_cleanly(run, c.alice, c.bob);
       }},
      {"encrypt, on along a chain",
       [](FaultRun& run) {
         Conversation c = started();
         // With a0 opened, Alice's next encrypt moves on along the same sending chain.
         opens(c.bob, send(c.alice, "a0"), "a0", "fixture");
         encrypts_cleanly(run, c.alice, c.bob);
       }},
      {"encrypt, the receiver's answer after its turn",
       [](FaultRun& run) {
         Conversation c = started();
         opens(c.bob, send(c.alice, "a0"), "a0", "fixture");
         // Bob's first encrypt, after his DH step on a0: it starts his sending chain.
         encrypts_cleanly(run, c.bob, c.alice);
       }},
      {"decrypt, the first message: a DH step",
       [](FaultRun& run) {
         Conversation c = started();
         // Bob's first decrypt is a DH step on Alice's new key; the roles are then reversed for
         // the rest of the conversation.
         decrypts_cleanly(run, c.bob, send(c.alice, "a0"), bytes_of("a0"));
         conversation_goes_on(c.bob, c.alice);
       }},
      {"decrypt, in order",
       [](FaultRun& run) {
         LateMessages x;
         // With a1 opened, a2 is the next in order and the faulted decrypt keeps no key.
         opens(x.c.bob, x.a1, "a1", "fixture");
         decrypts_cleanly(run, x.c.bob, x.a2, bytes_of("a2"));
         conversation_goes_on(x.c.alice, x.c.bob);
       }},
      {"decrypt, out of order: keys kept",
       [](FaultRun& run) {
         LateMessages x;
         // Opening a2 before a1 makes Bob keep a1's key.
         opens(x.c.bob, x.a2, "a2", "fixture");  // a1's key already kept
         const RatchetMessage a3 = send(x.c.alice, "a3");
         const RatchetMessage a4 = send(x.c.alice, "a4");
         // a5 skips a3 and a4, so the faulted decrypt itself keeps two keys; they are then used
         // out of order with the older kept key a1.
         decrypts_cleanly(run, x.c.bob, send(x.c.alice, "a5"), bytes_of("a5"));
         opens(x.c.bob, a4, "a4", "a key kept by the faulted call");
         opens(x.c.bob, x.a1, "a1", "the key kept before");
         opens(x.c.bob, a3, "a3", "another key kept by the faulted call");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      // A table's first keep makes its index and draws the index's key: a stop leaves it without
      // either, as a decrypt's staged keys hide.
      {"the table's first keep",
       [](FaultRun& run) {
         ratchet::SkippedKeys keys;
         const ratchet::SkippedKeyId id{test::filled<32>(0x21), 7};
         // A fresh table is empty, has no slots and an unkeyed hash; a stopped keep must leave all
         // three so. The stored key's value is not checked here.
         if (!run.faulted([&] { keys.keep(id, PlainSecret32{}); })) {
           require(keys.empty() && keys.capacity() == 0 && !keys.hash_function().keyed(),
                   "a stopped keep changed the table");
           keys.keep(id, PlainSecret32{});
         }
         require(keys.find(id) != nullptr && keys.hash_function().keyed(), "the key is kept");
       }},
      // The table's first keep also makes its index and draws the index's key.
      {"decrypt, the first key kept",
       [](FaultRun& run) {
         LateMessages x;
         // With only a0 opened, Bob has kept nothing, so the hash still has no key.
         require(!x.c.bob.skipped.hash_function().keyed(), "fixture: nothing kept yet");
         const Snapshot before = snapshot(x.c.bob);
         // Decrypting a2 skips a1, making this decrypt the table's first keep.
         auto got = run.faulted([&] { return ratchet::decrypt(x.c.bob, x.a2, kAd); });
         if (!got) {
           // A stop must leave the index unkeyed as well as the rest of the state.
           require(snapshot(x.c.bob) == before && !x.c.bob.skipped.hash_function().keyed(),
                   "a stopped decrypt changed the receiver");
           got = ratchet::decrypt(x.c.bob, x.a2, kAd);
         }
         require(*got == bytes_of("a2"), "refused or wrong plaintext");
         require(x.c.bob.skipped.hash_function().keyed(), "the table drew its key");
         opens(x.c.bob, x.a1, "a1", "the key kept by the faulted call");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      {"decrypt, with a kept key",
       [](FaultRun& run) {
         LateMessages x;
         opens(x.c.bob, x.a2, "a2", "fixture");
         // a1's key was kept when a2 was opened; the faulted decrypt uses it.
         decrypts_cleanly(run, x.c.bob, x.a1, bytes_of("a1"));
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      {"decrypt, an answer after the peer's turn: a DH step",
       [](FaultRun& run) {
         LateMessages x;
         // Bob answers before opening a1 or a2, so Alice's decrypt of b0 is a DH step, and a2 from
         // before Bob's turn must still open.
         decrypts_cleanly(run, x.c.alice, send(x.c.bob, "b0"), bytes_of("b0"));
         opens(x.c.bob, x.a2, "a2", "a message sent before the turn");
         conversation_goes_on(x.c.alice, x.c.bob);
       }},
      {"decrypt, a DH step that keeps the rest of the previous chain",
       [](FaultRun& run) {
         LateMessages x;
         // Alice's DH step on b0 starts a new sending chain; Bob is still on the old one with only
         // a0 opened.
         opens(x.c.alice, send(x.c.bob, "b0"), "b0", "fixture");
         // a3 is on Alice's new chain, so Bob's DH step must first keep the keys of a1 and a2 from
         // the old chain.
         decrypts_cleanly(run, x.c.bob, send(x.c.alice, "a3"), bytes_of("a3"));
         opens(x.c.bob, x.a2, "a2", "a key kept from the previous chain");
         opens(x.c.bob, x.a1, "a1", "another key kept from the previous chain");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      // Room for the new keys is made before any joins the table, which grows in the call.
      {"decrypt, keeping several keys beyond the table's load limit",
       [](FaultRun& run) {
         KeysAtTheLimit x;
         // The table is one key short of its limit, so the three keys skipped below must make it
         // grow.
         const std::size_t held = x.c.bob.skipped.size();
         const RatchetMessage a = send(x.c.alice, "late a");
         const RatchetMessage b = send(x.c.alice, "late b");
         const RatchetMessage c = send(x.c.alice, "late c");
         const std::size_t slots = x.c.bob.skipped.capacity();
         decrypts_cleanly(run, x.c.bob, send(x.c.alice, "past three"), bytes_of("past three"));
         // Exactly the three skipped keys were added, and the capacity grew past what it was
         // before the call.
         require(x.c.bob.skipped.size() == held + 3 && x.c.bob.skipped.capacity() > slots,
                 "the table grew");
         // Opened out of order, so each kept key is found by itself.
         opens(x.c.bob, b, "late b", "a key kept by the faulted call");
         opens(x.c.bob, c, "late c", "a key kept by the faulted call");
         opens(x.c.bob, a, "late a", "a key kept by the faulted call");
         x.kept_keys_open();
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      {"decrypt, a DH step that keeps keys of both chains beyond the load limit",
       [](FaultRun& run) {
         KeysAtTheLimit x;
         const RatchetMessage old_a = send(x.c.alice, "old a");
         const RatchetMessage old_b = send(x.c.alice, "old b");
         // Bob's "turn" is opened by Alice, who steps onto a new chain: old a and old b belong to
         // the chain before it.
         opens(x.c.alice, send(x.c.bob, "turn"), "turn", "fixture");
         const RatchetMessage new_a = send(x.c.alice, "new a");
         const RatchetMessage new_b = send(x.c.alice, "new b");
         const std::size_t slots = x.c.bob.skipped.capacity();
         // This decrypt keeps four keys, two of each chain, which pushes the table past its limit.
         decrypts_cleanly(run, x.c.bob, send(x.c.alice, "new c"), bytes_of("new c"));
         require(x.c.bob.skipped.capacity() > slots, "the table grew");
         opens(x.c.bob, old_b, "old b", "a key kept from the previous chain");
         opens(x.c.bob, new_a, "new a", "a key kept from the new chain");
         opens(x.c.bob, old_a, "old a", "a key kept from the previous chain");
         opens(x.c.bob, new_b, "new b", "a key kept from the new chain");
         x.kept_keys_open();
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      // The two keys kept earliest go; what goes is refused as a replay is.
      {"decrypt at the bound: the keys kept earliest go",
       [](FaultRun& run) {
         KeysAtTheBound x;
         const RatchetMessage a = send(x.c.alice, "late a");
         const RatchetMessage b = send(x.c.alice, "late b");
         // Two keys skipped at the bound push out the two kept earliest.
         decrypts_cleanly(run, x.c.bob, send(x.c.alice, "past two"), bytes_of("past two"));
         require(x.c.bob.skipped.size() == ratchet::RATCHET_MAX_KEPT, "the table at the bound");
         // A pushed-out message must be refused and leave Bob's state as it was, as a replay
         // would.
         for (const std::size_t gone : {0u, 1u}) {
           const Snapshot before = snapshot(x.c.bob);
           require(!ratchet::decrypt(x.c.bob, x.earliest[gone].first, kAd), "a key pushed out");
           require(snapshot(x.c.bob) == before, "a pushed-out key's message changed the state");
         }
         opens(x.c.bob, x.earliest[2].first, x.earliest[2].second, "the third kept earliest");
         opens(x.c.bob, b, "late b", "a key kept by the faulted call");
         opens(x.c.bob, a, "late a", "a key kept by the faulted call");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      {"decrypt, with a kept key, giving back room",
       [](FaultRun& run) {
         // The next open of a kept key leaves a quarter of the slots filled, so the faulted
         // decrypt shrinks the table.
         KeysBeforeAShrink x;
         const std::size_t slots = x.c.bob.skipped.capacity();
         decrypts_cleanly(run, x.c.bob, x.late.front().first, bytes_of(x.late.front().second));
         require(x.c.bob.skipped.capacity() < slots, "the table shrank");
         // late[0] was opened by the faulted call; the rest are opened from the last down to index
         // 1.
         for (std::size_t i = x.late.size() - 1; i > 0; --i) {
           opens(x.c.bob, x.late[i].first, x.late[i].second, "a key kept before");
         }
         require(x.c.bob.skipped.empty(), "every kept key opened");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      {"decrypt, a tampered message is refused",
       [](FaultRun& run) {
         LateMessages x;
         RatchetMessage tampered = x.a2;
         // Flipping one bit of the ciphertext must get the message refused.
         tampered.ciphertext[0] ^= 1;
         decrypts_cleanly(run, x.c.bob, tampered, std::nullopt);
         // The refused copy moved nothing, so the genuine a2 still opens.
         opens(x.c.bob, x.a2, "a2", "the genuine message");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
      {"decrypt, a message under a forged new key is refused",
       [](FaultRun& run) {
         LateMessages x;
         RatchetMessage forged = x.a2;
         // The header names a new DH key that Alice never had, so a DH step on it must not survive
         // the refusal.
         forged.header.dh_public = crypto::x25519_public(test::filled<32>(0x17));
         decrypts_cleanly(run, x.c.bob, forged, std::nullopt);
         opens(x.c.bob, x.a2, "a2", "the genuine message");
         conversation_goes_on(x.c.bob, x.c.alice);
       }},
  });
}

namespace {

// --- handshake ---

using handshake::ResponderState;

ResponderState copy_state(const ResponderState& state) {
  // Built member by member, copying the secret with clone() and ek and dk as they are.
  return ResponderState{state.x25519_secret.clone(), state.ek, state.dk};
}

bool same_state(const ResponderState& a, const ResponderState& b) {
  // Secrets are compared by their bytes.
  return a.x25519_secret.bytes() == b.x25519_secret.bytes() && a.ek == b.ek && a.dk == b.dk;
}

bool same_key(const Secret32& a, const Secret32& b) {
  return a.bytes() == b.bytes();
}

// A finished state is spent: it finishes no second time.
void spent(ResponderState& state, const handshake::Reply& reply) {
  // Finishing a spent state must throw Panic; finishing normally fails the test.
  try {
    static_cast<void>(handshake::responder_finish(std::move(state), reply));
  } catch (const Panic&) {
    return;
  }
  fault::fail("a finished state finishes again");
}

struct PlainExchange {
  // Members are made in order, so the reply is built from the Hello that the responder's start
  // made.
  std::pair<ResponderState, handshake::Hello> started = handshake::responder_start();
  std::pair<handshake::Reply, Secret32> replied = handshake::initiator_reply(started.second);
};

struct AuthExchange {
  identity::Identity initiator = identity::Identity::generate();
  identity::Identity responder = identity::Identity::generate();
  std::pair<ResponderState, handshake::Hello> started = handshake::responder_start();
  // The initiator replies to the responder's Hello with its own identity.
  handshake::InitiatorAuth replied = handshake::initiator_reply_auth(started.second, initiator);
};

// The responder's half of an authenticated exchange, checked against the initiator's.
void agrees(const AuthExchange& x, const std::optional<handshake::ResponderAuth>& finished) {
  // An empty result means the responder refused the initiator's signature.
  require(finished.has_value(), "the initiator's signature was refused");
  require(same_key(finished->session_key, x.replied.session_key), "the session keys differ");
  require(finished->peer_id == x.initiator.public_key(), "the initiator's identity");
  // The responder's Confirm must verify against the initiator's transcript and name the
  // responder's key.
  require(handshake::initiator_verify_confirm(x.replied.transcript, finished->confirm) ==
              x.responder.public_key(),
          "the Confirm does not verify");
}

}  // namespace

TEST(handshake_faults, every_step_of_both_sides) {
  sweep_all({
      {"initiator_reply",
       [](FaultRun& run) {
         PlainExchange x;
         const handshake::Hello& hello = x.started.second;
         auto got = run.faulted([&] { return handshake::initiator_reply(hello); });
         if (!got) got = handshake::initiator_reply(hello);
         // responder_finish consumes its state, so it works on a copy and leaves x.started for
         // nothing else.
         require(same_key(got->second,
                          handshake::responder_finish(copy_state(x.started.first), got->first)),
                 "the responder derives another key");
       }},
      {"responder_finish",
       [](FaultRun& run) {
         PlainExchange x;
         ResponderState& state = x.started.first;
         const handshake::Reply& reply = x.replied.first;
         // Taken before the finish, which takes the state by move; a stop must leave it equal to
         // this.
         const ResponderState before = copy_state(state);
         auto got =
             run.faulted([&] { return handshake::responder_finish(std::move(state), reply); });
         if (!got) {
           require(same_state(state, before), "a stopped finish changed the state");
           got = handshake::responder_finish(std::move(state), reply);
         }
         require(same_key(*got, x.replied.second), "the session keys differ");
         // After a successful finish the state is spent.
         spent(state, reply);
       }},
      {"initiator_reply_auth",
       [](FaultRun& run) {
         AuthExchange x;
         const handshake::Hello& hello = x.started.second;
         auto got =
             run.faulted([&] { return handshake::initiator_reply_auth(hello, x.initiator); });
         if (!got) got = handshake::initiator_reply_auth(hello, x.initiator);
         // The reply the responder sees must be the one made here, since agrees checks against
         // x.replied's transcript and key.
         x.replied = std::move(*got);
         agrees(x, handshake::responder_finish_auth(std::move(x.started.first), x.replied.areply,
                                                    x.responder));
       }},
      {"responder_finish_auth",
       [](FaultRun& run) {
         AuthExchange x;
         ResponderState& state = x.started.first;
         const ResponderState before = copy_state(state);
         const auto finish = [&] {
           return handshake::responder_finish_auth(std::move(state), x.replied.areply, x.responder);
         };
         auto got = run.faulted(finish);
         if (!got) {
           require(same_state(state, before), "a stopped finish changed the state");
           got = finish();
         }
         agrees(x, *got);
         // The finished responder hands on the X25519 secret its state held before the finish.
         require((*got)->ephemeral_secret.bytes() == before.x25519_secret.bytes(),
                 "the ephemeral secret handed on");
         spent(state, x.replied.areply.reply);
       }},
      {"responder_finish_auth, a forged signature is refused",
       [](FaultRun& run) {
         AuthExchange x;
         ResponderState& state = x.started.first;
         const ResponderState before = copy_state(state);
         handshake::AuthReply forged = x.replied.areply;
         forged.signature[0] ^= 1;
         auto got = run.faulted([&] {
           return handshake::responder_finish_auth(std::move(state), forged, x.responder);
         });
         // A finished call must refuse the forged signature and still spend the state.
         if (got) {
           require(!got->has_value(), "a forged signature verified");
           spent(state, forged.reply);
           return;
         }
         // A stopped finish leaves the state intact, so the genuine reply still finishes with it.
         require(same_state(state, before), "a stopped finish changed the state");
         agrees(x,
                handshake::responder_finish_auth(std::move(state), x.replied.areply, x.responder));
       }},
      {"initiator_verify_confirm",
       [](FaultRun& run) {
         AuthExchange x;
         const auto finished = handshake::responder_finish_auth(std::move(x.started.first),
                                                                x.replied.areply, x.responder);
         require(finished.has_value(), "fixture");
         const auto verify = [&] {
           return handshake::initiator_verify_confirm(x.replied.transcript, finished->confirm);
         };
         if (auto got = run.faulted(verify)) {
           // A finished verify must accept the genuine Confirm; a stopped one is followed by a
           // retry below.
           require(*got == x.responder.public_key(), "a genuine Confirm was refused");
         }
         require(verify() == x.responder.public_key(), "the Confirm after the stop");
       }},
      {"initiator_verify_confirm, a tampered Confirm is refused",
       [](FaultRun& run) {
         AuthExchange x;
         auto finished = handshake::responder_finish_auth(std::move(x.started.first),
                                                          x.replied.areply, x.responder);
         require(finished.has_value(), "fixture");
         handshake::Confirm tampered = finished->confirm;
         // Flips a bit in the signature's last byte, at index 63.
         tampered.signature[63] ^= 0x40;
         const auto verify = [&](const handshake::Confirm& confirm) {
           return handshake::initiator_verify_confirm(x.replied.transcript, confirm);
         };
         if (auto got = run.faulted([&] { return verify(tampered); })) {
           require(!got->has_value(), "a tampered Confirm verified");
         }
         require(!verify(tampered), "a tampered Confirm after the stop");
         // The tampering changed only a copy, so the genuine Confirm still verifies.
         require(verify(finished->confirm) == x.responder.public_key(), "the genuine Confirm");
       }},
  });
}

namespace {

// --- wire ---

Bytes framed(std::uint8_t kind, ByteView payload) {
  wire::MemorySink sink;
  // Fixture frames are written with no fault, as the reference the faulted calls are compared
  // with.
  require(wire::write_frame(sink, kind, payload).has_value(), "fixture frame");
  return sink.bytes();
}

Bytes joined(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  // Appends b to a copy of a, giving two frames back to back.
  put_bytes(out, b);
  return out;
}

const Bytes kPayload(100, 0x5C);
const Bytes kNext = bytes_of("next");

// A read_frame gives what it gives with memory to spare, and one that stops leaves the source
// where it was.
void reads_cleanly(FaultRun& run, const Bytes& stream,
                   const std::expected<wire::Frame, wire::IoError>& expected,
                   std::size_t remaining_after) {
  // The source reads from its own copy of the stream, so each scenario starts with every byte
  // unread.
  wire::MemorySource source(stream);
  // Assigned rather than returned: g++ 12 sees a bogus free of a temporary in the other form.
  std::expected<wire::Frame, wire::IoError> got = wire::Frame{};
  if (!run.faulted([&] { got = wire::read_frame(source); })) {
    // A stopped read must consume nothing, so the retry starts from the first byte.
    require(source.remaining() == stream.size(), "a stopped read moved the source");
    got = wire::read_frame(source);
  }
  require(got == expected, "the frame or error read");
  // Pins how many bytes each outcome consumes.
  require(source.remaining() == remaining_after, "where the read left the source");
}

}  // namespace

TEST(wire_faults, frames_on_a_stream) {
  using wire::IoError;
  using wire::IoErrorKind;
  sweep_all({
      {"write_frame onto a sink that holds a frame",
       [](FaultRun& run) {
         wire::MemorySink sink;
         // The sink already holds one frame, so a stopped write must leave exactly that frame and
         // nothing after it.
         require(wire::write_frame(sink, 1, kNext).has_value(), "fixture");
         const Bytes before = sink.bytes();
         auto got = run.faulted([&] { return wire::write_frame(sink, 3, kPayload); });
         if (!got) {
           require(sink.bytes() == before, "a stopped write left part of a frame");
           got = wire::write_frame(sink, 3, kPayload);
         }
         require(got->has_value(), "the write failed");
         // After a possible stop and retry, the sink holds the old frame followed by one whole new
         // frame.
         require(sink.bytes() == joined(before, framed(3, kPayload)), "the stream written");
       }},
      {"read_frame, a frame and the next",
       [](FaultRun& run) {
         const Bytes next = framed(4, kNext);
         // Reading the first of two frames leaves exactly the second frame's bytes unread.
         reads_cleanly(run, joined(framed(3, kPayload), next), wire::Frame{3, kPayload},
                       next.size());
       }},
      {"read_frame, a wrong version",
       [](FaultRun& run) {
         // The read stops with two of these eight bytes unread.
         reads_cleanly(
             run, test::hex("0903000000000000"),
             std::unexpected(IoError{IoErrorKind::InvalidData, "unsupported wire version"}), 2);
       }},
      {"read_frame, an oversized length",
       [](FaultRun& run) {
         // The error comes with all six bytes consumed.
         reads_cleanly(run, test::hex("010300010001"),
                       std::unexpected(IoError{IoErrorKind::InvalidData, "frame exceeds size cap"}),
                       0);
       }},
      {"read_frame, a cut header",
       [](FaultRun& run) {
         // Three bytes end before a whole header is read; all are consumed.
         reads_cleanly(
             run, test::hex("010300"),
             std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}),
             0);
       }},
      {"read_frame, a cut payload",
       [](FaultRun& run) {
         const Bytes whole = framed(3, kPayload);
         // A frame cut by its last 50 bytes ends inside the payload; every byte is consumed.
         reads_cleanly(
             run, Bytes(whole.begin(), whole.end() - 50),
             std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}),
             0);
       }},
  });
}
