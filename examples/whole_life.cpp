// Two devices, alice's and bob's, through a whole life with the installed library, on the safe
// road: no message is lost and no key is used twice, whatever stops and whenever:
//   1. keep_identities_at_rest      identities stored and loaded under a device key
//   2. befriend_through_invitation  an invitation that becomes a friendship; each channel is
//                                   stored with the keys it was made with
//   3. deliver_offline              prekeys found days after their publication, a first message
//                                   mixed with one, a stop between a save and a deposit, a damaged
//                                   copy, a lost envelope, a reader back after days away, a full
//                                   mailbox
//   4. stop_anywhere                one exchange with a stop at each point between two steps
//   5. learn_the_refusals           every refusal of `ingest`, played, and what it means
//   6. talk_live                    an authenticated handshake and a ratchet conversation in wire
//                                   frames, with one message lost and two reordered
//   7. send_media                   an attachment of several chunks
//   8. keep_the_log                 the message log in segments, each saved until it is full
//   9. migrate_identity             an identity migration; both devices restart, every message
//                                   before and after the move opens; a new live session, and the
//                                   live message that was lost goes again offline
//  10. what_a_channel_binds         which keys a channel's chains follow, and a restored backup
// Each step checks every expectation; the first that fails ends the program with status 1.
//
// The rule that carries the road: nothing leaves a device before a save holds it. A sender stores
// its channel (snapshot, the keys it was made with, its times) after `queue` and only then
// deposits; a reader stores what it opened (its log and channel) before any acknowledgement
// leaves. Every deposit checks this against the device's record of its saves.
//
// What the library leaves to the application is chosen here, one sound way among others, and is
// not a format of the library: how a friend request, an acceptance and a migration notice travel
// (seal_at), the epoch (the hour), the prekey period (PREKEY_TTL), the storage keys (one per
// format and save), the application message that carries acknowledgements, what is stored beside
// a channel, the byte form of a ratchet message and the frame kinds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vostrel/byte_io.hpp>
#include <vostrel/common.hpp>
#include <vostrel/contacts.hpp>
#include <vostrel/crypto.hpp>
#include <vostrel/handshake.hpp>
#include <vostrel/identity.hpp>
#include <vostrel/invite.hpp>
#include <vostrel/keystore.hpp>
#include <vostrel/lib.hpp>
#include <vostrel/media.hpp>
#include <vostrel/offline.hpp>
#include <vostrel/outbox.hpp>
#include <vostrel/prekey.hpp>
#include <vostrel/ratchet.hpp>
#include <vostrel/relay.hpp>
#include <vostrel/rotation.hpp>
#include <vostrel/sendchain.hpp>
#include <vostrel/store.hpp>
#include <vostrel/wire.hpp>

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

// --- checks ---

const char* current_step = "start";

void begin_step(const char* name) {
  current_step = name;
  std::printf("%s\n", name);
}

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "whole-life: FAILED in %s: %s\n", current_step, what);
    std::exit(1);
  }
}

std::string text_of(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// --- time, epochs and prekey periods ---

constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;

// The epoch is the hour, as the library's own checks have it; both peers must compute it alike.
std::uint64_t epoch_of(std::uint64_t time) {
  return time / kHour;
}

// Where a reader's next pull starts: the epoch before this one, since two clocks differ around a
// change (and never below epoch 0).
std::uint64_t epoch_before(std::uint64_t time) {
  const std::uint64_t epoch = epoch_of(time);
  return epoch == 0 ? 0 : epoch - 1;
}

// Bundles wait at the location of the prekey period of their publication. A period is as long as
// a bundle lives, so a sender at any moment of a bundle's life finds it in the current period or
// the one before: two pulls, always.
std::uint64_t prekey_period_of(std::uint64_t time) {
  return time / offline::PREKEY_TTL;
}

// --- the relay ---

// The relay's owner chooses: clients' clocks may differ from the relay's by five minutes; an entry
// is kept two prekey periods, so a bundle lives its whole life there and a reader may stay away two
// weeks; requests cost the work `build_request` does (difficulty 8); and a mailbox holds what one
// direction at its fullest makes (every pending envelope and every stored prekey's bundle), so
// that no blob of the road is refused for its size. The owner sweeps (pass_time).
constexpr std::uint64_t kRelayMaxSkew = 300;
constexpr std::uint64_t kRelayRetention = 2 * offline::PREKEY_TTL;
constexpr relay::RelayLimits kRelayLimits{
    relay::kDefaultMaxPayload, relay::kDefaultMaxMailboxEntries, relay::kDefaultMaxMailboxBytes};

relay::Relay make_relay(const std::optional<Key32>& capability_key) {
  return relay::Relay(kRelayMaxSkew, kRelayRetention, capability_key,
                      relay::kBuildRequestDifficulty, kRelayLimits);
}

// --- devices ---

// The keys a channel was made with. They key its chains, its envelopes and its locations for its
// whole life, after a migration of either side too: nothing in a snapshot binds them, and a
// channel restored under other keys opens nothing (`Malformed` everywhere).
struct MakingKeys {
  PlainSecret32 root{};
  Key32 own{};
  Key32 peer{};
};

// The example's record of each device's saves, for its checks only: what the last stored channel
// holds and when each save happened (a tick of the world's clock of events). Storage, so a stop
// keeps it.
struct SaveJournal {
  std::uint64_t channel_saved_at = 0;
  std::uint64_t log_saved_at = 0;
  std::vector<std::uint64_t> stored_seqs;  // the outbox entries of the stored channel
  std::vector<prekey::PrekeyId> stored_prekeys;
};

// What one device holds in memory. Its files (the device key and one sealed blob per format) lie
// in `home`; a stop keeps only those.
struct Device {
  std::string name;
  fs::path home;
  Secret32 device_key;
  std::optional<identity::Identity> id;
  contacts::Contacts book;
  // The open segment of the message log; the closed ones stay on the disk.
  store::MessageLog log;
  std::uint64_t log_segment = 0;
  // The one friend of this example, the offline channel with it and what is stored beside it.
  std::string friend_name;
  std::optional<outbox::OfflineChannel> channel;
  MakingKeys making;
  // The first epoch the next pull reads: every envelope deposited since is still there.
  std::uint64_t read_from = 0;
  // The friend's verified prekey bundles, stored until spent, each once.
  std::vector<prekey::PrekeyBundle> friend_bundles;
  // Sequence numbers of the friend's envelopes still to acknowledge.
  std::vector<std::uint64_t> owed_acks;
  // In memory only: the entries deposited since the device started, and when it last opened an
  // envelope.
  std::vector<std::uint64_t> deposited;
  std::uint64_t opened_at = 0;
  // The live session, and the associated data of each of its messages.
  std::optional<ratchet::Ratchet> live;
  Bytes live_ad;
  SaveJournal journal;
  // The save counter of the channel's last store, kept where a backup does not roll it back (a
  // server, the platform's key store). A channel loaded from an older save never queues again, not
  // even an acknowledgement: its next sequence number, chain key and nonce were used already. The
  // mark is stored with the channel from then on.
  std::uint64_t channel_counter_elsewhere = 0;
  bool sending_closed = false;
};

// The relay with admission that carries every blob between the devices, and the clocks.
struct World {
  explicit World(const fs::path& home) {
    alice.name = "alice";
    bob.name = "bob";
    for (Device* device : {&alice, &bob}) {
      device->home = home / device->name;
      fs::create_directory(device->home);
      fs::permissions(device->home, fs::perms::owner_all);
    }
  }

  std::uint64_t now = 1'700'000'000;
  // Orders saves, deposits and opens, for the checks.
  std::uint64_t tick = 0;
  // Every envelope that left a device, by device and sequence number, for the check that no
  // sequence number (so no key and nonce) ever carries two different envelopes.
  std::map<std::pair<std::string, std::uint64_t>, Bytes> left;
  // The capability key the relay's operator hands to its users.
  std::optional<Key32> relay_key = random_secret32().bytes();
  relay::Relay relay = make_relay(relay_key);
  Device alice;
  Device bob;
};

// The relay's owner sweeps as its clock moves: expired entries count toward a mailbox's bounds
// until a sweep or a pull removes them.
void pass_time(World& world, std::uint64_t seconds) {
  world.now += seconds;
  world.relay.sweep(world.now);
}

[[nodiscard]] std::expected<void, relay::RelayError> try_deposit_at(World& world, KeyView location,
                                                                    Bytes blob) {
  const auto request =
      relay::build_request(relay::RelayOp::Deposit, world.relay_key, location, world.now, blob);
  expect(request.has_value(), "a deposit request is built");
  return relay::try_deposit(world.relay, *request, std::move(blob), world.now);
}

void deposit(World& world, KeyView location, Bytes blob) {
  expect(try_deposit_at(world, location, std::move(blob)).has_value(),
         "the relay admits the deposit");
}

std::vector<Bytes> pull(World& world, KeyView location) {
  const auto request =
      relay::build_request(relay::RelayOp::Pull, world.relay_key, location, world.now, {});
  expect(request.has_value(), "a pull request is built");
  auto pulled = relay::try_pull(world.relay, *request, world.now);
  expect(pulled.has_value(), "the relay admits the pull");
  return std::move(*pulled);
}

// Pulls the location of every epoch from `first` through the current one, oldest first: what
// was deposited in an epoch waits at that epoch's location, so an absence that crosses epochs
// and clocks that differ around a change lose nothing.
template <class LocationOf>
std::vector<Bytes> pull_epochs(World& world, std::uint64_t first, LocationOf location_of) {
  std::vector<Bytes> pulled;
  for (std::uint64_t epoch = first; epoch <= epoch_of(world.now); ++epoch) {
    for (Bytes& blob : pull(world, location_of(epoch))) pulled.push_back(std::move(blob));
  }
  return pulled;
}

// --- the application's envelope for requests, acceptances and migration notices ---

// The library derives a location and a key for these but fixes no nonce and no associated data:
// a fresh random nonce goes in front, and the location is the associated data.
Bytes seal_at(KeyView key, KeyView location, ByteView plaintext) {
  crypto::Nonce12 nonce{};
  os_random(nonce);
  Bytes blob(nonce.begin(), nonce.end());
  put_bytes(blob, crypto::seal(key, nonce, location, plaintext));
  return blob;
}

std::optional<Bytes> open_at(KeyView key, KeyView location, ByteView blob) {
  if (blob.size() < 12 + crypto::kTagBytes) return std::nullopt;
  return crypto::open(key, blob.first<12>(), location, blob.subspan(12));
}

// --- storage: one key per format and save ---

// One file per format: the save counter that chose the storage key, the time of the save (the
// channel restores at it), then the sealed blob. Counter and time are not secret.
struct Saved {
  std::uint64_t counter = 0;
  std::uint64_t time = 0;
  Bytes blob;
};

std::optional<Saved> read_saved(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  Bytes bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (!in) return std::nullopt;
  ByteReader reader(bytes);
  const auto counter = reader.u64();
  const auto time = reader.u64();
  if (!counter || !time) return std::nullopt;
  return Saved{*counter, *time, Bytes(bytes.begin() + 16, bytes.end())};
}

// Written beside the file and renamed over it: the file holds the old save or the new one whole.
void write_saved(const fs::path& path, const Saved& saved) {
  Bytes bytes;
  put_be(bytes, saved.counter);
  put_be(bytes, saved.time);
  put_bytes(bytes, saved.blob);
  fs::path written = path;
  written += ".new";
  std::ofstream out(written, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  expect(out.good(), "a blob is written to its file");
  fs::rename(written, path);
}

// HMAC-SHA-256(device key, format || save counter): a storage key seals exactly one blob.
Secret32 storage_key(const Device& device, std::string_view format, std::uint64_t counter) {
  Secret32 key;
  crypto::HmacKey(device.device_key.view())
      .mac_into(key.mutable_bytes(), {as_bytes(format), be_bytes(counter)});
  return key;
}

// Seals with `seal(key)` under the format's next counter, never used before. The counter lives in
// the file, so a file is overwritten and never removed, and one that cannot be read stops the save:
// either would start its counter again and seal a second blob under a key already used. A file
// brought back from a backup holds an older counter: `used_elsewhere`, the last counter kept where
// a backup does not roll it back, keeps the next key new. Returns the counter.
template <class Seal>
std::uint64_t save(const Device& device, std::string_view format, std::uint64_t now, Seal seal,
                   std::uint64_t used_elsewhere = 0) {
  const fs::path path = device.home / format;
  const auto previous = read_saved(path);
  expect(previous || !fs::exists(path), "the counter of the last save is read back");
  const std::uint64_t counter = std::max(previous ? previous->counter : 0, used_elsewhere) + 1;
  const Secret32 key = storage_key(device, format, counter);
  write_saved(path, Saved{counter, now, seal(key.view())});
  return counter;
}

// What `open(key, saved)` makes of the format's file.
template <class Open>
auto load(const Device& device, std::string_view format, Open open) {
  const auto saved = read_saved(device.home / format);
  expect(saved.has_value(), "a saved blob is read back");
  const Secret32 key = storage_key(device, format, saved->counter);
  return open(key.view(), *saved);
}

// The channel snapshot and the invitation secret come out in clear: sealed like the other blobs,
// under their own storage key, which seals nothing else (so the all-zero nonce is safe).
Bytes seal_clear_blob(KeyView key, std::string_view format, ByteView plaintext) {
  return crypto::seal(key, crypto::kAtRestNonce, as_bytes(format), plaintext);
}

std::optional<SecretBytes> open_clear_blob(KeyView key, std::string_view format, ByteView blob) {
  if (blob.size() < crypto::kTagBytes) return std::nullopt;
  SecretBytes plaintext;
  plaintext.resize(blob.size() - crypto::kTagBytes);
  if (!crypto::open_into(key, crypto::kAtRestNonce, as_bytes(format), blob,
                         plaintext.mutable_view())) {
    return std::nullopt;
  }
  return plaintext;
}

// The key on the disk, made on the first start. Its directory must exist: a key that could not be
// written, or a file that cannot be read, stops rather than hand out a key the disk does not hold.
Secret32 load_device_key(const Device& device) {
  PlainSecret32 key = keystore::dev_keystore((device.home / "device.key").string());
  Secret32 kept(key);
  secure_zero(key.data(), key.size());
  return kept;
}

void save_identity(const World& world, const Device& device) {
  save(device, "identity", world.now, [&](KeyView key) { return device.id->to_encrypted(key); });
}

identity::Identity load_identity(const Device& device) {
  return load(device, "identity", [](KeyView key, const Saved& saved) {
    auto loaded = identity::Identity::from_encrypted(key, saved.blob);
    expect(loaded.has_value(), "the identity opens under its storage key");
    return std::move(*loaded);
  });
}

void save_book(const World& world, const Device& device) {
  save(device, "contacts", world.now, [&](KeyView key) { return device.book.to_encrypted(key); });
}

contacts::Contacts load_book(const Device& device) {
  return load(device, "contacts", [](KeyView key, const Saved& saved) {
    auto loaded = contacts::Contacts::from_encrypted(key, saved.blob);
    expect(loaded.has_value(), "the contact book opens under its storage key");
    return std::move(*loaded);
  });
}

void save_invite_secret(const World& world, const Device& device,
                        const invite::InviteSecret& secret) {
  save(device, "invite-secret", world.now, [&](KeyView key) {
    const SecretBytes plaintext(secret.to_bytes());
    return seal_clear_blob(key, "invite-secret", plaintext.view());
  });
}

invite::InviteSecret load_invite_secret(const Device& device) {
  return load(device, "invite-secret", [](KeyView key, const Saved& saved) {
    const auto plaintext = open_clear_blob(key, "invite-secret", saved.blob);
    expect(plaintext.has_value(), "the invitation secret opens under its storage key");
    auto secret = invite::InviteSecret::from_bytes(plaintext->view());
    expect(secret.has_value(), "the invitation secret parses");
    return std::move(*secret);
  });
}

// --- the message log, in segments ---

// Sealing a log costs in proportion to all it holds, so a log kept whole costs the square of the
// conversation's length. It is kept in segments instead, each a file of its own: only the open
// one is saved again, each time under a fresh key; a full one is closed and never saved again.
// The example's segments are small to show the change of segment; an application would take a
// thousand entries or a month.
constexpr std::size_t kSegmentEntries = 8;

std::string segment_format(std::uint64_t segment) {
  return "log-" + std::to_string(segment);
}

store::MessageLog load_segment(const Device& device, std::uint64_t segment) {
  return load(device, segment_format(segment), [](KeyView key, const Saved& saved) {
    auto loaded = store::MessageLog::from_encrypted(key, saved.blob);
    expect(loaded.has_value(), "a segment of the message log opens under its storage key");
    return std::move(*loaded);
  });
}

// The first `count` entries of the segment: the channel's record says how far the log had gone
// when the channel was stored, and a log saved just before a stop holds more, which come again
// with the friend's resend.
store::MessageLog load_open_segment(const Device& device, std::uint64_t segment,
                                    std::uint64_t count) {
  if (count == 0) return store::MessageLog();
  const store::MessageLog stored = load_segment(device, segment);
  expect(stored.entries().size() >= count, "the open segment holds what the channel says");
  store::MessageLog log;
  for (std::size_t i = 0; i < count; ++i) {
    const store::LogEntry& entry = stored.entries()[i];
    expect(log.append(entry.direction, entry.timestamp, entry.text), "an entry is taken back");
  }
  return log;
}

void save_open_segment(World& world, Device& device) {
  save(device, segment_format(device.log_segment), world.now,
       [&](KeyView key) { return device.log.to_encrypted(key); });
  device.journal.log_saved_at = ++world.tick;
}

// A full segment is closed once stored: the next store starts the next segment, and this one is
// never saved again.
void close_full_segment(Device& device) {
  if (device.log.entries().size() < kSegmentEntries) return;
  ++device.log_segment;
  device.log = store::MessageLog();
}

void log_message(const World& world, Device& device, store::Direction direction,
                 std::string_view text) {
  expect(device.log.append(direction, world.now, text), "the message log takes the text");
}

// Every entry of every segment, oldest first.
std::vector<store::LogEntry> whole_log(const Device& device) {
  std::vector<store::LogEntry> entries;
  for (std::uint64_t segment = 0; segment < device.log_segment; ++segment) {
    const store::MessageLog closed = load_segment(device, segment);
    entries.insert(entries.end(), closed.entries().begin(), closed.entries().end());
  }
  entries.insert(entries.end(), device.log.entries().begin(), device.log.entries().end());
  return entries;
}

std::size_t times_logged(const Device& device, std::string_view text) {
  const auto entries = whole_log(device);
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [&](const store::LogEntry& entry) { return entry.text == text; }));
}

// --- the channel and what is stored beside it ---

// One sealed file holds, in one write, everything the channel needs again: its snapshot (keys in
// clear), the keys it was made with, the epoch its reader reads from, the friend's bundles not
// yet spent, the acknowledgements owed and where the message log stood. One write, so that a stop
// never leaves half of it: a bundle spent in the snapshot is gone from the bundles too. The
// snapshot's time is the file's time, kept beside the blob.
SecretBytes channel_record(const Device& device) {
  SecretBytes record;
  const SecretBytes snapshot = device.channel->snapshot();
  put_be(record, static_cast<std::uint32_t>(snapshot.size()));
  record.append(snapshot.view());
  record.append(device.making.root);
  record.append(device.making.own);
  record.append(device.making.peer);
  put_be(record, device.read_from);
  put_be(record, static_cast<std::uint16_t>(device.friend_bundles.size()));
  for (const prekey::PrekeyBundle& bundle : device.friend_bundles) record.append(bundle.to_bytes());
  put_be(record, static_cast<std::uint16_t>(device.owed_acks.size()));
  for (const std::uint64_t seq : device.owed_acks) put_be(record, seq);
  put_be(record, device.log_segment);
  put_be(record, static_cast<std::uint64_t>(device.log.entries().size()));
  put_be(record, static_cast<std::uint8_t>(device.sending_closed ? 1 : 0));
  return record;
}

// Stores the channel; from here on, what it holds may leave the device.
void store_channel(World& world, Device& device) {
  device.channel_counter_elsewhere = save(
      device, "channel", world.now,
      [&](KeyView key) {
        const SecretBytes record = channel_record(device);
        return seal_clear_blob(key, "channel", record.view());
      },
      device.channel_counter_elsewhere);
  SaveJournal& journal = device.journal;
  journal.channel_saved_at = ++world.tick;
  journal.stored_seqs.clear();
  for (const outbox::OutboxEntry& entry : device.channel->outbox())
    journal.stored_seqs.push_back(entry.seq);
  journal.stored_prekeys.clear();
  for (const auto& [id, secret] : device.channel->rx().prekeys())
    journal.stored_prekeys.push_back(id);
}

// The log first, then the channel that says how far the log goes: a stop between the two leaves a
// log longer than the channel knows, cut back at the start.
void store_conversation(World& world, Device& device) {
  save_open_segment(world, device);
  store_channel(world, device);
  close_full_segment(device);
}

std::vector<prekey::PrekeyBundle> read_bundles(ByteReader& reader) {
  std::vector<prekey::PrekeyBundle> bundles;
  const auto count = reader.u16();
  expect(count.has_value(), "the record holds a count of bundles");
  for (std::uint16_t i = 0; i < *count; ++i) {
    const auto bytes = reader.bytes(prekey::kBundleBytes);
    const auto bundle = bytes ? prekey::PrekeyBundle::from_bytes(*bytes) : std::nullopt;
    expect(bundle.has_value(), "a stored bundle parses");
    bundles.push_back(*bundle);
  }
  return bundles;
}

// Restores at the snapshot's own time, kept beside it: restore prunes the prekeys expired at the
// time it is given, and a mixed envelope still waiting for one of them would never open. The
// reader prunes at the present time once it has ingested what waits (receive). The keys are
// those the channel was made with, whatever either side's identity is now.
void load_channel(Device& device) {
  load(device, "channel", [&](KeyView key, const Saved& saved) {
    const auto record = open_clear_blob(key, "channel", saved.blob);
    expect(record.has_value(), "the channel's record opens under its storage key");
    ByteReader reader(record->view());
    const auto snapshot_size = reader.u32();
    const auto snapshot = snapshot_size ? reader.bytes(*snapshot_size) : std::nullopt;
    const auto root = reader.array<32>();
    const auto own = reader.array<32>();
    const auto peer = reader.array<32>();
    const auto read_from = reader.u64();
    expect(snapshot && root && own && peer && read_from, "the channel's record parses");
    device.making = MakingKeys{*root, *own, *peer};
    device.read_from = *read_from;
    device.friend_bundles = read_bundles(reader);
    const auto owed = reader.u16();
    expect(owed.has_value(), "the record holds a count of acknowledgements");
    device.owed_acks.clear();
    for (std::uint16_t i = 0; i < *owed; ++i) {
      const auto seq = reader.u64();
      expect(seq.has_value(), "an owed acknowledgement is read");
      device.owed_acks.push_back(*seq);
    }
    const auto segment = reader.u64();
    const auto logged = reader.u64();
    const auto closed = reader.u8();
    expect(segment && logged && closed && reader.at_end(),
           "the record ends with the log's position and the sending mark");
    device.sending_closed = *closed != 0 || saved.counter < device.channel_counter_elsewhere;
    device.log_segment = *segment;
    device.log = load_open_segment(device, *segment, *logged);
    close_full_segment(device);
    auto channel = outbox::OfflineChannel::restore(*root, *own, *peer, saved.time, *snapshot);
    expect(channel.has_value(), "the channel restores from its snapshot");
    device.channel = std::move(*channel);
  });
}

// What a stop takes away: everything the device held in memory.
void forget_everything(Device& device) {
  device.channel.reset();
  device.log = store::MessageLog();
  device.book = contacts::Contacts();
  device.id.reset();
  device.device_key = Secret32();
  device.friend_bundles.clear();
  device.owed_acks.clear();
  device.deposited.clear();
  device.opened_at = 0;
  device.live.reset();
}

// A device that stops in good order: everything is saved first.
void shut_down(World& world, Device& device) {
  save_book(world, device);
  store_conversation(world, device);
  forget_everything(device);
}

// A device that starts again from its key file and its blobs.
void start_up(Device& device) {
  device.device_key = load_device_key(device);
  device.id = load_identity(device);
  device.book = load_book(device);
  load_channel(device);
}

// A stop at any moment, with nothing saved on the way out (power lost, the process killed): the
// device starts again from what its last saves hold.
void stop_and_restart(Device& device) {
  forget_everything(device);
  start_up(device);
}

// --- 1. identities at rest ---

void keep_identities_at_rest(World& world) {
  begin_step("1. keep_identities_at_rest");
  for (Device* device : {&world.alice, &world.bob}) {
    device->device_key = load_device_key(*device);
    expect(crypto::ct_equal(load_device_key(*device).view(), device->device_key.view()),
           "the device key file gives the same key again");
    device->id = identity::Identity::generate();
    save_identity(world, *device);
    expect(load_identity(*device).public_key() == device->id->public_key(),
           "the identity loads back from its blob");
  }
  expect(!crypto::ct_equal(world.alice.device_key.view(), world.bob.device_key.view()),
         "two devices, two device keys");
}

// --- 2. an invitation that becomes a friendship ---

// The friend's key pinned, the root kept and marked verified (after the full identity keys were
// compared out of band), a channel made under the root and stored with the keys it was made with,
// and all of it saved. Its reader reads from the epoch before its making: the friend's clock may
// be behind.
void befriend(World& world, Device& device, const std::string& name, const Key32& peer,
              const PlainSecret32& root) {
  const auto pinned = device.book.observe(name, peer);
  expect(pinned && pinned->kind == contacts::PinStatus::Kind::New,
         "the friend's key is pinned on first sight");
  expect(device.book.establish_root(name, root), "the pairwise root goes into the contact book");
  expect(device.book.mark_verified(name), "the friend is marked verified");
  device.friend_name = name;
  device.making = MakingKeys{root, device.id->public_key(), peer};
  device.channel.emplace(root, device.id->public_key(), peer);
  device.read_from = epoch_before(world.now);
  save_book(world, device);
  store_conversation(world, device);
  const contacts::Contacts loaded = load_book(device);
  expect(loaded.key(name) == peer && loaded.root(name) == root && loaded.is_verified(name),
         "the contact book loads back with the friend's key, root and mark");
}

void befriend_through_invitation(World& world) {
  begin_step("2. befriend_through_invitation");
  Device& alice = world.alice;
  Device& bob = world.bob;

  // Alice invites. The 1344 bytes of the invitation reach bob by any way (a link, a code); the
  // invitation secret waits at rest, sealed.
  const auto [invitation, invite_secret] = invite::create_invite(*alice.id);
  save_invite_secret(world, alice, invite_secret);
  const Bytes invitation_bytes = invitation.to_bytes();

  // Bob asks, at the request location of the rendezvous.
  const auto received = invite::Invite::from_bytes(invitation_bytes);
  expect(received.has_value(), "the invitation parses");
  const auto request = invite::request_friend(*received, *bob.id);
  expect(request.has_value(), "bob's request is made: the invitation's signature holds");
  const PlainSecret32 bob_seal_key = invite::invite_seal_key(received->rendezvous);
  const Key32 bob_request_loc = invite::invite_req_loc(received->rendezvous);
  deposit(world, bob_request_loc,
          seal_at(bob_seal_key, bob_request_loc, request->request.to_bytes()));

  // Alice, later, accepts what waits there, with her invitation secret back from its blob.
  const invite::InviteSecret secret = load_invite_secret(alice);
  const PlainSecret32 seal_key = invite::invite_seal_key(secret.rendezvous);
  const Key32 request_loc = invite::invite_req_loc(secret.rendezvous);
  const auto requests = pull(world, request_loc);
  expect(requests.size() == 1, "one friend request waits at the rendezvous");
  const auto request_bytes = open_at(seal_key, request_loc, requests[0]);
  expect(request_bytes.has_value(), "the friend request opens");
  const auto friend_request = invite::FriendRequest::from_bytes(*request_bytes);
  expect(friend_request.has_value(), "the friend request parses");
  const auto accepted = invite::accept_friend(secret, *alice.id, *friend_request);
  expect(accepted.has_value(), "alice accepts: bob's signature covers her invitation");
  const Key32 accept_loc = invite::invite_acc_loc(secret.rendezvous);
  deposit(world, accept_loc, seal_at(seal_key, accept_loc, accepted->accept));

  // Bob checks the acceptance against the transcript he kept.
  const Key32 bob_accept_loc = invite::invite_acc_loc(received->rendezvous);
  const auto acceptances = pull(world, bob_accept_loc);
  expect(acceptances.size() == 1, "one acceptance waits at the rendezvous");
  const auto acceptance = open_at(bob_seal_key, bob_accept_loc, acceptances[0]);
  expect(acceptance && acceptance->size() == invite::kAcceptBytes, "the acceptance opens");
  expect(invite::verify_accept(
             request->transcript, request->peer_id,
             FixedView<invite::kAcceptBytes>(acceptance->data(), invite::kAcceptBytes)),
         "alice's acceptance verifies");

  // The 32-bit string can be ground by whoever stands in between: the full identity keys are
  // compared out of band as well, here directly.
  expect(crypto::sas(request->session_key) == crypto::sas(accepted->session_key),
         "both show the same short authentication string");
  expect(request->peer_id == alice.id->public_key() && accepted->peer_id == bob.id->public_key(),
         "each learnt the other's identity key");
  expect(request->root == accepted->root, "both hold the same pairwise root");

  befriend(world, alice, "bob", accepted->peer_id, accepted->root);
  befriend(world, bob, "alice", request->peer_id, request->root);
}

// --- 3. offline messages ---

// The application's message inside an envelope: the sequence numbers it acknowledges (a 16-bit
// count, then 64-bit numbers), then the text. A message without text carries acknowledgements
// only; it is acknowledged like any other, but never answered on its own (see receive).
struct AppMessage {
  std::vector<std::uint64_t> acks;
  std::string text;
};

Bytes app_message_bytes(std::span<const std::uint64_t> acks, std::string_view text) {
  expect(acks.size() <= 0xFFFF, "the acknowledgements fit their count");
  Bytes out;
  put_be(out, static_cast<std::uint16_t>(acks.size()));
  for (const std::uint64_t seq : acks) put_be(out, seq);
  put_bytes(out, as_bytes(text));
  return out;
}

std::optional<AppMessage> parse_app_message(ByteView bytes) {
  ByteReader reader(bytes);
  const auto count = reader.u16();
  if (!count) return std::nullopt;
  AppMessage message;
  for (std::uint16_t i = 0; i < *count; ++i) {
    const auto seq = reader.u64();
    if (!seq) return std::nullopt;
    message.acks.push_back(*seq);
  }
  const auto text = reader.bytes(reader.remaining());
  if (!text || !is_utf8(*text)) return std::nullopt;
  message.text = text_of(*text);
  return message;
}

// An envelope's first 8 bytes are its sequence number, in clear: the `seq` of the sender's
// outbox entry, which `OfflineChannel::ack` takes.
std::optional<std::uint64_t> envelope_seq(ByteView envelope) {
  if (envelope.size() < 8) return std::nullopt;
  return load_be<std::uint64_t>(envelope.data());
}

// Where the envelopes of each direction wait: under the keys the channel was made with.
Key32 own_location(const World& world, const Device& sender) {
  return offline::mbx_loc(sender.making.root, sender.making.own, epoch_of(world.now));
}

Key32 friend_location(const Device& reader, std::uint64_t epoch) {
  return offline::mbx_loc(reader.making.root, reader.making.peer, epoch);
}

// The example's check of the rule of the road: an envelope leaves only once a stored channel
// holds it, and only once what the device opened before it is stored too (for a reader, the
// acknowledgement it carries then survives any stop).
void check_stored_before_it_leaves(const Device& device, std::uint64_t seq) {
  const SaveJournal& journal = device.journal;
  expect(contains(journal.stored_seqs, seq), "an envelope leaves once a stored channel holds it");
  expect(journal.channel_saved_at > device.opened_at && journal.log_saved_at > device.opened_at,
         "what the device opened is stored before anything leaves it");
}

// The example's check that no key is used twice: a sequence number that left once leaves again
// only with the same bytes.
void check_never_sealed_twice(World& world, const Device& device,
                              const outbox::OutboxEntry& entry) {
  const auto [earlier, first] = world.left.try_emplace({device.name, entry.seq}, entry.blob);
  expect(first || earlier->second == entry.blob,
         "a sequence number leaves the device with one envelope only");
}

// Deposits the entries not yet deposited since the device started, oldest first. After a
// restart that is every pending entry, the same bytes again: the friend acknowledges a second
// copy as it did the first. A mailbox at its bound refuses a deposit as `Full`, which loses
// nothing: the entry stays in the outbox, and it and those after it go at the next call (at the
// next epoch's location, or once the reader has pulled).
void send_pending(World& world, Device& device) {
  const Key32 location = own_location(world, device);
  for (const outbox::OutboxEntry& entry : device.channel->outbox()) {
    if (entry.acked || contains(device.deposited, entry.seq)) continue;
    check_stored_before_it_leaves(device, entry.seq);
    check_never_sealed_twice(world, device, entry);
    const auto deposited = try_deposit_at(world, location, entry.blob);
    if (!deposited) {
      expect(deposited.error() == relay::RelayError::Full, "the relay refuses a full mailbox only");
      return;
    }
    device.deposited.push_back(entry.seq);
  }
}

// What is not acknowledged goes again, byte for byte, from time to time (here: when the example
// says so): a copy lost, damaged or set aside by the reader comes again this way.
void resend_pending(World& world, Device& device) {
  device.deposited.clear();
  send_pending(world, device);
}

// The owner's prekeys, sealed at its prekey location of this period. Their secrets live in the
// channel's receiving half: the channel is stored before any bundle leaves, or a bundle spent
// after a stop would find no secret and break the direction. They are signed by the owner's
// identity of now, and wait under the channel's making keys.
void publish_prekeys(World& world, Device& owner) {
  const auto bundles = owner.channel->rx().publish_prekeys(*owner.id, 3, world.now);
  expect(bundles.size() == 3, "three prekeys are published");
  store_conversation(world, owner);
  const PlainSecret32 seal_key = offline::prekey_seal_key(owner.making.root, owner.making.own);
  const Key32 location =
      offline::prekey_loc(owner.making.root, owner.making.own, prekey_period_of(world.now));
  for (const auto& bundle : bundles) {
    expect(contains(owner.journal.stored_prekeys, bundle.id),
           "a bundle leaves once a stored channel holds its secret");
    deposit(world, location, offline::seal_bundle(seal_key, bundle));
  }
}

// The friend's bundles of this prekey period and the one before, opened and verified under the
// key pinned for the friend now, and stored at once: the pull emptied the locations, and a
// sender that lost them in a stop would find none again.
std::size_t fetch_prekeys(World& world, Device& sender) {
  const PlainSecret32 seal_key = offline::prekey_seal_key(sender.making.root, sender.making.peer);
  const Key32 pinned = *sender.book.key(sender.friend_name);
  const std::uint64_t period = prekey_period_of(world.now);
  std::size_t found = 0;
  for (const std::uint64_t at : {period == 0 ? period : period - 1, period}) {
    const Key32 location = offline::prekey_loc(sender.making.root, sender.making.peer, at);
    for (const Bytes& blob : pull(world, location)) {
      auto bundle = offline::open_bundle(seal_key, blob);
      if (!bundle || !bundle->verify(pinned, world.now)) continue;
      sender.friend_bundles.push_back(std::move(*bundle));
      ++found;
    }
  }
  store_conversation(world, sender);
  return found;
}

// The first message of a direction is mixed with one of the friend's prekeys when one is at
// hand, and so is a message the application heals (after it fetched bundles again). A bundle is
// spent once: a second envelope mixed with it could never open, and neither
// could any later one of that direction. It leaves the stored bundles in the same write as the
// envelope it went into.
void queue_text(const World& world, Device& sender, std::string_view text, bool heal = false) {
  expect(!sender.sending_closed, "a channel loaded from an older save never queues");
  std::optional<prekey::PrekeyBundle> bundle;
  const bool first = sender.channel->tx().chain().next() == 0;
  if ((first || heal) && !sender.friend_bundles.empty()) {
    bundle = std::move(sender.friend_bundles.back());
    sender.friend_bundles.pop_back();
  }
  expect(outbox::queue(*sender.channel, app_message_bytes(sender.owed_acks, text),
                       bundle ? &*bundle : nullptr),
         "the message is queued");
  sender.owed_acks.clear();
  if (!text.empty()) log_message(world, sender, store::Direction::Sent, text);
}

// Queue, store, and only then deposit. `heal` mixes the message with one of the friend's bundles
// (the first message of a direction is mixed anyway, when one is at hand).
void send_text(World& world, Device& sender, std::string_view text, bool heal = false) {
  queue_text(world, sender, text, heal);
  store_conversation(world, sender);
  send_pending(world, sender);
}

// --- what a refusal of `ingest` means ---

// What the application does with an envelope `ingest` refused; the table of refusals in the
// README has one row per case below.
enum class Verdict : std::uint8_t {
  // A second copy of an envelope that opened: its acknowledgement was lost or is on its way.
  AckAgain,
  // Not acknowledged: another copy may open (an intact one, or this one once the envelopes
  // before it have opened), and the sender goes on resending it until it is acknowledged.
  WaitForACopy,
  // Not acknowledged, and neither it nor any later envelope of the direction will open: the
  // sender's chain took a turn the receiver cannot follow. The users make a new friendship.
  DirectionBroken,
  // Not acknowledged and never opens; it says nothing about the others. Only a sender that
  // does not follow the library's forms makes it.
  Drop,
};

const char* to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::AckAgain:
      return "acknowledge again";
    case Verdict::WaitForACopy:
      return "wait for a copy";
    case Verdict::DirectionBroken:
      return "direction broken";
    case Verdict::Drop:
      return "drop";
  }
  return "?";
}

// `seq` is the envelope's sequence number, `next` the receiving chain's (rx().chain().next()).
Verdict what_a_refusal_means(const offline::OfflineError& error, std::uint64_t seq,
                             std::uint64_t next) {
  using Kind = offline::OfflineError::Kind;
  using offline::ChainError;
  switch (error.kind()) {
    // Damaged on the way, or sealed for another channel: another root, the other direction, or
    // a channel restored under keys other than its making ones (then every envelope is).
    case Kind::Malformed:
      return Verdict::WaitForACopy;
    // Below the chain's position: a copy of a mixed envelope that opened and spent its prekey. At
    // or above it: the prekey is not held (pruned, spent by another envelope, never published).
    case Kind::UnknownPrekey:
      return seq < next ? Verdict::AckAgain : Verdict::DirectionBroken;
    case Kind::Chain:
      switch (*error.chain_error()) {
        // A frame already opened. A frame passed over whose kept key was lost gives the same;
        // the road never passes one over (ingest_in_order), so every Replay is a copy.
        case ChainError::Replay:
          return seq < next ? Verdict::AckAgain : Verdict::Drop;
        // Ahead of envelopes not yet opened (a mixed one, or more than CHAIN_MAX_SKIP ahead): it
        // opens once they have. At the chain's position: the chains have parted.
        case ChainError::Decrypt:
        case ChainError::TooManySkipped:
          return seq > next ? Verdict::WaitForACopy : Verdict::DirectionBroken;
        case ChainError::Malformed:
          return Verdict::Drop;
      }
  }
  return Verdict::Drop;
}

// --- the reader ---

struct Refusal {
  offline::OfflineError error;
  Verdict verdict;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Received {
  std::vector<std::string> texts;
  std::vector<Refusal> refused;
  // Envelopes ahead of one not yet opened, left for the sender's resend.
  std::size_t set_aside = 0;
  // Sequence numbers of refused envelopes that had opened before, acknowledged again.
  std::vector<std::uint64_t> acked_again;
  // Nothing more of this direction will open: the application tells its user, and the two make
  // a new friendship (a new root, new channels under it).
  bool direction_broken = false;
};

// Every epoch's location of the friend's direction from the stored first epoch on: an absence
// within the relay's retention loses nothing.
std::vector<Bytes> pull_friend_mailboxes(World& world, Device& reader) {
  return pull_epochs(world, reader.read_from,
                     [&](std::uint64_t epoch) { return friend_location(reader, epoch); });
}

void take_message(World& world, Device& reader, std::uint64_t seq, ByteView plaintext,
                  Received& received) {
  reader.opened_at = ++world.tick;
  const auto message = parse_app_message(plaintext);
  expect(message.has_value(), "an opened envelope holds one of the application's messages");
  for (const std::uint64_t acked : message->acks) reader.channel->ack(acked);
  reader.owed_acks.push_back(seq);
  if (message->text.empty()) return;
  log_message(world, reader, store::Direction::Received, message->text);
  received.texts.push_back(message->text);
}

// Envelopes are ingested in the order of their sequence numbers, and one ahead of the chain's
// position is set aside, not ingested: the receiving chain then never passes a frame over, so it
// holds no kept key that a restart would lose, and a mixed envelope never meets a chain that is
// behind. What is set aside is not acknowledged and comes again with the sender's resend. A
// channel loaded from an older save reads ahead: what it opened after that save was acknowledged
// and will not come again.
Received ingest_in_order(World& world, Device& reader, std::vector<Bytes> blobs) {
  std::stable_sort(blobs.begin(), blobs.end(), [](const Bytes& a, const Bytes& b) {
    return envelope_seq(a).value_or(0) < envelope_seq(b).value_or(0);
  });
  Received received;
  outbox::OfflineChannel& channel = *reader.channel;
  for (const Bytes& blob : blobs) {
    const std::uint64_t seq = envelope_seq(blob).value_or(0);
    const std::uint64_t next = channel.rx().chain().next();
    if (seq > next && !reader.sending_closed) {
      ++received.set_aside;
      continue;
    }
    const auto opened = offline::ingest(channel.rx(), blob);
    if (opened) {
      take_message(world, reader, seq, *opened, received);
      continue;
    }
    const Verdict verdict = what_a_refusal_means(opened.error(), seq, next);
    received.refused.push_back({opened.error(), verdict});
    if (verdict == Verdict::AckAgain) {
      received.acked_again.push_back(seq);
      reader.owed_acks.push_back(seq);
    }
    if (verdict == Verdict::DirectionBroken) received.direction_broken = true;
  }
  std::sort(reader.owed_acks.begin(), reader.owed_acks.end());
  reader.owed_acks.erase(std::unique(reader.owed_acks.begin(), reader.owed_acks.end()),
                         reader.owed_acks.end());
  return received;
}

// The next pull starts one epoch back (clocks differ), and prekeys expire only now that what
// waited is ingested. Not while an envelope is set aside: it may be mixed with one of them.
void finish_reading(const World& world, Device& reader, const Received& received) {
  reader.read_from = epoch_before(world.now);
  if (received.set_aside == 0) reader.channel->rx().prune_prekeys(world.now);
}

// A text is answered at once with the acknowledgements owed, in a message of its own. A message
// that only acknowledges is acknowledged with the next message that goes anyway, never answered
// by one of its own: two devices would otherwise answer each other for ever.
void answer_texts(const World& world, Device& reader, const Received& received) {
  if (!received.texts.empty() && !reader.sending_closed) queue_text(world, reader, "");
}

// Pull, ingest, answer, store what was opened with the answer, and only then deposit.
Received receive(World& world, Device& reader) {
  Received received = ingest_in_order(world, reader, pull_friend_mailboxes(world, reader));
  answer_texts(world, reader, received);
  finish_reading(world, reader, received);
  store_conversation(world, reader);
  send_pending(world, reader);
  return received;
}

// No acknowledgement has come: the same blobs go out again, byte for byte, and on the way one
// copy of the second is damaged.
void resend_with_a_damaged_copy(World& world, Device& sender) {
  std::vector<Bytes> pending = sender.channel->pending();
  expect(pending.size() == 3, "three envelopes wait for their acknowledgement");
  Bytes damaged = pending[1];
  damaged[damaged.size() / 2] ^= 0x01;
  deposit(world, own_location(world, sender), std::move(damaged));
  resend_pending(world, sender);
}

// The sequence number of the outbox entry that carries the next message.
std::uint64_t next_seq(const Device& sender) {
  return sender.channel->tx().chain().next();
}

bool still_pending(const Device& sender, std::uint64_t seq) {
  const auto& outbox = sender.channel->outbox();
  return std::any_of(outbox.begin(), outbox.end(),
                     [&](const outbox::OutboxEntry& entry) { return entry.seq == seq; });
}

// The network loses the envelope `seq` of the sender's present location.
void lose_on_the_way(World& world, const Device& sender, std::uint64_t seq) {
  const Key32 location = own_location(world, sender);
  for (Bytes& blob : pull(world, location)) {
    if (envelope_seq(blob) != seq) deposit(world, location, std::move(blob));
  }
}

// An envelope lost on the way, and the reader stops before the resend: what came after it was set
// aside, not opened past the gap, so the restart loses no kept key and both open with the resend.
void lose_one_and_restart(World& world, Device& sender, Device& reader) {
  const std::uint64_t lost = next_seq(sender);
  send_text(world, sender, "fourth, lost on the way");
  lose_on_the_way(world, sender, lost);
  send_text(world, sender, "fifth");
  const Received before = receive(world, reader);
  expect(before.texts.empty() && before.set_aside == 1, "the fifth waits behind the lost fourth");
  stop_and_restart(reader);
  pass_time(world, kHour);
  resend_pending(world, sender);
  expect(
      receive(world, reader).texts == std::vector<std::string>{"fourth, lost on the way", "fifth"},
      "the resend brings both, in order");
  static_cast<void>(receive(world, sender));
}

// Someone who holds the relay's capability fills the mailbox of a location with junk, as far as
// the relay's bounds let it.
void fill_the_mailbox(World& world, const Key32& location) {
  const Bytes junk(24, 0);
  std::optional<relay::RelayError> refused;
  while (!refused) {
    const auto deposited = try_deposit_at(world, location, junk);
    if (!deposited) refused = deposited.error();
  }
  expect(refused == relay::RelayError::Full &&
             world.relay.usage(location).entries == kRelayLimits.max_mailbox_entries,
         "the relay stops the flood at the mailbox's bound");
}

// A message deposited into a full mailbox is refused, stays in the outbox, and goes at the next
// epoch; the reader drops the junk as Malformed.
void deposit_into_a_full_mailbox(World& world, Device& sender, Device& reader) {
  fill_the_mailbox(world, own_location(world, sender));
  const std::uint64_t seq = next_seq(sender);
  send_text(world, sender, "sixth, after a flood");
  expect(still_pending(sender, seq) && !contains(sender.deposited, seq),
         "refused as Full, the envelope stays in the outbox");
  pass_time(world, kHour);
  send_pending(world, sender);
  const Received received = receive(world, reader);
  expect(received.texts == std::vector<std::string>{"sixth, after a flood"},
         "the message arrives from the next epoch's location");
  expect(received.refused.size() == kRelayLimits.max_mailbox_entries &&
             std::all_of(received.refused.begin(), received.refused.end(),
                         [](const Refusal& refusal) {
                           return refusal.error == offline::OfflineError::Malformed;
                         }),
         "the junk is Malformed, every piece of it");
  static_cast<void>(receive(world, sender));
  expect(!still_pending(sender, seq), "and it is acknowledged");
}

void deliver_offline(World& world) {
  begin_step("3. deliver_offline");
  Device& alice = world.alice;
  Device& bob = world.bob;
  using offline::ChainError;
  using offline::OfflineError;

  publish_prekeys(world, bob);
  shut_down(world, bob);

  // Alice writes three days after bob published: his bundles wait at the location of their
  // prekey period.
  pass_time(world, 3 * kDay);
  expect(fetch_prekeys(world, alice) == 3, "alice finds bob's three bundles days later");
  stop_and_restart(alice);
  expect(alice.friend_bundles.size() == 3,
         "the fetched bundles survive a stop: the pull took them");
  send_text(world, alice, "first, healed with a prekey");
  expect(alice.channel->outbox().front().blob.size() == 1304,
         "the first envelope is mixed with a prekey (1304 bytes)");
  expect(alice.friend_bundles.size() == 2, "the spent bundle is gone from alice's store");

  // A stop after the save and before the deposit: the stored outbox holds the envelope, and it
  // goes after the restart, the first one again with it.
  queue_text(world, alice, "second");
  store_conversation(world, alice);
  stop_and_restart(alice);
  expect(alice.channel->pending().size() == 2 && alice.friend_bundles.size() == 2,
         "alice's restart brings back both envelopes and the two unspent bundles");
  send_pending(world, alice);
  send_text(world, alice, "third");

  pass_time(world, kHour);
  resend_with_a_damaged_copy(world, alice);

  // Bob is back five days after he left: his first pull reads from the epoch before the
  // channel's making through the present one.
  pass_time(world, 2 * kDay);
  start_up(bob);
  expect(bob.channel->rx().prekeys().size() == 3, "bob's prekeys survived the restart");
  const Received at_bob = receive(world, bob);
  expect(at_bob.texts == std::vector<std::string>{"first, healed with a prekey", "second", "third"},
         "bob reads each message once, in order");
  const Refusal copy_of_mixed{OfflineError::UnknownPrekey, Verdict::AckAgain};
  const Refusal copy_of_plain{OfflineError::Chain(ChainError::Replay), Verdict::AckAgain};
  const Refusal damaged{OfflineError::Malformed, Verdict::WaitForACopy};
  expect(at_bob.refused == std::vector<Refusal>{copy_of_mixed, copy_of_mixed, damaged,
                                                copy_of_plain, copy_of_plain},
         "the copies of the mixed envelope are UnknownPrekey and of the plain ones Replay, all "
         "acknowledged again; the damaged copy is Malformed and waits");
  expect(bob.channel->rx().prekeys().size() == 2, "the prekey spent by the first message is gone");
  expect(bob.owed_acks.empty() && bob.channel->pending().size() == 1,
         "bob's acknowledgement of 0, 1 and 2 is stored and on its way");

  const Received at_alice = receive(world, alice);
  expect(at_alice.refused.empty() && alice.channel->outbox().empty(),
         "bob's acknowledgements empty alice's outbox");

  send_text(world, bob, "all three arrived");
  expect(receive(world, alice).texts == std::vector<std::string>{"all three arrived"},
         "alice reads bob's reply");
  static_cast<void>(receive(world, bob));
  expect(bob.channel->outbox().empty(), "alice's acknowledgements empty bob's outbox");
  expect(alice.channel->pending().size() == 1,
         "alice's acknowledgement waits for bob's next message to be acknowledged");

  lose_one_and_restart(world, alice, bob);
  deposit_into_a_full_mailbox(world, alice, bob);
}

// --- 4. a stop at any point ---

// The points between two steps of one exchange: the sender queues, stores, deposits; the reader
// pulls, ingests and answers, stores, deposits; the sender takes the acknowledgement.
enum class StopAt : std::uint8_t {
  Nowhere,
  SenderQueued,
  SenderStored,
  SenderDeposited,
  ReaderPulled,
  ReaderIngested,
  ReaderStored,
  ReaderDeposited,
  SenderAcknowledged,
};

void stop_if(StopAt here, StopAt stop, Device& device) {
  if (here == stop) stop_and_restart(device);
}

// One message and its acknowledgement, step by step, with a stop at `stop`.
void exchange_with_a_stop(World& world, Device& sender, Device& reader, std::string_view text,
                          StopAt stop) {
  queue_text(world, sender, text);
  stop_if(StopAt::SenderQueued, stop, sender);
  store_conversation(world, sender);
  stop_if(StopAt::SenderStored, stop, sender);
  send_pending(world, sender);
  stop_if(StopAt::SenderDeposited, stop, sender);

  std::vector<Bytes> blobs = pull_friend_mailboxes(world, reader);
  if (stop == StopAt::ReaderPulled) {
    blobs.clear();  // what was pulled was in memory only
    stop_and_restart(reader);
  }
  const Received received = ingest_in_order(world, reader, std::move(blobs));
  answer_texts(world, reader, received);
  finish_reading(world, reader, received);
  stop_if(StopAt::ReaderIngested, stop, reader);
  store_conversation(world, reader);
  stop_if(StopAt::ReaderStored, stop, reader);
  send_pending(world, reader);
  stop_if(StopAt::ReaderDeposited, stop, reader);

  static_cast<void>(receive(world, sender));
  stop_if(StopAt::SenderAcknowledged, stop, sender);
}

// What the application does after any stop, and does anyway: a message that never reached
// storage is offered again (the user saw it unsent), what is pending goes again from time to
// time, and both devices read.
void settle(World& world, Device& sender, Device& reader, std::string_view text) {
  if (times_logged(sender, text) == 0) send_text(world, sender, text);
  for (int round = 0; round < 2; ++round) {
    pass_time(world, kHour);
    resend_pending(world, sender);
    static_cast<void>(receive(world, reader));
    static_cast<void>(receive(world, sender));
  }
}

void stop_anywhere(World& world) {
  begin_step("4. stop_anywhere");
  Device& alice = world.alice;
  Device& bob = world.bob;
  const StopAt stops[] = {
      StopAt::Nowhere,         StopAt::SenderQueued,    StopAt::SenderStored,
      StopAt::SenderDeposited, StopAt::ReaderPulled,    StopAt::ReaderIngested,
      StopAt::ReaderStored,    StopAt::ReaderDeposited, StopAt::SenderAcknowledged};
  for (const StopAt stop : stops) {
    const std::string text = "a stop at point " + std::to_string(static_cast<int>(stop));
    const std::uint64_t seq = next_seq(alice);
    exchange_with_a_stop(world, alice, bob, text, stop);
    settle(world, alice, bob, text);
    expect(times_logged(bob, text) == 1, "the message reaches bob's log once, whatever stopped");
    expect(times_logged(alice, text) == 1, "alice's log holds what she sent once");
    expect(!still_pending(alice, seq), "its acknowledgement reached alice");
  }
}

// --- 5. every refusal of ingest, played ---

// Two fresh channels between alice's and bob's identities under a root of their own, so that the
// trials touch nothing of the conversation.
struct Pair {
  MakingKeys reader_keys;
  outbox::OfflineChannel sender;
  outbox::OfflineChannel reader;
};

Pair fresh_pair(const World& world) {
  const PlainSecret32 root = random_secret32().bytes();
  const Key32 a = world.alice.id->public_key();
  const Key32 b = world.bob.id->public_key();
  return Pair{MakingKeys{root, b, a}, outbox::OfflineChannel(root, a, b),
              outbox::OfflineChannel(root, b, a)};
}

Bytes queue_one(outbox::OfflineChannel& sender, std::string_view text,
                const prekey::PrekeyBundle* bundle = nullptr) {
  expect(outbox::queue(sender, as_bytes(text), bundle), "a trial's message is queued");
  return sender.outbox().back().blob;
}

prekey::PrekeyBundle one_bundle(const World& world, outbox::OfflineChannel& reader) {
  auto bundles = reader.rx().publish_prekeys(*world.bob.id, 1, world.now);
  expect(bundles.size() == 1, "a trial's prekey is published");
  return std::move(bundles.front());
}

// What one trial saw: the refusal, what it means, and whether a copy offered later opened.
struct Outcome {
  offline::OfflineError error = offline::OfflineError::Malformed;
  Verdict verdict = Verdict::Drop;
  bool opens_later = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

bool opens(offline::OfflineReceiver& reader, ByteView blob) {
  return offline::ingest(reader, blob).has_value();
}

// Ingests `blob`, which must be refused, then plays `meanwhile` and offers the blob again.
template <class Meanwhile>
Outcome refuse_then_offer_again(offline::OfflineReceiver& reader, const Bytes& blob,
                                Meanwhile meanwhile) {
  const std::uint64_t next = reader.chain().next();
  const auto refused = offline::ingest(reader, blob);
  expect(!refused.has_value(), "the trial's envelope is refused");
  Outcome outcome{refused.error(),
                  what_a_refusal_means(refused.error(), envelope_seq(blob).value_or(0), next)};
  meanwhile();
  outcome.opens_later = opens(reader, blob);
  return outcome;
}

Outcome damaged_on_the_way(const World& world) {
  Pair pair = fresh_pair(world);
  const Bytes intact = queue_one(pair.sender, "m");
  Bytes damaged = intact;
  damaged[damaged.size() / 2] ^= 0x01;
  auto outcome = refuse_then_offer_again(pair.reader.rx(), damaged, [] {});
  outcome.opens_later = opens(pair.reader.rx(), intact);  // the sender's intact copy
  return outcome;
}

Outcome sealed_for_another_channel(const World& world) {
  Pair pair = fresh_pair(world);
  Pair other = fresh_pair(world);
  return refuse_then_offer_again(pair.reader.rx(), queue_one(other.sender, "m"), [] {});
}

Outcome copy_of_an_opened_plain_envelope(const World& world) {
  Pair pair = fresh_pair(world);
  const Bytes blob = queue_one(pair.sender, "m");
  expect(opens(pair.reader.rx(), blob), "the first copy opens");
  return refuse_then_offer_again(pair.reader.rx(), blob, [] {});
}

Outcome copy_of_an_opened_mixed_envelope(const World& world) {
  Pair pair = fresh_pair(world);
  const prekey::PrekeyBundle bundle = one_bundle(world, pair.reader);
  const Bytes blob = queue_one(pair.sender, "m", &bundle);
  expect(opens(pair.reader.rx(), blob), "the first copy opens");
  return refuse_then_offer_again(pair.reader.rx(), blob, [] {});
}

// The case that looks final and is not: the mixed envelope comes before the plain one sealed
// before it, and opens when it comes again after it.
Outcome mixed_envelope_ahead_of_an_earlier_one(const World& world) {
  Pair pair = fresh_pair(world);
  const prekey::PrekeyBundle bundle = one_bundle(world, pair.reader);
  const Bytes plain = queue_one(pair.sender, "m0");
  const Bytes mixed = queue_one(pair.sender, "m1", &bundle);
  return refuse_then_offer_again(pair.reader.rx(), mixed, [&] {
    expect(opens(pair.reader.rx(), plain), "the earlier envelope opens");
  });
}

// More envelopes than a channel's outbox holds, so the two halves are used directly.
Outcome envelope_too_far_ahead(const World& world) {
  const PlainSecret32 root = random_secret32().bytes();
  const Key32 a = world.alice.id->public_key();
  offline::OfflineSender sender(root, a);
  offline::OfflineReceiver reader(root, a);
  std::vector<Bytes> blobs;
  for (std::uint64_t i = 0; i <= sendchain::CHAIN_MAX_SKIP + 1; ++i) {
    auto blob = sender.seal(as_bytes("m"));
    expect(blob.has_value(), "a trial's envelope is sealed");
    blobs.push_back(std::move(*blob));
  }
  return refuse_then_offer_again(reader, blobs.back(), [&] {
    expect(opens(reader, blobs.front()), "the first envelope opens");
  });
}

Outcome bundle_spent_twice(const World& world) {
  Pair pair = fresh_pair(world);
  const prekey::PrekeyBundle bundle = one_bundle(world, pair.reader);
  expect(opens(pair.reader.rx(), queue_one(pair.sender, "m0", &bundle)), "the first one opens");
  const Bytes again = queue_one(pair.sender, "m1", &bundle);
  const Bytes later = queue_one(pair.sender, "m2");
  auto outcome = refuse_then_offer_again(pair.reader.rx(), again, [] {});
  expect(!opens(pair.reader.rx(), later), "no later envelope of the direction opens");
  return outcome;
}

Outcome prekey_pruned_before_its_envelope(const World& world) {
  Pair pair = fresh_pair(world);
  const prekey::PrekeyBundle bundle = one_bundle(world, pair.reader);
  const Bytes mixed = queue_one(pair.sender, "m0", &bundle);
  pair.reader.rx().prune_prekeys(world.now + offline::PREKEY_TTL);
  return refuse_then_offer_again(pair.reader.rx(), mixed, [] {});
}

// A frame passed over and not opened when the receiver restarted: its kept key is gone. The same
// refusal as a copy, so the road never passes a frame over (ingest_in_order).
Outcome frame_passed_over_before_a_restart(const World& world) {
  Pair pair = fresh_pair(world);
  const Bytes passed_over = queue_one(pair.sender, "m0");
  expect(opens(pair.reader.rx(), queue_one(pair.sender, "m1")), "the later envelope opens");
  const SecretBytes snapshot = pair.reader.snapshot();
  const MakingKeys& keys = pair.reader_keys;
  auto restarted =
      outbox::OfflineChannel::restore(keys.root, keys.own, keys.peer, world.now, snapshot.view());
  expect(restarted.has_value(), "the trial's reader restarts");
  return refuse_then_offer_again(restarted->rx(), passed_over, [] {});
}

struct Trial {
  const char* cause;
  Outcome (*play)(const World&);
  Outcome expected;
};

void learn_the_refusals(World& world) {
  begin_step("5. learn_the_refusals");
  using offline::ChainError;
  using offline::OfflineError;
  using enum Verdict;
  const Trial trials[] = {
      {"a copy damaged on the way",
       damaged_on_the_way,
       {OfflineError::Malformed, WaitForACopy, true}},
      {"an envelope of another channel",
       sealed_for_another_channel,
       {OfflineError::Malformed, WaitForACopy, false}},
      {"a copy of a plain envelope that opened",
       copy_of_an_opened_plain_envelope,
       {OfflineError::Chain(ChainError::Replay), AckAgain, false}},
      {"a copy of a mixed envelope that opened",
       copy_of_an_opened_mixed_envelope,
       {OfflineError::UnknownPrekey, AckAgain, false}},
      {"a mixed envelope ahead of an earlier one",
       mixed_envelope_ahead_of_an_earlier_one,
       {OfflineError::Chain(ChainError::Decrypt), WaitForACopy, true}},
      {"an envelope more than CHAIN_MAX_SKIP ahead",
       envelope_too_far_ahead,
       {OfflineError::Chain(ChainError::TooManySkipped), WaitForACopy, true}},
      {"a bundle spent a second time",
       bundle_spent_twice,
       {OfflineError::UnknownPrekey, DirectionBroken, false}},
      {"a prekey pruned before its envelope came",
       prekey_pruned_before_its_envelope,
       {OfflineError::UnknownPrekey, DirectionBroken, false}},
      {"a frame passed over, lost in a restart (*)",
       frame_passed_over_before_a_restart,
       {OfflineError::Chain(ChainError::Replay), AckAgain, false}},
  };
  for (const Trial& trial : trials) {
    const Outcome seen = trial.play(world);
    std::printf("   %-44s %-22s %-18s a later copy %s\n", trial.cause,
                offline::to_string(seen.error).c_str(), to_string(seen.verdict),
                seen.opens_later ? "opens" : "never opens");
    expect(seen == trial.expected, trial.cause);
  }
  std::printf("   (*) never on this road: ingest_in_order passes no frame over\n");
}

// --- 6. a live conversation ---

// This application's frame kinds on its live stream.
constexpr std::uint8_t kHelloFrame = 1;
constexpr std::uint8_t kAuthReplyFrame = 2;
constexpr std::uint8_t kConfirmFrame = 3;
constexpr std::uint8_t kMessageFrame = 4;
constexpr std::uint8_t kMediaPieceFrame = 5;

Bytes framed(std::uint8_t kind, ByteView payload) {
  wire::MemorySink sink;
  expect(wire::write_frame(sink, kind, payload).has_value(), "a frame is written");
  return sink.bytes();
}

Bytes unframed(std::uint8_t kind, ByteView packet) {
  wire::MemorySource source(packet);
  auto frame = wire::read_frame(source);
  expect(frame && frame->kind == kind && source.remaining() == 0,
         "one frame of the expected kind is read");
  return std::move(frame->payload);
}

// The application's byte form of a ratchet message: the 40 header bytes the ratchet
// authenticates (public key, previous chain length, index), then the ciphertext.
Bytes ratchet_message_bytes(const ratchet::RatchetMessage& message) {
  const auto header =
      concat(message.header.dh_public, be_bytes(message.header.previous_chain_length),
             be_bytes(message.header.message_index));
  Bytes out(header.begin(), header.end());
  put_bytes(out, message.ciphertext);
  return out;
}

std::optional<ratchet::RatchetMessage> ratchet_message_from_bytes(ByteView bytes) {
  ByteReader reader(bytes);
  const auto dh_public = reader.array<32>();
  const auto previous_chain_length = reader.u32();
  const auto message_index = reader.u32();
  if (!dh_public || !previous_chain_length || !message_index) return std::nullopt;
  const auto ciphertext = reader.copy(reader.remaining());
  return ratchet::RatchetMessage{*ciphertext, {*dh_public, *previous_chain_length, *message_index}};
}

Bytes send_live(const World& world, Device& from, std::string_view text) {
  const auto message = from.live->encrypt(as_bytes(text), from.live_ad);
  log_message(world, from, store::Direction::Sent, text);
  return framed(kMessageFrame, ratchet_message_bytes(message));
}

std::optional<Bytes> open_live(Device& to, ByteView packet) {
  const auto message = ratchet_message_from_bytes(unframed(kMessageFrame, packet));
  if (!message) return std::nullopt;
  return ratchet::decrypt(*to.live, *message, to.live_ad);
}

std::optional<std::string> receive_live(const World& world, Device& to, ByteView packet) {
  const auto plaintext = open_live(to, packet);
  if (!plaintext) return std::nullopt;
  log_message(world, to, store::Direction::Received, text_of(*plaintext));
  return text_of(*plaintext);
}

// Bob listens and answers first with his Hello; alice initiates. Each takes the other only under
// the key pinned for that contact, and both identity keys, the initiator's first, go into the
// associated data of every message, since the handshake itself binds no identity.
void authenticated_handshake(World& world) {
  Device& alice = world.alice;
  Device& bob = world.bob;

  auto [responder_state, hello] = handshake::responder_start();
  const Bytes hello_packet = framed(kHelloFrame, hello.to_bytes());

  const auto hello_at_alice = handshake::Hello::from_bytes(unframed(kHelloFrame, hello_packet));
  expect(hello_at_alice.has_value(), "the Hello parses");
  const auto initiator = handshake::initiator_reply_auth(*hello_at_alice, *alice.id);
  const Bytes reply_packet = framed(kAuthReplyFrame, initiator.areply.to_bytes());

  const auto areply = handshake::AuthReply::from_bytes(unframed(kAuthReplyFrame, reply_packet));
  expect(areply.has_value(), "the AuthReply parses");
  const auto responder =
      handshake::responder_finish_auth(std::move(responder_state), *areply, *bob.id);
  expect(responder.has_value(), "alice's signature verifies");
  expect(bob.book.key("alice") == responder->peer_id, "the initiator is the alice bob pinned");
  const Bytes confirm_packet = framed(kConfirmFrame, responder->confirm.to_bytes());

  const auto confirm = handshake::Confirm::from_bytes(unframed(kConfirmFrame, confirm_packet));
  expect(confirm.has_value(), "the Confirm parses");
  const auto responder_key = handshake::initiator_verify_confirm(initiator.transcript, *confirm);
  expect(responder_key && alice.book.key("bob") == *responder_key,
         "the responder is the bob alice pinned");
  expect(crypto::sas(initiator.session_key.view()) == crypto::sas(responder->session_key.view()),
         "both show the same short authentication string");

  const auto identities = concat(alice.id->public_key(), bob.id->public_key());
  alice.live_ad = bob.live_ad = Bytes(identities.begin(), identities.end());
  alice.live =
      ratchet::Ratchet::init_sender(initiator.session_key.view(), hello_at_alice->x25519_public);
  bob.live = ratchet::Ratchet::init_receiver(responder->session_key.view(),
                                             responder->ephemeral_secret.view());
}

// Alice, the initiator, speaks first. The network loses her second packet and swaps the third
// and the fourth.
void converse_in_frames(World& world) {
  Device& alice = world.alice;
  Device& bob = world.bob;
  std::vector<Bytes> packets;
  for (const std::string_view text : {"are you there?", "lost on the way", "third", "fourth"}) {
    packets.push_back(send_live(world, alice, text));
  }
  expect(receive_live(world, bob, packets[0]) == "are you there?", "the first message opens");
  expect(receive_live(world, bob, packets[3]) == "fourth",
         "the fourth opens past the lost one and ahead of the third");
  expect(receive_live(world, bob, packets[2]) == "third", "the late third opens with its kept key");
  expect(!open_live(bob, packets[2]), "the third delivered twice is refused");
  expect(receive_live(world, alice, send_live(world, bob, "here: three of four")) ==
             "here: three of four",
         "bob's answer opens at alice");
}

void talk_live(World& world) {
  begin_step("6. talk_live");
  authenticated_handshake(world);
  converse_in_frames(world);
}

// --- 7. media ---

// The manifest holds the file key and travels inside a ratchet message. A sealed chunk is larger
// than a frame and than an envelope: the chunks, ciphertext checked whole against the manifest,
// travel in pieces of a frame each (out of band would do as well).
void send_media(World& world) {
  begin_step("7. send_media");
  Device& alice = world.alice;
  Device& bob = world.bob;

  Bytes file((1u << 20) + 100);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  auto encrypted = media::encrypt_file(file, "image/png");
  expect(encrypted.has_value(), "the file is encrypted");
  const auto& [manifest, chunks] = *encrypted;
  expect(chunks.size() == 5, "a file of 1 MiB and 100 bytes makes five chunks");
  expect(media::kSealedChunkBytes > wire::MAX_FRAME &&
             media::kSealedChunkBytes > offline::MAX_ENVELOPE,
         "a sealed chunk fits neither a frame nor an envelope");

  const SecretBytes manifest_bytes = manifest.to_bytes();
  const auto manifest_message = alice.live->encrypt(manifest_bytes.view(), alice.live_ad);
  const Bytes manifest_packet = framed(kMessageFrame, ratchet_message_bytes(manifest_message));
  wire::MemorySink stream;
  for (const media::Chunk& chunk : chunks) {
    for (std::size_t at = 0; at < chunk.size(); at += wire::MAX_FRAME) {
      const std::size_t length = std::min(wire::MAX_FRAME, chunk.size() - at);
      expect(wire::write_frame(stream, kMediaPieceFrame, ByteView(chunk).subspan(at, length))
                 .has_value(),
             "a piece of a chunk is framed");
    }
  }
  log_message(world, alice, store::Direction::Sent, "[image/png, 1048676 bytes]");

  auto opened_manifest = open_live(bob, manifest_packet);
  expect(opened_manifest.has_value(), "the manifest's message opens");
  const SecretBytes manifest_plaintext(std::move(*opened_manifest));
  const auto received_manifest = media::Manifest::from_bytes(manifest_plaintext.view());
  expect(received_manifest.has_value(), "the manifest parses");
  std::vector<media::Chunk> received;
  Bytes chunk;
  wire::MemorySource source(stream.bytes());
  while (source.remaining() > 0) {
    const auto piece = wire::read_frame(source);
    expect(piece && piece->kind == kMediaPieceFrame, "a piece of a chunk is read");
    put_bytes(chunk, piece->payload);
    if (chunk.size() == media::kSealedChunkBytes) received.push_back(std::exchange(chunk, {}));
  }
  const auto decrypted = media::decrypt_file(*received_manifest, received);
  expect(decrypted && *decrypted == file, "bob gets the file back whole");
  received[4][0] ^= 0x01;
  expect(media::decrypt_file(*received_manifest, received) ==
             std::unexpected(media::MediaError::Corrupt),
         "a damaged chunk is Corrupt");
  log_message(world, bob, store::Direction::Received, "[image/png, 1048676 bytes]");
}

// --- 8. the message log ---

void keep_the_log(World& world) {
  begin_step("8. keep_the_log");
  for (Device* device : {&world.alice, &world.bob}) {
    expect(device->log_segment >= 1, "the conversation filled a segment of the log");
    const std::vector<store::LogEntry> before = whole_log(*device);
    const auto closed = read_saved(device->home / segment_format(0));
    store_conversation(world, *device);
    stop_and_restart(*device);
    expect(whole_log(*device) == before, "the message log loads back whole from its segments");
    expect(read_saved(device->home / segment_format(0))->counter == closed->counter,
           "a closed segment is never saved again");
    expect(device->log.entries().size() < kSegmentEntries,
           "a full segment is closed when stored; only the open one is held in memory");
  }
  const auto bob_log = whole_log(world.bob);
  expect(bob_log.front().text == "first, healed with a prekey" &&
             bob_log.front().direction == store::Direction::Received,
         "bob's log begins with alice's first offline message");
}

// --- 9. identity migration ---

// Alice moves to a new identity and tells bob at the notice location of their root and her old
// key; bob accepts only a record that names the key he pinned.
void announce_migration(World& world, identity::Identity new_identity) {
  Device& alice = world.alice;
  const rotation::MigrationRecord record = rotation::sign_migration(*alice.id, new_identity);
  const PlainSecret32 root = *alice.book.root("bob");
  const Key32 old_key = alice.id->public_key();
  const Key32 location = rotation::migrate_loc(root, old_key);
  deposit(world, location,
          seal_at(rotation::migrate_key(root, old_key), location, record.to_bytes()));
  alice.id = std::move(new_identity);
  save_identity(world, alice);
  expect(load_identity(alice).public_key() == alice.id->public_key(),
         "alice's new identity loads back");
}

void accept_migration(World& world) {
  Device& bob = world.bob;
  const PlainSecret32 root = *bob.book.root("alice");
  const Key32 pinned = *bob.book.key("alice");
  const Key32 notice_loc = rotation::migrate_loc(root, pinned);
  const auto notices = pull(world, notice_loc);
  expect(notices.size() == 1, "one migration notice waits");
  const auto notice = open_at(rotation::migrate_key(root, pinned), notice_loc, notices[0]);
  expect(notice.has_value(), "the notice opens");
  const auto received = rotation::MigrationRecord::from_bytes(*notice);
  expect(received.has_value(), "the notice holds a migration record");
  const auto new_key = rotation::verify_migration(*received, pinned);
  expect(new_key == world.alice.id->public_key(), "the record hands over from the pinned key");
  expect(bob.book.rotate_identity("alice", *new_key), "bob pins alice's new key");
  save_book(world, bob);
  bob.book = load_book(bob);
  expect(bob.book.key("alice") == world.alice.id->public_key() && bob.book.is_verified("alice") &&
             bob.book.root("alice") == root,
         "the contact keeps its mark and root under the new key");
}

// Restored under the keys of now rather than those of its making, bob's channel would refuse
// every envelope of alice as if damaged.
void check_current_keys_open_nothing(const World& world, const Bytes& envelope) {
  const Device& bob = world.bob;
  const SecretBytes snapshot = bob.channel->snapshot();
  auto wrong = outbox::OfflineChannel::restore(bob.making.root, bob.id->public_key(),
                                               *bob.book.key("alice"), world.now, snapshot.view());
  expect(wrong.has_value(), "a snapshot restores under any keys");
  expect(
      offline::ingest(wrong->rx(), envelope) == std::unexpected(offline::OfflineError::Malformed),
      "under alice's new key, her envelope is Malformed");
}

// A ratchet has no snapshot: a restart ends the live session. A new handshake starts another,
// under the identities of now, and what went live and is not known to have arrived goes again
// (here over the offline channel: the message the network lost in talk_live).
void restart_the_live_session(World& world) {
  Device& alice = world.alice;
  Device& bob = world.bob;
  expect(!alice.live && !bob.live, "the restart ended the live session");
  authenticated_handshake(world);
  expect(receive_live(world, bob, send_live(world, alice, "live again")) == "live again",
         "a new live session after the restart");
  send_text(world, alice, "lost on the way");
  expect(receive(world, bob).texts == std::vector<std::string>{"lost on the way"},
         "the live message the network lost arrives offline");
  static_cast<void>(receive(world, alice));
}

void migrate_identity(World& world) {
  begin_step("9. migrate_identity");
  Device& alice = world.alice;
  Device& bob = world.bob;
  const Key32 old_key = alice.id->public_key();

  send_text(world, alice, "before the move");
  announce_migration(world, identity::Identity::generate());
  accept_migration(world);

  // Both devices restart: each channel comes back under the keys it was made with.
  shut_down(world, alice);
  shut_down(world, bob);
  pass_time(world, kHour);
  start_up(alice);
  start_up(bob);
  expect(alice.making.own == old_key && bob.making.peer == old_key,
         "both channels keep alice's old key, the one they were made with");

  // Alice publishes with her new identity, at the locations of the channel's making keys; bob
  // verifies under the key he pins now and heals his direction with one.
  publish_prekeys(world, alice);
  expect(fetch_prekeys(world, bob) == 3, "bob finds alice's bundles, signed by her new identity");
  send_text(world, bob, "after the move, healed", true);
  expect(bob.channel->outbox().back().blob.size() == 1304, "bob's message is mixed");
  expect(receive(world, alice).texts == std::vector<std::string>{"after the move, healed"},
         "alice opens bob's message mixed with her new prekey");

  send_text(world, alice, "after the move");
  check_current_keys_open_nothing(world, alice.channel->outbox().back().blob);
  expect(receive(world, bob).texts == std::vector<std::string>{"before the move", "after the move"},
         "bob opens what alice sent before and after the move");
  static_cast<void>(receive(world, alice));
  expect(alice.channel->outbox().empty(), "bob acknowledged both");

  restart_the_live_session(world);
}

// --- 10. what a channel binds ---

// A channel's sending chain and envelope key follow the root and the owner's own key alone.
void same_root_and_own_key_repeat_the_keys(const World& world) {
  const PlainSecret32 root = random_secret32().bytes();
  const Key32 a = world.alice.id->public_key();
  const Key32 b = world.bob.id->public_key();
  outbox::OfflineChannel first(root, a, b);
  outbox::OfflineChannel second(root, a, b);
  const std::string_view one = "meet me at the south gate at 7";
  const std::string_view two = "meet me at the north gate at 9";
  const Bytes e1 = queue_one(first, one);
  const Bytes e2 = queue_one(second, two);
  // A plain envelope's message lies at offset 22: both layers used the same key and nonce, so the
  // XOR of the envelopes is the XOR of the messages.
  bool leaks = true;
  for (std::size_t i = 0; i < one.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(e1[22 + i] ^ e2[22 + i]);
    leaks = leaks && x == static_cast<std::uint8_t>(one[i] ^ two[i]);
  }
  expect(leaks, "a second channel under the same root and own key repeats the first's keys");
}

// After a migration of alice: a channel under her new key starts a fresh sending chain, but its
// receiving chain is bob's from 0, and bob's channel under her new key repeats his sending keys.
// Only a new root gives both directions fresh chains.
void a_new_own_key_renews_one_direction(const World& world) {
  const PlainSecret32 root = random_secret32().bytes();
  const Key32 a = world.alice.id->public_key();
  const Key32 b = world.bob.id->public_key();
  const Key32 a_new = identity::Identity::generate().public_key();
  const outbox::OfflineChannel alice_old(root, a, b);
  const outbox::OfflineChannel alice_new(root, a_new, b);
  const outbox::OfflineChannel bob_old(root, b, a);
  const outbox::OfflineChannel bob_new(root, b, a_new);
  expect(!crypto::ct_equal(alice_old.tx().chain().chain_key().view(),
                           alice_new.tx().chain().chain_key().view()),
         "a new own key starts a fresh sending chain");
  expect(crypto::ct_equal(alice_old.rx().chain().chain_key().view(),
                          alice_new.rx().chain().chain_key().view()),
         "the receiving chain is still the friend's");
  expect(crypto::ct_equal(bob_old.tx().chain().chain_key().view(),
                          bob_new.tx().chain().chain_key().view()),
         "the friend's channel under the new key would repeat the friend's sending keys");
}

// A device whose disk comes back from a backup: its counter kept elsewhere tells it so. It resends
// what the backup holds (the same bytes) and keeps reading, and it never queues on that channel,
// not even an acknowledgement. What it read after the backup is lost with it; to write to the
// friend again the two make a new friendship.
void a_restored_backup_only_resends_and_reads(World& world) {
  Device& alice = world.alice;
  Device& bob = world.bob;
  const fs::path file = alice.home / "channel";
  const fs::path backup = alice.home / "channel.backup";
  send_text(world, alice, "before the backup");
  fs::copy_file(file, backup);
  send_text(world, alice, "after the backup");
  send_text(world, bob, "read by alice, then lost with her disk");
  expect(receive(world, alice).texts.size() == 1, "alice reads bob's message and acknowledges it");
  expect(receive(world, bob).texts ==
             std::vector<std::string>{"before the backup", "after the backup"},
         "bob reads both of alice's");

  fs::rename(backup, file);
  stop_and_restart(alice);
  expect(alice.sending_closed, "the counter kept elsewhere tells alice her disk went back");
  expect(world.left.contains({alice.name, next_seq(alice)}),
         "the backup's next sequence number already left, with another message");
  expect(alice.channel->pending().size() == 1, "the backup holds its message, unacknowledged");
  resend_pending(world, alice);  // the same bytes: check_never_sealed_twice
  static_cast<void>(receive(world, bob));

  send_text(world, bob, "after alice's disk went back");
  const Received at_alice = receive(world, alice);
  expect(at_alice.texts == std::vector<std::string>{"after alice's disk went back"} &&
             times_logged(alice, "read by alice, then lost with her disk") == 0,
         "alice reads on; what she read after the backup is lost with it");
  stop_and_restart(alice);
  expect(alice.sending_closed, "the mark is stored with the channel");
}

void what_a_channel_binds(World& world) {
  begin_step("10. what_a_channel_binds");
  same_root_and_own_key_repeat_the_keys(world);
  a_new_own_key_renews_one_direction(world);
  a_restored_backup_only_resends_and_reads(world);
}

}  // namespace

int main() {
  std::printf("vostrel %.*s\n", static_cast<int>(lib::version().size()), lib::version().data());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vostrel-whole-life.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("whole-life: mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  try {
    World world(home);
    keep_identities_at_rest(world);
    befriend_through_invitation(world);
    deliver_offline(world);
    stop_anywhere(world);
    learn_the_refusals(world);
    talk_live(world);
    send_media(world);
    keep_the_log(world);
    migrate_identity(world);
    what_a_channel_binds(world);
  } catch (const std::exception& stop) {
    std::fprintf(stderr, "whole-life: stopped in %s: %s (files kept in %s)\n", current_step,
                 stop.what(), home.c_str());
    return 1;
  }
  fs::remove_all(home);
  std::printf("whole-life: every check passed\n");
  return 0;
}
