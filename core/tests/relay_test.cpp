/*
 * Tests the relay's admission of requests, its store of mailbox deposits and its per-mailbox
 * bounds. A request is admitted only if its timestamp lies within the relay's skew of now, its
 * proof-of-work nonce solves the challenge at the relay's difficulty, its capability tag matches
 * when the relay holds a key, and its digest is not already in the replay cache. Admitted deposits
 * queue per mailbox; peek reads them, pull reads and removes them, and sweep, export and import
 * manage them over time. The helpers build requests the way a client does: solve the challenge
 * first, then compute the tag over the same fields plus the nonce. Several tests run random
 * operations against a plain std::map model and compare the relay's state with it after every
 * step; Snapshot and RelayView check that a refused request leaves the state as it was.
 */
#include "vostrel/relay.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>

#include "state_views.hpp"
#include "test_support.hpp"
#include "vostrel/crypto.hpp"
#include "vostrel/directory.hpp"
#include "vostrel/identity.hpp"
#include "vostrel/internal/relay.hpp"
#include "vostrel/offline.hpp"
#include "vostrel/outbox.hpp"
#include "vostrel/pow.hpp"

using namespace vostrel;
using namespace vostrel::relay;
using vostrel::test::bytes_of;
using vostrel::test::filled;
using vostrel::test::hex;
using vostrel::test::hex_array;

namespace {

// Used for the clock edges and for a max_skew so large that no timestamp is ever stale, so age and
// distance arithmetic is tested without wrap-around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFixtureRequestId = 305419896;  // 0x12345678
// The relay's key and a stranger's key differ in every byte, so a tag made with the stranger's key
// cannot match.
const Key32 kTestKey = filled<32>(0xC4);
const Key32 kStrangerKey = filled<32>(0x3B);
// A second mailbox, used to show that bounds, sweeps and exports treat mailboxes separately.
const MailboxId kTestMailbox = filled<32>(0xA5);
const MailboxId kOtherMailbox = filled<32>(0x5A);

// A relay with max_skew 300 that checks capability tags; the constructor takes max_skew,
// retention, key and difficulty in that order.
Relay keyed_relay(std::uint64_t retention = 1000, std::uint8_t difficulty = 8) {
  return Relay(300, retention, kTestKey, difficulty);
}
// No key, so the relay accepts any capability bytes, but it still checks the timestamp window, the
// proof of work and the replay cache.
Relay open_relay(std::uint64_t max_skew = 300, std::uint8_t difficulty = 8) {
  return Relay(max_skew, 1000, std::nullopt, difficulty);
}

// A request as a client builds it, with the nonce that solve finds at difficulty 8 unless one is
// given, and a tag only when a key is given.
RelayRequest hand_built(RelayOp op, const std::optional<Key32>& key, std::uint64_t timestamp,
                        std::uint64_t request_id, ByteView payload,
                        std::optional<std::uint64_t> nonce = std::nullopt,
                        const MailboxId& mailbox = kTestMailbox) {
  // A caller passes a nonce (0 in these tests) to get a request whose work falls short of a relay
  // at a higher difficulty.
  if (!nonce) {
    // Solved at difficulty 8 to match the default difficulty of keyed_relay and open_relay; relays
    // at difficulty 0 accept it as well.
    nonce = pow::solve(pow_challenge(op, mailbox, timestamp, request_id, payload), 8);
    if (!nonce) throw Panic("the fixture's solve found no nonce");
  }
  // The capability starts zeroed and stays so in open mode; test 154 relies on this.
  RelayRequest request{mailbox, Key32{}, timestamp, request_id, *nonce};
  if (key) {
    // The tag is computed after the nonce is known because it covers the nonce together with the
    // op, mailbox, timestamp, request id and payload.
    request.capability =
        compute_capability(*key, op, mailbox, timestamp, request_id, *nonce, payload);
  }
  return request;
}

// The checks' request fixture: the test mailbox, the relay's key and the fixed request id.
RelayRequest fixture(RelayOp op, std::uint64_t timestamp, ByteView payload = {},
                     const MailboxId& mailbox = kTestMailbox) {
  // The request id is fixed, so two fixtures with the same op, timestamp, payload and mailbox have
  // the same digest. This is why the helpers below pass a new `now` on every call: a repeated
  // timestamp for the same op would be refused as a replay.
  return hand_built(op, kTestKey, timestamp, kFixtureRequestId, payload, std::nullopt, mailbox);
}

// Turns a result into nullopt on success or its error otherwise, so one EXPECT_EQ covers both
// admitted and refused cases.
std::optional<RelayError> refusal(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::vector<Bytes> payloads_of(std::initializer_list<std::string_view> texts) {
  std::vector<Bytes> out;
  for (const auto text : texts) out.push_back(bytes_of(text));
  return out;
}

// Copies both maps whole, so equality means no deposit and no replay-cache entry was added,
// removed or changed.
struct Snapshot {
  Relay::Deposits deposits;
  Relay::Seen seen;
  explicit Snapshot(const Relay& relay) : deposits(relay.deposits()), seen(relay.seen()) {}
  bool operator==(const Snapshot&) const = default;
};

void deposit_ok(Relay& relay, std::string_view payload, std::uint64_t now,
                const MailboxId& mailbox = kTestMailbox) {
  // The payload text is bound into the request and the same text is stored, so the tag and the
  // challenge match what is deposited.
  const auto result = try_deposit(relay, fixture(RelayOp::Deposit, now, as_bytes(payload), mailbox),
                                  bytes_of(payload), now);
  // An ASSERT inside a void helper ends only this helper, not the calling test; the failure is
  // still recorded.
  ASSERT_TRUE(result.has_value()) << result.error();
}

std::vector<Bytes> peek_ok(Relay& relay, std::uint64_t now) {
  // Peek and pull requests carry no payload. A refusal is recorded with ADD_FAILURE and an empty
  // list is returned, so the caller's comparison still runs.
  auto result = try_peek(relay, fixture(RelayOp::Peek, now), now);
  if (!result) ADD_FAILURE() << "peek refused: " << result.error();
  return result ? std::move(*result) : std::vector<Bytes>{};
}

std::vector<Bytes> pull_ok(Relay& relay, std::uint64_t now,
                           const MailboxId& mailbox = kTestMailbox) {
  auto result = try_pull(relay, fixture(RelayOp::Pull, now, {}, mailbox), now);
  if (!result) ADD_FAILURE() << "pull refused: " << result.error();
  return result ? std::move(*result) : std::vector<Bytes>{};
}

}  // namespace

// --- admission ---

TEST(relay, wrong_capability_is_rejected) {
  Relay relay = keyed_relay();
  RelayRequest request = fixture(RelayOp::Deposit, 10000, as_bytes("x"));
  // Flipping one byte of an otherwise valid tag is enough for the relay to refuse the deposit.
  request.capability[0] ^= 0xFF;
  ASSERT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10000)), RelayError::BadCapability);
}

TEST(relay, capability_comparison_sees_every_byte) {
  EXPECT_TRUE(capability_matches(kTestKey, kTestKey));
  // First, middle and last byte: a comparison that stops early or skips part of the key would miss
  // one of these.
  for (std::size_t at : {0u, 16u, 31u}) {
    Key32 presented = kTestKey;
    presented[at] ^= 0x01;
    EXPECT_FALSE(capability_matches(kTestKey, presented)) << "byte " << at;
  }
}

TEST(relay, a_stranger_without_the_key_cannot_deposit) {
  Relay relay = keyed_relay();
  // The tag is well formed but made under another key, so it is refused for the tag and not for
  // any other check.
  const RelayRequest request = hand_built(RelayOp::Deposit, kStrangerKey, 10000, 1, as_bytes("x"));
  ASSERT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10000)), RelayError::BadCapability);
}

TEST(relay, bad_pow_is_rejected) {
  Relay relay = keyed_relay(1000, 16);
  // Nonce 0 with a correct tag over it, so difficulty 16 is the only check this request is
  // expected to fail.
  const RelayRequest request = hand_built(RelayOp::Deposit, kTestKey, 10000, 1, as_bytes("x"), 0);
  ASSERT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10000)), RelayError::BadPow);
}

TEST(relay, stale_timestamp_is_rejected) {
  Relay relay = keyed_relay();
  const RelayRequest request = fixture(RelayOp::Deposit, 10000, as_bytes("x"));
  // 10301 - 10000 = 301, one second past max_skew 300.
  ASSERT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10301)), RelayError::Stale);
}

TEST(relay, replay_of_the_same_request_is_rejected) {
  Relay relay = keyed_relay();
  const RelayRequest request = fixture(RelayOp::Deposit, 10000, as_bytes("x"));
  const auto first = try_deposit(relay, request, bytes_of("x"), 10000);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The first deposit succeeded, and the identical request (same digest) is refused even though
  // nothing else about it is wrong.
  ASSERT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10000)), RelayError::Replay);
}

TEST(relay, open_mode_accepts_any_capability_but_still_needs_pow) {
  Relay relay = open_relay();
  const RelayRequest request = hand_built(RelayOp::Deposit, std::nullopt, 10000, 1, as_bytes("x"));
  ASSERT_EQ(request.capability, Key32{});
  const auto result = try_deposit(relay, request, bytes_of("x"), 10000);
  ASSERT_TRUE(result.has_value()) << result.error();
}

// build_request picks its own request id and nonce and returns an optional; both requests are used
// as they come.
TEST(relay, build_helpers_produce_accepted_requests) {
  Relay relay = keyed_relay();
  const auto deposit =
      build_request(RelayOp::Deposit, kTestKey, kTestMailbox, 10000, as_bytes("hi"));
  ASSERT_TRUE(deposit.has_value());
  const auto pull = build_request(RelayOp::Pull, kTestKey, kTestMailbox, 10001, {});
  ASSERT_TRUE(pull.has_value());
  const auto deposited = try_deposit(relay, *deposit, bytes_of("hi"), 10000);
  ASSERT_TRUE(deposited.has_value()) << deposited.error();
  const auto pulled = try_pull(relay, *pull, 10001);
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  // The pull at 10001 is a separate request, so it is not a replay of the deposit at 10000.
  ASSERT_EQ(*pulled, payloads_of({"hi"}));
}

// --- store ---

TEST(relay, valid_deposit_then_pull_roundtrips_and_burns) {
  Relay relay = keyed_relay();
  deposit_ok(relay, "ciphertext", 10000);
  ASSERT_EQ(pull_ok(relay, 10001), payloads_of({"ciphertext"}));
  // The first pull removed the entry, so a later pull finds the mailbox empty.
  ASSERT_TRUE(pull_ok(relay, 10002).empty());
}

TEST(relay, peek_reads_without_burning) {
  Relay relay = keyed_relay();
  deposit_ok(relay, "dir-record", 10000);
  // Each peek uses a new timestamp so the fixture's digest differs; repeating 10001 would be
  // refused as a replay.
  ASSERT_EQ(peek_ok(relay, 10001), payloads_of({"dir-record"}));
  ASSERT_EQ(peek_ok(relay, 10002), payloads_of({"dir-record"}));
  ASSERT_EQ(pull_ok(relay, 10003), payloads_of({"dir-record"}));
  // After the pull the mailbox is empty, so a peek returns nothing.
  ASSERT_TRUE(peek_ok(relay, 10004).empty());
}

TEST(relay, expired_deposits_are_not_returned_and_swept) {
  // Retention 100: at now 10200 the deposit from 10000 is 200 seconds old and is no longer
  // returned.
  Relay relay = keyed_relay(100);
  deposit_ok(relay, "old", 10000);
  ASSERT_TRUE(pull_ok(relay, 10200).empty());
  relay.sweep(10200);
  // The pull or the sweep has removed the mailbox, leaving the store empty.
  ASSERT_TRUE(relay.deposits().empty());
}

TEST(relay, export_import_preserves_entries) {
  Relay relay = keyed_relay();
  deposit_ok(relay, "persist", 10000);
  std::vector<ExportedDeposit> exported = relay.export_entries();
  ASSERT_EQ(exported.size(), 1u);
  Relay second = keyed_relay();
  // The second relay receives the entries under its own state; its replay cache starts empty, so
  // the pull is admitted.
  ASSERT_TRUE(second.import(std::move(exported)));
  ASSERT_EQ(pull_ok(second, 10001), payloads_of({"persist"}));
}

// --- beyond the scenarios ---

TEST(relay, bound_strings_match_known_answers) {
  // Layouts computed independently of this code base.
  constexpr std::uint64_t timestamp = 0x0102030405060708ULL;
  // Each field is given distinct byte values so that a misplaced or reordered field changes the
  // expected bytes.
  constexpr std::uint64_t nonce = 0x1122334455667788ULL;
  const auto challenge =
      pow_challenge(RelayOp::Deposit, kTestMailbox, timestamp, kFixtureRequestId, as_bytes("x"));
  EXPECT_EQ(Bytes(challenge.begin(), challenge.end()),
            hex("01a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5010203040506"
                "070800000000123456782d711642b726b04401627ca9fbac32f5c8530fb1903cc4db0225871792"
                "1a4881"));
  EXPECT_EQ(compute_capability(kTestKey, RelayOp::Deposit, kTestMailbox, timestamp,
                               kFixtureRequestId, nonce, as_bytes("x")),
            hex_array<32>("350580943b6e84e81dfec6aef76a68ccc2b7e3e82795fe7147a1e9ea395c8b85"));
  EXPECT_EQ(compute_capability(kTestKey, RelayOp::Pull, kTestMailbox, timestamp, kFixtureRequestId,
                               nonce, {}),
            hex_array<32>("83114fd5f788f7a8430943fd67f0f1c9b35c8b5f8cea60bbbb61c28974bba746"));

  // A nonzero capability, then a zeroed one, give the same digest; this is why a forged tag cannot
  // make a new digest that slips past the replay cache.
  RelayRequest request{kTestMailbox, filled<32>(0x77), timestamp, kFixtureRequestId, nonce};
  const auto deposit_digest =
      hex_array<32>("f5eaf59771aa939bf573885e2b62c63d327b2abb7b04a6f01e52dabf326f3605");
  EXPECT_EQ(request_digest(RelayOp::Deposit, request, as_bytes("x")), deposit_digest);
  request.capability = Key32{};
  EXPECT_EQ(request_digest(RelayOp::Deposit, request, as_bytes("x")), deposit_digest)
      << "the capability is not part of the digest";
  // The op is part of the digest, so a pull over the same fields digests differently from the
  // deposit.
  EXPECT_EQ(request_digest(RelayOp::Pull, request, {}),
            hex_array<32>("cae58aafa6c2ea38a32aa9dc18efb7f9174c1d4eb31ba5c2e83031138da94d83"));
  // The SHA-256 of empty input, a published test vector, checks the hash primitive the other
  // layouts rest on.
  EXPECT_EQ(crypto::sha256({}),
            hex_array<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(relay, errors_print_their_names) {
  const std::pair<RelayError, std::string_view> names[] = {
      {RelayError::Stale, "Stale"},       {RelayError::BadCapability, "BadCapability"},
      {RelayError::BadPow, "BadPow"},     {RelayError::Replay, "Replay"},
      {RelayError::TooLarge, "TooLarge"}, {RelayError::Full, "Full"}};
  // Both to_string and operator<< are checked, since error messages in the tests come from the
  // stream form.
  for (const auto& [error, name] : names) {
    EXPECT_EQ(to_string(error), name);
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), name);
  }
  // The numeric values of the later enumerators are fixed, so reordering the enums fails this
  // test.
  EXPECT_EQ(static_cast<int>(RelayError::Replay), 3);
  EXPECT_EQ(static_cast<int>(RelayError::TooLarge), 4);
  EXPECT_EQ(static_cast<int>(RelayError::Full), 5);
  EXPECT_EQ(static_cast<int>(RelayOp::Peek), 3);
}

TEST(relay, window_edges_are_inclusive) {
  // With max_skew 300 and now 10000 the admitted window is 9700 to 10300 inclusive; 9699 and 10301
  // lie one second outside. 0 and kMax check that the distance is computed without wrapping.
  const std::pair<std::uint64_t, std::optional<RelayError>> cases[] = {
      {9700, std::nullopt},      {10300, std::nullopt},      {10000, std::nullopt},
      {9699, RelayError::Stale}, {10301, RelayError::Stale}, {0, RelayError::Stale},
      {kMax, RelayError::Stale}};
  for (const auto& [timestamp, expected] : cases) {
    Relay relay = keyed_relay();
    const RelayRequest request = fixture(RelayOp::Deposit, timestamp, as_bytes("x"));
    EXPECT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10000)), expected)
        << "timestamp " << timestamp;
    // Only an admitted request leaves a digest in the replay cache; a stale one leaves none.
    EXPECT_EQ(relay.seen().size(), expected ? 0u : 1u);
  }
}

TEST(relay, refused_requests_leave_no_trace_and_are_judged_afresh) {
  Relay relay = keyed_relay();
  // An existing deposit, so the snapshot holds a mailbox and a cache entry that a refusal must not
  // disturb.
  deposit_ok(relay, "already here", 9990);
  const Snapshot before(relay);

  // Too far ahead now, admitted once now comes within the window.
  const RelayRequest early = fixture(RelayOp::Deposit, 10400, as_bytes("x"));
  // 10400 - 10000 = 400 > 300, so it is refused now and accepted at 10100, where the distance is
  // exactly 300.
  ASSERT_EQ(refusal(try_deposit(relay, early, bytes_of("x"), 10000)), RelayError::Stale);
  ASSERT_EQ(Snapshot(relay), before);

  // A forged tag leaves no digest behind, so the genuine request (same digest) still passes.
  const RelayRequest genuine = fixture(RelayOp::Deposit, 10000, as_bytes("y"));
  RelayRequest forged = genuine;
  forged.capability[31] ^= 0x01;
  // Refused twice with BadCapability rather than Replay the second time, which shows the first
  // refusal recorded no digest.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(refusal(try_deposit(relay, forged, bytes_of("y"), 10000)), RelayError::BadCapability);
    ASSERT_EQ(Snapshot(relay), before);
  }

  // A difficulty-16 relay with nonce 0: the work check also records nothing, on each attempt.
  Relay hard = keyed_relay(1000, 16);
  const RelayRequest weak = hand_built(RelayOp::Deposit, kTestKey, 10000, 1, as_bytes("x"), 0);
  const Snapshot hard_before(hard);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(refusal(try_deposit(hard, weak, bytes_of("x"), 10000)), RelayError::BadPow);
    ASSERT_EQ(Snapshot(hard), hard_before);
  }

  ASSERT_TRUE(try_deposit(relay, genuine, bytes_of("y"), 10000).has_value());
  ASSERT_TRUE(try_deposit(relay, early, bytes_of("x"), 10100).has_value());
  // Pull returns entries in the order they were deposited, across all three admissions.
  EXPECT_EQ(pull_ok(relay, 10101), payloads_of({"already here", "y", "x"}));
}

TEST(relay, a_deposit_request_presented_as_a_pull_is_refused) {
  Relay keyed = keyed_relay();
  deposit_ok(keyed, "kept", 10000);
  const Snapshot keyed_before(keyed);
  const RelayRequest deposit = fixture(RelayOp::Deposit, 10001, as_bytes("x"));
  // The op is part of what the tag covers, so a deposit's tag does not match when the same request
  // is presented as a pull or a peek.
  EXPECT_EQ(refusal(try_pull(keyed, deposit, 10001)), RelayError::BadCapability);
  EXPECT_EQ(refusal(try_peek(keyed, deposit, 10001)), RelayError::BadCapability);
  EXPECT_EQ(Snapshot(keyed), keyed_before);

  // For this fixture the deposit's nonce does not meet difficulty 8 for the pull's challenge.
  Relay open = open_relay();
  const RelayRequest open_deposit =
      hand_built(RelayOp::Deposit, std::nullopt, 10001, kFixtureRequestId, as_bytes("x"));
  // In open mode there is no tag to check, but the op is part of the work challenge, so the
  // deposit's nonce is judged against the pull's challenge.
  EXPECT_EQ(refusal(try_pull(open, open_deposit, 10001)), RelayError::BadPow);
  EXPECT_TRUE(open.seen().empty());
}

TEST(relay, open_mode_digest_ignores_the_capability_bytes) {
  Relay relay = open_relay();
  RelayRequest request = hand_built(RelayOp::Deposit, std::nullopt, 10000, 7, as_bytes("x"));
  ASSERT_TRUE(try_deposit(relay, request, bytes_of("x"), 10000).has_value());
  // Changing the capability bytes does not change the digest, so in open mode the request is still
  // a replay.
  request.capability = filled<32>(0xEE);
  EXPECT_EQ(refusal(try_deposit(relay, request, bytes_of("x"), 10000)), RelayError::Replay);
  // The replay stored nothing; the mailbox still holds the single first entry.
  EXPECT_EQ(relay.deposits().at(kTestMailbox).entries.size(), 1u);
}

TEST(relay, separately_built_requests_are_both_admitted) {
  Relay relay = keyed_relay();
  const auto first = build_request(RelayOp::Deposit, kTestKey, kTestMailbox, 10000, as_bytes("hi"));
  const auto second =
      build_request(RelayOp::Deposit, kTestKey, kTestMailbox, 10000, as_bytes("hi"));
  ASSERT_TRUE(first && second);
  // build_request gives each request its own id, so identical content at the same timestamp has
  // two digests and both are admitted.
  ASSERT_NE(first->request_id, second->request_id);
  ASSERT_TRUE(try_deposit(relay, *first, bytes_of("hi"), 10000).has_value());
  ASSERT_TRUE(try_deposit(relay, *second, bytes_of("hi"), 10000).has_value());
  const auto peek = build_request(RelayOp::Peek, std::nullopt, kTestMailbox, 10000, {});
  ASSERT_TRUE(peek.has_value());
  // With no key, build_request leaves the capability zeroed but still solves the challenge at
  // kBuildRequestDifficulty.
  EXPECT_EQ(peek->capability, Key32{});
  EXPECT_TRUE(pow::verify(pow_challenge(RelayOp::Peek, kTestMailbox, 10000, peek->request_id, {}),
                          kBuildRequestDifficulty, peek->pow_nonce));
}

TEST(relay, largest_max_skew_is_never_stale_nor_pruned) {
  // With max_skew kMax no timestamp is stale, and the replay horizon cannot exceed kMax, so
  // nothing is ever far enough to prune.
  Relay relay = open_relay(kMax);
  const auto admit = [&](std::uint64_t timestamp, std::uint64_t now) {
    // The same request id at three timestamps gives three distinct digests.
    const RelayRequest request = hand_built(RelayOp::Deposit, std::nullopt, timestamp, 1, {});
    return relay.check_request(RelayOp::Deposit, request, {}, now).has_value();
  };
  EXPECT_TRUE(admit(0, kMax));
  EXPECT_TRUE(admit(kMax, 0));
  EXPECT_TRUE(admit(kMax / 2, 0));
  relay.sweep(0);
  relay.sweep(kMax);
  // The sweeps at both ends of the clock removed none of the three entries.
  EXPECT_EQ(relay.seen().size(), 3u);
}

TEST(relay, replay_cache_keeps_exactly_the_horizon_in_both_directions) {
  // max_skew 300 gives the horizon 301. Two entries: A at 10000 and B at 10300, both admitted at
  // now 10000; then the cache is pruned at `now`, by an admission or by a sweep.
  struct Case {
    std::uint64_t now;
    bool keeps_a;
    bool keeps_b;
  };
  // Worked edges with horizon 301: A at 10000 goes once |now - 10000| reaches 302, at 10302 or
  // 9698; B at 10300 goes at 10602 or 9998, and stays at 9999 (distance 301).
  const Case cases[] = {{10301, true, true},   {10302, false, true}, {10601, false, true},
                        {10602, false, false}, {9999, true, true},   {9998, true, false},
                        {9699, true, false},   {9698, false, false}};
  for (const bool by_sweep : {false, true}) {
    for (const Case& c : cases) {
      // Difficulty 0, so the nonce solved at 8 is not what is being tested here.
      Relay relay = open_relay(300, 0);
      const RelayRequest a = hand_built(RelayOp::Pull, std::nullopt, 10000, 1, {});
      const RelayRequest b = hand_built(RelayOp::Pull, std::nullopt, 10300, 2, {});
      ASSERT_TRUE(relay.check_request(RelayOp::Pull, a, {}, 10000).has_value());
      ASSERT_TRUE(relay.check_request(RelayOp::Pull, b, {}, 10000).has_value());
      if (by_sweep) {
        relay.sweep(c.now);
      } else {
        // The probe's timestamp equals now, so it is never stale; its admission prunes the cache
        // at that now before recording its own digest.
        const RelayRequest probe = hand_built(RelayOp::Pull, std::nullopt, c.now, 3, {});
        ASSERT_TRUE(relay.check_request(RelayOp::Pull, probe, {}, c.now).has_value());
      }
      const auto digest_a = request_digest(RelayOp::Pull, a, {});
      const auto digest_b = request_digest(RelayOp::Pull, b, {});
      EXPECT_EQ(relay.seen().contains(digest_a), c.keeps_a) << c.now << (by_sweep ? " sweep" : "");
      EXPECT_EQ(relay.seen().contains(digest_b), c.keeps_b) << c.now << (by_sweep ? " sweep" : "");
      if (relay.seen().contains(digest_b)) {
        // The cache stores the request's timestamp (10300), not the time it was admitted (10000),
        // and pruning keeps that value.
        EXPECT_EQ(relay.seen().at(digest_b), 10300u);
      }
    }
  }
}

TEST(relay, a_replay_keeps_the_pruning_it_caused) {
  Relay relay = open_relay(300, 0);
  const RelayRequest old = hand_built(RelayOp::Pull, std::nullopt, 10000, 1, {});
  const RelayRequest ahead = hand_built(RelayOp::Pull, std::nullopt, 10100, 2, {});
  ASSERT_TRUE(relay.check_request(RelayOp::Pull, old, {}, 10000).has_value());
  ASSERT_TRUE(relay.check_request(RelayOp::Pull, ahead, {}, 10000).has_value());
  // At 10302 the old entry (distance 302) is pruned before the replay is found, and the pruning
  // stays even though the request is refused.
  EXPECT_EQ(refusal(relay.check_request(RelayOp::Pull, ahead, {}, 10302)), RelayError::Replay);
  // Only the ahead entry remains: old was pruned, and the refused replay added nothing.
  EXPECT_EQ(relay.seen().size(), 1u);
  EXPECT_TRUE(relay.seen().contains(request_digest(RelayOp::Pull, ahead, {})));
}

TEST(relay, pruning_matches_a_full_scan_of_the_cache) {
  // The ordered index must remove exactly what a walk over every entry would.
  vostrel::test::XorShift random(2024);
  for (const std::uint64_t max_skew : {std::uint64_t{0}, std::uint64_t{5}, kMax - 1, kMax}) {
    Relay relay = open_relay(max_skew, 0);
    std::map<RequestDigest, std::uint64_t> model;
    // Pruning uses a horizon of max_skew + 1, held at kMax so that the addition cannot overflow.
    const std::uint64_t horizon = max_skew == kMax ? kMax : max_skew + 1;
    const auto far = [&](std::uint64_t ts, std::uint64_t now) {
      return (ts > now ? ts - now : now - ts) > horizon;
    };
    for (std::uint64_t step = 0; step < 400; ++step) {
      // One step in three works near the top of the range, where a wrapping subtraction would give
      // wrong distances.
      const std::uint64_t base = (random.next() % 3 == 0) ? kMax - 20 : 1000;
      const std::uint64_t now = base + random.next() % 20;
      const std::uint64_t timestamp = base + random.next() % 20;
      if (random.next() % 8 == 0) {
        relay.sweep(now);
        std::erase_if(model, [&](const auto& entry) { return far(entry.second, now); });
      } else {
        const RelayRequest request =
            hand_built(RelayOp::Peek, std::nullopt, timestamp, random.next() % 50, {}, 0);
        const auto result = relay.check_request(RelayOp::Peek, request, {}, now);
        // Staleness uses max_skew itself, while pruning uses the wider horizon.
        const bool stale = (timestamp > now ? timestamp - now : now - timestamp) > max_skew;
        // The model prunes only when the request is not stale, matching a relay in which a stale
        // refusal prunes nothing.
        if (!stale) {
          std::erase_if(model, [&](const auto& entry) { return far(entry.second, now); });
          const auto digest = request_digest(RelayOp::Peek, request, {});
          const bool replay = model.contains(digest);
          ASSERT_EQ(refusal(result), replay ? std::optional(RelayError::Replay) : std::nullopt);
          if (!replay) model.emplace(digest, timestamp);
        } else {
          ASSERT_EQ(refusal(result), RelayError::Stale);
        }
      }
      ASSERT_EQ(relay.seen().size(), model.size()) << "max_skew " << max_skew << " step " << step;
      for (const auto& [digest, timestamp_seen] : model) {
        ASSERT_EQ(relay.seen().at(digest), timestamp_seen);
      }
    }
  }
}

TEST(relay, sweeps_pulls_and_imports_match_a_full_scan_of_the_store) {
  // The index of mailboxes by their oldest entry must let a sweep drop exactly what a walk over
  // every queue would, also when time runs backwards and imports bring older entries; and each
  // mailbox's usage must stay what a count of its entries and their bytes gives.
  constexpr std::uint64_t kRetention = 100;
  vostrel::test::XorShift random(77);
  // max_skew kMax so no request is stale, no key and difficulty 0, so every deposit and pull below
  // is admitted and only the store is tested.
  Relay relay(kMax, kRetention, std::nullopt, 0);
  std::map<MailboxId, std::vector<StoredDeposit>> model;
  const MailboxId mailboxes[] = {kTestMailbox, kOtherMailbox, filled<32>(0x01), filled<32>(0x02)};
  const auto live = [&](const StoredDeposit& entry, std::uint64_t now) {
    // Age is held at zero for entries stored after now, and retention is inclusive: an entry
    // exactly retention seconds old is live.
    return (now > entry.stored_at ? now - entry.stored_at : 0) <= kRetention;
  };
  std::uint64_t request_id = 0;
  for (std::uint64_t step = 0; step < 2000; ++step) {
    const MailboxId& mailbox = mailboxes[random.next() % 4];
    const std::uint64_t now = random.next() % 400;
    // Lengths cycle from 0 to 12, so empty payloads are stored and counted too.
    const Bytes payload(step % 13, static_cast<std::uint8_t>(step));
    switch (random.next() % 8) {
      case 0:
      case 1:
      case 2: {
        const RelayRequest request{mailbox, Key32{}, now, ++request_id, 0};
        ASSERT_TRUE(try_deposit(relay, request, payload, now).has_value());
        model[mailbox].push_back({payload, now});
        break;
      }
      case 3: {
        std::vector<ExportedDeposit> entries;
        for (std::uint64_t i = random.next() % 4; i > 0; --i) {
          const MailboxId& into = random.next() % 2 ? mailbox : mailboxes[random.next() % 4];
          // Imported entries get random dates, often older than what the mailbox already holds,
          // yet the model appends them in list order.
          entries.push_back({into, payload, random.next() % 400});
          model[into].push_back({payload, entries.back().stored_at});
        }
        ASSERT_TRUE(relay.import(std::move(entries)));
        break;
      }
      case 4: {
        const RelayRequest request{mailbox, Key32{}, now, ++request_id, 0};
        const auto pulled = try_pull(relay, request, now);
        ASSERT_TRUE(pulled.has_value());
        std::vector<Bytes> expected;
        for (const StoredDeposit& entry : model[mailbox]) {
          if (live(entry, now)) expected.push_back(entry.payload);
        }
        // A pull returns only the live entries but removes the whole mailbox, expired entries
        // included.
        model.erase(mailbox);
        ASSERT_EQ(*pulled, expected) << "step " << step;
        break;
      }
      default:
        relay.sweep(now);
        for (auto queue = model.begin(); queue != model.end();) {
          std::erase_if(queue->second,
                        [&](const StoredDeposit& entry) { return !live(entry, now); });
          queue = queue->second.empty() ? model.erase(queue) : std::next(queue);
        }
    }
    ASSERT_EQ(relay.deposits().size(), model.size()) << "step " << step;
    for (const auto& [id, queue] : model)
      ASSERT_EQ(relay.deposits().at(id).entries, queue) << "step " << step;
    for (const MailboxId& id : mailboxes) {
      MailboxUsage held;
      // model[id] inserts an empty queue for a mailbox the model does not hold, so usage is
      // checked to be zero for absent mailboxes as well.
      for (const StoredDeposit& entry : model[id])
        held = {held.entries + 1, held.bytes + entry.payload.size()};
      ASSERT_EQ(relay.usage(id), held) << "step " << step;
    }
    // Drops the empty queues just inserted, so the size comparison on the next step counts only
    // mailboxes that hold entries.
    std::erase_if(model, [](const auto& queue) { return queue.second.empty(); });
  }
}

TEST(relay, retention_is_inclusive_and_future_deposits_are_fresh) {
  Relay relay = keyed_relay(1000);
  deposit_ok(relay, "edge", 10000);
  // 11000 - 10000 = 1000 equals the retention, so the entry is still returned.
  EXPECT_EQ(peek_ok(relay, 11000), payloads_of({"edge"})) << "exactly the retention old";
  EXPECT_TRUE(peek_ok(relay, 11001).empty()) << "one second past the retention";
  // A peek skips an expired entry without removing it.
  EXPECT_EQ(relay.deposits().at(kTestMailbox).entries.size(), 1u) << "expired but still held";
  // A now before stored_at counts as zero seconds old, so the entry is returned; timestamp 9990
  // also gives a new digest.
  EXPECT_EQ(peek_ok(relay, 9990), payloads_of({"edge"})) << "stored_at after now is zero old";

  // At 11000 the entry is exactly retention old, so the sweep keeps it.
  relay.sweep(11000);
  EXPECT_EQ(relay.deposits().size(), 1u);
  EXPECT_TRUE(pull_ok(relay, 11001).empty());
  EXPECT_TRUE(relay.deposits().empty()) << "a pull removes a mailbox of expired entries";
  EXPECT_TRUE(pull_ok(relay, 11002).empty());

  deposit_ok(relay, "late", 20000);
  // 21001 - 20000 = 1001 > 1000, so the sweep empties the store.
  relay.sweep(21001);
  EXPECT_TRUE(relay.deposits().empty());
}

TEST(relay, retention_holds_at_both_ends_of_the_clock) {
  struct Case {
    std::uint64_t retention;
    std::uint64_t stored_at;
    std::uint64_t now;
    bool live;
  };
  // Retention kMax keeps an entry kMax old, while kMax - 1 drops it; retention 0 keeps only
  // entries with zero age, including those dated after now.
  const Case cases[] = {
      {kMax, 0, kMax, true},           {kMax - 1, 0, kMax, false},
      {1000, kMax - 1000, kMax, true}, {1000, kMax - 1001, kMax, false},
      {0, kMax, kMax, true},           {0, kMax, 0, true},  // stored after now: zero old
      {1000, 0, kMax, false},
  };
  for (const Case& c : cases) {
    Relay relay(kMax, c.retention, std::nullopt, 0);
    ASSERT_TRUE(relay.import({{kTestMailbox, bytes_of("entry"), c.stored_at}}));
    // max_skew kMax admits a peek at any now, and difficulty 0 accepts nonce 0.
    const RelayRequest peek = hand_built(RelayOp::Peek, std::nullopt, c.now, 1, {}, 0);
    const auto peeked = try_peek(relay, peek, c.now);
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->size(), c.live ? 1u : 0u)
        << c.retention << " " << c.stored_at << " " << c.now;
    relay.sweep(c.now);
    EXPECT_EQ(relay.deposits().size(), c.live ? 1u : 0u) << c.retention << " " << c.now;
  }
}

// With retention 1000 and a sweep at 11050, a (1050 old), c (1049) and gone (1048) expire, while b
// (250) and d (150) stay.
TEST(relay, sweep_keeps_the_order_of_live_entries_and_drops_empty_mailboxes) {
  Relay relay = keyed_relay(1000);
  deposit_ok(relay, "a", 10000);
  deposit_ok(relay, "b", 10800);
  // The expired c lies between live entries, so the sweep must remove from the middle of a queue,
  // not only from its front.
  deposit_ok(relay, "c", 10000 + 1);
  deposit_ok(relay, "d", 10900);
  deposit_ok(relay, "gone", 10002, kOtherMailbox);
  relay.sweep(11050);
  // The other mailbox lost its only entry and is removed.
  ASSERT_EQ(relay.deposits().size(), 1u);
  const auto& queue = relay.deposits().at(kTestMailbox).entries;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0], (StoredDeposit{bytes_of("b"), 10800}));
  EXPECT_EQ(queue[1], (StoredDeposit{bytes_of("d"), 10900}));
}

TEST(relay, peek_and_pull_replays_are_refused) {
  Relay relay = keyed_relay();
  deposit_ok(relay, "once", 10000);
  const RelayRequest deposit = fixture(RelayOp::Deposit, 10000, as_bytes("once"));
  // The deposit_ok above used this same fixture, so repeating it is a replay.
  EXPECT_EQ(refusal(try_deposit(relay, deposit, bytes_of("once"), 10000)), RelayError::Replay);
  EXPECT_EQ(relay.deposits().at(kTestMailbox).entries.size(), 1u)
      << "a replayed deposit stores nothing";

  const RelayRequest peek = fixture(RelayOp::Peek, 10001);
  ASSERT_TRUE(try_peek(relay, peek, 10001).has_value());
  EXPECT_EQ(refusal(try_peek(relay, peek, 10001)), RelayError::Replay);

  const RelayRequest pull = fixture(RelayOp::Pull, 10002);
  const auto pulled = try_pull(relay, pull, 10002);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(*pulled, payloads_of({"once"}));
  deposit_ok(relay, "after", 10003);
  const Snapshot before(relay);
  // The pull's replay is refused before anything is read, so the entry deposited afterwards stays
  // in place.
  EXPECT_EQ(refusal(try_pull(relay, pull, 10003)), RelayError::Replay);
  EXPECT_EQ(Snapshot(relay), before);
}

TEST(relay, export_and_import_twice_store_every_entry_twice) {
  Relay relay = keyed_relay(100);
  deposit_ok(relay, "first", 10000);
  deposit_ok(relay, "second", 10001);
  deposit_ok(relay, "other", 10002, kOtherMailbox);
  // The newest entry is 2 seconds old and the oldest none, so nothing is removed before the
  // export.
  relay.sweep(10000);  // nothing expired yet
  const Snapshot before(relay);
  const std::vector<ExportedDeposit> exported = relay.export_entries();
  // Exporting leaves the relay's store and replay cache as they were.
  EXPECT_EQ(Snapshot(relay), before);
  ASSERT_EQ(exported.size(), 3u);

  Relay copy = keyed_relay(100);
  deposit_ok(copy, "resident", 10000);
  // Import does not remove duplicates: importing the same list twice appends each entry twice,
  // behind what the mailbox already held.
  ASSERT_TRUE(copy.import(std::vector(exported)));
  ASSERT_TRUE(copy.import(std::vector(exported)));
  const std::vector<StoredDeposit> expected = {{bytes_of("resident"), 10000},
                                               {bytes_of("first"), 10000},
                                               {bytes_of("second"), 10001},
                                               {bytes_of("first"), 10000},
                                               {bytes_of("second"), 10001}};
  EXPECT_EQ(copy.deposits().at(kTestMailbox).entries, expected);
  EXPECT_EQ(copy.deposits().at(kOtherMailbox).entries,
            (std::vector<StoredDeposit>{{bytes_of("other"), 10002}, {bytes_of("other"), 10002}}));
  // The one cache entry comes from the copy's own deposit of "resident".
  EXPECT_TRUE(copy.seen().size() == 1u) << "the replay cache is not exported";

  // Expired entries are exported too, and expire on the importer as they would have here.
  const std::vector<ExportedDeposit> late = relay.export_entries();
  EXPECT_EQ(late.size(), 3u);
  Relay restored = keyed_relay(100);
  ASSERT_TRUE(restored.import(std::vector(late)));
  // At 10102, first is 102 and second 101 seconds old, so the pull finds nothing live in the test
  // mailbox.
  EXPECT_TRUE(pull_ok(restored, 10102).empty());
}

TEST(relay, deposits_and_pulls_move_payloads) {
  Relay relay = keyed_relay();
  Bytes payload(4096, 0x61);
  const std::uint8_t* storage = payload.data();
  const RelayRequest request =
      fixture(RelayOp::Deposit, 10000, ByteView(payload.data(), payload.size()));
  ASSERT_TRUE(try_deposit(relay, request, std::move(payload), 10000).has_value());
  // The same buffer address shows the payload was moved into the store, not copied.
  EXPECT_EQ(relay.deposits().at(kTestMailbox).entries[0].payload.data(), storage);
  std::vector<Bytes> pulled = pull_ok(relay, 10001);
  ASSERT_EQ(pulled.size(), 1u);
  // The pull moved the buffer out again.
  EXPECT_EQ(pulled[0].data(), storage);
}

TEST(relay, map_hashing_is_keyed_per_relay) {
  // Identifiers that collide in one relay's maps are no help against another's.
  const Relay first = open_relay();
  const Relay second = open_relay();
  // Two relays built the same way hash the same identifier differently, so their hashers are
  // seeded per relay.
  EXPECT_NE(first.deposits().hash_function()(kTestMailbox),
            second.deposits().hash_function()(kTestMailbox));
  EXPECT_NE(first.seen().hash_function()(kTestMailbox),
            second.seen().hash_function()(kTestMailbox));
  // Copying a relay keeps its hashers, so the copied maps stay consistent with their buckets.
  const Relay copy = first;
  EXPECT_EQ(copy.deposits().hash_function()(kTestMailbox),
            first.deposits().hash_function()(kTestMailbox));
}

// --- orders, clocks and floods ---

namespace {

// Each mailbox's entries in queue order.
using StoreModel = std::map<MailboxId, std::vector<StoredDeposit>>;

// Puts n big-endian into the first eight bytes and fixes the last byte, so distinct n give
// distinct mailboxes.
MailboxId mailbox_number(std::uint64_t n) {
  MailboxId mailbox{};
  store_be(mailbox.data(), n);
  mailbox[31] = 0x77;
  return mailbox;
}

void import_into(Relay& relay, StoreModel& model, std::vector<ExportedDeposit> entries) {
  // The model is filled in list order before import takes over the vector.
  for (const ExportedDeposit& entry : entries) {
    model[entry.mailbox].push_back({entry.payload, entry.stored_at});
  }
  ASSERT_TRUE(relay.import(std::move(entries)));
}

void sweep_both(Relay& relay, StoreModel& model, std::uint64_t now) {
  relay.sweep(now);
  for (auto queue = model.begin(); queue != model.end();) {
    std::erase_if(queue->second, [&](const StoredDeposit& entry) {
      // Uses the relay's own retention with the same saturating age, so model and relay expire the
      // same entries.
      return (now > entry.stored_at ? now - entry.stored_at : 0) > relay.retention();
    });
    queue = queue->second.empty() ? model.erase(queue) : std::next(queue);
  }
}

// The store holds what the model does, each queue under its oldest entry.
void expect_store(const Relay& relay, const StoreModel& model, const std::string& what) {
  // broken_rule from the test support reports a violated internal rule of the relay, or nullopt
  // when all hold.
  EXPECT_EQ(vostrel::test::broken_rule(relay), std::nullopt) << what;
  ASSERT_EQ(relay.deposits().size(), model.size()) << what;
  for (const auto& [mailbox, entries] : model) {
    const auto found = relay.deposits().find(mailbox);
    ASSERT_NE(found, relay.deposits().end()) << what;
    EXPECT_EQ(found->second.entries, entries) << what;
    std::size_t bytes = 0;
    for (const StoredDeposit& entry : entries) bytes += entry.payload.size();
    EXPECT_EQ(relay.usage(mailbox), (MailboxUsage{entries.size(), bytes})) << what;
  }
}

std::vector<ExportedDeposit> listed(std::string_view order, vostrel::test::XorShift& random) {
  std::vector<ExportedDeposit> entries;
  const auto add = [&](std::uint64_t mailbox, std::uint64_t stored_at) {
    // Payloads of 1 to 8 random bytes; only the mailbox numbers and dates follow the named
    // pattern.
    entries.push_back({mailbox_number(mailbox), random.bytes(1 + random.next() % 8), stored_at});
  };
  if (order == "grouped") {
    for (std::uint64_t mailbox = 0; mailbox < 5; ++mailbox) {
      for (std::uint64_t i = 0; i < 30; ++i) add(mailbox, 100 + random.next() % 1000);
    }
  } else if (order == "two taking turns, in time order") {
    // Two mailboxes alternate with rising dates, so each new entry is newer than its mailbox's
    // oldest.
    for (std::uint64_t i = 0; i < 300; ++i) add(i % 2, 100 + 3 * i);
  } else if (order == "two taking turns, time running back") {
    // Dates fall from 1000 to 103, so each import brings an entry older than everything already in
    // its mailbox.
    for (std::uint64_t i = 0; i < 300; ++i) add(i % 2, 1000 - 3 * i);
  } else if (order == "16 at random") {
    for (std::uint64_t i = 0; i < 300; ++i) add(random.next() % 16, 100 + random.next() % 1000);
  } else if (order == "200 at random") {
    for (std::uint64_t i = 0; i < 600; ++i) add(random.next() % 200, 100 + random.next() % 1000);
  } else if (order == "grouped, then taking turns") {
    for (std::uint64_t i = 0; i < 100; ++i) add(i / 20, 100 + random.next() % 1000);
    // Five groups of twenty, then random entries into the first three mailboxes, which already
    // hold a group.
    for (std::uint64_t i = 0; i < 100; ++i) add(random.next() % 3, 100 + random.next() % 1000);
  }
  // An order not listed here yields an empty list.
  return entries;
}

}  // namespace

TEST(relay, imports_in_any_order_append_each_entry_behind_its_mailbox) {
  // Into an empty relay, and into one that holds some of the mailboxes already; then sweeps,
  // which drop exactly what has expired only if every mailbox is filed under its oldest entry.
  const std::string_view orders[] = {"grouped",
                                     "two taking turns, in time order",
                                     "two taking turns, time running back",
                                     "16 at random",
                                     "200 at random",
                                     "grouped, then taking turns"};
  vostrel::test::XorShift random(31);
  for (const std::string_view order : orders) {
    for (const bool held_before : {false, true}) {
      const std::string what = std::string(order) + (held_before ? ", into held mailboxes" : "");
      Relay relay(kMax, 300, std::nullopt, 0);
      StoreModel model;
      if (held_before) {
        std::vector<ExportedDeposit> held;
        // Every third mailbox already holds an entry dated 500 + n, so imports land in mailboxes
        // with an existing oldest date.
        for (std::uint64_t mailbox = 0; mailbox < 200; mailbox += 3) {
          held.push_back({mailbox_number(mailbox), bytes_of("held"), 500 + mailbox});
        }
        import_into(relay, model, std::move(held));
      }
      import_into(relay, model, listed(order, random));
      expect_store(relay, model, what);
      // Retention 300: no listed date exceeds 1099, so the sweep at 1500 finds every entry at
      // least 401 seconds old and empties the store.
      for (const std::uint64_t now : {500u, 700u, 900u, 1100u, 1300u, 1500u}) {
        sweep_both(relay, model, now);
        expect_store(relay, model, what + ", swept at " + std::to_string(now));
      }
    }
  }
}

TEST(relay, a_mailbox_is_filed_under_its_oldest_entry_whatever_the_clock_did) {
  Relay relay(kMax, 1000, std::nullopt, 0);
  StoreModel model;
  std::uint64_t request_id = 0;
  const auto deposit = [&](std::uint64_t now) {
    const Bytes payload = bytes_of("at " + std::to_string(now));
    // Each deposit gets a new request id and a timestamp equal to now, so none is a replay or
    // stale.
    ASSERT_TRUE(try_deposit(relay, {kTestMailbox, Key32{}, now, ++request_id, 0}, payload, now));
    model[kTestMailbox].push_back({payload, now});
  };
  const auto oldest = [&] { return relay.deposits().at(kTestMailbox).oldest; };
  deposit(10000);
  deposit(10000);
  // The clock steps back, and an import brings an entry dated a day ahead.
  deposit(9000);
  // The oldest date is 9000 even though that entry sits third in the queue.
  EXPECT_EQ(oldest(), 9000u);
  import_into(relay, model, {{kTestMailbox, bytes_of("ahead"), 96400}});
  deposit(9500);
  EXPECT_EQ(oldest(), 9000u);
  expect_store(relay, model, "after the clock stepped back");

  // At 10001, 9000 is 1001 seconds old and goes; 9500 becomes the oldest, and the entry at 96400
  // counts as zero seconds old.
  sweep_both(relay, model, 10001);
  EXPECT_EQ(oldest(), 9500u);
  // At 10600, 9500 is 1100 seconds old and goes, leaving the two entries from 10000.
  sweep_both(relay, model, 10600);
  EXPECT_EQ(oldest(), 10000u);
  deposit(10600);
  sweep_both(relay, model, 11001);
  EXPECT_EQ(oldest(), 10600u);
  expect_store(relay, model, "after the sweeps");
  // 97401 - 96400 = 1001, so the future-dated entry expires at last and the store is empty.
  sweep_both(relay, model, 97401);
  EXPECT_TRUE(relay.deposits().empty());
}

TEST(relay, a_sweep_gives_back_the_room_of_what_it_dropped) {
  constexpr std::uint64_t kMailboxes = 2048;
  Relay relay(300, 1000, std::nullopt, 0);
  for (std::uint64_t n = 0; n < kMailboxes; ++n) {
    // Request id n makes each of the 2048 requests distinct, so every one is admitted and recorded
    // in the cache.
    const RelayRequest request{mailbox_number(n), Key32{}, 10000, n, 0};
    ASSERT_TRUE(try_deposit(relay, request, bytes_of("flood"), 10000));
  }
  // One mailbox of many entries, of which a few outlive the flood.
  std::vector<ExportedDeposit> entries(1000, {kTestMailbox, bytes_of("many"), 10000});
  for (std::uint64_t i = 0; i < 8; ++i) entries.push_back({kTestMailbox, bytes_of("late"), 10900});
  ASSERT_TRUE(relay.import(std::move(entries)));
  const std::size_t table = relay.deposits().bucket_count();
  const std::size_t cache = relay.seen().bucket_count();
  const std::size_t room = relay.deposits().at(kTestMailbox).entries.capacity();

  // A sweep that drops a little keeps the room it has.
  const RelayRequest early{mailbox_number(0), Key32{}, 10000, kMailboxes, 0};
  // Id kMailboxes differs from all the flood's ids, so this pull is not a replay.
  ASSERT_TRUE(try_pull(relay, early, 10000));
  // At 10000 nothing has expired, so the sweep drops little and the table and cache keep their
  // bucket counts.
  relay.sweep(10000);
  EXPECT_EQ(relay.deposits().bucket_count(), table);
  EXPECT_EQ(relay.seen().bucket_count(), cache);

  // Past the flood's retention and the replay horizon, the tables and the queue shrink to what
  // they hold.
  relay.sweep(11500);
  ASSERT_EQ(relay.deposits().size(), 1u);
  EXPECT_TRUE(relay.seen().empty());
  EXPECT_LT(relay.deposits().bucket_count(), table / 8);
  EXPECT_EQ(relay.seen().bucket_count(), 0u);
  // The queue's capacity drops to the eight entries it holds, below what held the 1008.
  EXPECT_EQ(relay.deposits().at(kTestMailbox).entries.capacity(), 8u);
  EXPECT_GT(room, 8u);

  // At 12000 the late entries are 1100 seconds old, so the store empties and the table gives up
  // its buckets.
  relay.sweep(12000);
  EXPECT_TRUE(relay.deposits().empty());
  EXPECT_EQ(relay.deposits().bucket_count(), 0u);
}

// --- bounds ---

namespace {

// Open mode at difficulty 0: a request needs no search, and each id makes a new one.
Relay bounded_relay(RelayLimits limits, std::uint64_t retention = 1000) {
  return Relay(300, retention, std::nullopt, 0, limits);
}

RelayRequest open_request(std::uint64_t timestamp, std::uint64_t request_id,
                          const MailboxId& mailbox = kTestMailbox) {
  // Zero capability and nonce 0, which an open relay at difficulty 0 accepts; only the request id
  // must differ between requests.
  return RelayRequest{mailbox, Key32{}, timestamp, request_id, 0};
}

std::optional<RelayError> deposit_of(Relay& relay, std::size_t size, std::uint64_t request_id,
                                     std::uint64_t now = 10000,
                                     const MailboxId& mailbox = kTestMailbox) {
  // A payload of `size` bytes, each 0x42, and the refusal or nullopt.
  return refusal(
      try_deposit(relay, open_request(now, request_id, mailbox), Bytes(size, 0x42), now));
}

}  // namespace

TEST(relay, deposits_are_refused_at_the_exact_edges_of_the_bounds) {
  // max_payload 10, max_mailbox_entries 3, max_mailbox_bytes 20, as the case comments name them.
  constexpr RelayLimits kLimits{10, 3, 20};
  struct Case {
    std::vector<std::size_t> held;  // what the mailbox holds before
    std::size_t size;
    std::optional<RelayError> expected;
  };
  // The checks compare with at most: {10,10} + 0 bytes totals exactly 20 and is admitted, while
  // {10,5} + 6 = 21 is refused. TooLarge is reported ahead of Full when both apply.
  const Case cases[] = {
      {{}, 10, std::nullopt},                 // a payload of max_payload
      {{}, 11, RelayError::TooLarge},         // one byte more
      {{1, 1, 1}, 11, RelayError::TooLarge},  // too large whatever the mailbox holds
      {{5, 5}, 5, std::nullopt},              // max_mailbox_entries reached
      {{1, 1, 1}, 1, RelayError::Full},       // one entry past it
      {{1, 1, 1}, 0, RelayError::Full},       // an empty payload is an entry too
      {{10}, 10, std::nullopt},               // max_mailbox_bytes reached
      {{10, 5}, 6, RelayError::Full},         // one byte past it
      {{10, 10}, 0, std::nullopt},            // no byte past it
  };
  for (const Case& c : cases) {
    Relay relay = bounded_relay(kLimits);
    std::uint64_t id = 0;
    // Each held deposit gets its own id, so none is a replay.
    for (const std::size_t size : c.held) ASSERT_EQ(deposit_of(relay, size, ++id), std::nullopt);
    const MailboxUsage before = relay.usage(kTestMailbox);
    EXPECT_EQ(deposit_of(relay, c.size, ++id), c.expected) << c.held.size() << " + " << c.size;
    // On refusal the usage is unchanged; on success it gains one entry and `size` bytes.
    const MailboxUsage after =
        c.expected ? before : MailboxUsage{before.entries + 1, before.bytes + c.size};
    EXPECT_EQ(relay.usage(kTestMailbox), after) << c.held.size() << " + " << c.size;
    // The bounds are per mailbox.
    EXPECT_EQ(deposit_of(relay, 10, ++id, 10000, kOtherMailbox), std::nullopt);
  }
}

TEST(relay, a_replay_into_a_full_mailbox_is_still_a_replay) {
  // Room for one entry of up to 10 bytes in 20.
  Relay relay = bounded_relay({10, 1, 20});
  const RelayRequest request = open_request(10000, 1);
  ASSERT_TRUE(try_deposit(relay, request, bytes_of("only"), 10000));
  ASSERT_EQ(deposit_of(relay, 1, 2), RelayError::Full);
  // The replay check comes before the bounds: the full mailbox still reports Replay, at the same
  // now and a second later.
  EXPECT_EQ(refusal(try_deposit(relay, request, bytes_of("only"), 10000)), RelayError::Replay);
  EXPECT_EQ(refusal(try_deposit(relay, request, bytes_of("only"), 10001)), RelayError::Replay);
  // One entry holding the four bytes of "only".
  EXPECT_EQ(relay.usage(kTestMailbox), (MailboxUsage{1, 4}));
}

TEST(relay, a_refused_deposit_leaves_the_relay_as_it_was_and_is_judged_afresh) {
  Relay relay = bounded_relay({10, 1, 20});
  // A digest that the next admission at 10000 would prune: its timestamp lies 350 seconds back.
  ASSERT_TRUE(relay.check_request(RelayOp::Pull, open_request(9650, 1), {}, 9700));
  ASSERT_TRUE(try_deposit(relay, open_request(9700, 2), bytes_of("first"), 9700));
  const vostrel::test::RelayView before = vostrel::test::view_of(relay);
  const std::size_t cache_room = relay.seen().bucket_count();

  const RelayRequest second = open_request(10000, 3);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The Full refusal prunes nothing and records nothing, unlike a Replay refusal, which keeps
    // the pruning it caused.
    EXPECT_EQ(refusal(try_deposit(relay, second, bytes_of("second"), 10000)), RelayError::Full)
        << "attempt " << attempt;
    EXPECT_EQ(vostrel::test::view_of(relay), before) << "nothing remembered, nothing pruned";
    // Not even the cache's bucket count changes on refusal.
    EXPECT_EQ(relay.seen().bucket_count(), cache_room);
  }
  EXPECT_EQ(pull_ok(relay, 10001), payloads_of({"first"}));
  // The same request is now admitted at 10001, one second within the skew of its timestamp 10000.
  EXPECT_TRUE(try_deposit(relay, second, bytes_of("second"), 10001)) << "room once pulled";
  EXPECT_EQ(refusal(try_deposit(relay, second, bytes_of("second"), 10001)), RelayError::Replay);
  // One entry of six bytes, "second", after the pull removed "first".
  EXPECT_EQ(relay.usage(kTestMailbox), (MailboxUsage{1, 6}));
}

TEST(relay, usage_counts_what_a_mailbox_holds_through_every_change) {
  Relay relay = keyed_relay(100);
  const auto usage = [&] { return relay.usage(kTestMailbox); };
  EXPECT_EQ(usage(), MailboxUsage{});
  deposit_ok(relay, "abc", 10000);
  EXPECT_EQ(usage(), (MailboxUsage{1, 3}));
  deposit_ok(relay, "defgh", 10050);
  EXPECT_EQ(usage(), (MailboxUsage{2, 8}));
  // An imported entry dated 9990, older than the mailbox's two deposits.
  ASSERT_TRUE(relay.import({{kTestMailbox, bytes_of("ij"), 9990}}));
  EXPECT_EQ(usage(), (MailboxUsage{3, 10}));
  // At 10095 the import is 105 seconds old (retention 100) and goes; "abc" at 95 seconds stays.
  relay.sweep(10095);
  EXPECT_EQ(usage(), (MailboxUsage{2, 8})) << "the imported entry swept";
  // At 10100 "abc" is exactly 100 old, still returned under the inclusive retention.
  EXPECT_EQ(peek_ok(relay, 10100), payloads_of({"abc", "defgh"}));
  EXPECT_EQ(usage(), (MailboxUsage{2, 8})) << "a peek changes nothing";
  relay.sweep(10101);
  EXPECT_EQ(usage(), (MailboxUsage{1, 5}));
  // At 10151 "defgh" is 101 old: not returned, but still held and counted.
  EXPECT_TRUE(peek_ok(relay, 10151).empty());
  EXPECT_EQ(usage(), (MailboxUsage{1, 5})) << "expired but held: it counts until swept or pulled";
  // The pull returns nothing live yet removes the expired entry, bringing usage to zero.
  EXPECT_TRUE(pull_ok(relay, 10152).empty());
  EXPECT_EQ(usage(), MailboxUsage{});
  EXPECT_EQ(relay.usage(kOtherMailbox), MailboxUsage{});
}

TEST(relay, an_import_past_a_bound_is_refused_whole_and_the_list_handed_back) {
  constexpr RelayLimits kLimits{10, 3, 20};
  const MailboxId a = mailbox_number(1);
  const MailboxId b = mailbox_number(2);
  const auto entry = [](const MailboxId& mailbox, std::size_t size, std::uint64_t stored_at) {
    return ExportedDeposit{mailbox, Bytes(size, static_cast<std::uint8_t>(stored_at)), stored_at};
  };
  // The relay holds one entry of 5 bytes in mailbox a.
  struct Case {
    std::string_view what;
    std::vector<ExportedDeposit> entries;
    std::optional<RelayError> expected;
  };
  // Against a held entry of 5 bytes in a: the first case brings a to 3 entries and 5 + 10 + 5 = 20
  // bytes, both bounds exactly; the last case passes max_mailbox_entries in a before its oversized
  // entry in b, yet TooLarge is reported.
  const Case cases[] = {
      {"a up to both bounds", {entry(a, 10, 1), entry(b, 1, 2), entry(a, 5, 3)}, std::nullopt},
      {"a past max_mailbox_entries",
       {entry(a, 1, 1), entry(a, 1, 2), entry(a, 1, 3)},
       RelayError::Full},
      {"a past max_mailbox_bytes",
       {entry(b, 1, 1), entry(a, 10, 2), entry(a, 6, 3)},
       RelayError::Full},
      {"b past its bound, a and b taking turns",
       {entry(b, 1, 1), entry(a, 1, 2), entry(b, 1, 3), entry(a, 1, 4), entry(b, 1, 5),
        entry(b, 1, 6)},
       RelayError::Full},
      {"one entry past max_payload, last",
       {entry(b, 1, 1), entry(a, 1, 2), entry(b, 11, 3)},
       RelayError::TooLarge},
      {"past max_payload and max_mailbox_entries",
       {entry(a, 1, 1), entry(a, 1, 2), entry(a, 11, 3)},
       RelayError::TooLarge},
      {"a full run, then an entry past max_payload",
       {entry(a, 1, 1), entry(a, 1, 2), entry(a, 1, 3), entry(b, 11, 4)},
       RelayError::TooLarge},
  };
  for (const Case& c : cases) {
    Relay relay = bounded_relay(kLimits);
    // Mailbox a starts with one entry of 5 bytes.
    ASSERT_TRUE(relay.import({entry(a, 5, 0)}));
    const vostrel::test::RelayView before = vostrel::test::view_of(relay);
    // A copy, since import takes over the vector it is given, while c.entries is kept for
    // comparison.
    std::vector<ExportedDeposit> entries = c.entries;
    std::vector<const std::uint8_t*> buffers;
    // The buffer addresses are recorded to check, after a refusal, that the payloads were moved
    // back and not copied.
    for (const ExportedDeposit& e : entries) buffers.push_back(e.payload.data());

    const auto imported = relay.import(std::move(entries));
    EXPECT_EQ(refusal(imported), c.expected) << c.what;
    EXPECT_EQ(vostrel::test::broken_rule(relay), std::nullopt) << c.what;
    if (c.expected) {
      // A refused import changes nothing, even for entries listed before the one that passed a
      // bound.
      EXPECT_EQ(vostrel::test::view_of(relay), before) << c.what;
      EXPECT_EQ(entries, c.entries) << c.what << ": handed back byte for byte";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].payload.data(), buffers[i]) << c.what << ": moved back, not copied";
      }
    } else {
      // On success import leaves the vector empty.
      EXPECT_TRUE(entries.empty()) << c.what << ": taken over";
      EXPECT_EQ(relay.usage(a), (MailboxUsage{3, 20})) << c.what;
      EXPECT_EQ(relay.usage(b), (MailboxUsage{1, 1})) << c.what;
    }
  }
}

// One offline direction at its fullest, a sender's outbox of envelopes each as large as an
// envelope may be and a receiver's whole stock of sealed prekey bundles, fits one mailbox; and
// every blob the library makes for a relay fits a deposit.
TEST(relay, the_default_bounds_hold_what_the_library_makes) {
  const Relay defaults(300, 1000, std::nullopt, 0);
  EXPECT_EQ(defaults.limits(),
            (RelayLimits{kDefaultMaxPayload, kDefaultMaxMailboxEntries, kDefaultMaxMailboxBytes}));
  // The default max_payload equals the largest offline envelope, so an envelope one byte larger is
  // refused below.
  EXPECT_EQ(kDefaultMaxPayload, offline::MAX_ENVELOPE);

  // A copy, so that `defaults` keeps an empty store for the second relay.
  Relay relay = defaults;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < outbox::MAX_PENDING; ++i) {
    ASSERT_EQ(deposit_of(relay, offline::MAX_ENVELOPE, ++id), std::nullopt) << "envelope " << i;
  }
  for (std::size_t i = 0; i < offline::kMaxStoredPrekeys; ++i) {
    ASSERT_EQ(deposit_of(relay, offline::kSealedBundleBytes, ++id), std::nullopt) << "bundle " << i;
  }
  // Usage of one mailbox after MAX_PENDING envelopes of MAX_ENVELOPE and kMaxStoredPrekeys sealed
  // bundles, all within the default bounds.
  EXPECT_EQ(relay.usage(kTestMailbox), (MailboxUsage{768, 17'459'200}));

  const identity::Identity owner = identity::Identity::generate();
  const Key32 root = filled<32>(0x31);
  offline::OfflineReceiver receiver(root, owner.public_key());
  const auto bundles = receiver.publish_prekeys(owner, 1, 10000);
  ASSERT_EQ(bundles.size(), 1u);
  offline::OfflineSender sender(root, owner.public_key());
  // A message of kMaxPlainMessage bytes gives the largest envelope the sender makes.
  const auto envelope = sender.seal(Bytes(offline::kMaxPlainMessage, 0x5A));
  ASSERT_TRUE(envelope.has_value());
  const std::vector<directory::Address> largest(
      directory::DIR_MAX_ADDRS,
      directory::Address::Direct(std::string(directory::DIR_MAX_ADDR_LEN, 'x')));
  // A directory record with the most addresses, each of the longest length, gives the largest
  // record blob.
  const auto record = directory::publish(root, owner, 1, 20000, largest, 1);
  ASSERT_TRUE(record.has_value());
  const Bytes blobs[] = {
      offline::seal_bundle(offline::prekey_seal_key(root, owner.public_key()), bundles[0]),
      *envelope, record->blob};
  // A fresh copy, so the full mailbox above cannot turn these deposits into Full refusals.
  Relay fresh = defaults;
  for (const Bytes& blob : blobs) {
    EXPECT_LE(blob.size(), kDefaultMaxPayload);
    // Each blob gets a new id and is admitted as a single deposit.
    EXPECT_TRUE(try_deposit(fresh, open_request(10000, ++id), blob, 10000)) << blob.size();
  }
  EXPECT_EQ(deposit_of(fresh, offline::MAX_ENVELOPE + 1, ++id), RelayError::TooLarge);
}
