#pragma once

// The admission every request goes through, shared by the admission's own entry and the store's
// operations, each of which acts on the relay's behalf once a request is admitted.

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>

#include "vostrel/relay.hpp"

namespace vostrel::relay {

// Whatever can throw comes before the pruning, the one change that cannot be taken back: until
// then the digest is filed in a way that can be undone without allocating. An admitted digest
// lies within the window, so the pruning never removes it and may as well come last. A request
// that `refuse` turns away leaves nothing behind, not even the pruning, so that what the store
// refuses changes the relay no more than a failed test; only a replay among them is still a replay.
template <class Refuse, class Act>
auto Relay::admit(RelayOp op, const RelayRequest& request, ByteView payload, std::uint64_t now,
                  Refuse&& refuse, Act&& act)
    -> std::expected<std::invoke_result_t<Act&>, RelayError> {
  moved_.check("Relay");
  const auto digest = verify(op, request, payload, now);
  if (!digest) return std::unexpected(digest.error());
  if (const std::optional<RelayError> refused = refuse()) {
    if (!seen_.contains(*digest)) return std::unexpected(*refused);
    prune_seen(now);
    return std::unexpected(RelayError::Replay);
  }

  // One hash of the digest serves both the replay test and the insertion.
  const auto [slot, fresh] = seen_.try_emplace(*digest, request.timestamp);
  if (!fresh) {
    prune_seen(now);
    return std::unexpected(RelayError::Replay);
  }
  TimeIndex::iterator group;
  try {
    group = index_seen(request.timestamp, *digest);
  } catch (...) {
    seen_.erase(slot);
    throw;
  }

  using Result = std::invoke_result_t<Act&>;
  std::expected<Result, RelayError> admitted;
  try {
    if constexpr (std::is_void_v<Result>) {
      act();
    } else {
      *admitted = act();
    }
  } catch (...) {
    group->second.pop_back();
    if (group->second.empty()) seen_by_time_.erase(group);
    seen_.erase(*digest);
    throw;
  }
  prune_seen(now);
  return admitted;
}

// For requests that nothing but the admission can refuse.
struct NeverRefused {
  std::optional<RelayError> operator()() const noexcept { return std::nullopt; }
};

}  // namespace vostrel::relay
