#pragma once

// The relay's state: admission of client requests (freshness window, capability tag, proof of work,
// replay cache) and the per-mailbox store that admitted deposits, peeks and pulls act on.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vostrel/common.hpp"
#include "vostrel/crypto_keyed_hash.hpp"

namespace vostrel::test {
struct RelayProbe;
}

namespace vostrel::relay {

using MailboxId = Key32;
using RequestDigest = Key32;

// Bound into every hashed string of a request; taken from the operation the caller invokes.
enum class RelayOp : std::uint8_t { Deposit = 1, Pull = 2, Peek = 3 };

struct RelayRequest {
  MailboxId mailbox{};
  Key32 capability{};  // all zero when built without a key
  std::uint64_t timestamp = 0;
  std::uint64_t request_id = 0;
  std::uint64_t pow_nonce = 0;

  friend bool operator==(const RelayRequest&, const RelayRequest&) = default;
};

enum class RelayError : std::uint8_t {
  Stale = 0,
  BadCapability = 1,
  BadPow = 2,
  Replay = 3,
  TooLarge = 4,  // a deposited payload larger than RelayLimits::max_payload: it never fits
  Full = 5,      // the deposit would take its mailbox past max_mailbox_entries or max_mailbox_bytes
};

// The variant's name.
std::string_view to_string(RelayError error) noexcept;
std::ostream& operator<<(std::ostream& out, RelayError error);

struct StoredDeposit {
  Bytes payload;
  std::uint64_t stored_at = 0;  // the `now` of the deposit

  friend bool operator==(const StoredDeposit&, const StoredDeposit&) = default;
};

// A mailbox's stored entries in deposit order, with the stored_at of the oldest and the bytes
// they hold beside them, so that a deposit, a pull or a sweep knows both without a look at the
// entries.
struct DepositQueue {
  std::vector<StoredDeposit> entries;
  std::uint64_t oldest = 0;  // the least stored_at among the entries
  std::size_t bytes = 0;     // the sum of the entries' payload sizes, kept as they come and go

  friend bool operator==(const DepositQueue&, const DepositQueue&) = default;
};

// What one mailbox holds.
struct MailboxUsage {
  std::size_t entries = 0;
  std::size_t bytes = 0;

  friend bool operator==(const MailboxUsage&, const MailboxUsage&) = default;
};

// Defaults, chosen so that every blob the library makes for a relay fits, and one offline
// direction at its fullest fits one mailbox: MAX_PENDING (256) envelopes of MAX_ENVELOPE (65,536)
// bytes plus kMaxStoredPrekeys (512) sealed bundles of 1,332 bytes = 17,459,200 bytes in 768
// entries. A directory record at its largest (eight addresses of 256 bytes) is 2,214 bytes.
inline constexpr std::size_t kDefaultMaxPayload = 65'536;               // = offline::MAX_ENVELOPE
inline constexpr std::size_t kDefaultMaxMailboxEntries = 1'024;         // >= 256 + 512
inline constexpr std::size_t kDefaultMaxMailboxBytes = 17 * 1'048'576;  // 17 MiB >= 17,459,200

// What a relay stores for its clients, whoever they are: a client that passes admission can still
// make the relay hold only this much per mailbox, and a peek copy only this much.
struct RelayLimits {
  std::size_t max_payload = kDefaultMaxPayload;
  std::size_t max_mailbox_entries = kDefaultMaxMailboxEntries;
  std::size_t max_mailbox_bytes = kDefaultMaxMailboxBytes;

  friend bool operator==(const RelayLimits&, const RelayLimits&) = default;
};

// One stored entry as an independent value, for handing to another relay.
struct ExportedDeposit {
  MailboxId mailbox{};
  Bytes payload;
  std::uint64_t stored_at = 0;

  friend bool operator==(const ExportedDeposit&, const ExportedDeposit&) = default;
};

// The difficulty at which `build_request` solves: that of every relay the system's callers use.
inline constexpr std::uint8_t kBuildRequestDifficulty = 8;

class Relay;

// Admits a deposit, then stores the payload (taken over) with stored_at = now unless it is larger
// than max_payload (TooLarge) or its mailbox would pass max_mailbox_entries or max_mailbox_bytes
// (Full); a replay is Replay whatever the mailbox holds. A refused payload is released. A refusal
// for size leaves the relay exactly as it was, like Stale, BadCapability and BadPow: the digest is
// not kept, for the relay stored nothing a replay could repeat, so the same request is judged
// afresh, and admitted once a pull or a sweep has made room. Entries held past their retention
// count until a sweep or a pull removes them.
[[nodiscard]] std::expected<void, RelayError> try_deposit(Relay& relay, const RelayRequest& request,
                                                          Bytes payload, std::uint64_t now);
// Admits a peek and returns copies of the mailbox's live payloads; nothing is removed. A peek
// still copies up to a mailbox's bound (max_mailbox_bytes) each time it is admitted: the
// difficulty alone sets what a request costs the client.
[[nodiscard]] std::expected<std::vector<Bytes>, RelayError> try_peek(Relay& relay,
                                                                     const RelayRequest& request,
                                                                     std::uint64_t now);
// Admits a pull, removes the mailbox whole and hands over its live payloads.
[[nodiscard]] std::expected<std::vector<Bytes>, RelayError> try_pull(Relay& relay,
                                                                     const RelayRequest& request,
                                                                     std::uint64_t now);

// A moved-from relay holds no deposits and no replay cache, so it would admit replays:
// check_request (and with it every try_*), sweep, export_entries and import on it stop with
// "Relay used after it was moved from". An operation that throws (a failed allocation, a stop from
// the cryptographic core) leaves the relay as it was.
//
// Costs follow the call, not what the relay holds nor the order it came in: a deposit, whatever
// the clock or an import did before, is a lookup and an append (and a refiling in logarithmic
// time when it is older than all its mailbox holds); an import is linear in its entries, in any
// order; a sweep visits only the mailboxes that hold an expired entry. Memory follows what is
// held once the owner sweeps: a sweep gives back the room that tables and queues no longer use.
// What clients can make it hold is bounded per mailbox by `limits`, the number of mailboxes is
// not: each new one costs a deposit's work, and stays until a pull, or a sweep past retention.
class Relay {
 public:
  // Open addressing with the hash under a key drawn per map: a lookup probes a group or two
  // whatever the size, and clients cannot choose colliding keys. An insertion that throws leaves
  // the map as it was: a larger table is allocated, and the new element placed in it, before the
  // old one is touched.
  using Deposits = boost::unordered_flat_map<MailboxId, DepositQueue, crypto::KeyedHash>;
  using Seen = boost::unordered_flat_map<RequestDigest, std::uint64_t, crypto::KeyedHash>;

  // A relay with nothing stored and an empty replay cache; no capability key means open mode.
  // `max_skew` and `retention` are seconds, the unit of `now` and of request timestamps: an entry
  // stored retention + 1 seconds before `now` is no longer live. `build_request` solves at
  // kBuildRequestDifficulty (8), so a relay admits the requests it builds only at a difficulty of
  // 8 or less; the difficulty sets what a request costs the client, not what it can make the relay
  // hold, which `limits` bounds. Draws its maps' hash keys; stops with "OS CSPRNG" when the random
  // source fails.
  Relay(std::uint64_t max_skew, std::uint64_t retention, std::optional<Key32> capability_key,
        std::uint8_t difficulty, RelayLimits limits = {});
  Relay(const Relay&) = default;
  Relay(Relay&&) noexcept = default;
  // Copies whole before it replaces anything: a copy that throws leaves this relay as it was.
  Relay& operator=(const Relay& other);
  Relay& operator=(Relay&&) noexcept = default;
  ~Relay() = default;

  std::uint64_t max_skew() const noexcept { return max_skew_; }
  std::uint64_t retention() const noexcept { return retention_; }
  const std::optional<Key32>& capability_key() const noexcept { return capability_key_; }
  std::uint8_t difficulty() const noexcept { return difficulty_; }
  const RelayLimits& limits() const noexcept { return limits_; }
  const Deposits& deposits() const noexcept { return deposits_; }
  // What the mailbox holds now, expired entries not yet swept included; zeros for none. No scan.
  MailboxUsage usage(const MailboxId& mailbox) const noexcept;
  // Digest of every admitted request still within the horizon, with the request's timestamp.
  const Seen& seen() const noexcept { return seen_; }

  // Window, capability, work, then replay; the first failing test decides. Only success (and a
  // replay, through pruning) changes the replay cache.
  [[nodiscard]] std::expected<void, RelayError> check_request(RelayOp op,
                                                              const RelayRequest& request,
                                                              ByteView payload, std::uint64_t now);

  // Drops entries past retention, mailboxes left empty and replay-cache entries beyond the horizon.
  // Then it gives back room: the deposit table and the replay cache move into smaller tables when
  // they hold less than an eighth of what they have room for, and a queue it swept when it holds
  // less than a quarter. It never stops for want of memory: a shrink that cannot get its memory
  // keeps the larger room, and the relay is otherwise exactly as the sweep leaves it.
  void sweep(std::uint64_t now);

  // Every stored entry, expired ones included, in queue order within each mailbox.
  [[nodiscard]] std::vector<ExportedDeposit> export_entries() const;

  // Appends each entry (taken over, the list left empty) behind what its mailbox already holds;
  // nothing is filtered but for size. Refused whole (TooLarge or Full) when any entry or any
  // mailbox would go past the limits, as a deposit would be; the list is then handed back as it
  // came (every payload in it again) and the relay is unchanged. A stop hands it back too.
  [[nodiscard]] std::expected<void, RelayError> import(std::vector<ExportedDeposit>&& entries);

 private:
  friend std::expected<void, RelayError> try_deposit(Relay&, const RelayRequest&, Bytes,
                                                     std::uint64_t);
  friend std::expected<std::vector<Bytes>, RelayError> try_peek(Relay&, const RelayRequest&,
                                                                std::uint64_t);
  friend std::expected<std::vector<Bytes>, RelayError> try_pull(Relay&, const RelayRequest&,
                                                                std::uint64_t);
  friend struct vostrel::test::RelayProbe;

  // One group of digests per timestamp: a second's admissions go into one array instead of a
  // tree node each, so a large cache adds at its end and prunes whole seconds in order.
  using TimeIndex = std::map<std::uint64_t, std::vector<RequestDigest>>;
  using AgeIndex = std::set<std::pair<std::uint64_t, MailboxId>>;
  // A mailbox's identifier and queue, as the deposit table holds them.
  using Mailbox = Deposits::value_type;
  class Import;

  [[nodiscard]] bool is_live(const StoredDeposit& entry, std::uint64_t now) const noexcept;
  // The window, capability and work tests; the digest of a request that passes them.
  [[nodiscard]] std::expected<RequestDigest, RelayError> verify(RelayOp op,
                                                                const RelayRequest& request,
                                                                ByteView payload,
                                                                std::uint64_t now) const;
  // Admits the request and runs `act` on its behalf; the cache is pruned once both are done. An
  // error from `refuse`, asked once the request has passed the window, capability and work, turns
  // it away with nothing changed, unless it is a replay.
  template <class Refuse, class Act>
  auto admit(RelayOp op, const RelayRequest& request, ByteView payload, std::uint64_t now,
             Refuse&& refuse, Act&& act) -> std::expected<std::invoke_result_t<Act&>, RelayError>;
  void prune_seen(std::uint64_t now) noexcept;
  void forget_seen(TimeIndex::iterator first, TimeIndex::iterator last) noexcept;
  // Files an admitted digest under its timestamp and returns its group. When it throws, the index
  // is as it was.
  TimeIndex::iterator index_seen(std::uint64_t timestamp, const RequestDigest& digest);
  // The mailbox's queue with room for `count` more entries, which the caller then appends; true
  // when the mailbox came into being here, filed under `oldest`. When it throws, the relay is as
  // it was.
  std::pair<Mailbox*, bool> make_room(const MailboxId& id, std::size_t count, std::uint64_t oldest);
  // Files the mailbox under `stored_at` when an entry stored then is older than what it holds.
  void file_older(Mailbox& mailbox, std::uint64_t stored_at) noexcept;
  // Files the mailbox under a new oldest time, in the node it had.
  void refile(Mailbox& mailbox, std::uint64_t oldest) noexcept;
  // Drops the queue's expired entries; false when none is left.
  bool drop_expired(DepositQueue& queue, std::uint64_t now) noexcept;
  // Gives back the room of the tables that fell well below their load.
  void shrink_tables() noexcept;
  // Removes the mailbox and hands over its live payloads. When it throws, the relay is as it was.
  std::vector<Bytes> take_live(const MailboxId& mailbox, std::uint64_t now);
  // TooLarge or Full when a deposit of `size` bytes into `queue` (none for a mailbox not held)
  // would pass the limits.
  std::optional<RelayError> refusal(const DepositQueue* queue, std::size_t size) const noexcept;
  // Whether `entries` more entries of `bytes` in all fit beside what the mailbox holds.
  bool fits(const MailboxUsage& held, std::size_t entries, std::size_t bytes) const noexcept;
  // Appends an admitted deposit to its mailbox, `held` when the mailbox is there. When it throws,
  // the relay is as it was.
  void store(Deposits::iterator held, const MailboxId& id, Bytes&& payload, std::uint64_t now);

  std::uint64_t max_skew_;
  std::uint64_t retention_;
  std::optional<Key32> capability_key_;
  std::uint8_t difficulty_;
  RelayLimits limits_;
  Deposits deposits_;
  Seen seen_;
  // The same digests grouped by timestamp, so pruning touches only what it removes.
  TimeIndex seen_by_time_;
  // Each mailbox under the stored_at of its oldest entry, so a sweep visits only mailboxes that
  // hold an expired entry.
  AgeIndex mailboxes_by_age_;
  MoveMark moved_;
};

// op || mailbox || timestamp || request_id || sha256(payload): 81 bytes, no label.
[[nodiscard]] ByteArray<81> pow_challenge(RelayOp op, KeyView mailbox, std::uint64_t timestamp,
                                          std::uint64_t request_id, ByteView payload);

// HMAC-SHA-256 under the capability key over the 116-byte capability message.
[[nodiscard]] Key32 compute_capability(KeyView key, RelayOp op, KeyView mailbox,
                                       std::uint64_t timestamp, std::uint64_t request_id,
                                       std::uint64_t pow_nonce, ByteView payload);

// Unkeyed SHA-256 binding every field but the capability: the replay cache's key.
[[nodiscard]] RequestDigest request_digest(RelayOp op, const RelayRequest& request,
                                           ByteView payload);

// A client's request with a random id, a stamp at kBuildRequestDifficulty and, with a key, its
// capability tag. Absent when the random source fails or no nonce exists. Pull and peek requests
// are built over the empty payload.
[[nodiscard]] std::optional<RelayRequest> build_request(RelayOp op,
                                                        const std::optional<Key32>& capability_key,
                                                        KeyView mailbox, std::uint64_t timestamp,
                                                        ByteView payload);

}  // namespace vostrel::relay
