#pragma once

// The admission every request goes through, shared by the admission's own entry and the store's
// operations, each of which acts on the relay's behalf once a request is admitted.

#include <expected>
#include <type_traits>

#include "vostrel/relay.hpp"

namespace vostrel::relay {

// Whatever can throw comes before the pruning, the one change that cannot be taken back: until
// then the digest is filed in a way that can be undone without allocating. An admitted digest
// lies within the window, so the pruning never removes it and may as well come last.
template <class Act>
auto Relay::admit(RelayOp op, const RelayRequest& request, ByteView payload, std::uint64_t now,
                  Act&& act) -> std::expected<std::invoke_result_t<Act&>, RelayError> {
  moved_.check("Relay");
  const auto digest = verify(op, request, payload, now);
  if (!digest) return std::unexpected(digest.error());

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

}  // namespace vostrel::relay
