#pragma once

// The offline channel an application holds per peer: both halves of offline delivery, a bounded
// outbox of sealed envelopes kept until acknowledged, and a snapshot that survives a restart.
//
// What the caller keeps to, since nothing in the bytes can (the README's offline road):
// - One channel per root and key pair, ever. Each direction's chain starts from the root and its
//   sender's key alone, so a second channel under the same root and own key seals at the counters,
//   keys and nonces the first one used.
// - Save before sending. The snapshot is stored, with the root, both identity keys as at the making
//   and its time beside it, before any envelope queued since leaves the device, and the receiving
//   side saves before it acknowledges what it ingested. A channel restored from an older snapshot
//   never queues again: its next envelope would reuse a counter, key and nonce already sent.
// - A snapshot keeps no skipped keys. A frame the receiving half passed over and had not opened is
//   refused after the restore as `Chain` carrying `Replay`, like a copy of one that opened, and so
//   is every resend of it. So the receiving side never passes a frame over: it ingests in the order
//   of sequence numbers and sets aside, unacknowledged, an envelope ahead of `rx().chain().next()`
//   until the sender's resend brings it again.
// - `restore` prunes the prekeys expired at its `now`: a mixed envelope still undelivered when its
//   prekey goes never opens (`UnknownPrekey`), nor does any later envelope in that direction
//   (`UnknownPrekey` or `Chain` carrying `Decrypt`), and the sender is not told. Restore at the
//   snapshot's own time, ingest what waits, and only then call `rx().prune_prekeys(now)`.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vostrel/common.hpp"
#include "vostrel/offline.hpp"
#include "vostrel/prekey.hpp"

namespace vostrel::outbox {

using offline::OfflineReceiver;
using offline::OfflineSender;
using prekey::PrekeyBundle;

// queue refuses while this many entries are unacknowledged; also the most a snapshot holds.
inline constexpr std::size_t MAX_PENDING = 256;
inline constexpr std::size_t MAX_SNAPSHOT_PREKEYS = offline::kMaxStoredPrekeys;
inline constexpr std::size_t MAX_ENVELOPE = offline::MAX_ENVELOPE;
inline constexpr std::uint8_t kSnapshotVersion = 0x01;
// Version, both chain keys and counters, and the prekey count.
inline constexpr std::size_t kSnapshotHeadBytes = 85;

struct OutboxEntry {
  Bytes blob;  // the envelope exactly as sealed
  std::uint64_t seq = 0;
  bool acked = false;

  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// queue, ingest_batch and snapshot on a moved-from channel stop with "OfflineChannel used after it
// was moved from"; its outbox is empty.
class OfflineChannel {
 public:
  OfflineChannel(KeyView root, KeyView own_identity, KeyView peer_identity);

  // The channel of a version-1 snapshot within the limits, its expired prekeys dropped at `now`.
  // The keys must be those the channel was made with, after either side's migration too: nothing in
  // the snapshot binds them, and under other keys every envelope is refused as `Malformed`.
  [[nodiscard]] static std::optional<OfflineChannel> restore(KeyView root, KeyView own_identity,
                                                             KeyView peer_identity,
                                                             std::uint64_t now, ByteView snapshot);

  // Copies of the unacknowledged envelopes, in outbox order.
  [[nodiscard]] std::vector<Bytes> pending() const;
  // Marks the first entry with `seq` acknowledged and removes every acknowledged entry.
  void ack(std::uint64_t seq);
  // The messages of the blobs that open, in input order; the others are dropped. A stop leaves
  // the channel as it was (see offline::ingest_batch).
  [[nodiscard]] std::vector<Bytes> ingest_batch(std::span<const Bytes> blobs);
  // Both chain positions, the unconsumed prekey secrets and the outbox, keys in clear.
  [[nodiscard]] SecretBytes snapshot() const;

  const std::vector<OutboxEntry>& outbox() const noexcept { return outbox_; }
  const OfflineSender& tx() const noexcept { return tx_; }
  // The receiving half, through which the owner publishes its prekeys.
  OfflineReceiver& rx() noexcept { return rx_; }
  const OfflineReceiver& rx() const noexcept { return rx_; }

 private:
  friend bool queue(OfflineChannel& channel, ByteView message, const PrekeyBundle* bundle);

  OfflineChannel(std::vector<OutboxEntry> outbox, OfflineSender tx, OfflineReceiver rx) noexcept
      : outbox_(std::move(outbox)), tx_(std::move(tx)), rx_(std::move(rx)) {}

  std::size_t unacknowledged() const noexcept;

  std::vector<OutboxEntry> outbox_;
  OfflineSender tx_;
  OfflineReceiver rx_;
  MoveMark moved_;
};

// Seals the message (mixed with the peer's prekey when `bundle` is given, verified by the caller)
// into the outbox. False, with nothing changed, while MAX_PENDING entries are unacknowledged or
// when the sending half refuses. A stop changes nothing either.
[[nodiscard]] bool queue(OfflineChannel& channel, ByteView message,
                         const PrekeyBundle* bundle = nullptr);

// True when the receiving half holds at most n unconsumed prekeys.
[[nodiscard]] bool needs_prekeys(const OfflineChannel& channel, std::size_t n);

}  // namespace vostrel::outbox
