#include "vostrel/kept_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "vostrel/common.hpp"

using namespace vostrel;

namespace {

// A bound small enough that a few hundred operations wrap the ring, pack it, grow and shrink it,
// and push keys out.
constexpr std::size_t kSmallBound = 40;

// Ids that pile up on a few homes, so that most lookups and removals probe past others.
struct Crowded {
  std::uint32_t value = 0;
  bool operator==(const Crowded&) const = default;
};
struct CrowdedHash {
  std::size_t operator()(const Crowded& id) const noexcept { return id.value % 7; }
};

// As the ratchet keeps them (found by hash, plain keys, any id order) and as a chain keeps them
// (found in order, wiped keys, rising ids).
using ByHash = KeptKeys<Crowded, PlainSecret32, kSmallBound, FoundByHash<CrowdedHash>>;
using InOrder = KeptKeys<std::uint64_t, Secret32, kSmallBound, FoundInOrder>;

Key32 key_bytes(std::uint64_t id, std::uint8_t version) {
  Key32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(id * 31 + i + version * 101);
  }
  return bytes;
}

std::uint64_t number_of(const Crowded& id) {
  return id.value;
}
std::uint64_t number_of(std::uint64_t id) {
  return id;
}
Key32 bytes_of(const PlainSecret32& key) {
  return key;
}
Key32 bytes_of(const Secret32& key) {
  return key.bytes();
}

template <class Keys>
struct Traits;
template <>
struct Traits<ByHash> {
  static Crowded id(std::uint64_t n) { return Crowded{static_cast<std::uint32_t>(n)}; }
  static PlainSecret32 key(std::uint64_t n, std::uint8_t v) { return key_bytes(n, v); }
};
template <>
struct Traits<InOrder> {
  static std::uint64_t id(std::uint64_t n) { return n; }
  static Secret32 key(std::uint64_t n, std::uint8_t v) { return Secret32(key_bytes(n, v)); }
};

// What the keys must hold: (id, key) in the order kept, the earliest first.
using Model = std::vector<std::pair<std::uint64_t, Key32>>;

void model_keep(Model& model, std::uint64_t id, const Key32& key) {
  std::erase_if(model, [&](const auto& held) { return held.first == id; });
  model.emplace_back(id, key);
  if (model.size() > kSmallBound) model.erase(model.begin());
}

template <class Keys>
Model contents(const Keys& keys) {
  Model out;
  for (const auto& [id, key] : keys) out.emplace_back(number_of(id), bytes_of(key));
  return out;
}

// Drives one kind of table and its model through the same random operations.
template <class Keys>
class Run {
 public:
  // By hash, one id in three is one seen before when `repeat_ids`.
  explicit Run(std::uint32_t seed, bool repeat_ids = true)
      : random_(seed), repeat_ids_(repeat_ids && !kInOrder) {}

  void keep_one() {
    const std::uint64_t id = fresh_id();
    const std::uint8_t version = next_version();
    keys_.keep(T::id(id), T::key(id, version));
    model_keep(model_, id, key_bytes(id, version));
  }

  void keep_many(std::size_t n) {
    Keys staged;
    Model staged_model;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t id = fresh_id();
      const std::uint8_t version = next_version();
      staged.keep(T::id(id), T::key(id, version));
      model_keep(staged_model, id, key_bytes(id, version));
    }
    ASSERT_EQ(contents(staged), staged_model);
    keys_.keep_all(std::move(staged));
    EXPECT_TRUE(staged.empty());
    for (const auto& [id, key] : staged_model) model_keep(model_, id, key);
  }

  void erase_one() {
    if (model_.empty()) return;
    const std::size_t at =
        std::uniform_int_distribution<std::size_t>(0, model_.size() - 1)(random_);
    const std::uint64_t id = model_[at].first;
    keys_.erase(T::id(id));
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(keys_.find(T::id(id)), nullptr);
  }

  // Everything held is found and nothing else; order, size and room follow the model.
  void check() {
    ASSERT_EQ(contents(keys_), model_);
    ASSERT_EQ(keys_.size(), model_.size());
    for (const auto& [id, key] : model_) {
      const auto* found = keys_.find(T::id(id));
      ASSERT_NE(found, nullptr) << id;
      ASSERT_EQ(bytes_of(*found), key) << id;
    }
    for (std::uint64_t id = 0; id < next_id_; ++id) {
      const bool held = std::ranges::any_of(model_, [&](const auto& h) { return h.first == id; });
      ASSERT_EQ(keys_.find(T::id(id)) != nullptr, held) << id;
    }
    ASSERT_LE(keys_.capacity(), Keys::kMostSlots);
    ASSERT_LE(keys_.capacity(), std::max<std::size_t>(16, 4 * keys_.size()))
        << "the room does not follow what is held";
  }

  Keys& keys() { return keys_; }
  const Model& model() const { return model_; }

 private:
  using T = Traits<Keys>;
  static constexpr bool kInOrder = std::is_same_v<Keys, InOrder>;

  // In order, each id lies above all before, some skipped.
  std::uint64_t fresh_id() {
    if (!repeat_ids_ || next_id_ == 0 || random_() % 3 != 0) {
      next_id_ += 1 + (kInOrder ? random_() % 3 : 0);
      return next_id_ - 1;
    }
    return random_() % next_id_;
  }
  std::uint8_t next_version() { return static_cast<std::uint8_t>(++version_); }

  std::mt19937 random_;
  bool repeat_ids_;
  Keys keys_;
  Model model_;
  std::uint64_t next_id_ = 0;
  unsigned version_ = 0;
};

template <class Keys>
class kept_keys_kinds : public ::testing::Test {};
using Kinds = ::testing::Types<ByHash, InOrder>;
TYPED_TEST_SUITE(kept_keys_kinds, Kinds);

}  // namespace

// Random keeps, batches and takes; phases where keys mostly come and where they mostly go make
// the ring fill, wrap, pack, grow, push keys out, and shrink again.
TYPED_TEST(kept_keys_kinds, behave_as_the_model_through_random_operations) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    Run<TypeParam> run(seed);
    std::mt19937 choose(seed * 7919);
    for (int step = 0; step < 600; ++step) {
      const bool filling = (step / 100) % 2 == 0;
      const auto roll = choose() % 10;
      if (roll < (filling ? 4 : 1)) {
        run.keep_one();
      } else if (roll < (filling ? 6 : 2)) {
        run.keep_many(1 + choose() % (kSmallBound / 2));
      } else if (roll < 7) {
        run.erase_one();
      } else {
        run.erase_one();
        run.erase_one();
      }
      run.check();
      if (this->HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << ", step " << step;
        return;
      }
    }
  }
}

TYPED_TEST(kept_keys_kinds, at_the_bound_the_earliest_go_first) {
  Run<TypeParam> run(3, false);
  for (std::size_t i = 0; i < kSmallBound; ++i) run.keep_one();
  const Model full = run.model();
  run.keep_many(5);
  run.check();
  ASSERT_EQ(run.keys().size(), kSmallBound);
  // The five kept earliest went, in the order kept; the rest stayed as they were.
  const Model now = contents(run.keys());
  EXPECT_TRUE(std::equal(full.begin() + 5, full.end(), now.begin()));
}

TYPED_TEST(kept_keys_kinds, a_copy_and_a_move_are_apart) {
  Run<TypeParam> run(5);
  for (int i = 0; i < 30; ++i) run.keep_one();
  run.erase_one();
  TypeParam copy = run.keys().clone();
  EXPECT_EQ(contents(copy), run.model());
  copy.clear();
  run.check();

  TypeParam moved = std::move(run.keys());
  EXPECT_EQ(contents(moved), run.model());
  EXPECT_TRUE(run.keys().empty());
  EXPECT_EQ(run.keys().capacity(), 0u);
  EXPECT_EQ(run.keys().begin(), run.keys().end());
}

TYPED_TEST(kept_keys_kinds, room_goes_back_as_keys_are_taken) {
  Run<TypeParam> run(9, false);
  for (std::size_t i = 0; i < kSmallBound; ++i) run.keep_one();
  const std::size_t full = run.keys().capacity();
  while (run.keys().size() > 4) run.erase_one();
  run.check();
  EXPECT_LT(run.keys().capacity(), full / 2);
  while (!run.keys().empty()) run.erase_one();
  EXPECT_EQ(run.keys().capacity(), 0u) << "an emptied table holds nothing";
}

// A key kept again under an id held already replaces it and counts as kept now.
TEST(kept_keys, a_key_kept_again_is_the_latest) {
  ByHash keys;
  for (std::uint32_t i = 0; i < 3; ++i) keys.keep(Crowded{i}, key_bytes(i, 0));
  keys.keep(Crowded{0}, key_bytes(0, 1));
  EXPECT_EQ(contents(keys),
            (Model{{1, key_bytes(1, 0)}, {2, key_bytes(2, 0)}, {0, key_bytes(0, 1)}}));
  for (std::uint32_t i = 3; i <= kSmallBound; ++i) keys.keep(Crowded{i}, key_bytes(i, 0));
  EXPECT_EQ(keys.find(Crowded{1}), nullptr) << "the earliest kept went first";
  EXPECT_NE(keys.find(Crowded{0}), nullptr);
}

namespace {

// A key that counts, in its owner's counter, the objects holding its bytes: a kept key that the
// table took or pushed out and left in its slot unreleased still counts.
class CountedKey {
 public:
  CountedKey() noexcept = default;
  explicit CountedKey(int& holding) noexcept : holding_(&holding) { ++holding; }
  CountedKey(CountedKey&& other) noexcept : holding_(std::exchange(other.holding_, nullptr)) {}
  CountedKey& operator=(CountedKey&& other) noexcept {
    if (this != &other) {
      release();
      holding_ = std::exchange(other.holding_, nullptr);
    }
    return *this;
  }
  ~CountedKey() { release(); }
  CountedKey clone() const { return holding_ ? CountedKey(*holding_) : CountedKey(); }

 private:
  void release() noexcept {
    if (holding_) --*std::exchange(holding_, nullptr);
  }

  int* holding_ = nullptr;
};

template <class Keys>
class kept_keys_release : public ::testing::Test {};
using CountedKinds =
    ::testing::Types<KeptKeys<Crowded, CountedKey, kSmallBound, FoundByHash<CrowdedHash>>,
                     KeptKeys<std::uint64_t, CountedKey, kSmallBound, FoundInOrder>>;
TYPED_TEST_SUITE(kept_keys_release, CountedKinds);

template <class Keys>
auto counted_id(std::uint64_t n) {
  if constexpr (std::is_same_v<typename Keys::value_type, Kept<Crowded, CountedKey>>) {
    return Crowded{static_cast<std::uint32_t>(n)};
  } else {
    return n;
  }
}

}  // namespace

// Every way a key leaves the table releases it at once, a key in the middle of the ring and one at
// its head alike: only the keys held hold key bytes.
TYPED_TEST(kept_keys_release, a_key_taken_or_pushed_out_is_released) {
  using Keys = TypeParam;
  struct Case {
    const char* what;
    std::size_t kept_first;
    std::size_t held_after;
    void (*change)(Keys& keys, int& holding);
  };
  const Case cases[] = {
      {"taken by its id", 20, 18,
       [](Keys& keys, int&) {
         keys.erase(counted_id<Keys>(4));
         keys.erase(counted_id<Keys>(0));
       }},
      {"pushed out by one more kept", kSmallBound, kSmallBound,
       [](Keys& keys, int& holding) {
         keys.keep(counted_id<Keys>(kSmallBound), CountedKey(holding));
       }},
      {"pushed out by several kept at once", kSmallBound, kSmallBound,
       [](Keys& keys, int& holding) {
         Keys fresh;
         for (std::uint64_t n = kSmallBound; n < kSmallBound + 5; ++n) {
           fresh.keep(counted_id<Keys>(n), CountedKey(holding));
         }
         keys.keep_all(std::move(fresh));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int holding = 0;
    {
      Keys keys;
      for (std::uint64_t n = 0; n < c.kept_first; ++n) {
        keys.keep(counted_id<Keys>(n), CountedKey(holding));
      }
      c.change(keys, holding);
      ASSERT_EQ(keys.size(), c.held_after);
      ASSERT_EQ(keys.find(counted_id<Keys>(0)), nullptr);
      EXPECT_EQ(holding, static_cast<int>(c.held_after));
    }
    EXPECT_EQ(holding, 0);
  }
}

// A key kept again under an id held already releases the one it replaces.
TEST(kept_keys, a_replaced_key_is_released) {
  using Keys = KeptKeys<Crowded, CountedKey, kSmallBound, FoundByHash<CrowdedHash>>;
  int holding = 0;
  Keys keys;
  for (std::uint32_t n = 0; n < 3; ++n) keys.keep(Crowded{n}, CountedKey(holding));
  keys.keep(Crowded{1}, CountedKey(holding));
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(holding, 3);
}
