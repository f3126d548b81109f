#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <tuple>

#include "floor.hpp"
#include "memory.hpp"
#include "pairs.hpp"
#include "vostrel/crypto.hpp"
#include "vostrel/labels.hpp"
#include "vostrel/pow.hpp"
#include "vostrel/relay.hpp"

using namespace vostrel;
using namespace vostrel::relay;

namespace {

ByteArray<81> relay_challenge(std::uint64_t request_id) {
  Key32 mailbox{};
  mailbox.fill(0xA5);
  return pow_challenge(RelayOp::Deposit, mailbox, 10000, request_id, as_bytes("payload"));
}

// Stamps per second of the search over the relay's 81-byte challenge.
void BM_SolveStamps(benchmark::State& state) {
  std::uint64_t request_id = 0;
  std::int64_t stamps = 0;
  for (auto _ : state) {
    const auto challenge = relay_challenge(++request_id);
    const auto nonce = pow::solve(challenge, 12);
    benchmark::DoNotOptimize(nonce);
    stamps += static_cast<std::int64_t>(*nonce) + 1;
  }
  state.SetItemsProcessed(stamps);
}
BENCHMARK(BM_SolveStamps);

// The same stamps, each hashed from the start: what the search costs without the shared prefix.
void BM_StampsHashedWhole(benchmark::State& state) {
  const auto challenge = relay_challenge(1);
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    const auto nonce_bytes = be_bytes(nonce++);
    benchmark::DoNotOptimize(
        crypto::sha256({as_bytes(labels::kPowStamp), ByteView(challenge), ByteView(nonce_bytes)}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StampsHashedWhole);

void BM_Verify(benchmark::State& state) {
  const auto challenge = relay_challenge(1);
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pow::verify(challenge, 8, nonce++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify);

void BM_Verify_floor(benchmark::State& state) {
  const auto challenge = relay_challenge(1);
  static constexpr std::string_view label = labels::kPowStamp;
  const auto stamp = [&](std::uint64_t nonce) {
    const auto nonce_bytes = be_bytes(nonce);
    return floor::sha256({as_bytes(label), ByteView(challenge), ByteView(nonce_bytes)});
  };
  if (!bench::agree(state, pow::stamp_hash(challenge, 7), stamp(7), "stamp")) return;
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pow::leading_zero_bits(stamp(nonce++)) >= 8);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify_floor);

RelayRequest open_request(std::uint64_t timestamp, std::uint64_t request_id) {
  RelayRequest request;
  request.mailbox.fill(0xA5);
  request.timestamp = timestamp;
  request.request_id = request_id;
  return request;
}

const Bytes kPayload(100, 0x5D);
// The benchmarks that fill one mailbox with far more than the default bounds let it hold take
// bounds that never refuse them; the checks cost the same whatever the bounds.
constexpr RelayLimits kRoomy{kDefaultMaxPayload, std::numeric_limits<std::size_t>::max(),
                             std::numeric_limits<std::size_t>::max()};
// Deposits are swept this often, outside the timing, so the one mailbox does not grow.
constexpr std::uint64_t kSweepEvery = 1024;

// Open mode and difficulty 0, so an admission costs its hashes and the replay cache. Requests
// arrive at `per_second` a second, stamped with the relay's now; once the cache holds `cached`
// digests, each second's admissions prune as many as they add, so its size stays put. Deposits
// take a 100-byte payload into one mailbox; nothing is retained past its second.
struct SteadyRelay {
  SteadyRelay(std::uint64_t max_skew, std::uint64_t cached, RelayOp operation)
      : relay(max_skew, 0, std::nullopt, 0, kRoomy),
        op(operation),
        per_second((cached + max_skew + 1) / (max_skew + 2)) {
    // The horizon keeps max_skew + 2 seconds of digests.
    while (now < max_skew + 2) {
      admit();
      if (next_id % kSweepEvery == 0) relay.sweep(now);
    }
  }
  bool admit() {
    const RelayRequest request = open_request(now, next_id++);
    const bool admitted = op == RelayOp::Deposit
                              ? try_deposit(relay, request, kPayload, now).has_value()
                              : relay.check_request(op, request, {}, now).has_value();
    if (next_id % per_second == 0) ++now;
    return admitted;
  }

  Relay relay;
  RelayOp op;
  std::uint64_t per_second;
  std::uint64_t now = 0;
  std::uint64_t next_id = 0;
};

SteadyRelay& steady_relay(std::uint64_t max_skew, std::uint64_t cached, RelayOp op) {
  static std::map<std::tuple<std::uint64_t, std::uint64_t, RelayOp>, std::unique_ptr<SteadyRelay>>
      relays;
  auto& slot = relays[{max_skew, cached, op}];
  if (!slot) slot = std::make_unique<SteadyRelay>(max_skew, cached, op);
  return *slot;
}

void run_admissions(benchmark::State& state, std::uint64_t max_skew, RelayOp op) {
  SteadyRelay& steady = steady_relay(max_skew, static_cast<std::uint64_t>(state.range(0)), op);
  for (auto _ : state) {
    benchmark::DoNotOptimize(steady.admit());
    if (op == RelayOp::Deposit && steady.next_id % kSweepEvery == 0) {
      state.PauseTiming();
      steady.relay.sweep(steady.now);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cached"] = static_cast<double>(steady.relay.seen().size());
}

// The floor of an admission: its three SHA-256 computations alone, with no replay cache. It does
// not depend on the cache's size; it runs at both sizes to stand beside each.
void run_admission_floor(benchmark::State& state, RelayOp op) {
  const ByteView payload = op == RelayOp::Deposit ? ByteView(kPayload) : ByteView();
  RelayRequest request = open_request(1000, 7);
  Key32 stamp{};
  if (!bench::agree(state, request_digest(op, request, payload),
                    floor::admission_hashes(op, request, payload, stamp), "replay digest") ||
      !bench::agree(state,
                    pow::stamp_hash(pow_challenge(op, request.mailbox, request.timestamp,
                                                  request.request_id, payload),
                                    request.pow_nonce),
                    stamp, "work stamp")) {
    return;
  }
  for (auto _ : state) {
    ++request.request_id;
    if (op == RelayOp::Deposit) {
      // try_deposit takes its payload by value, as the library's side of the pair pays for.
      Bytes taken(kPayload);
      benchmark::DoNotOptimize(floor::admission_hashes(op, request, taken, stamp));
      benchmark::DoNotOptimize(taken.data());
    } else {
      benchmark::DoNotOptimize(floor::admission_hashes(op, request, payload, stamp));
    }
    benchmark::DoNotOptimize(pow::leading_zero_bits(stamp));
  }
  state.SetItemsProcessed(state.iterations());
}

// Pull admissions with the given number of digests cached, for a 300-second window.
void BM_Admission(benchmark::State& state) {
  run_admissions(state, 300, RelayOp::Pull);
}
void BM_Admission_floor(benchmark::State& state) {
  run_admission_floor(state, RelayOp::Pull);
}
BENCHMARK(BM_Admission)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_Admission_floor)->Arg(1'000)->Arg(1'000'000);
const bool kAdmissionScale = bench::compare_scales("BM_Admission", "1000", "1000000");

// The same with a window as wide as the cache: every cached digest has a timestamp of its own.
void BM_AdmissionDistinctSeconds(benchmark::State& state) {
  run_admissions(state, static_cast<std::uint64_t>(state.range(0)), RelayOp::Pull);
}
BENCHMARK(BM_AdmissionDistinctSeconds)->Arg(1'000)->Arg(1'000'000);
const bool kDistinctScale = bench::compare_scales("BM_AdmissionDistinctSeconds", "1000", "1000000");

// The deposit path: admission, then the payload stored.
void BM_AdmissionDeposit(benchmark::State& state) {
  run_admissions(state, 300, RelayOp::Deposit);
}
void BM_AdmissionDeposit_floor(benchmark::State& state) {
  run_admission_floor(state, RelayOp::Deposit);
}
BENCHMARK(BM_AdmissionDeposit)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_AdmissionDeposit_floor)->Arg(1'000)->Arg(1'000'000);
const bool kDepositScale = bench::compare_scales("BM_AdmissionDeposit", "1000", "1000000");

constexpr std::uint64_t kStoredAt = 10'000;
constexpr std::uint64_t kRetention = 1'000;

MailboxId mailbox_number(std::uint64_t n) {
  MailboxId mailbox{};
  store_be(mailbox.data(), n);
  return mailbox;
}

// `count` mailboxes of one 32-byte entry each, stored at kStoredAt.
std::vector<ExportedDeposit> entries(std::uint64_t first, std::uint64_t count,
                                     std::uint64_t stored_at) {
  std::vector<ExportedDeposit> out;
  out.reserve(count);
  for (std::uint64_t i = first; i < first + count; ++i) {
    out.push_back({mailbox_number(i), Bytes(32, 0x3C), stored_at});
  }
  return out;
}

// One relay per benchmark and size: the sweep's imports and erasures must not reshape the map the
// export walks.
Relay& relay_with_mailboxes(std::string_view user, std::uint64_t count) {
  static std::map<std::pair<std::string_view, std::uint64_t>, std::unique_ptr<Relay>> relays;
  auto& slot = relays[{user, count}];
  if (!slot) {
    slot = std::make_unique<Relay>(300, kRetention, std::nullopt, 0);
    // A refusal leaves the relay empty, which the benchmarks that use it see.
    (void)slot->import(entries(0, count, kStoredAt));
  }
  return *slot;
}

// Export of every mailbox, per mailbox.
void BM_ExportPerMailbox(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const Relay& relay = relay_with_mailboxes("export", count);
  if (relay.deposits().size() != count) state.SkipWithError("the import was refused");
  for (auto _ : state) {
    auto exported = relay.export_entries();
    benchmark::DoNotOptimize(exported.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportPerMailbox)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
const bool kExportScale = bench::compare_scales("BM_ExportPerMailbox", "1000", "1000000");

// A sweep among the given number of live mailboxes, with 100 more whose one entry has expired.
// The ideal costs what expires, whatever the number of mailboxes that stay.
void BM_Sweep(benchmark::State& state) {
  constexpr std::uint64_t kExpiring = 100;
  const auto count = static_cast<std::uint64_t>(state.range(0));
  Relay& relay = relay_with_mailboxes("sweep", count);
  for (auto _ : state) {
    state.PauseTiming();
    if (!relay.import(entries(std::uint64_t{1} << 63, kExpiring, 0))) {
      state.SkipWithError("the import was refused");
    }
    state.ResumeTiming();
    relay.sweep(kStoredAt);
  }
  if (relay.deposits().size() != count) state.SkipWithError("the sweep kept the wrong mailboxes");
}
BENCHMARK(BM_Sweep)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
const bool kSweepScale = bench::compare_scales("BM_Sweep", "1000", "1000000");

// --- a peek of a mailbox at its bound ---

// The mailbox's entries, copied out by every peek: MAX_ENVELOPE-sized payloads up to the default
// bound on a mailbox's bytes, or one entry of 1 KiB for the ordinary peek.
std::vector<ExportedDeposit> peeked_entries(bool at_the_bound) {
  const std::size_t size = at_the_bound ? kDefaultMaxPayload : 1'024;
  const std::size_t count = at_the_bound ? kDefaultMaxMailboxBytes / size : 1;
  std::vector<ExportedDeposit> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({mailbox_number(0), Bytes(size, static_cast<std::uint8_t>(i)), kStoredAt});
  }
  return out;
}

// Peeks, each a new request admitted at a new second; the window of 0 seconds keeps the replay
// cache at two digests, and the entries never expire.
void run_peeks(benchmark::State& state, bool at_the_bound) {
  Relay relay(0, std::numeric_limits<std::uint64_t>::max(), std::nullopt, 0);
  if (!relay.import(peeked_entries(at_the_bound))) {
    state.SkipWithError("the import was refused");
    return;
  }
  if (at_the_bound && relay.usage(mailbox_number(0)).bytes != kDefaultMaxMailboxBytes) {
    state.SkipWithError("the mailbox is not at its bound");
    return;
  }
  std::uint64_t now = kStoredAt;
  for (auto _ : state) {
    RelayRequest request = open_request(now, now);
    request.mailbox = mailbox_number(0);
    auto peeked = try_peek(relay, request, now++);
    benchmark::DoNotOptimize(peeked);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(relay.usage(mailbox_number(0)).bytes));
}

// What a client can make the relay copy with one peek of difficulty's cost: 17 MiB, beside a
// peek of one ordinary entry.
void BM_PeekMailboxAtBound(benchmark::State& state) {
  run_peeks(state, true);
}
void BM_PeekMailboxAtBound_bare_ordinary(benchmark::State& state) {
  run_peeks(state, false);
}
BENCHMARK(BM_PeekMailboxAtBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeekMailboxAtBound_bare_ordinary)->Unit(benchmark::kMillisecond);

// --- import in the orders a log may hold ---

constexpr std::uint64_t kImported = 160'000;

Bytes entry_payload() {
  return Bytes(32, 0x3C);
}

// Two mailboxes taking turns, in time order, as a log kept in time order holds them.
std::vector<ExportedDeposit> alternating(std::uint64_t count) {
  std::vector<ExportedDeposit> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    out.push_back({mailbox_number(i % 2), entry_payload(), kStoredAt + i});
  }
  return out;
}

// Sixteen mailboxes at random, at random times.
std::vector<ExportedDeposit> scattered(std::uint64_t count) {
  std::mt19937_64 random(2024);
  std::vector<ExportedDeposit> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t mailbox = random() % 16;
    out.push_back({mailbox_number(mailbox), entry_payload(), kStoredAt + random() % count});
  }
  return out;
}

// The same entries as an export lists them: each mailbox's together, in their order.
std::vector<ExportedDeposit> grouped(std::vector<ExportedDeposit> entries) {
  std::ranges::stable_sort(entries, {}, &ExportedDeposit::mailbox);
  return entries;
}

// One import into a fresh relay per iteration; making the list and releasing the relay are not
// timed.
void run_import(benchmark::State& state, const std::vector<ExportedDeposit>& listed) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ExportedDeposit> entries = listed;
    auto relay = std::make_unique<Relay>(300, kRetention, std::nullopt, 0, kRoomy);
    state.ResumeTiming();
    const auto imported = relay->import(std::move(entries));
    state.PauseTiming();
    if (!imported) state.SkipWithError("the import was refused");
    relay.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

const std::vector<ExportedDeposit>& listed(std::string_view order, std::uint64_t count) {
  static std::map<std::pair<std::string_view, std::uint64_t>, std::vector<ExportedDeposit>> lists;
  auto& list = lists[{order, count}];
  if (list.empty()) {
    if (order == "alternating") list = alternating(count);
    if (order == "alternating, grouped") list = grouped(alternating(count));
    if (order == "scattered") list = scattered(count);
    if (order == "scattered, grouped") list = grouped(scattered(count));
  }
  return list;
}

// Goal: within 3 times the grouped order of the same entries.
void BM_ImportAlternating(benchmark::State& state) {
  run_import(state, listed("alternating", static_cast<std::uint64_t>(state.range(0))));
}
void BM_ImportAlternating_bare_grouped(benchmark::State& state) {
  run_import(state, listed("alternating, grouped", static_cast<std::uint64_t>(state.range(0))));
}
BENCHMARK(BM_ImportAlternating)->Arg(kImported)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportAlternating_bare_grouped)->Arg(kImported)->Unit(benchmark::kMillisecond);

// Goal: within 3 times the grouped order of the same entries, and as much per entry at twice the
// number.
void BM_ImportRandomOrder(benchmark::State& state) {
  run_import(state, listed("scattered", static_cast<std::uint64_t>(state.range(0))));
}
void BM_ImportRandomOrder_bare_grouped(benchmark::State& state) {
  run_import(state, listed("scattered, grouped", static_cast<std::uint64_t>(state.range(0))));
}
BENCHMARK(BM_ImportRandomOrder)->Arg(kImported)->Arg(2 * kImported)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRandomOrder_bare_grouped)
    ->Arg(kImported)
    ->Arg(2 * kImported)
    ->Unit(benchmark::kMillisecond);
const bool kImportScale = bench::compare_scales("BM_ImportRandomOrder", "160000", "320000");

// --- deposits after the relay has seen a later time ---

constexpr std::uint64_t kHeld = 100'000;
constexpr std::int64_t kDepositsTimed = 10'000;

enum class Before { Nothing, EntryDatedAhead, ClockStepBack };

// Deposits into a mailbox of kHeld entries stored up to now; the mailbox grows by a tenth at most
// while timed. Before them, the relay may have imported an entry dated a day ahead, or stored one
// at now, after which the clock stepped back a second.
void run_deposits_into_full_mailbox(benchmark::State& state, Before before) {
  constexpr std::uint64_t kStart = 1'000'000;
  Relay relay(300, kRetention, std::nullopt, 0, kRoomy);
  const MailboxId full = open_request(0, 0).mailbox;
  std::vector<ExportedDeposit> held;
  held.reserve(kHeld);
  for (std::uint64_t i = 0; i < kHeld; ++i) {
    held.push_back({full, entry_payload(), kStart - kHeld + i});
  }
  if (!relay.import(std::move(held))) state.SkipWithError("the import was refused");
  std::uint64_t now = kStart;
  std::uint64_t next_id = 0;
  if (before == Before::EntryDatedAhead) {
    if (!relay.import({{mailbox_number(1), entry_payload(), now + 86'400}})) {
      state.SkipWithError("the import was refused");
    }
  } else if (before == Before::ClockStepBack) {
    if (!try_deposit(relay, open_request(now, next_id++), kPayload, now)) {
      state.SkipWithError("refused");
    }
    --now;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(try_deposit(relay, open_request(now, next_id++), kPayload, now));
  }
  state.SetItemsProcessed(state.iterations());
}

// Goal: within 1.5 times the ordinary deposit.
void BM_DepositAfterDatedAhead(benchmark::State& state) {
  run_deposits_into_full_mailbox(state, Before::EntryDatedAhead);
}
void BM_DepositAfterDatedAhead_bare_ordinary(benchmark::State& state) {
  run_deposits_into_full_mailbox(state, Before::Nothing);
}
void BM_DepositAfterClockStepBack(benchmark::State& state) {
  run_deposits_into_full_mailbox(state, Before::ClockStepBack);
}
void BM_DepositAfterClockStepBack_bare_ordinary(benchmark::State& state) {
  run_deposits_into_full_mailbox(state, Before::Nothing);
}
BENCHMARK(BM_DepositAfterDatedAhead)->Iterations(kDepositsTimed);
BENCHMARK(BM_DepositAfterDatedAhead_bare_ordinary)->Iterations(kDepositsTimed);
BENCHMARK(BM_DepositAfterClockStepBack)->Iterations(kDepositsTimed);
BENCHMARK(BM_DepositAfterClockStepBack_bare_ordinary)->Iterations(kDepositsTimed);

// --- memory after a flood has passed ---

struct Flood {
  std::size_t peak = 0;
  std::size_t swept = 0;
};

// What the heap holds beyond `before`.
std::size_t held_since(std::size_t before) {
  const std::size_t now = bench::heap_in_use();
  return now > before ? now - before : 0;
}

// `count` deposits of 100 bytes, each into a mailbox of its own, within one replay window; then a
// sweep once all have expired and left the window. The relay's heap at the flood's height, and
// after the sweep; nothing when the relay refused a deposit or kept anything.
Flood flood_then_sweep(std::uint64_t count) {
  static std::map<std::uint64_t, Flood> measured;
  if (const auto found = measured.find(count); found != measured.end()) return found->second;
  const std::size_t before = bench::heap_in_use();
  Flood flood;
  {
    Relay relay(300, kRetention, std::nullopt, 0);
    std::uint64_t now = kStoredAt;
    for (std::uint64_t i = 0; i < count; ++i) {
      RelayRequest request = open_request(now, i);
      request.mailbox = mailbox_number(i);
      if (!try_deposit(relay, request, kPayload, now)) return {};
      if (i % 10'000 == 9'999) ++now;
    }
    flood.peak = held_since(before);
    relay.sweep(now + kRetention + 302);
    if (!relay.deposits().empty() || !relay.seen().empty()) return {};
    flood.swept = held_since(before);
  }
  return measured[count] = flood;
}

void report_flood(benchmark::State& state, std::size_t Flood::*figure) {
  const Flood flood = flood_then_sweep(static_cast<std::uint64_t>(state.range(0)));
  if (flood.peak == 0) state.SkipWithError("the flood was refused or not swept whole");
  bench::report_bytes(state, flood.*figure);
}

// Goal: at most 0.05 of the peak.
void BM_RelayHeapAfterFloodSwept(benchmark::State& state) {
  report_flood(state, &Flood::swept);
}
void BM_RelayHeapAfterFloodSwept_bare_peak(benchmark::State& state) {
  report_flood(state, &Flood::peak);
}
BENCHMARK(BM_RelayHeapAfterFloodSwept)->Arg(500'000)->Arg(1'000'000)->Iterations(1);
BENCHMARK(BM_RelayHeapAfterFloodSwept_bare_peak)->Arg(500'000)->Arg(1'000'000)->Iterations(1);

}  // namespace
