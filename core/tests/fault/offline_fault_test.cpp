// Allocation failures in offline delivery: the send chain, the envelopes, the prekey store and the
// outbox. A stop leaves every half exactly as it was; above all a sender's chain, since a chain
// that moved on without handing out its envelope can kill its direction for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault_sweep.hpp"
#include "state_views.hpp"
#include "test_support.hpp"
#include "vostrel/identity.hpp"
#include "vostrel/internal/state_copy.hpp"
#include "vostrel/offline.hpp"
#include "vostrel/outbox.hpp"
#include "vostrel/prekey.hpp"
#include "vostrel/sendchain.hpp"

using namespace vostrel;
using fault::FaultRun;
using fault::require;
using fault::Scenario;
using fault::sweep_all;
using identity::Identity;
using offline::OfflineReceiver;
using offline::OfflineSender;
using outbox::OfflineChannel;
using prekey::PrekeyBundle;
using sendchain::RecvChain;
using sendchain::SendChain;
using test::bytes_of;
using test::filled;

namespace {

// Drives each offline-delivery call under injected allocation failures and checks that it is
// all-or-nothing: a faulted call either returns what an unfaulted twin computes, or leaves the
// serialised state byte-for-byte as it was and then succeeds on a retry. Each scenario builds a
// fixture and makes a clean twin by clone, from_stored, restore or a second build. It runs the
// same call on the twin to get the expected answer and end state, then passes the faulted call to
// all_or_nothing and checks that the half still talks to its peer. The state_of overloads flatten
// chains, envelope halves and outbox channels into Bytes, so any two states can be compared with
// ==. Calls that must finish with no allocation at all go through expect_allocation_free instead
// of sweep_all.
constexpr std::uint64_t kNow = 1'700'000'000;
const Key32 kRoot = filled<32>(0x5A);
const Key32 kSender = filled<32>(0x5B);
const Bytes kMessage = bytes_of("sent while the peer was away");

// Each counter gets its own plaintext, so an open that returns the message of the wrong counter
// fails the equality checks.
Bytes message_at(std::size_t i) {
  return bytes_of("message " + std::to_string(i));
}

// The one faulted call of a run on state that `state_of` serialises whole. It returns the right
// answer, or it stops with the state as it was and then returns the right answer when called
// again. Either way the state ends as `after`, when that is known. The answer is handed on for
// the checks that follow.
template <class Call, class StateOf, class IsRight>
auto all_or_nothing(FaultRun& run, Call call, StateOf state_of, IsRight is_right,
                    const std::optional<Bytes>& after = std::nullopt) {
  // Captured before the call, because a stop must leave exactly these bytes; comparing against
  // them catches any partial advance.
  const Bytes before = state_of();
  // An empty result is treated as a stop; a filled one means the call ran to completion under the
  // fault.
  auto got = run.faulted(call);
  if (got) {
    require(is_right(*got), "a wrong answer from the faulted call");
  } else {
    require(state_of() == before, "a stop changed the state");
    // The retry is not wrapped in run.faulted and starts from the untouched state, so it must give
    // the answer a clean call gives; this shows a stopped call lost nothing.
    got.emplace(call());
    require(is_right(*got), "a wrong answer after a stop");
  }
  // Checked on both paths. Callers pass no `after` where the call draws fresh prekeys or mixes, as
  // in the mixed seal, mixed queue and publish_prekeys scenarios.
  if (after) require(state_of() == *after, "not the state a clean call leaves");
  // Moved out so the checks that follow get the answer without a copy.
  return std::move(*got);
}

// A call on no state of its own.
template <class Call, class IsRight>
auto right_or_stopped(FaultRun& run, Call call, IsRight is_right) {
  // An empty Bytes as the state makes the before/after comparison always equal, so only the answer
  // is judged, on the faulted path and on the retry.
  return all_or_nothing(
      run, call, [] { return Bytes{}; }, is_right);
}

// Accepts any answer, for calls that are judged only by the state they leave.
const auto kAnything = [](const auto&) { return true; };

// --- the send chain ---

Bytes state_of(const SendChain& chain) {
  // Serialises the chain key and then the big-endian next counter, so a stop that moved either one
  // shows up as a byte difference.
  Bytes out;
  put_bytes(out, chain.chain_key().view());
  put_be(out, chain.next());
  return out;
}

using test::state_of;

// Fixed inputs to mix_in, so a faulted chain and its clean twin mix the same secret under the same
// bundle id.
const HybridSecret kHybridSecret(filled<32>(0x0A), filled<32>(0x0B));
const auto kBundleId = filled<16>(0x0C);

// Frames 0 to kFrames - 1 of one chain, each carrying message_at(its counter).
constexpr std::size_t kFrames = 72;
// Sealed once on first use and shared by every scenario, so each faulted run opens the same
// frames, and each frame's index is its counter.
const std::vector<Bytes>& chain_frames() {
  static const std::vector<Bytes> frames = [] {
    SendChain tx(kRoot, kSender);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < kFrames; ++i) out.push_back(tx.seal(message_at(i)));
    return out;
  }();
  return frames;
}

// A receiving chain that has opened `opened`, in that order.
RecvChain receiver_after(std::initializer_list<std::size_t> opened) {
  // Opening the listed frames sets up kept keys: opening 0 and then 5, for example, leaves the
  // keys for 1 to 4 kept.
  RecvChain rx(kRoot, kSender);
  for (const std::size_t i : opened) {
    require(rx.open(chain_frames()[i]) == message_at(i), "the fixture's frames open");
  }
  return rx;
}

// Opens frame `target` on a chain that opened `opened`; then every frame in `later` opens.
Scenario open_scenario(std::string_view what, std::initializer_list<std::size_t> opened,
                       std::size_t target, std::vector<std::size_t> later) {
  return {std::string(what), [opened, target, later](FaultRun& run) {
            RecvChain rx = receiver_after(opened);
            // The clone takes the same open with no fault, giving both the expected message and
            // the exact state that a clean open leaves.
            RecvChain clean = internal::clone(rx);
            require(clean.open(chain_frames()[target]) == message_at(target), "a clean open");
            all_or_nothing(
                run, [&] { return rx.open(chain_frames()[target]); }, [&] { return state_of(rx); },
                [&](const auto& message) { return message == message_at(target); },
                state_of(clean));
            // Later frames include counters below the target, such as 1 and 64 after opening 65
            // from {0}, so a key that the open lost or spent twice shows up here.
            for (const std::size_t i : later) {
              require(rx.open(chain_frames()[i]) == message_at(i), "a later frame");
            }
          }};
}

// Frames of the same chain far enough on that a receiver fills its kept keys to the bound: each
// round passes over CHAIN_MAX_SKIP frames and opens the next. A few frames follow the rounds.
constexpr std::size_t kRound = sendchain::CHAIN_MAX_SKIP + 1;
// The number of rounds that brings the kept keys to CHAIN_MAX_KEPT; receiver_at_the_bound requires
// the rounds to land exactly on the bound.
constexpr std::size_t kRoundsToTheBound = sendchain::CHAIN_MAX_KEPT / sendchain::CHAIN_MAX_SKIP;
// The first counter after all the rounds. The three extra frames let a scenario open
// kPastTheRounds + 2, which passes over kPastTheRounds and kPastTheRounds + 1 and so adds two keys
// beyond the bound.
constexpr std::size_t kPastTheRounds = kRoundsToTheBound * kRound;
const std::vector<Bytes>& far_frames() {
  static const std::vector<Bytes> frames = [] {
    SendChain tx(kRoot, kSender);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < kPastTheRounds + 3; ++i) {
      out.push_back(tx.seal(message_at(i)));
    }
    return out;
  }();
  return frames;
}

RecvChain receiver_at_the_bound() {
  RecvChain rx(kRoot, kSender);
  // Round r opens frame r * kRound - 1: round 1 opens frame CHAIN_MAX_SKIP and passes over frames
  // 0 to CHAIN_MAX_SKIP - 1.
  for (std::size_t round = 1; round <= kRoundsToTheBound; ++round) {
    const std::size_t last = round * kRound - 1;
    require(rx.open(far_frames()[last]) == message_at(last), "the fixture's frames open");
  }
  require(rx.skipped().size() == sendchain::CHAIN_MAX_KEPT, "the fixture at the bound");
  return rx;
}

// A receiver that opened frame 64 and then as many of the kept ones (the lowest) as leave the next
// open of a kept key to give back room; returns the lowest counter still kept.
std::size_t open_until_a_shrink(RecvChain& rx) {
  // Opening frame 64 on a fresh chain keeps the keys for frames 0 to 63.
  require(rx.open(chain_frames()[64]) == message_at(64), "the fixture's frames open");
  std::size_t lowest = 0;
  // Opens the lowest kept frame while more than a quarter of the capacity would remain after one
  // more removal. With a capacity of 64, the loop stops at 17 keys, since 4 * 16 is not above 64,
  // so the next open of a kept key brings the count to a quarter.
  while (4 * (rx.skipped().size() - 1) > rx.skipped().capacity()) {
    require(rx.open(chain_frames()[lowest]) == message_at(lowest), "the fixture's frames open");
    ++lowest;
  }
  return lowest;
}

// --- offline envelopes ---

Bytes state_of(const OfflineSender& tx) {
  // A sender is compared by its chain alone.
  return state_of(tx.chain());
}

Bytes state_of(const OfflineReceiver& rx) {
  // Each held prekey's record is appended after the chain, so an import, publish or spend that a
  // stop left half done changes these bytes.
  Bytes out = state_of(rx.chain());
  for (const auto& [id, secret] : rx.prekeys()) {
    put_bytes(out, offline::prekey_record(secret).view());
  }
  return out;
}

// The prekeys of one receiving half, published once; a receiver made from the records holds them.
struct PrekeyStore {
  // One owner signs every bundle, so the verify checks and the prekey seal key all use its public
  // key.
  Identity owner = Identity::generate();
  std::vector<PrekeyBundle> bundles;
  std::vector<SecretBytes> records;

  // Publishes n bundles from a receiver that is dropped afterwards, and keeps each bundle's
  // record, looked up by its id, so bundles[i] and records[i] describe the same prekey.
  explicit PrekeyStore(std::size_t n) {
    OfflineReceiver source(kRoot, kSender);
    bundles = source.publish_prekeys(owner, n, kNow);
    for (const auto& bundle : bundles) {
      records.push_back(offline::prekey_record(source.prekeys().at(bundle.id)));
    }
  }
  // The views point into records, so they are valid only while this store lives.
  std::vector<ByteView> views() const {
    std::vector<ByteView> out;
    for (const auto& record : records) out.push_back(record.view());
    return out;
  }
};

// One direction's envelopes, sealed once: a plain run, and a run that heals at envelope 1.
struct Envelopes {
  // Bundle 0 heals the mixed run below; bundle 1 is used by the mixed-seal scenario.
  PrekeyStore store{2};
  std::vector<Bytes> plain;
  std::vector<Bytes> mixed;

  Envelopes() {
    OfflineSender tx(kRoot, kSender);
    for (std::size_t i = 0; i < 6; ++i) plain.push_back(*tx.seal(message_at(i)));
    // A second sender from the same keys, so the mixed run's counters also start at 0 and envelope
    // i carries message_at(i).
    OfflineSender healing(kRoot, kSender);
    mixed.push_back(*healing.seal(message_at(0)));
    // Envelope 1 carries a prekey mix, so envelope 2 is sealed on the chain as it stands after
    // that mix.
    mixed.push_back(*healing.seal(message_at(1), &store.bundles[0]));
    mixed.push_back(*healing.seal(message_at(2)));
  }

  // A receiver holding the store's prekeys that has ingested `ingested` of `run`, in that order.
  OfflineReceiver receiver(const std::vector<Bytes>& run,
                           std::initializer_list<std::size_t> ingested) const {
    OfflineReceiver rx(kRoot, kSender);
    const auto records = store.views();
    // Each receiver imports the store's records anew, so a prekey spent in one run is still held
    // by the next run's receiver.
    require(rx.import_prekeys(records), "the fixture's prekeys import");
    for (const std::size_t i : ingested) {
      require(offline::ingest(rx, run[i]) == message_at(i), "the fixture's envelopes open");
    }
    return rx;
  }
};

// run_of selects plain or mixed through a member pointer; `sealed` is captured by reference and
// must outlive the sweep, as the test's local does.
Scenario ingest_scenario(const Envelopes& sealed, std::string_view what,
                         const std::vector<Bytes> Envelopes::*run_of,
                         std::initializer_list<std::size_t> ingested, std::size_t target,
                         std::vector<std::size_t> later) {
  return {
      std::string(what), [&sealed, run_of, ingested, target, later](FaultRun& run) {
        const std::vector<Bytes>& envelopes = sealed.*run_of;
        OfflineReceiver rx = sealed.receiver(envelopes, ingested);
        // A twin built by the same steps gives the expected message and the end state of a clean
        // ingest.
        OfflineReceiver clean = sealed.receiver(envelopes, ingested);
        require(offline::ingest(clean, envelopes[target]) == message_at(target), "a clean ingest");
        all_or_nothing(
            run, [&] { return offline::ingest(rx, envelopes[target]); },
            [&] { return state_of(rx); },
            [&](const auto& message) { return message == message_at(target); }, state_of(clean));
        for (const std::size_t i : later) {
          require(offline::ingest(rx, envelopes[i]) == message_at(i), "a later envelope");
        }
      }};
}

// --- the outbox ---

Bytes snapshot_bytes(const OfflineChannel& channel) {
  // Copies the snapshot out of its SecretBytes into plain Bytes, so it can be compared with == and
  // appended.
  const SecretBytes snapshot = channel.snapshot();
  return Bytes(snapshot.view().begin(), snapshot.view().end());
}

// The snapshot and the kept keys, which it leaves out.
Bytes state_of(const OfflineChannel& channel) {
  Bytes out = snapshot_bytes(channel);
  // Appending the receive chain's state catches a stop that spent or added a kept key, which the
  // snapshot alone would not show.
  put_bytes(out, state_of(channel.rx().chain()));
  return out;
}

const Key32 kAlice = filled<32>(0xA1);
const Key32 kBob = filled<32>(0xB0);

OfflineChannel alice() {
  // Both channels share the root and swap the two keys, so each can read what the other queues, as
  // channels_still_talk checks.
  return OfflineChannel(kRoot, kAlice, kBob);
}
OfflineChannel bob() {
  return OfflineChannel(kRoot, kBob, kAlice);
}

// Alice with two envelopes queued: the outbox is full to its capacity, so the next one grows it.
OfflineChannel alice_with_two_queued() {
  OfflineChannel channel = alice();
  for (std::size_t i = 0; i < 2; ++i) {
    require(outbox::queue(channel, message_at(i)), "the fixture's messages queue");
  }
  return channel;
}

std::optional<OfflineChannel> restored_bob(ByteView snapshot) {
  // Rebuilds Bob from a snapshot with the same keys and time; the restore scenario treats an empty
  // optional as failure.
  return OfflineChannel::restore(kRoot, kBob, kAlice, kNow, snapshot);
}

// Every pending message of `from` reaches `to`, in order, and a reply the other way too.
void channels_still_talk(OfflineChannel& from, OfflineChannel& to,
                         const std::vector<Bytes>& expected) {
  require(to.ingest_batch(from.pending()) == expected, "the pending messages arrive");
  require(outbox::queue(to, kMessage), "a reply queues");
  // The reply travels the other way, so damage to either half's receiving side is also caught.
  require(from.ingest_batch(to.pending()) == std::vector<Bytes>{kMessage}, "the reply arrives");
}

}  // namespace

TEST(sendchain_faults, seal_and_open) {
  sweep_all({
      {"SendChain seal",
       [](FaultRun& run) {
         SendChain tx(kRoot, kSender);
         RecvChain rx(kRoot, kSender);
         require(rx.open(tx.seal(message_at(0))) == message_at(0), "the first frame");
         // from_stored rebuilds the twin from the chain key and counter, which are exactly what
         // state_of compares.
         SendChain clean = SendChain::from_stored(tx.chain_key().view(), tx.next());
         // The twin's frame is the only right answer: the faulted seal must yield these exact
         // bytes, not merely some frame that opens.
         const Bytes expected = clean.seal(kMessage);
         const Bytes frame = all_or_nothing(
             run, [&] { return tx.seal(kMessage); }, [&] { return state_of(tx); },
             [&](const Bytes& got) { return got == expected; }, state_of(clean));
         require(rx.open(frame) == kMessage, "the peer opens the frame");
         // Opening the next counter shows that the completed or retried seal moved the chain on by
         // one and no further.
         require(rx.open(tx.seal(message_at(2))) == message_at(2), "the next frame");
       }},
      {"SendChain mix_in",
       [](FaultRun& run) {
         SendChain tx(kRoot, kSender);
         RecvChain rx = receiver_after({});
         require(rx.open(tx.seal(message_at(0))) == message_at(0), "the first frame");
         SendChain clean = SendChain::from_stored(tx.chain_key().view(), tx.next());
         // The twin mixes outside the fault; its state is the end state the faulted mix must
         // reach.
         clean.mix_in(kHybridSecret, kBundleId);
         all_or_nothing(
             run,
             [&] {
               tx.mix_in(kHybridSecret, kBundleId);
               return true;
             },
             [&] { return state_of(tx); }, kAnything, state_of(clean));
         // The receiver mixes the same secret and id, so the next open succeeds only if the
         // sender's chain matches the twin's.
         rx.mix_in(kHybridSecret, kBundleId);
         require(rx.open(tx.seal(kMessage)) == kMessage, "the peer opens the mixed chain");
       }},
      {"RecvChain mix_in",
       [](FaultRun& run) {
         SendChain tx(kRoot, kSender);
         // Opening 0 and 2 keeps key 1, which must survive the mix.
         RecvChain rx = receiver_after({0, 2});
         RecvChain clean = internal::clone(rx);
         clean.mix_in(kHybridSecret, kBundleId);
         all_or_nothing(
             run,
             [&] {
               rx.mix_in(kHybridSecret, kBundleId);
               return true;
             },
             [&] { return state_of(rx); }, kAnything, state_of(clean));
         // Frame 1 was sealed on the unmixed chain, so this open shows the mix left earlier kept
         // keys untouched.
         require(rx.open(chain_frames()[1]) == message_at(1), "a kept key outlives the mix");
       }},
      open_scenario("RecvChain open in order", {0}, 1, {2}),
      open_scenario("RecvChain open 64 ahead", {0}, 65, {1, 64, 66}),
      open_scenario("RecvChain open 64 ahead of kept keys", {0, 3}, 68, {1, 2, 67, 69}),
      open_scenario("RecvChain open a kept key", {0, 5}, 2, {1, 3, 4, 6}),
      // Two keys more than the bound holds: the lowest counters go, refused as replays.
      {"RecvChain open ahead at the bound",
       [](FaultRun& run) {
         RecvChain rx = receiver_at_the_bound();
         // Two counters past the next expected one, so two new keys join a table that is already
         // at the bound.
         const std::size_t target = kPastTheRounds + 2;
         RecvChain clean = internal::clone(rx);
         require(clean.open(far_frames()[target]) == message_at(target), "a clean open");
         all_or_nothing(
             run, [&] { return rx.open(far_frames()[target]); }, [&] { return state_of(rx); },
             [&](const auto& message) { return message == message_at(target); }, state_of(clean));
         // Frames 0 and 1 had the lowest kept counters, so their keys were pushed out; their
         // frames must fail as replays and leave the state as it was.
         for (const std::size_t gone : {0u, 1u}) {
           const Bytes before = state_of(rx);
           require(rx.open(far_frames()[gone]) == std::unexpected(sendchain::ChainError::Replay),
                   "a key pushed out");
           require(state_of(rx) == before, "a pushed-out key's frame changed the state");
         }
         // Frame 2 is the lowest key still kept; the other two are the keys that the target open
         // passed over.
         for (const std::size_t kept : {std::size_t{2}, kPastTheRounds, kPastTheRounds + 1}) {
           require(rx.open(far_frames()[kept]) == message_at(kept), "a key still kept");
         }
       }},
      {"RecvChain open a kept key, giving back room",
       [](FaultRun& run) {
         RecvChain rx(kRoot, kSender);
         // target is the lowest kept counter, and opening it brings the table to its shrink point.
         const std::size_t target = open_until_a_shrink(rx);
         // The capacity before the open, for the shrink check that follows it.
         const std::size_t slots = rx.skipped().capacity();
         RecvChain clean = internal::clone(rx);
         require(clean.open(chain_frames()[target]) == message_at(target), "a clean open");
         all_or_nothing(
             run, [&] { return rx.open(chain_frames()[target]); }, [&] { return state_of(rx); },
             [&](const auto& message) { return message == message_at(target); }, state_of(clean));
         require(rx.skipped().capacity() < slots, "the table shrank");
         // The remaining kept keys are frames target + 1 to 63, opened from the top down; after
         // them none should be left.
         for (std::size_t i = 63; i > target; --i) {
           require(rx.open(chain_frames()[i]) == message_at(i), "a key kept before");
         }
         require(rx.skipped().empty(), "every kept key opened");
       }},
  });
}

TEST(offline_faults, seal_and_ingest) {
  // Sealed once for the whole sweep and captured by reference in every scenario.
  const Envelopes sealed;
  sweep_all({
      {"OfflineSender seal, plain",
       [&sealed](FaultRun& run) {
         OfflineSender tx(kRoot, kSender);
         // Seals message 0 first, so the faulted seal runs on a chain that has already moved on.
         static_cast<void>(*tx.seal(message_at(0)));
         OfflineSender clean =
             OfflineSender::restore(kRoot, kSender, tx.chain().chain_key().view(), 1);
         const Bytes expected = *clean.seal(message_at(1));
         const auto envelope = all_or_nothing(
             run, [&] { return tx.seal(message_at(1)); }, [&] { return state_of(tx); },
             [&](const auto& got) { return got == expected; }, state_of(clean));
         // A receiver that has ingested plain envelope 0, so the faulted envelope at counter 1 is
         // the next in order.
         OfflineReceiver rx = sealed.receiver(sealed.plain, {0});
         require(offline::ingest(rx, *envelope) == message_at(1), "the peer ingests it");
         require(offline::ingest(rx, *tx.seal(message_at(2))) == message_at(2), "the next one");
       }},
      // A chain left mixed by a stop would hold a secret no receiver ever learns.
      {"OfflineSender seal, mixed",
       [&sealed](FaultRun& run) {
         OfflineSender tx(kRoot, kSender);
         static_cast<void>(*tx.seal(message_at(0)));
         const PrekeyBundle& bundle = sealed.store.bundles[1];
         // No `after` is passed: the mixed envelope is only required to exist, and the chain is
         // judged by whether the peer can follow it.
         const auto envelope = all_or_nothing(
             run, [&] { return tx.seal(message_at(1), &bundle); }, [&] { return state_of(tx); },
             [](const auto& got) { return got.has_value(); });
         // The receiver imported bundle 1's prekey from the store, so it can take the mix that the
         // envelope carries.
         OfflineReceiver rx = sealed.receiver(sealed.plain, {0});
         require(offline::ingest(rx, *envelope) == message_at(1), "the peer ingests it");
         require(offline::ingest(rx, *tx.seal(message_at(2))) == message_at(2),
                 "the direction lives on");
       }},
      ingest_scenario(sealed, "ingest plain, in order", &Envelopes::plain, {0}, 1, {2}),
      ingest_scenario(sealed, "ingest plain, ahead", &Envelopes::plain, {0}, 4, {1, 3, 5}),
      ingest_scenario(sealed, "ingest plain, a kept key", &Envelopes::plain, {0, 4}, 2, {1, 3, 5}),
      ingest_scenario(sealed, "ingest mixed", &Envelopes::mixed, {0}, 1, {2}),
  });
}

TEST(prekey_faults, publication_import_and_use) {
  // Bundle 0 is also the fixed input of the bundle sealing and opening scenarios.
  const PrekeyStore store(2);
  // The seal key and the sealed bundle are made once outside the sweep, so seal_bundle is judged
  // by byte equality and open_bundle gets a known input.
  const Key32 seal_key = offline::prekey_seal_key(kRoot, store.owner.public_key());
  const Bytes sealed_bundle = offline::seal_bundle(seal_key, store.bundles[0]);
  sweep_all({
      {"publish_prekeys",
       [&store](FaultRun& run) {
         OfflineReceiver rx(kRoot, kSender);
         const auto records = store.views();
         // One prekey is already held, so publishing must add to it: the check below wants three
         // in all.
         require(rx.import_prekeys(std::span(records).first(1)), "the first prekey imports");
         const auto bundles = all_or_nothing(
             run, [&] { return rx.publish_prekeys(store.owner, 2, kNow); },
             [&] { return state_of(rx); },
             [&](const std::vector<PrekeyBundle>& got) {
               if (got.size() != 2 || rx.prekeys().size() != 3) return false;
               for (const auto& bundle : got) {
                 if (!bundle.verify(store.owner.public_key(), kNow) ||
                     !rx.prekeys().contains(bundle.id)) {
                   return false;
                 }
               }
               return true;
             });
         OfflineSender tx(kRoot, kSender);
         // bundles[1] is one of the newly published prekeys; healing with it shows its secret was
         // kept alongside the bundle.
         require(offline::ingest(rx, *tx.seal(kMessage, &bundles[1])) == kMessage,
                 "a published prekey heals");
       }},
      {"import_prekeys",
       [&store](FaultRun& run) {
         // One record replaces a stored prekey of its id, one is new, one has the wrong length.
         OfflineReceiver rx(kRoot, kSender);
         const auto records = store.views();
         require(rx.import_prekeys(std::span(records).first(1)), "the first prekey imports");
         // The same record with a new value written at byte offset 16, so importing it replaces
         // the held prekey with the same id.
         Bytes later_expiry(records[0].begin(), records[0].end());
         // Twice the TTL past now, so this record outlives the prune at kNow + PREKEY_TTL that
         // removes the other one.
         store_be(later_expiry.data() + 16, kNow + 2 * offline::PREKEY_TTL);
         // One byte short; the clean import of this list still has to return true.
         const Bytes short_record(records[1].begin(), records[1].end() - 1);
         const std::vector<ByteView> imported = {later_expiry, records[1], short_record};
         OfflineReceiver clean(kRoot, kSender);
         require(
             clean.import_prekeys(std::span(records).first(1)) && clean.import_prekeys(imported),
             "the clean receiver imports");
         all_or_nothing(
             run, [&] { return rx.import_prekeys(imported); }, [&] { return state_of(rx); },
             kAnything, state_of(clean));
         // Pruning one TTL on removes records[1]'s prekey and keeps the replaced one.
         rx.prune_prekeys(kNow + offline::PREKEY_TTL);
         require(rx.prekeys().size() == 1, "the replaced prekey outlives the other");
         OfflineSender tx(kRoot, kSender);
         // Bundle 0 shares its id with the replaced record, so this heal shows the replacement
         // kept a working secret.
         require(offline::ingest(rx, *tx.seal(kMessage, &store.bundles[0])) == kMessage,
                 "an imported prekey heals");
       }},
      {"PrekeyBundle generate",
       [&store](FaultRun& run) {
         // The pair's first half is what receiver_mix takes and the second is the bundle that must
         // verify for the owner.
         const auto generated = right_or_stopped(
             run, [&] { return PrekeyBundle::generate(store.owner, kNow + 1); },
             [&](const auto& got) { return got.second.verify(store.owner.public_key(), kNow); });
         const auto mix = prekey::sender_mix(generated.second);
         // Deriving the mix from each side must give equal bytes.
         require(prekey::receiver_mix(generated.first, mix->header)->bytes() == mix->secret.bytes(),
                 "the generated halves agree");
       }},
      {"PrekeyBundle verify",
       [&store](FaultRun& run) {
         right_or_stopped(
             run, [&] { return store.bundles[0].verify(store.owner.public_key(), kNow); },
             [](bool valid) { return valid; });
       }},
      {"sender_mix",
       [&store](FaultRun& run) {
         OfflineReceiver rx(kRoot, kSender);
         const auto records = store.views();
         require(rx.import_prekeys(records), "the store's prekeys import");
         const auto mix = right_or_stopped(
             run, [&] { return prekey::sender_mix(store.bundles[0]); },
             [](const auto& got) { return got.has_value(); });
         const auto& secret = rx.prekeys().at(store.bundles[0].id);
         require(prekey::receiver_mix(secret, mix->header)->bytes() == mix->secret.bytes(),
                 "both sides agree");
       }},
      {"seal_bundle",
       [&](FaultRun& run) {
         right_or_stopped(
             run, [&] { return offline::seal_bundle(seal_key, store.bundles[0]); },
             [&](const Bytes& got) { return got == sealed_bundle; });
       }},
      {"open_bundle",
       [&](FaultRun& run) {
         right_or_stopped(
             run, [&] { return offline::open_bundle(seal_key, sealed_bundle); },
             [&](const auto& got) { return got == store.bundles[0]; });
       }},
  });
  // These calls must finish with allocation failing; each scenario checks the result or the state
  // left behind.
  fault::expect_allocation_free({
      {"receiver_mix",
       [&store](FaultRun& run) {
         OfflineReceiver rx(kRoot, kSender);
         const auto records = store.views();
         require(rx.import_prekeys(records), "the store's prekeys import");
         const auto mix = prekey::sender_mix(store.bundles[0]);
         const auto& secret = rx.prekeys().at(store.bundles[0].id);
         right_or_stopped(
             run, [&] { return prekey::receiver_mix(secret, mix->header); },
             [&](const auto& got) { return got && got->bytes() == mix->secret.bytes(); });
       }},
      {"prune_prekeys",
       [&store](FaultRun& run) {
         OfflineReceiver rx(kRoot, kSender);
         const auto records = store.views();
         require(rx.import_prekeys(records), "the store's prekeys import");
         // A filled result means prune ran to the end; both prekeys must be gone at kNow +
         // PREKEY_TTL.
         require(run.faulted([&] { rx.prune_prekeys(kNow + offline::PREKEY_TTL); }), "prune stops");
         require(rx.prekeys().empty(), "expired prekeys stay");
       }},
  });
}

TEST(outbox_faults, queue_ack_snapshot_restore) {
  // One prekey, used by the mixed queue, snapshot, restore and batch scenarios.
  const PrekeyStore store(1);
  sweep_all({
      {"queue plain",
       [](FaultRun& run) {
         OfflineChannel from = alice_with_two_queued();
         OfflineChannel clean = alice_with_two_queued();
         require(outbox::queue(clean, kMessage), "a clean queue");
         // The outbox is at capacity, so this queue grows it; a stop during the growth must leave
         // both entries and the chain as they were.
         all_or_nothing(
             run, [&] { return outbox::queue(from, kMessage); }, [&] { return state_of(from); },
             [](bool queued) { return queued; }, state_of(clean));
         OfflineChannel to = bob();
         channels_still_talk(from, to, {message_at(0), message_at(1), kMessage});
       }},
      {"queue mixed",
       [&store](FaultRun& run) {
         OfflineChannel from = alice_with_two_queued();
         OfflineChannel to = bob();
         const auto records = store.views();
         require(to.rx().import_prekeys(records), "the store's prekeys import");
         // No `after`: a mixed queue draws its own mix, so only the entry count and delivery are
         // checked.
         all_or_nothing(
             run, [&] { return outbox::queue(from, kMessage, &store.bundles[0]); },
             [&] { return state_of(from); }, [](bool queued) { return queued; });
         require(from.outbox().size() == 3, "one entry more");
         channels_still_talk(from, to, {message_at(0), message_at(1), kMessage});
         // Bob spent the store's single prekey on the mixed envelope.
         require(to.rx().prekeys().empty(), "the prekey is spent");
       }},
      {"pending",
       [](FaultRun& run) {
         const OfflineChannel from = alice_with_two_queued();
         const std::vector<Bytes> expected = from.pending();
         // pending is const, so the state before the call is also the `after`.
         all_or_nothing(
             run, [&] { return from.pending(); }, [&] { return state_of(from); },
             [&](const auto& got) { return got == expected; }, state_of(from));
       }},
      {"snapshot",
       [&store](FaultRun& run) {
         OfflineChannel channel = alice_with_two_queued();
         const auto records = store.views();
         require(channel.rx().import_prekeys(records), "the store's prekeys import");
         // Taken before the fault; snapshot must change nothing, so the current state is also the
         // `after`.
         const Bytes expected = snapshot_bytes(channel);
         all_or_nothing(
             run, [&] { return channel.snapshot(); }, [&] { return state_of(channel); },
             [&](const SecretBytes& got) {
               return std::ranges::equal(got.view(), ByteView(expected));
             },
             state_of(channel));
       }},
      {"restore",
       [&store](FaultRun& run) {
         OfflineChannel from = alice_with_two_queued();
         OfflineChannel to = bob();
         const auto records = store.views();
         require(to.rx().import_prekeys(records), "the store's prekeys import");
         // Bob's snapshot with the imported prekey; a restored channel must give back a byte-equal
         // snapshot.
         const Bytes snapshot = snapshot_bytes(to);
         auto restored = right_or_stopped(
             run, [&] { return restored_bob(snapshot); },
             [&](const auto& got) { return got && snapshot_bytes(*got) == snapshot; });
         channels_still_talk(from, *restored, {message_at(0), message_at(1)});
       }},
      {"ingest_batch",
       [&store](FaultRun& run) {
         OfflineChannel from = alice_with_two_queued();
         // Envelope 2 heals with the store's prekey, and envelope 3 follows on the mixed chain.
         require(outbox::queue(from, message_at(2), &store.bundles[0]), "a mixed envelope");
         require(outbox::queue(from, message_at(3)), "a plain one after it");
         std::vector<Bytes> blobs = from.pending();
         blobs.push_back(blobs[0]);          // a replay
         blobs.push_back(Bytes(280, 0x00));  // and junk
         // The second envelope opened ahead of the rest, so that the batch also spends a kept key.
         const auto receiver = [&] {
           OfflineChannel channel = bob();
           const auto records = store.views();
           require(channel.rx().import_prekeys(records), "the store's prekeys import");
           // Envelope 1 alone comes first, leaving key 0 kept, so the batch must spend that key
           // when blob 0 opens.
           require(channel.ingest_batch(std::vector<Bytes>{blobs[1]}) ==
                       std::vector<Bytes>{message_at(1)},
                   "the second envelope");
           return channel;
         };
         OfflineChannel to = receiver();
         OfflineChannel clean = receiver();
         // Envelope 1 has already arrived, and the replay and the junk yield nothing, so three
         // messages come out in chain order.
         const std::vector<Bytes> expected = {message_at(0), message_at(2), message_at(3)};
         require(clean.ingest_batch(blobs) == expected, "a clean batch");
         all_or_nothing(
             run, [&] { return to.ingest_batch(blobs); }, [&] { return state_of(to); },
             [&](const auto& got) { return got == expected; }, state_of(clean));
         // Opening blob 0 spent the only kept key.
         require(to.rx().chain().skipped().empty(), "a kept key left over");
         require(outbox::queue(from, kMessage), "the next message queues");
         require(to.ingest_batch(from.pending()) == std::vector<Bytes>{kMessage},
                 "the next message arrives");
       }},
  });
  fault::expect_allocation_free({
      {"ack",
       [](FaultRun& run) {
         OfflineChannel channel = alice_with_two_queued();
         // ack must finish with no allocation; acknowledging seq 0 leaves only the entry with seq
         // 1.
         require(run.faulted([&] { channel.ack(0); }), "ack stops");
         require(channel.outbox().size() == 1 && channel.outbox()[0].seq == 1, "the wrong entry");
       }},
  });
}
