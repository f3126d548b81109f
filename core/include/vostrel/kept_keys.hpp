#pragma once

// The message keys a receiver keeps for the messages it passed over. Each is found by its
// message's id and taken once. Together they stay within a bound: keeping more pushes out the keys
// kept earliest, which are released as a taken key is.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vostrel {

// How a kept key is found: by a hash of its id, or by binary search where every id kept lies above
// every id kept before it (a chain's counters).
//
// Where others choose the ids, the hash is keyed, or they could pile them onto one home: it then
// offers keyed() and a static drawn(), which gives it a fresh key and may stop. A table draws its
// key as it makes its first index, before it changes anything, so each table has one of its own
// (a copy, and a table made with another's hash_function(), share it). It keeps the key while it
// lives, emptied or not, unless it takes over another table whole; a move leaves it unkeyed.
template <class Hash>
struct FoundByHash {
  using hasher = Hash;
};
struct FoundInOrder {
  struct hasher {};
};

template <class Hash>
concept KeyedHasher = requires(const Hash& hash) {
  { hash.keyed() } -> std::same_as<bool>;
  { Hash::drawn() } -> std::same_as<Hash>;
};

template <class Id, class Key>
struct Kept {
  Id id{};
  Key key{};

  bool operator==(const Kept&) const = default;
};

// The keys lie in a ring in the order they were kept, so the earliest goes first in constant
// time. A taken key leaves a dead slot behind until the ring's head passes it or the ring is
// packed. Packing and growing move each held key once and come only after as many takes or keeps
// as they move, and the ring gives memory back once three quarters of it are free: every operation
// costs constant time over a run of them (a lookup in order, logarithmic time), and the memory
// follows what is held. By hash, that holds for ids nobody chose with the hash in view: for ids
// others choose only under a keyed hash.
//
// Each change either completes or, stopped for want of memory, leaves everything as it was. A move
// leaves the source empty.
template <class Id, class Key, std::size_t Bound, class Lookup>
class KeptKeys {
  static constexpr bool kHashed = !std::is_same_v<Lookup, FoundInOrder>;

 public:
  static constexpr std::size_t kBound = Bound;
  // The most slots the ring ever has: a third over the bound, so that packing a ring that must
  // not grow frees at least a quarter of it.
  static constexpr std::size_t kMostSlots = Bound + Bound / 3 + 1;
  static_assert(Bound > 0 && kMostSlots < (std::size_t{1} << 31));

  using value_type = Kept<Id, Key>;
  using hasher = typename Lookup::hasher;
  class const_iterator;

  KeptKeys() noexcept = default;
  // Empty, finding its keys with `hash`: a table that is to join another can share its key.
  explicit KeptKeys(const hasher& hash) noexcept : hasher_(hash) {}
  KeptKeys(KeptKeys&& other) noexcept { take_over(other); }
  KeptKeys& operator=(KeptKeys&& other) noexcept {
    if (this != &other) take_over(other);
    return *this;
  }
  KeptKeys(const KeptKeys&) = delete;
  KeptKeys& operator=(const KeptKeys&) = delete;
  ~KeptKeys() = default;

  // An independent copy with its own copy of every key.
  [[nodiscard]] KeptKeys clone() const {
    KeptKeys copy(hasher_);
    copy.slots_.reserve(capacity_);
    for (const Slot& slot : slots_) {
      copy.slots_.emplace_back(slot.kept.id, copy_of(slot.kept.key), slot.hash, slot.held);
    }
    copy.index_ = index_;
    copy.capacity_ = capacity_;
    copy.head_ = head_;
    copy.count_ = count_;
    copy.held_ = held_;
    return copy;
  }

  std::size_t size() const noexcept { return held_; }
  bool empty() const noexcept { return held_ == 0; }
  // Slots of the ring, held or not: what the keys' storage holds room for.
  std::size_t capacity() const noexcept { return capacity_; }
  hasher hash_function() const noexcept { return hasher_; }

  // The key kept under `id`, or null.
  [[nodiscard]] const Key* find(const Id& id) const noexcept {
    const auto at = locate(id);
    return at ? &slots_[*at].kept.key : nullptr;
  }

  // Keeps `key` under `id` as the latest kept; one held under `id` already is released. In order,
  // `id` must lie above every id kept before.
  void keep(const Id& id, Key&& key) {
    std::optional<std::size_t> replaced;
    if constexpr (kHashed) replaced = locate(id);
    if (!replaced && held_ < Bound && count_ < capacity_ && index_room(held_ + 1)) {
      append(id, std::move(key));
      return;
    }
    Storage room = room_for(1, replaced ? 1 : 0);
    if (replaced) release(*replaced);
    make_way(std::move(room), 1);
    append(id, std::move(key));
  }

  // Keeps every key of `fresh` after those held, in the order `fresh` kept them, as keep() does
  // each; `fresh` is left empty.
  void keep_all(KeptKeys&& fresh) {
    if (fresh.empty()) return;
    if (empty()) {
      *this = std::move(fresh);
      return;
    }
    std::size_t replaced = 0;
    if constexpr (kHashed) {
      for (const value_type& kept : fresh) {
        if (locate(kept.id)) ++replaced;
      }
    }
    Storage room = room_for(fresh.held_, replaced);
    if constexpr (kHashed) {
      for (const value_type& kept : fresh) {
        if (const auto at = locate(kept.id)) release(*at);
      }
    }
    make_way(std::move(room), fresh.held_);
    for (std::size_t offset = 0; offset < fresh.count_; ++offset) {
      Slot& slot = fresh.slots_[fresh.position(offset)];
      if (slot.held) append(slot.kept.id, std::move(slot.kept.key));
    }
    fresh.clear();
  }

  // Room to keep `more` keys without allocating, as long as none is pushed out or replaced.
  void reserve(std::size_t more) {
    Storage room;
    if (count_ + more > capacity_) room.slots = slots_for(std::max(kFewestSlots, held_ + more));
    if (!index_room(held_ + more)) make_index(room, held_ + more);
    move_into(std::move(room));
  }

  // Takes the key under `id` out, if one is held, and releases it.
  void erase(const Id& id) {
    const auto at = locate(id);
    if (!at) return;
    if (held_ == 1) {
      clear();
      return;
    }
    Storage smaller = shrunk(held_ - 1);
    release(*at);
    move_into(std::move(smaller));
  }

  // Holds nothing afterwards, but keeps its hash's key.
  void clear() noexcept {
    KeptKeys emptied(hasher_);
    take_over(emptied);
  }

  // The held keys, the earliest kept first.
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, count_); }

  class const_iterator {
   public:
    using value_type = KeptKeys::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() noexcept = default;
    reference operator*() const noexcept { return keys_->slots_[keys_->position(offset_)].kept; }
    pointer operator->() const noexcept { return &**this; }
    const_iterator& operator++() noexcept {
      ++offset_;
      skip_dead();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const noexcept { return offset_ == other.offset_; }

   private:
    friend class KeptKeys;
    const_iterator(const KeptKeys* keys, std::size_t offset) noexcept
        : keys_(keys), offset_(offset) {
      skip_dead();
    }
    void skip_dead() noexcept {
      while (offset_ < keys_->count_ && !keys_->slots_[keys_->position(offset_)].held) ++offset_;
    }

    const KeptKeys* keys_ = nullptr;
    std::size_t offset_ = 0;
  };

 private:
  static constexpr std::size_t kFewestSlots = 16;
  static constexpr std::size_t kFewestIndex = 32;

  // By hash, each slot holds its id's hash, so that moving and taking keys hash nothing again.
  struct Unhashed {};
  using StoredHash = std::conditional_t<kHashed, std::uint32_t, Unhashed>;

  struct Slot {
    Slot() noexcept = default;
    Slot(const Id& id, Key&& key, StoredHash id_hash, bool is_held = true) noexcept
        : kept{id, std::move(key)}, hash(id_hash), held(is_held) {}

    value_type kept;
    [[no_unique_address]] StoredHash hash{};
    bool held = false;
  };

  // Made before a change, so that the change itself allocates nothing and stops at nothing. An
  // empty member keeps what is there.
  struct Storage {
    std::vector<Slot> slots;
    std::vector<std::uint32_t> index;
    std::optional<hasher> hash;  // a key drawn for a table that had none
  };

  static Key copy_of(const Key& key) {
    if constexpr (std::is_copy_constructible_v<Key>) {
      return key;
    } else {
      return key.clone();
    }
  }

  // --- the ring ---

  std::size_t position(std::size_t offset) const noexcept {
    const std::size_t at = head_ + offset;
    return at < capacity_ ? at : at - capacity_;
  }

  // Slots reserved, and written only as the ring reaches them: a slot is made the first time the
  // tail comes to it.
  static std::vector<Slot> slots_for(std::size_t capacity) {
    std::vector<Slot> slots;
    slots.reserve(capacity);
    return slots;
  }

  // The slots of a new ring for `incoming` keys once `evicted` have gone and `after` are held; 0
  // when they fit as they lie, or when packing frees a quarter of the ring. A new ring holds a
  // third more than `after`, or twice the old, so that packing it later frees a quarter too.
  std::size_t slots_needed(std::size_t incoming, std::size_t evicted, std::size_t after) const {
    const bool fit_as_they_lie = count_ - std::min(count_, evicted) + incoming <= capacity_;
    const bool worth_packing = after <= capacity_ && 4 * (capacity_ - after) >= capacity_;
    if (fit_as_they_lie || worth_packing) return 0;
    return std::min(kMostSlots, std::max({kFewestSlots, 2 * capacity_, after + after / 3 + 1}));
  }

  // What keeping `incoming` keys, `replaced` of them under ids held, needs beyond what is here.
  Storage room_for(std::size_t incoming, std::size_t replaced) const {
    const std::size_t staying = held_ - replaced;
    const std::size_t evicted = staying + incoming > Bound ? staying + incoming - Bound : 0;
    const std::size_t after = staying - evicted + incoming;
    Storage room;
    if (const std::size_t capacity = slots_needed(incoming, evicted, after)) {
      room.slots = slots_for(capacity);
    }
    if (!index_room(after)) make_index(room, after);
    return room;
  }

  // Smaller storage once only `left` keys are held, where three quarters of it would be free.
  Storage shrunk(std::size_t left) const {
    Storage room;
    if (capacity_ > kFewestSlots && 4 * left <= capacity_) {
      room.slots = slots_for(std::max(kFewestSlots, 2 * left));
    }
    if (index_.size() > kFewestIndex && 8 * left <= index_.size()) room.index = index_for(left);
    return room;
  }

  // Pushes out the earliest kept until `incoming` more fit within the bound, then packs or moves
  // the ring so that they fit in its slots.
  void make_way(Storage&& room, std::size_t incoming) noexcept {
    while (held_ > 0 && held_ + incoming > Bound) release(head_);
    if (room.slots.capacity() == 0 && count_ + incoming > capacity_) pack();
    move_into(std::move(room));
  }

  // The key moves once, straight into its slot: each move of a wiping key wipes what it leaves.
  void append(const Id& id, Key&& key) noexcept {
    const StoredHash id_hash = hash_of(id);
    const std::size_t at = position(count_);
    if (at == slots_.size()) {
      slots_.emplace_back(id, std::move(key), id_hash);
    } else {
      Slot& slot = slots_[at];
      slot.kept.id = id;
      slot.kept.key = std::move(key);
      slot.hash = id_hash;
      slot.held = true;
    }
    ++count_;
    ++held_;
    if constexpr (kHashed) index_add(at);
  }

  // Releases the key at ring position `at`; the head moves on past the slots that hold nothing.
  void release(std::size_t at) noexcept {
    if constexpr (kHashed) index_remove(at);
    // Released as its type releases it: a wiping key is wiped.
    Key& key = slots_[at].kept.key;
    std::destroy_at(&key);
    std::construct_at(&key);
    slots_[at].held = false;
    --held_;
    while (count_ > 0 && !slots_[head_].held) {
      head_ = position(1);
      --count_;
    }
    if (count_ == 0) head_ = 0;
  }

  // Moves the held keys together from the head on, the earliest first.
  void pack() noexcept {
    std::size_t to = 0;
    for (std::size_t from = 0; from < count_; ++from) {
      Slot& slot = slots_[position(from)];
      if (!slot.held) continue;
      if (from != to) {
        slots_[position(to)] = std::move(slot);
        slot.held = false;
      }
      ++to;
    }
    count_ = to;
    reindex();
  }

  // Takes up the storage made beforehand: the held keys move into new slots, packed.
  void move_into(Storage&& room) noexcept {
    const bool new_slots = room.slots.capacity() != 0;
    const bool new_index = !room.index.empty();
    if (new_slots) {
      for (std::size_t offset = 0; offset < count_; ++offset) {
        Slot& slot = slots_[position(offset)];
        if (slot.held) room.slots.push_back(std::move(slot));
      }
      capacity_ = room.slots.capacity();
      slots_ = std::move(room.slots);
      head_ = 0;
      count_ = held_;
    }
    if (new_index) index_ = std::move(room.index);
    if (room.hash) hasher_ = std::move(*room.hash);
    if (new_slots || new_index) reindex();
  }

  void take_over(KeptKeys& other) noexcept {
    hasher_ = std::exchange(other.hasher_, hasher{});
    slots_ = std::move(other.slots_);
    index_ = std::move(other.index_);
    other.slots_.clear();
    other.index_.clear();
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    count_ = std::exchange(other.count_, 0);
    held_ = std::exchange(other.held_, 0);
  }

  std::optional<std::size_t> locate(const Id& id) const noexcept {
    if (held_ == 0) return std::nullopt;
    if constexpr (kHashed) {
      const std::size_t mask = index_.size() - 1;
      const StoredHash id_hash = hash_of(id);
      for (std::size_t i = id_hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t entry = index_[i];
        if (entry == 0) return std::nullopt;
        const Slot& slot = slots_[entry - 1];
        if (slot.hash == id_hash && slot.kept.id == id) return entry - 1;
      }
    } else {
      std::size_t low = 0;
      std::size_t high = count_;
      while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (slots_[position(middle)].kept.id < id) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      if (low == count_) return std::nullopt;
      const std::size_t at = position(low);
      if (!slots_[at].held || slots_[at].kept.id != id) return std::nullopt;
      return at;
    }
  }

  // --- the hash index: each held key's ring position + 1, probed linearly, never above half
  // full ---

  bool index_room(std::size_t keys) const noexcept {
    if constexpr (kHashed) {
      return 2 * keys <= index_.size();
    } else {
      return true;
    }
  }

  static std::vector<std::uint32_t> index_for(std::size_t keys) {
    return std::vector<std::uint32_t>(std::bit_ceil(std::max(kFewestIndex, 2 * keys)), 0);
  }

  // An index for `keys` keys, and a key for a keyed hash that has none yet: only an empty table
  // has none, so no held key is found under another.
  void make_index(Storage& room, std::size_t keys) const {
    room.index = index_for(keys);
    if constexpr (KeyedHasher<hasher>) {
      if (!hasher_.keyed()) room.hash.emplace(hasher::drawn());
    }
  }

  // An index has at most 2^32 entries, so the hash's low 32 bits choose a home.
  StoredHash hash_of(const Id& id) const noexcept {
    if constexpr (kHashed) {
      return static_cast<std::uint32_t>(hasher_(id));
    } else {
      return {};
    }
  }

  std::size_t home(std::size_t at, std::size_t mask) const noexcept {
    return slots_[at].hash & mask;
  }

  void index_add(std::size_t at) noexcept {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(at, mask);
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<std::uint32_t>(at + 1);
  }

  // Deletes by shifting back the entries after the gap that may not probe past it.
  void index_remove(std::size_t at) noexcept {
    const std::size_t mask = index_.size() - 1;
    std::size_t gap = home(at, mask);
    while (index_[gap] != at + 1) gap = (gap + 1) & mask;
    for (std::size_t next = (gap + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
      const std::size_t wanted = home(index_[next] - 1, mask);
      // The entry at `next` may fill the gap when its home does not lie in (gap, next].
      if (((next - wanted) & mask) >= ((next - gap) & mask)) {
        index_[gap] = index_[next];
        gap = next;
      }
    }
    index_[gap] = 0;
  }

  void reindex() noexcept {
    if constexpr (kHashed) {
      std::fill(index_.begin(), index_.end(), 0);
      for (std::size_t offset = 0; offset < count_; ++offset) {
        const std::size_t at = position(offset);
        if (slots_[at].held) index_add(at);
      }
    }
  }

  std::vector<Slot> slots_;  // the ring's slots made so far; room reserved for capacity_
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;   // the earliest kept and still held
  std::size_t count_ = 0;  // slots in use from the head on, held or dead
  std::size_t held_ = 0;
  std::vector<std::uint32_t> index_;  // by hash only
  [[no_unique_address]] hasher hasher_{};
};

}  // namespace vostrel
