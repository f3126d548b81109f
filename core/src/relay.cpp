// Admitting a request: the byte strings that bind it, the client's builder, and the window,
// capability, work and replay tests with the cache that remembers what was admitted. What an
// admitted request does to the store is in relay_store.cpp.
#include "vostrel/relay.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <ostream>
#include <string_view>

#include "vostrel/crypto.hpp"
#include "vostrel/internal/error_queue.hpp"
#include "vostrel/internal/relay.hpp"
#include "vostrel/internal/relay_admit.hpp"
#include "vostrel/labels.hpp"
#include "vostrel/pow.hpp"

namespace vostrel::relay {
namespace {

constexpr std::string_view kCapabilityLabel = labels::kRelayCapability;
constexpr std::string_view kDigestLabel = labels::kRelayRequestId;
// Serves as the unbounded value in prune_seen: a skew this large means no finite horizon.
constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();

// What the capability tag and the replay digest bind after their 27-byte labels: op, mailbox,
// timestamp, request id, nonce and the payload's digest.
using BoundFields = ByteArray<89>;

// Each put writes at out and returns the position just past what it wrote, so the calls below
// chain.
template <std::size_t N>
std::uint8_t* put(std::uint8_t* out, FixedView<N> bytes) noexcept {
  return std::copy(bytes.begin(), bytes.end(), out);
}
// Eight bytes, big-endian.
std::uint8_t* put(std::uint8_t* out, std::uint64_t value) noexcept {
  store_be(out, value);
  return out + sizeof(value);
}

// 1 op byte, 32 mailbox, 8 timestamp, 8 request id and 32 payload hash make 81 bytes. The nonce is
// left out because it is what the proof of work searches for.
ByteArray<81> challenge_over(RelayOp op, KeyView mailbox, std::uint64_t timestamp,
                             std::uint64_t request_id, KeyView payload_hash) noexcept {
  ByteArray<81> challenge{};
  challenge[0] = static_cast<std::uint8_t>(op);
  std::uint8_t* at = put(challenge.data() + 1, mailbox);
  at = put(at, timestamp);
  at = put(at, request_id);
  put(at, payload_hash);
  return challenge;
}

// The same fields with the 8-byte nonce after the request id, 89 bytes in all, so the capability
// tag and the digest also bind the solved nonce.
BoundFields bound_fields(RelayOp op, KeyView mailbox, std::uint64_t timestamp,
                         std::uint64_t request_id, std::uint64_t pow_nonce,
                         KeyView payload_hash) noexcept {
  BoundFields fields{};
  fields[0] = static_cast<std::uint8_t>(op);
  std::uint8_t* at = put(fields.data() + 1, mailbox);
  at = put(at, timestamp);
  at = put(at, request_id);
  at = put(at, pow_nonce);
  put(at, payload_hash);
  return fields;
}

BoundFields bound_fields(RelayOp op, const RelayRequest& request, KeyView payload_hash) noexcept {
  return bound_fields(op, request.mailbox, request.timestamp, request.request_id, request.pow_nonce,
                      payload_hash);
}

Key32 capability_over(KeyView key, const BoundFields& fields) {
  return crypto::hmac_sha256(key, {as_bytes(kCapabilityLabel), ByteView(fields)});
}

// The capability tag is not among the hashed fields, so two requests that differ only in their tag
// share a digest.
RequestDigest digest_over(const BoundFields& fields) {
  return crypto::sha256({as_bytes(kDigestLabel), ByteView(fields)});
}

// An absolute difference taken without wraparound: 5 and 9 give 4 in either order.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : b - a;
}

}  // namespace

// Every byte is compared whatever the earlier ones held, so timing says nothing about the tag.
bool capability_matches(const Key32& expected, const Key32& presented) noexcept {
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference = static_cast<std::uint8_t>(difference | (expected[i] ^ presented[i]));
  }
  return difference == 0;
}

std::string_view to_string(RelayError error) noexcept {
  switch (error) {
    case RelayError::Stale:
      return "Stale";
    case RelayError::BadCapability:
      return "BadCapability";
    case RelayError::BadPow:
      return "BadPow";
    case RelayError::Replay:
      return "Replay";
    case RelayError::TooLarge:
      return "TooLarge";
    case RelayError::Full:
      return "Full";
  }
  // Reached only for a value outside the listed enumerators.
  return "RelayError(unknown)";
}

std::ostream& operator<<(std::ostream& out, RelayError error) {
  return out << to_string(error);
}

ByteArray<81> pow_challenge(RelayOp op, KeyView mailbox, std::uint64_t timestamp,
                            std::uint64_t request_id, ByteView payload) {
  return challenge_over(op, mailbox, timestamp, request_id, crypto::sha256({payload}));
}

Key32 compute_capability(KeyView key, RelayOp op, KeyView mailbox, std::uint64_t timestamp,
                         std::uint64_t request_id, std::uint64_t pow_nonce, ByteView payload) {
  const crypto::HeldErrorQueue held;
  return capability_over(
      key, bound_fields(op, mailbox, timestamp, request_id, pow_nonce, crypto::sha256({payload})));
}

RequestDigest request_digest(RelayOp op, const RelayRequest& request, ByteView payload) {
  const crypto::HeldErrorQueue held;
  return digest_over(bound_fields(op, request, crypto::sha256({payload})));
}

std::optional<RelayRequest> build_request(RelayOp op, const std::optional<Key32>& capability_key,
                                          KeyView mailbox, std::uint64_t timestamp,
                                          ByteView payload) {
  ByteArray<8> id_bytes{};
  // Failure of the OS random source yields no request rather than a predictable id.
  if (!try_os_random(id_bytes)) return std::nullopt;
  RelayRequest request;
  std::copy(mailbox.begin(), mailbox.end(), request.mailbox.begin());
  request.timestamp = timestamp;
  // The eight random bytes read big-endian become the request id.
  request.request_id = load_be<std::uint64_t>(id_bytes.data());
  const crypto::HeldErrorQueue held;

  const Key32 payload_hash = crypto::sha256({payload});
  const auto challenge = challenge_over(op, mailbox, timestamp, request.request_id, payload_hash);
  // The nonce is solved before the tag is computed, because the tag covers the nonce.
  const auto nonce = pow::solve(challenge, kBuildRequestDifficulty);
  if (!nonce) return std::nullopt;
  request.pow_nonce = *nonce;
  // Without a capability key the request keeps its default tag.
  if (capability_key) {
    request.capability = capability_over(*capability_key, bound_fields(op, request, payload_hash));
  }
  return request;
}

Relay::Relay(std::uint64_t max_skew, std::uint64_t retention, std::optional<Key32> capability_key,
             std::uint8_t difficulty, RelayLimits limits)
    : max_skew_(max_skew),
      retention_(retention),
      capability_key_(std::move(capability_key)),
      difficulty_(difficulty),
      limits_(limits) {}

Relay& Relay::operator=(const Relay& other) {
  // The copy is built in full first and then moved in without throwing, so a copy that throws
  // leaves this relay unchanged.
  if (this != &other) *this = Relay(other);
  return *this;
}
static_assert(std::is_nothrow_move_assignable_v<Relay>, "a copy must go in without throwing");

// The checks run cheapest first: skew, then tag, then proof of work. The function is const, so a
// request that passes is not yet recorded anywhere.
std::expected<RequestDigest, RelayError> Relay::verify(RelayOp op, const RelayRequest& request,
                                                       ByteView payload, std::uint64_t now) const {
  // With max_skew 30 and now 1000, a timestamp of 1031 is Stale and 1030 passes.
  if (distance(request.timestamp, now) > max_skew_) return std::unexpected(RelayError::Stale);
  const crypto::HeldErrorQueue held;

  const Key32 payload_hash = crypto::sha256({payload});
  const BoundFields fields = bound_fields(op, request, payload_hash);
  if (capability_key_) {
    const Key32 expected = capability_over(*capability_key_, fields);
    // ctgrind: decision check_request
    if (!capability_matches(expected, request.capability)) {
      return std::unexpected(RelayError::BadCapability);
    }
  }

  const auto challenge =
      challenge_over(op, request.mailbox, request.timestamp, request.request_id, payload_hash);
  // The challenge leaves out the nonce and the tag, so a nonce is checked against exactly what the
  // client solved.
  if (!pow::verify(challenge, difficulty_, request.pow_nonce)) {
    return std::unexpected(RelayError::BadPow);
  }
  // The digest of an admitted request is the replay cache's key.
  return digest_over(fields);
}

std::expected<void, RelayError> Relay::check_request(RelayOp op, const RelayRequest& request,
                                                     ByteView payload, std::uint64_t now) {
  // admit is called with NeverRefused and an empty action.
  return admit(op, request, payload, now, NeverRefused{}, [] {});
}

void Relay::prune_seen(std::uint64_t now) noexcept {
  // With max_skew 30 and now 1000 the horizon is 31. Digests stamped below 969 or above 1031 are
  // forgotten, while verify accepts only 970 through 1030, so the kept range reaches one step past
  // both ends.
  const std::uint64_t horizon = max_skew_ == kMaxTime ? kMaxTime : max_skew_ + 1;
  // The guard keeps now - horizon from wrapping below zero.
  if (now > horizon) {
    // Timestamps below now - horizon lie more than the horizon behind.
    forget_seen(seen_by_time_.begin(), seen_by_time_.lower_bound(now - horizon));
  }
  // The guard keeps now + horizon from wrapping past the maximum.
  if (horizon <= kMaxTime - now) {
    // Timestamps above now + horizon lie more than the horizon ahead.
    forget_seen(seen_by_time_.upper_bound(now + horizon), seen_by_time_.end());
  }
}

Relay::TimeIndex::iterator Relay::index_seen(std::uint64_t timestamp, const RequestDigest& digest) {
  // Timestamps mostly arrive in order, so the last group, or a new one at the end, is usually
  // the place.
  auto group = seen_by_time_.end();
  if (group != seen_by_time_.begin() && std::prev(group)->first == timestamp) {
    --group;
  } else {
    // The end is the insertion hint, matching the mostly in-order arrival.
    group = seen_by_time_.try_emplace(group, timestamp);
  }
  try {
    group->second.push_back(digest);
  } catch (...) {
    // A group that the failed push_back left empty is removed, so the index never holds an empty
    // group.
    if (group->second.empty()) seen_by_time_.erase(group);
    throw;
  }
  return group;
}

// Each digest in the range is dropped from seen_ before its groups are erased, so both structures
// stay in step.
void Relay::forget_seen(TimeIndex::iterator first, TimeIndex::iterator last) noexcept {
  for (auto group = first; group != last; ++group) {
    for (const RequestDigest& digest : group->second) seen_.erase(digest);
  }
  seen_by_time_.erase(first, last);
}

}  // namespace vostrel::relay
