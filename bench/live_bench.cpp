#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "floor.hpp"
#include "memory.hpp"
#include "pairs.hpp"
#include "vostrel/byte_io.hpp"
#include "vostrel/handshake.hpp"
#include "vostrel/internal/state_copy.hpp"
#include "vostrel/ratchet.hpp"

using namespace vostrel;

namespace {

void BM_PlainHandshake(benchmark::State& state) {
  for (auto _ : state) {
    auto [responder, hello] = handshake::responder_start();
    auto [reply, initiator_key] = handshake::initiator_reply(hello);
    const Secret32 responder_key = handshake::responder_finish(std::move(responder), reply);
    benchmark::DoNotOptimize(responder_key.bytes());
  }
}
BENCHMARK(BM_PlainHandshake)->Unit(benchmark::kMicrosecond);

void BM_AuthenticatedHandshake(benchmark::State& state) {
  const identity::Identity initiator = identity::Identity::generate();
  const identity::Identity responder = identity::Identity::generate();
  for (auto _ : state) {
    auto [responder_state, hello] = handshake::responder_start();
    const auto initiator_side = handshake::initiator_reply_auth(hello, initiator);
    const auto responder_side = handshake::responder_finish_auth(std::move(responder_state),
                                                                 initiator_side.areply, responder);
    const auto learnt =
        handshake::initiator_verify_confirm(initiator_side.transcript, responder_side->confirm);
    benchmark::DoNotOptimize(learnt);
  }
}
BENCHMARK(BM_AuthenticatedHandshake)->Unit(benchmark::kMicrosecond);

struct Conversation {
  ratchet::Ratchet alice;
  ratchet::Ratchet bob;
};

Conversation start_conversation() {
  const Key32 root{};
  const Secret32 bob_secret = random_secret32();
  Conversation c{ratchet::Ratchet::init_sender(root, crypto::x25519_public(bob_secret.view())),
                 ratchet::Ratchet::init_receiver(root, bob_secret.view())};
  // Both chains present on both sides.
  (void)ratchet::decrypt(c.bob, c.alice.encrypt(as_bytes("a"), {}), {});
  (void)ratchet::decrypt(c.alice, c.bob.encrypt(as_bytes("b"), {}), {});
  return c;
}

// Alice has sent on her current chain and Bob has received it: no DH step is left to take.
Conversation in_chain_conversation() {
  Conversation c = start_conversation();
  (void)ratchet::decrypt(c.bob, c.alice.encrypt(as_bytes("c"), {}), {});
  return c;
}

// Seal and open of a 100-byte message within one sending chain.
void BM_RatchetMessage100(benchmark::State& state) {
  Conversation c = in_chain_conversation();
  const Bytes text(100, 0x61);
  for (auto _ : state) {
    const auto message = c.alice.encrypt(text, {});
    auto opened = ratchet::decrypt(c.bob, message, {});
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_RatchetMessage100)->Unit(benchmark::kMicrosecond);

void BM_RatchetMessage100_floor(benchmark::State& state) {
  const Conversation c = in_chain_conversation();
  const Bytes text(100, 0x61);
  floor::Aead aead;
  floor::RatchetSender alice(*c.alice.send_chain, c.alice.dh_public, c.alice.previous_send_count,
                             c.alice.send_count);
  floor::RatchetReceiver bob(*c.bob.recv_chain, c.bob.recv_count);
  {
    ratchet::Ratchet library_alice = internal::clone(c.alice);
    ratchet::Ratchet library_bob = internal::clone(c.bob);
    const auto message = library_alice.encrypt(text, {});
    const auto opened = ratchet::decrypt(library_bob, message, {});
    const auto sealed = alice.encrypt(aead, text, {});
    const auto floor_opened = bob.decrypt(aead, sealed, {});
    ByteArray<40> header{};
    std::copy(message.header.dh_public.begin(), message.header.dh_public.end(), header.begin());
    store_be(header.data() + 32, message.header.previous_chain_length);
    store_be(header.data() + 36, message.header.message_index);
    if (!bench::agree(state, message.ciphertext, sealed.ciphertext, "ciphertext") ||
        !bench::agree(state, header, sealed.header, "header") ||
        !bench::agree(state, opened.value_or(Bytes{}), floor_opened.value_or(Bytes{1}),
                      "plaintext") ||
        !bench::agree(state, *library_alice.send_chain, alice.chain_key(), "sending chain") ||
        !bench::agree(state, *library_bob.recv_chain, bob.chain_key(), "receiving chain")) {
      return;
    }
  }
  for (auto _ : state) {
    const auto sealed = alice.encrypt(aead, text, {});
    auto opened = bob.decrypt(aead, sealed, {});
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_RatchetMessage100_floor)->Unit(benchmark::kMicrosecond);

// One message each way: each receiver takes a DH step.
void BM_RatchetTurnOfDirection(benchmark::State& state) {
  Conversation c = start_conversation();
  const Bytes text(100, 0x61);
  for (auto _ : state) {
    auto there = ratchet::decrypt(c.bob, c.alice.encrypt(text, {}), {});
    auto back = ratchet::decrypt(c.alice, c.bob.encrypt(text, {}), {});
    benchmark::DoNotOptimize(there);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RatchetTurnOfDirection)->Unit(benchmark::kMicrosecond);

// --- kept keys ---

// Bob after `kept` / RATCHET_MAX_SKIP rounds, in each of which he opened only the last of
// RATCHET_MAX_SKIP + 1 messages; the messages whose keys he keeps, shuffled.
struct LateMessages {
  explicit LateMessages(std::size_t kept) {
    while (late.size() < kept) {
      for (std::uint32_t i = 0; i < ratchet::RATCHET_MAX_SKIP; ++i) {
        late.push_back(c.alice.encrypt(as_bytes("late"), {}));
      }
      if (!ratchet::decrypt(c.bob, c.alice.encrypt(as_bytes("ahead"), {}), {})) {
        throw Panic("the message ahead did not open");
      }
    }
    std::shuffle(late.begin(), late.end(), std::mt19937(7));
  }
  Conversation c = in_chain_conversation();
  std::vector<ratchet::RatchetMessage> late;
};

const LateMessages& late_messages(std::size_t kept) {
  static std::map<std::size_t, std::unique_ptr<LateMessages>> made;
  auto& slot = made[kept];
  if (!slot) slot = std::make_unique<LateMessages>(kept);
  return *slot;
}

// The open of a late message, whose key is kept: a lookup and a removal. Half the kept keys are
// opened before Bob is filled again, so each open meets a table at least half full; at 4,096 the
// table is at its bound.
void BM_RatchetLateMessage(benchmark::State& state) {
  const LateMessages& fixture = late_messages(static_cast<std::size_t>(state.range(0)));
  const std::size_t per_fill = fixture.late.size() / 2;
  ratchet::Ratchet bob = internal::clone(fixture.c.bob);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == per_fill) {
      state.PauseTiming();
      bob = internal::clone(fixture.c.bob);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = ratchet::decrypt(bob, fixture.late[next++], {});
    if (!opened) state.SkipWithError("a late message did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(fixture.c.bob.skipped.size()) + " kept");
}
BENCHMARK(BM_RatchetLateMessage)->Arg(512)->Arg(4'096);
const bool kLateMessageScale = bench::compare_scales("BM_RatchetLateMessage", "512", "4096");

// The keys Bob keeps from 2,000 messages of a peer that holds the session, each empty (56 bytes
// with the header) and RATCHET_MAX_SKIP ahead of the last: their most between two messages,
// measured once. With late:1 the peer also sends every other message it passed over in each
// round, which leaves slots free among those kept.
struct KeptAfterStream {
  std::size_t most = 0;
  std::size_t kept = 0;
};

KeptAfterStream ratchet_after_stream(bool late) {
  static std::map<bool, KeptAfterStream> measured;
  if (const auto found = measured.find(late); found != measured.end()) return found->second;
  KeptAfterStream figure;
  Conversation c = in_chain_conversation();
  const std::size_t before = bench::heap_in_use();
  for (int message = 0; message < 2'000; ++message) {
    std::vector<ratchet::RatchetMessage> passed;
    for (std::uint32_t i = 0; i < ratchet::RATCHET_MAX_SKIP; ++i) {
      ratchet::RatchetMessage sent = c.alice.encrypt({}, {});
      if (late && i % 2 == 0) passed.push_back(std::move(sent));
    }
    if (!ratchet::decrypt(c.bob, c.alice.encrypt({}, {}), {})) return {};
    for (const ratchet::RatchetMessage& sent : passed) {
      if (!ratchet::decrypt(c.bob, sent, {})) return {};
    }
    passed = {};
    const std::size_t now = bench::heap_in_use();
    figure.most = std::max(figure.most, now - std::min(now, before));
  }
  figure.kept = c.bob.skipped.size();
  return measured[late] = figure;
}

// Goal: at most 1 MiB.
void BM_RatchetKeptKeysWorstStream(benchmark::State& state) {
  const KeptAfterStream figure = ratchet_after_stream(state.range(0) != 0);
  if (figure.kept == 0) state.SkipWithError("a message of the stream did not open");
  bench::report_bytes(state, figure.most);
  state.SetLabel(std::to_string(figure.kept) + " kept");
}
void BM_RatchetKeptKeysWorstStream_bare_goal(benchmark::State& state) {
  bench::report_bytes(state, bench::kMebibyte);
}
BENCHMARK(BM_RatchetKeptKeysWorstStream)->ArgName("late")->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(BM_RatchetKeptKeysWorstStream_bare_goal)->ArgName("late")->Arg(0)->Arg(1)->Iterations(1);

// --- kept keys whose ids a peer chose ---

// A fixed hash of the ids, such as the index once used: a peer that knows it chooses which of its
// messages the receiver passes over, so that the ids of the keys kept share one home. It costs the
// peer nothing but messages, and with a few key pairs ground every id of a full table shares one.
std::uint64_t unkeyed_hash(const ratchet::SkippedKeyId& id) {
  std::uint64_t h = load_be<std::uint64_t>(id.dh_public.data()) ^
                    (static_cast<std::uint64_t>(id.index) * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

// Twice the bound of ids under one peer key, all distinct: aimed, every one at the home 0 of the
// unkeyed hash in an index sized for a full table; otherwise drawn at random.
const std::vector<ratchet::SkippedKeyId>& ids_of(bool aimed) {
  static std::map<bool, std::vector<ratchet::SkippedKeyId>> made;
  auto& ids = made[aimed];
  if (!ids.empty()) return ids;
  constexpr std::size_t kCount = 2 * ratchet::RATCHET_MAX_KEPT;
  constexpr std::uint64_t kMask = std::bit_ceil(2 * ratchet::RATCHET_MAX_KEPT) - 1;
  Key32 peer{};
  peer.fill(0x5C);
  if (aimed) {
    for (std::uint32_t index = 0; ids.size() < kCount; ++index) {
      const ratchet::SkippedKeyId id{peer, index};
      if ((unkeyed_hash(id) & kMask) == 0) ids.push_back(id);
    }
  } else {
    std::mt19937 random(17);
    std::unordered_set<std::uint32_t> seen;
    while (ids.size() < kCount) {
      const std::uint32_t index = static_cast<std::uint32_t>(random());
      if (seen.insert(index).second) ids.push_back({peer, index});
    }
  }
  return ids;
}

// A table at the bound holding the first half of the ids.
ratchet::SkippedKeys full_table(const std::vector<ratchet::SkippedKeyId>& ids) {
  ratchet::SkippedKeys table;
  for (std::size_t i = 0; i < ratchet::RATCHET_MAX_KEPT; ++i) table.keep(ids[i], PlainSecret32{});
  return table;
}

// The lookup of a held key, as a late message makes it.
void find_held(benchmark::State& state, bool aimed) {
  const auto& ids = ids_of(aimed);
  const ratchet::SkippedKeys table = full_table(ids);
  std::size_t next = 0;
  for (auto _ : state) {
    const PlainSecret32* found = table.find(ids[next]);
    if (found == nullptr) state.SkipWithError("a held key was not found");
    benchmark::DoNotOptimize(found);
    next = next + 1 == ratchet::RATCHET_MAX_KEPT ? 0 : next + 1;
  }
}

// The lookup of an id not held, as every message not passed over makes it.
void find_missing(benchmark::State& state, bool aimed) {
  const auto& ids = ids_of(aimed);
  const ratchet::SkippedKeys table = full_table(ids);
  std::size_t next = ratchet::RATCHET_MAX_KEPT;
  for (auto _ : state) {
    const PlainSecret32* found = table.find(ids[next]);
    if (found != nullptr) state.SkipWithError("a key not kept was found");
    benchmark::DoNotOptimize(found);
    next = next + 1 == ids.size() ? ratchet::RATCHET_MAX_KEPT : next + 1;
  }
}

// A keep at the bound, which pushes out the key kept earliest: each id comes round again only
// once it has gone.
void keep_at_the_bound(benchmark::State& state, bool aimed) {
  const auto& ids = ids_of(aimed);
  ratchet::SkippedKeys table = full_table(ids);
  std::size_t next = ratchet::RATCHET_MAX_KEPT;
  for (auto _ : state) {
    table.keep(ids[next], PlainSecret32{});
    next = next + 1 == ids.size() ? 0 : next + 1;
  }
  if (table.size() != ratchet::RATCHET_MAX_KEPT) state.SkipWithError("the table left its bound");
}

// Goal: each with aimed ids within twice its cost with random ids.
void BM_RatchetKeptKeyFound(benchmark::State& state) {
  find_held(state, true);
}
void BM_RatchetKeptKeyFound_bare_random_ids(benchmark::State& state) {
  find_held(state, false);
}
void BM_RatchetKeptKeyMissing(benchmark::State& state) {
  find_missing(state, true);
}
void BM_RatchetKeptKeyMissing_bare_random_ids(benchmark::State& state) {
  find_missing(state, false);
}
void BM_RatchetKeptKeyKept(benchmark::State& state) {
  keep_at_the_bound(state, true);
}
void BM_RatchetKeptKeyKept_bare_random_ids(benchmark::State& state) {
  keep_at_the_bound(state, false);
}
BENCHMARK(BM_RatchetKeptKeyFound);
BENCHMARK(BM_RatchetKeptKeyFound_bare_random_ids);
BENCHMARK(BM_RatchetKeptKeyMissing);
BENCHMARK(BM_RatchetKeptKeyMissing_bare_random_ids);
BENCHMARK(BM_RatchetKeptKeyKept);
BENCHMARK(BM_RatchetKeptKeyKept_bare_random_ids);

// Bob after Alice's stream in which he passed over only the messages she chose, about one in 26,
// until he keeps RATCHET_MAX_KEPT keys: aimed, those whose ids fall on the first 320 homes of the
// unkeyed hash in an index sized for a full table (no grinding, about 105,000 messages), so that
// under that hash their entries would make one run; otherwise chosen at random, as many.
struct PassedOver {
  explicit PassedOver(bool aimed) {
    constexpr std::uint64_t kMask = std::bit_ceil(2 * ratchet::RATCHET_MAX_KEPT) - 1;
    constexpr std::uint64_t kHomes = 320;
    std::mt19937_64 random(23);
    while (c.bob.skipped.size() < ratchet::RATCHET_MAX_KEPT) {
      const ratchet::SkippedKeyId next{c.alice.dh_public, c.alice.send_count};
      const bool pass =
          aimed ? (unkeyed_hash(next) & kMask) < kHomes : random() % (kMask + 1) < kHomes;
      const ratchet::RatchetMessage message = c.alice.encrypt({}, {});
      if (!pass && !ratchet::decrypt(c.bob, message, {})) {
        throw Panic("a message of the stream did not open");
      }
    }
    // The last message passed over is opened by none after it yet: one more opens it.
    if (!ratchet::decrypt(c.bob, c.alice.encrypt({}, {}), {})) throw Panic("the last did not open");
  }
  Conversation c = in_chain_conversation();
};

const PassedOver& passed_over(bool aimed) {
  static std::map<bool, std::unique_ptr<PassedOver>> made;
  auto& slot = made[aimed];
  if (!slot) slot = std::make_unique<PassedOver>(aimed);
  return *slot;
}

// The next message of the stream, sealed and opened: its id is looked up among the kept ones
// first.
void next_message(benchmark::State& state, bool aimed) {
  const PassedOver& fixture = passed_over(aimed);
  ratchet::Ratchet alice = internal::clone(fixture.c.alice);
  ratchet::Ratchet bob = internal::clone(fixture.c.bob);
  const Bytes text(100, 0x61);
  for (auto _ : state) {
    auto opened = ratchet::decrypt(bob, alice.encrypt(text, {}), {});
    if (!opened) state.SkipWithError("the next message did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetLabel(std::to_string(bob.skipped.size()) + " kept");
}

// Goal: the aimed stream within twice the random one.
void BM_RatchetMessageAfterAimedPasses(benchmark::State& state) {
  next_message(state, true);
}
void BM_RatchetMessageAfterAimedPasses_bare_random_passes(benchmark::State& state) {
  next_message(state, false);
}
BENCHMARK(BM_RatchetMessageAfterAimedPasses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatchetMessageAfterAimedPasses_bare_random_passes)->Unit(benchmark::kMicrosecond);

}  // namespace
