/*
 * Keeps the envelopes sealed for an offline peer in an outbox until they are acknowledged, next to
 * the sender and receiver that seal and open them. queue seals a message and records the sender
 * chain position it was sealed at, pending hands out copies of the unacknowledged blobs, and ack
 * drops acknowledged entries. snapshot writes both chains, the receiver's prekey records and the
 * outbox into one secret buffer. restore reads them back in the same order, checking every count
 * and length before it rebuilds the receiver, sender and channel.
 */
#include "vostrel/outbox.hpp"

#include <algorithm>

namespace vostrel::outbox {

namespace {

// An entry's head in a snapshot: an 8-byte sequence number, a 1-byte acknowledged flag and a
// 4-byte blob length, 13 bytes before the blob.
constexpr std::size_t kEntryHeadBytes = 8 + 1 + 4;
// The 4-byte entry count written just before the outbox entries.
constexpr std::size_t kCountBytes = 4;

// Room for one more entry, made before anything is sealed: an envelope that could not be kept
// would leave the chain moved on past it.
void make_room_for_one(std::vector<OutboxEntry>& outbox) {
  if (outbox.size() < outbox.capacity()) return;
  // Doubles the capacity, with a floor of 4: a full outbox of 6 reserves 12 and an empty one
  // reserves 4, so the push_back after sealing does not have to reallocate.
  outbox.reserve(std::max<std::size_t>(4, 2 * outbox.size()));
}

// The exact length snapshot writes, so its buffer is reserved once.
std::size_t snapshot_size(std::size_t prekeys, const std::vector<OutboxEntry>& outbox) {
  std::size_t size = kSnapshotHeadBytes + prekeys * offline::kPrekeyRecordBytes + kCountBytes;
  // A 100-byte blob adds 13 + 100 = 113 bytes.
  for (const auto& entry : outbox) size += kEntryHeadBytes + entry.blob.size();
  return size;
}

}  // namespace

OfflineChannel::OfflineChannel(KeyView root, KeyView own_identity, KeyView peer_identity)
    : tx_(root, own_identity), rx_(root, peer_identity) {}

// restore can bring back entries already flagged as acknowledged, so this count can be below the
// outbox size.
std::size_t OfflineChannel::unacknowledged() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(outbox_.begin(), outbox_.end(), [](const auto& e) { return !e.acked; }));
}

bool queue(OfflineChannel& channel, ByteView message, const PrekeyBundle* bundle) {
  channel.moved_.check("OfflineChannel");
  // The cap counts only unacknowledged entries, so acknowledged entries still held do not block a
  // new message.
  if (channel.unacknowledged() >= MAX_PENDING) return false;
  make_room_for_one(channel.outbox_);
  // Read before sealing, so the entry carries the position its envelope was sealed at.
  const std::uint64_t seq = channel.tx_.chain().next();
  auto envelope = channel.tx_.seal(message, bundle);
  // A failed seal adds no entry and reports false, the same as a full outbox.
  if (!envelope) return false;
  channel.outbox_.push_back({std::move(*envelope), seq, false});
  return true;
}

std::vector<Bytes> OfflineChannel::pending() const {
  std::vector<Bytes> blobs;
  for (const auto& entry : outbox_) {
    if (!entry.acked) blobs.push_back(entry.blob);
  }
  return blobs;
}

// Only the first entry with this sequence number is marked. An unknown number marks nothing, but
// the erase still drops entries that were already flagged, such as restored ones.
void OfflineChannel::ack(std::uint64_t seq) {
  const auto named =
      std::find_if(outbox_.begin(), outbox_.end(), [seq](const auto& e) { return e.seq == seq; });
  if (named != outbox_.end()) named->acked = true;
  std::erase_if(outbox_, [](const auto& e) { return e.acked; });
}

bool needs_prekeys(const OfflineChannel& channel, std::size_t n) {
  // True when n or fewer prekeys remain: with n = 0 it holds only when none are left.
  return channel.rx().prekeys().size() <= n;
}

std::vector<Bytes> OfflineChannel::ingest_batch(std::span<const Bytes> blobs) {
  moved_.check("OfflineChannel");
  return offline::ingest_batch(rx_, blobs);
}

SecretBytes OfflineChannel::snapshot() const {
  moved_.check("OfflineChannel");
  SecretBytes out;
  // Reserved whole: a buffer left behind by growth would keep keys unwiped.
  out.reserve(snapshot_size(rx_.prekeys().size(), outbox_));
  // The layout is version byte, sender chain key and next position, receiver chain key and next
  // position, prekey count and records, then entry count and entries.
  out.push_back(kSnapshotVersion);
  put_bytes(out, tx_.chain().chain_key().view());
  put_be(out, tx_.chain().next());
  put_bytes(out, rx_.chain().chain_key().view());
  put_be(out, rx_.chain().next());
  put_be(out, static_cast<std::uint32_t>(rx_.prekeys().size()));
  for (const auto& [id, secret] : rx_.prekeys()) {
    const SecretBytes record = offline::prekey_record(secret);  // wiped when released
    put_bytes(out, record.view());
  }
  // Each entry is written as seq, flag byte, length and blob, matching kEntryHeadBytes.
  put_be(out, static_cast<std::uint32_t>(outbox_.size()));
  for (const auto& entry : outbox_) {
    put_be(out, entry.seq);
    out.push_back(entry.acked ? 0x01 : 0x00);
    put_be(out, static_cast<std::uint32_t>(entry.blob.size()));
    put_bytes(out, entry.blob);
  }
  return out;
}

std::optional<OfflineChannel> OfflineChannel::restore(KeyView root, KeyView own_identity,
                                                      KeyView peer_identity, std::uint64_t now,
                                                      ByteView snapshot) {
  // The fixed head first: every read of it below stays within it. The keys are read in place.
  if (snapshot.size() < kSnapshotHeadBytes) return std::nullopt;
  ByteReader reader(snapshot);
  // The dereferences on this and the next lines rely on the head size check above.
  if (*reader.u8() != kSnapshotVersion) return std::nullopt;
  const KeyView tx_key = *reader.fixed<32>();
  const std::uint64_t tx_next = *reader.u64();
  const KeyView rx_key = *reader.fixed<32>();
  const std::uint64_t rx_next = *reader.u64();
  const std::uint32_t prekey_count = *reader.u32();
  // The count is bounded before it sizes the reservation below.
  if (prekey_count > MAX_SNAPSHOT_PREKEYS) return std::nullopt;
  // Read in place: no copy of the records is left behind.
  std::vector<ByteView> records;
  records.reserve(prekey_count);
  for (std::uint32_t i = 0; i < prekey_count; ++i) {
    // Fails when fewer than a record's bytes remain, which rejects the whole snapshot.
    const auto record = reader.bytes(offline::kPrekeyRecordBytes);
    if (!record) return std::nullopt;
    records.push_back(*record);
  }

  const auto entry_count = reader.u32();
  // A missing entry count, or more than MAX_PENDING entries, rejects the snapshot. Acknowledged
  // entries count toward that limit too.
  if (!entry_count || *entry_count > MAX_PENDING) return std::nullopt;
  std::vector<OutboxEntry> outbox;
  outbox.reserve(*entry_count);
  for (std::uint32_t i = 0; i < *entry_count; ++i) {
    // The three reads below take exactly these 13 bytes, so their dereferences stay in bounds.
    if (reader.remaining() < kEntryHeadBytes) return std::nullopt;
    const std::uint64_t seq = *reader.u64();
    const std::uint8_t flag = *reader.u8();
    const std::uint32_t length = *reader.u32();
    // The length is bounded before any blob bytes are read.
    if (length > MAX_ENVELOPE) return std::nullopt;
    const auto blob = reader.bytes(length);
    if (!blob) return std::nullopt;
    // Any non-zero flag reads as acknowledged.
    outbox.push_back({Bytes(blob->begin(), blob->end()), seq, flag != 0});
  }
  // Trailing bytes after the last entry reject the snapshot.
  if (!reader.at_end()) return std::nullopt;

  OfflineReceiver rx = OfflineReceiver::restore(root, peer_identity, rx_key, rx_next);
  // A snapshot carries at most as many prekeys as a receiver stores: never refused.
  if (!rx.import_prekeys(records)) return std::nullopt;
  // Pruned against the caller's time after the import, so a restored channel does not keep prekeys
  // that the prune removes.
  rx.prune_prekeys(now);
  OfflineSender tx = OfflineSender::restore(root, own_identity, tx_key, tx_next);
  return OfflineChannel(std::move(outbox), std::move(tx), std::move(rx));
}

}  // namespace vostrel::outbox
