// Storing what the admission let in: each mailbox's queue filed by the age of its oldest entry,
// the bounds on what one mailbox holds with the bytes it counts, and the deposits, peeks, pulls,
// sweeps, exports and imports that move entries in and out.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "vostrel/internal/relay_admit.hpp"
#include "vostrel/relay.hpp"

namespace vostrel::relay {
namespace {

constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();

template <class T>
[[gnu::noinline]] void grow(std::vector<T>& items, std::size_t count) {
  items.reserve(std::max(items.size() + count, 2 * items.capacity()));
}

// Room for `count` more, at least doubling what it had, so that appends over any number of calls
// cost time in proportion to what they append. The test stays inline, where the import asks it
// at every run; the growing is rare.
template <class T>
void make_room_in(std::vector<T>& items, std::size_t count) {
  if (items.capacity() - items.size() < count) [[unlikely]]
    grow(items, count);
}

// A table well below its load moves into the smallest that holds it; when that cannot be had,
// the larger one stays. A rehash that throws leaves the table as it was.
template <class Table>
void shrink_if_sparse(Table& table) noexcept {
  if (table.size() >= table.bucket_count() / 8) return;
  try {
    table.rehash(0);
  } catch (const std::bad_alloc&) {
  }
}

// A queue below a quarter of its room moves into room of its size, or stays where it is.
void shrink_if_sparse(std::vector<StoredDeposit>& entries) noexcept {
  if (entries.size() >= entries.capacity() / 4) return;
  try {
    std::vector<StoredDeposit> tight;
    tight.reserve(entries.size());
    std::move(entries.begin(), entries.end(), std::back_inserter(tight));
    entries.swap(tight);
  } catch (const std::bad_alloc&) {
  }
}

std::uint64_t word_at(const MailboxId& id, std::size_t at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, id.data() + at, sizeof word);
  return word;
}

// The identifiers compared in four words, in the import's inner loops.
inline bool same_mailbox(const MailboxId& a, const MailboxId& b) noexcept {
  return ((word_at(a, 0) ^ word_at(b, 0)) | (word_at(a, 8) ^ word_at(b, 8)) |
          (word_at(a, 16) ^ word_at(b, 16)) | (word_at(a, 24) ^ word_at(b, 24))) == 0;
}

// A few slots for the mailboxes an import deals with at once, chosen by a cheap spread of every
// byte of the identifier.
constexpr int kSlotBits = 6;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

inline std::size_t slot_of(const MailboxId& id) noexcept {
  const std::uint64_t folded = word_at(id, 0) ^ word_at(id, 8) ^ word_at(id, 16) ^ word_at(id, 24);
  return static_cast<std::size_t>((folded * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
}

}  // namespace

bool Relay::is_live(const StoredDeposit& entry, std::uint64_t now) const noexcept {
  const std::uint64_t age = now > entry.stored_at ? now - entry.stored_at : 0;
  return age <= retention_;
}

void Relay::sweep(std::uint64_t now) {
  moved_.check("Relay");
  // Entries stored before now - retention are past it, and only mailboxes whose oldest entry is
  // among them hold any. A mailbox that keeps entries is filed again in the node it had; only the
  // shrinks allocate, and they may fail.
  if (now > retention_) {
    const std::uint64_t cutoff = now - retention_;
    while (!mailboxes_by_age_.empty() && mailboxes_by_age_.begin()->first < cutoff) {
      auto node = mailboxes_by_age_.extract(mailboxes_by_age_.begin());
      const auto found = deposits_.find(node.value().second);
      DepositQueue& queue = found->second;
      if (!drop_expired(queue, now)) {
        deposits_.erase(found);
        continue;
      }
      node.value().first = queue.oldest;
      mailboxes_by_age_.insert(std::move(node));
      shrink_if_sparse(queue.entries);
    }
  }
  prune_seen(now);
  shrink_tables();
}

bool Relay::drop_expired(DepositQueue& queue, std::uint64_t now) noexcept {
  std::vector<StoredDeposit>& entries = queue.entries;
  std::uint64_t oldest = kMaxTime;
  auto kept = entries.begin();
  for (StoredDeposit& entry : entries) {
    if (!is_live(entry, now)) {
      queue.bytes -= entry.payload.size();
      continue;
    }
    oldest = std::min(oldest, entry.stored_at);
    if (&*kept != &entry) *kept = std::move(entry);
    ++kept;
  }
  entries.erase(kept, entries.end());
  queue.oldest = oldest;
  return !entries.empty();
}

void Relay::shrink_tables() noexcept {
  shrink_if_sparse(deposits_);
  shrink_if_sparse(seen_);
}

std::vector<ExportedDeposit> Relay::export_entries() const {
  moved_.check("Relay");
  std::size_t count = 0;
  for (const auto& [mailbox, queue] : deposits_) count += queue.entries.size();
  std::vector<ExportedDeposit> entries;
  entries.reserve(count);
  // Among many mailboxes each queue, and then its first payload, is a trip to memory: asking for
  // queues eight mailboxes ahead and for payloads four ahead lets the trips overlap.
  auto queue_ahead = deposits_.begin();
  auto payload_ahead = deposits_.begin();
  const auto ask_for_queue = [&] {
    if (queue_ahead != deposits_.end()) __builtin_prefetch((queue_ahead++)->second.entries.data());
  };
  const auto ask_for_payload = [&] {
    if (payload_ahead == deposits_.end()) return;
    const auto& queue = (payload_ahead++)->second.entries;
    if (!queue.empty()) __builtin_prefetch(queue.front().payload.data());
  };
  for (int i = 0; i < 4; ++i) ask_for_queue();
  for (int i = 0; i < 4; ++i) ask_for_queue(), ask_for_payload();
  for (const auto& [mailbox, queue] : deposits_) {
    ask_for_queue();
    ask_for_payload();
    for (const StoredDeposit& entry : queue.entries) {
      entries.push_back(ExportedDeposit{mailbox, entry.payload, entry.stored_at});
    }
  }
  return entries;
}

std::pair<Relay::Mailbox*, bool> Relay::make_room(const MailboxId& id, std::size_t count,
                                                  std::uint64_t oldest) {
  const auto [mailbox, fresh] = deposits_.try_emplace(id);
  DepositQueue& queue = mailbox->second;
  try {
    make_room_in(queue.entries, count);
    if (fresh) mailboxes_by_age_.emplace(oldest, id);
  } catch (...) {
    if (fresh) deposits_.erase(mailbox);
    throw;
  }
  if (fresh) queue.oldest = oldest;
  return {&*mailbox, fresh};
}

void Relay::file_older(Mailbox& mailbox, std::uint64_t stored_at) noexcept {
  if (stored_at < mailbox.second.oldest) refile(mailbox, stored_at);
}

void Relay::refile(Mailbox& mailbox, std::uint64_t oldest) noexcept {
  auto node = mailboxes_by_age_.extract({mailbox.second.oldest, mailbox.first});
  node.value().first = oldest;
  mailboxes_by_age_.insert(std::move(node));
  mailbox.second.oldest = oldest;
}

// An import, run by run of one mailbox's entries, each appended to its mailbox's queue. The
// mailboxes met lately are found again through their slots, without a keyed hash, while no
// mailbox has been added since (an addition may move every element of the table). The first time
// one is met again, the list is not grouped by mailbox: the rest of it is then counted for the
// mailboxes of the slots, and each gets room for all of its entries at once, so that mailboxes
// taking turns grow their queues once, as a grouped list does. Identifiers that clash in the
// slots, by chance or by choice, only cost a keyed lookup and a queue that doubles as it grows.
// What it changes in the filing of mailboxes by age is noted, so that a stop takes it all back.
// Each run is held against its mailbox's bounds before it goes in; a run that would pass them is
// taken back like a stop, and either way the payloads go back into the list they came in.
class Relay::Import {
 public:
  Import(Relay& relay, std::vector<ExportedDeposit>& entries) noexcept
      : relay_(relay), entries_(entries) {}

  // TooLarge or Full, with everything taken back, when an entry or a run would pass the limits.
  [[nodiscard]] std::expected<void, RelayError> run() {
    try {
      while (stored_ < entries_.size()) {
        if (const std::optional<RelayError> refused = store_run()) {
          take_back();
          return std::unexpected(*refused);
        }
      }
    } catch (...) {
      take_back();
      throw;
    }
    return {};
  }

 private:
  struct Recent {
    Mailbox* mailbox = nullptr;
    std::uint64_t additions = 0;  // stale unless it is the current count
  };
  // At the run that begins with entry `at`: a mailbox added, or one filed older than before.
  struct Change {
    std::size_t at;
    bool added;
    std::uint64_t oldest_before;
  };

  // The run's refusal, with the run left in the list, when it would pass the limits. An entry too
  // large for any mailbox wins over a mailbox that is full, wherever the two are in the list.
  std::optional<RelayError> store_run() {
    const MailboxId& id = entries_[stored_].mailbox;
    std::size_t end = stored_;
    std::uint64_t oldest = kMaxTime;
    std::size_t bytes = 0;
    std::size_t largest = 0;
    for (; end < entries_.size() && same_mailbox(entries_[end].mailbox, id); ++end) {
      oldest = std::min(oldest, entries_[end].stored_at);
      const std::size_t size = entries_[end].payload.size();
      bytes += size;
      largest = std::max(largest, size);
    }
    if (largest > relay_.limits_.max_payload) return RelayError::TooLarge;
    const std::size_t count = end - stored_;
    Mailbox* mailbox = recent(id);
    if (mailbox && !counted_ahead_) {
      make_room_for_the_rest();
      mailbox = recent(id);
    }
    make_room_in(changes_, 1);
    if (!mailbox) mailbox = &file(id, count, oldest, stored_);
    DepositQueue& queue = mailbox->second;
    if (!relay_.fits({queue.entries.size(), queue.bytes}, count, bytes)) {
      return too_large_from(end) ? RelayError::TooLarge : RelayError::Full;
    }
    make_room_in(queue.entries, count);
    file_older(*mailbox, oldest, stored_);
    for (; stored_ < end; ++stored_) {
      queue.entries.push_back(
          StoredDeposit{std::move(entries_[stored_].payload), entries_[stored_].stored_at});
    }
    queue.bytes += bytes;
    return std::nullopt;
  }

  bool too_large_from(std::size_t at) const noexcept {
    return std::any_of(entries_.begin() + static_cast<std::ptrdiff_t>(at), entries_.end(),
                       [&](const ExportedDeposit& entry) {
                         return entry.payload.size() > relay_.limits_.max_payload;
                       });
  }

  Mailbox* recent(const MailboxId& id) const noexcept {
    const Recent& slot = recent_[slot_of(id)];
    if (slot.additions != additions_ || !same_mailbox(slot.mailbox->first, id)) return nullptr;
    return slot.mailbox;
  }

  void remember(Mailbox& mailbox) noexcept {
    recent_[slot_of(mailbox.first)] = {&mailbox, additions_};
  }

  // The mailbox with room for `count` more, added when absent. Needs room for one change.
  Mailbox& file(const MailboxId& id, std::size_t count, std::uint64_t oldest, std::size_t at) {
    const auto [mailbox, added] = relay_.make_room(id, count, oldest);
    if (added) {
      changes_.push_back({at, true, 0});
      ++additions_;
    }
    remember(*mailbox);
    return *mailbox;
  }

  // Needs room for one change.
  void file_older(Mailbox& mailbox, std::uint64_t oldest, std::size_t at) noexcept {
    if (oldest >= mailbox.second.oldest) return;
    changes_.push_back({at, false, mailbox.second.oldest});
    relay_.refile(mailbox, oldest);
  }

  void make_room_for_the_rest() {
    counted_ahead_ = true;
    struct Ahead {
      std::size_t at = 0;  // its first entry; none counted when `count` is 0
      std::size_t count = 0;
      std::uint64_t oldest = kMaxTime;
    };
    std::array<Ahead, kSlots> ahead{};
    for (std::size_t at = stored_; at < entries_.size(); ++at) {
      const ExportedDeposit& entry = entries_[at];
      Ahead& slot = ahead[slot_of(entry.mailbox)];
      if (slot.count == 0) {
        slot.at = at;
      } else if (!same_mailbox(entries_[slot.at].mailbox, entry.mailbox)) {
        continue;
      }
      ++slot.count;
      slot.oldest = std::min(slot.oldest, entry.stored_at);
    }
    make_room_in(changes_, kSlots);
    for (const Ahead& slot : ahead) {
      if (slot.count > 0) file(entries_[slot.at].mailbox, slot.count, slot.oldest, slot.at);
    }
    // Filing may have added mailboxes, and moved those filed before.
    ++additions_;
    for (const Ahead& slot : ahead) {
      if (slot.count > 0) remember(*relay_.deposits_.find(entries_[slot.at].mailbox));
    }
  }

  void take_back() noexcept {
    // Each run of one mailbox's entries comes off the end of its queue, the last run first, and
    // its payloads go back into the list.
    for (std::size_t end = stored_; end > 0;) {
      const MailboxId& id = entries_[end - 1].mailbox;
      std::size_t start = end - 1;
      while (start > 0 && same_mailbox(entries_[start - 1].mailbox, id)) --start;
      DepositQueue& queue = relay_.deposits_.find(id)->second;
      const auto run = queue.entries.end() - static_cast<std::ptrdiff_t>(end - start);
      auto held = run;
      for (std::size_t at = start; at < end; ++at, ++held) {
        queue.bytes -= held->payload.size();
        entries_[at].payload = std::move(held->payload);
      }
      queue.entries.erase(run, queue.entries.end());
      end = start;
    }
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
      const auto mailbox = relay_.deposits_.find(entries_[change->at].mailbox);
      if (change->added) {
        relay_.mailboxes_by_age_.erase({mailbox->second.oldest, mailbox->first});
        relay_.deposits_.erase(mailbox);
      } else {
        relay_.refile(*mailbox, change->oldest_before);
      }
    }
  }

  Relay& relay_;
  std::vector<ExportedDeposit>& entries_;
  std::size_t stored_ = 0;  // the entries before it are in their queues
  std::vector<Change> changes_;
  std::array<Recent, kSlots> recent_{};
  std::uint64_t additions_ = 1;
  bool counted_ahead_ = false;
};

std::expected<void, RelayError> Relay::import(std::vector<ExportedDeposit>&& entries) {
  moved_.check("Relay");
  const auto imported = Import(*this, entries).run();
  if (imported) entries.clear();
  return imported;
}

MailboxUsage Relay::usage(const MailboxId& mailbox) const noexcept {
  const auto found = deposits_.find(mailbox);
  if (found == deposits_.end()) return {};
  return {found->second.entries.size(), found->second.bytes};
}

// Each side is compared with what is left below its bound, so that nothing can wrap.
bool Relay::fits(const MailboxUsage& held, std::size_t entries, std::size_t bytes) const noexcept {
  return held.entries <= limits_.max_mailbox_entries &&
         entries <= limits_.max_mailbox_entries - held.entries &&
         held.bytes <= limits_.max_mailbox_bytes && bytes <= limits_.max_mailbox_bytes - held.bytes;
}

std::optional<RelayError> Relay::refusal(const DepositQueue* queue,
                                         std::size_t size) const noexcept {
  if (size > limits_.max_payload) return RelayError::TooLarge;
  const MailboxUsage held =
      queue ? MailboxUsage{queue->entries.size(), queue->bytes} : MailboxUsage{};
  if (!fits(held, 1, size)) return RelayError::Full;
  return std::nullopt;
}

void Relay::store(Deposits::iterator held, const MailboxId& id, Bytes&& payload,
                  std::uint64_t now) {
  Mailbox* mailbox = nullptr;
  if (held == deposits_.end()) {
    mailbox = make_room(id, 1, now).first;
  } else {
    mailbox = &*held;
    make_room_in(mailbox->second.entries, 1);
    file_older(*mailbox, now);
  }
  DepositQueue& queue = mailbox->second;
  queue.bytes += payload.size();
  queue.entries.push_back(StoredDeposit{std::move(payload), now});
}

std::vector<Bytes> Relay::take_live(const MailboxId& mailbox, std::uint64_t now) {
  std::vector<Bytes> payloads;
  const auto found = deposits_.find(mailbox);
  if (found == deposits_.end()) return payloads;
  DepositQueue& queue = found->second;
  // The one step that can throw comes before anything is moved.
  payloads.reserve(static_cast<std::size_t>(std::ranges::count_if(
      queue.entries, [&](const StoredDeposit& entry) { return is_live(entry, now); })));
  for (StoredDeposit& entry : queue.entries) {
    if (is_live(entry, now)) payloads.push_back(std::move(entry.payload));
  }
  mailboxes_by_age_.erase({queue.oldest, mailbox});
  deposits_.erase(found);
  return payloads;
}

std::expected<void, RelayError> try_deposit(Relay& relay, const RelayRequest& request,
                                            Bytes payload, std::uint64_t now) {
  // The mailbox is looked up once, for the bounds and then for the append: the admission in
  // between touches only the replay cache.
  auto held = relay.deposits_.end();
  return relay.admit(
      RelayOp::Deposit, request, payload, now,
      [&] {
        held = relay.deposits_.find(request.mailbox);
        return relay.refusal(held == relay.deposits_.end() ? nullptr : &held->second,
                             payload.size());
      },
      [&] { relay.store(held, request.mailbox, std::move(payload), now); });
}

std::expected<std::vector<Bytes>, RelayError> try_peek(Relay& relay, const RelayRequest& request,
                                                       std::uint64_t now) {
  return relay.admit(RelayOp::Peek, request, {}, now, NeverRefused{}, [&] {
    std::vector<Bytes> payloads;
    const auto found = relay.deposits_.find(request.mailbox);
    if (found == relay.deposits_.end()) return payloads;
    for (const StoredDeposit& entry : found->second.entries) {
      if (relay.is_live(entry, now)) payloads.push_back(entry.payload);
    }
    return payloads;
  });
}

std::expected<std::vector<Bytes>, RelayError> try_pull(Relay& relay, const RelayRequest& request,
                                                       std::uint64_t now) {
  return relay.admit(RelayOp::Pull, request, {}, now, NeverRefused{},
                     [&] { return relay.take_live(request.mailbox, now); });
}

}  // namespace vostrel::relay
