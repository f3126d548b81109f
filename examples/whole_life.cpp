// Two devices, alice's and bob's, through a whole life with the installed library:
//   1. keep_identities_at_rest      identities stored and loaded under a device key
//   2. befriend_through_invitation  an invitation that becomes a friendship, contact books at rest
//   3. deliver_offline              offline messages with a prekey through a relay, a restart
//                                   before the reader pulls, a duplicate and a damaged envelope
//   4. talk_live                    an authenticated handshake and a ratchet conversation in wire
//                                   frames, with one message lost and two reordered
//   5. send_media                   an attachment of several chunks
//   6. keep_the_log                 the message log stored and loaded
//   7. migrate_identity             an identity migration accepted by the contact
// Each step checks every expectation; the first that fails ends the program with status 1.
//
// What the library leaves to the application is chosen here, one sound way among others, and is
// not a format of the library: how a friend request, an acceptance and a migration notice travel
// (seal_at), the epoch (the hour), the storage keys (one per format and save), the application
// message that carries acknowledgements, the byte form of a ratchet message and the frame kinds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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

// --- time and epochs ---

constexpr std::uint64_t kHour = 3600;

// The epoch is the hour, as the library's own checks have it; both peers must compute it alike.
std::uint64_t epoch_of(std::uint64_t time) {
  return time / kHour;
}

// --- devices ---

// What one device holds in memory. Its files (the device key and one sealed blob per format) lie
// in `home`; a restart keeps only those.
struct Device {
  std::string name;
  fs::path home;
  Secret32 device_key;
  std::optional<identity::Identity> id;
  contacts::Contacts book;
  store::MessageLog log;
  // The one friend of this example, and the offline channel with it.
  std::string friend_name;
  std::optional<outbox::OfflineChannel> channel;
  // The friend's verified prekey bundles, each spent once.
  std::vector<prekey::PrekeyBundle> friend_bundles;
  // Sequence numbers of the friend's envelopes still to acknowledge, and the time of the last
  // pull of the friend's locations: the application's own settings.
  std::vector<std::uint64_t> owed_acks;
  std::uint64_t last_pull = 0;
  // The live session, and the associated data of each of its messages.
  std::optional<ratchet::Ratchet> live;
  Bytes live_ad;
};

// The relay with admission that carries every blob between the devices, and the clock.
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
  // The capability key the relay's operator hands to its users.
  std::optional<Key32> relay_key = random_secret32().bytes();
  relay::Relay relay{300, 30 * 24 * kHour, relay_key, relay::kBuildRequestDifficulty};
  Device alice;
  Device bob;
};

void deposit(World& world, KeyView location, Bytes blob) {
  const auto request =
      relay::build_request(relay::RelayOp::Deposit, world.relay_key, location, world.now, blob);
  expect(request.has_value(), "a deposit request is built");
  expect(relay::try_deposit(world.relay, *request, std::move(blob), world.now).has_value(),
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
// either would start its counter again and seal a second blob under a key already used.
template <class Seal>
void save(const Device& device, std::string_view format, std::uint64_t now, Seal seal) {
  const fs::path path = device.home / format;
  const auto previous = read_saved(path);
  expect(previous || !fs::exists(path), "the counter of the last save is read back");
  const std::uint64_t counter = previous ? previous->counter + 1 : 1;
  const Secret32 key = storage_key(device, format, counter);
  write_saved(path, Saved{counter, now, seal(key.view())});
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

void save_log(const World& world, const Device& device) {
  save(device, "log", world.now, [&](KeyView key) { return device.log.to_encrypted(key); });
}

store::MessageLog load_log(const Device& device) {
  return load(device, "log", [](KeyView key, const Saved& saved) {
    auto loaded = store::MessageLog::from_encrypted(key, saved.blob);
    expect(loaded.has_value(), "the message log opens under its storage key");
    return std::move(*loaded);
  });
}

void save_channel(const World& world, const Device& device) {
  save(device, "channel", world.now, [&](KeyView key) {
    const SecretBytes snapshot = device.channel->snapshot();
    return seal_clear_blob(key, "channel", snapshot.view());
  });
}

// Restores at the snapshot's own time, kept beside it: restore prunes the prekeys expired at the
// time it is given, and a mixed envelope still waiting for one of them would never open. The
// reader prunes at the present time once it has ingested what waits (pull_and_ingest).
outbox::OfflineChannel load_channel(const Device& device) {
  return load(device, "channel", [&](KeyView key, const Saved& saved) {
    const auto snapshot = open_clear_blob(key, "channel", saved.blob);
    expect(snapshot.has_value(), "the channel snapshot opens under its storage key");
    const auto root = device.book.root(device.friend_name);
    const auto peer = device.book.key(device.friend_name);
    expect(root && peer, "the contact book holds the friend's root and key");
    auto channel = outbox::OfflineChannel::restore(*root, device.id->public_key(), *peer,
                                                   saved.time, snapshot->view());
    expect(channel.has_value(), "the channel restores from its snapshot");
    return std::move(*channel);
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

// A device that stops: everything is saved, and nothing stays in memory.
void shut_down(const World& world, Device& device) {
  save_book(world, device);
  save_log(world, device);
  save_channel(world, device);
  device.channel.reset();
  device.log = store::MessageLog();
  device.book = contacts::Contacts();
  device.id.reset();
  device.device_key = Secret32();
}

// A device that starts again from its key file and its blobs.
void start_up(Device& device) {
  device.device_key = load_device_key(device);
  device.id = load_identity(device);
  device.book = load_book(device);
  device.log = load_log(device);
  device.channel = load_channel(device);
}

void log_message(const World& world, Device& device, store::Direction direction,
                 std::string_view text) {
  expect(device.log.append(direction, world.now, text), "the message log takes the text");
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
// compared out of band), a channel made under the root, and all of it saved.
void befriend(World& world, Device& device, const std::string& name, const Key32& peer,
              const PlainSecret32& root) {
  const auto pinned = device.book.observe(name, peer);
  expect(pinned && pinned->kind == contacts::PinStatus::Kind::New,
         "the friend's key is pinned on first sight");
  expect(device.book.establish_root(name, root), "the pairwise root goes into the contact book");
  expect(device.book.mark_verified(name), "the friend is marked verified");
  device.friend_name = name;
  device.channel.emplace(root, device.id->public_key(), peer);
  device.last_pull = world.now;
  save_book(world, device);
  save_log(world, device);
  save_channel(world, device);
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
// only and is not acknowledged itself.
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

// A refused envelope that opened before, whose acknowledgement may have been lost: a second copy
// of a plain envelope is a replay of the chain, and a second copy of a mixed one finds its prekey
// spent, below the chain's position. A damaged envelope is Malformed and says nothing.
bool delivered_before(const offline::OfflineError& error, std::uint64_t seq,
                      const outbox::OfflineChannel& channel) {
  if (error == offline::OfflineError::Chain(offline::ChainError::Replay)) return true;
  return error == offline::OfflineError::UnknownPrekey && seq < channel.rx().chain().next();
}

void queue_message(const World& world, Device& sender, std::string_view text,
                   const prekey::PrekeyBundle* bundle) {
  expect(outbox::queue(*sender.channel, app_message_bytes(sender.owed_acks, text), bundle),
         "the message is queued");
  sender.owed_acks.clear();
  if (!text.empty()) log_message(world, sender, store::Direction::Sent, text);
}

Key32 own_location(const World& world, const Device& sender) {
  return offline::mbx_loc(*sender.book.root(sender.friend_name), sender.id->public_key(),
                          epoch_of(world.now));
}

void deposit_pending(World& world, const Device& sender) {
  const Key32 location = own_location(world, sender);
  for (Bytes& blob : sender.channel->pending()) deposit(world, location, std::move(blob));
}

// The owner's prekeys, sealed at its prekey location of this epoch; their secrets live in the
// channel's receiving half, so the channel is saved.
void publish_prekeys(World& world, Device& owner) {
  const auto bundles = owner.channel->rx().publish_prekeys(*owner.id, 3, world.now);
  expect(bundles.size() == 3, "three prekeys are published");
  const PlainSecret32 root = *owner.book.root(owner.friend_name);
  const PlainSecret32 seal_key = offline::prekey_seal_key(root, owner.id->public_key());
  const Key32 location = offline::prekey_loc(root, owner.id->public_key(), epoch_of(world.now));
  for (const auto& bundle : bundles)
    deposit(world, location, offline::seal_bundle(seal_key, bundle));
  save_channel(world, owner);
}

// The friend's bundles of this epoch and the one before, opened and verified.
void fetch_prekeys(World& world, Device& sender) {
  const PlainSecret32 root = *sender.book.root(sender.friend_name);
  const Key32 owner = *sender.book.key(sender.friend_name);
  const PlainSecret32 seal_key = offline::prekey_seal_key(root, owner);
  const auto blobs = pull_epochs(world, epoch_of(world.now) - 1, [&](std::uint64_t epoch) {
    return offline::prekey_loc(root, owner, epoch);
  });
  for (const Bytes& blob : blobs) {
    auto bundle = offline::open_bundle(seal_key, blob);
    if (bundle && bundle->verify(owner, world.now))
      sender.friend_bundles.push_back(std::move(*bundle));
  }
  expect(sender.friend_bundles.size() == 3, "three verified prekey bundles are fetched");
}

// The first message is healed with one of the friend's prekeys. A bundle is spent once: a second
// envelope mixed with it could never open, and neither could any later one of that direction.
void queue_and_deposit(World& world, Device& sender,
                       std::initializer_list<std::string_view> texts) {
  expect(!sender.friend_bundles.empty(), "a prekey bundle is at hand");
  const prekey::PrekeyBundle bundle = std::move(sender.friend_bundles.back());
  sender.friend_bundles.pop_back();
  const prekey::PrekeyBundle* mix = &bundle;
  for (const std::string_view text : texts) {
    queue_message(world, sender, text, mix);
    mix = nullptr;
  }
  deposit_pending(world, sender);
  save_channel(world, sender);
}

// No acknowledgement has come: the same blobs go out again, byte for byte, and on the way one
// copy of the second is damaged.
void resend_with_a_damaged_copy(World& world, const Device& sender) {
  std::vector<Bytes> pending = sender.channel->pending();
  expect(pending.size() == 3, "three envelopes wait for their acknowledgement");
  Bytes damaged = pending[1];
  damaged[damaged.size() / 2] ^= 0x01;
  deposit(world, own_location(world, sender), std::move(damaged));
  deposit_pending(world, sender);
}

struct Received {
  std::vector<std::string> texts;
  std::vector<offline::OfflineError> refused;
  // Sequence numbers of refused envelopes that had opened before, acknowledged again.
  std::vector<std::uint64_t> acked_again;
};

// Pulls the friend's locations of every epoch since the last pull, hands the blobs one at a time
// to the receiving half (to learn what to acknowledge; `OfflineChannel::ingest_batch` gives the
// same messages in one call), takes the acknowledgements they carry, then prunes the expired
// prekeys and saves the channel.
Received pull_and_ingest(World& world, Device& reader) {
  outbox::OfflineChannel& channel = *reader.channel;
  const PlainSecret32 root = *reader.book.root(reader.friend_name);
  const Key32 sender = *reader.book.key(reader.friend_name);
  const auto blobs = pull_epochs(world, epoch_of(reader.last_pull), [&](std::uint64_t epoch) {
    return offline::mbx_loc(root, sender, epoch);
  });
  Received received;
  for (const Bytes& blob : blobs) {
    const auto seq = envelope_seq(blob);
    const auto opened = offline::ingest(channel.rx(), blob);
    if (!opened) {
      received.refused.push_back(opened.error());
      if (seq && delivered_before(opened.error(), *seq, channel)) {
        received.acked_again.push_back(*seq);
        reader.owed_acks.push_back(*seq);
      }
      continue;
    }
    const auto message = parse_app_message(*opened);
    expect(message.has_value(), "an opened envelope holds one of the application's messages");
    for (const std::uint64_t acked : message->acks) channel.ack(acked);
    if (message->text.empty()) continue;
    reader.owed_acks.push_back(*seq);
    log_message(world, reader, store::Direction::Received, message->text);
    received.texts.push_back(message->text);
  }
  std::sort(reader.owed_acks.begin(), reader.owed_acks.end());
  reader.owed_acks.erase(std::unique(reader.owed_acks.begin(), reader.owed_acks.end()),
                         reader.owed_acks.end());
  channel.rx().prune_prekeys(world.now);
  reader.last_pull = world.now;
  save_channel(world, reader);
  return received;
}

// A message of acknowledgements only goes out once and leaves the outbox at once: were it lost,
// the friend would send its messages again and be acknowledged again.
void send_acks_only(World& world, Device& sender) {
  queue_message(world, sender, "", nullptr);
  const outbox::OutboxEntry entry = sender.channel->outbox().back();
  deposit(world, own_location(world, sender), entry.blob);
  sender.channel->ack(entry.seq);
  save_channel(world, sender);
}

void acknowledge(World& world) {
  Device& alice = world.alice;
  Device& bob = world.bob;
  expect(bob.owed_acks == std::vector<std::uint64_t>{0, 1, 2},
         "bob owes the acknowledgements of envelopes 0, 1 and 2");
  queue_message(world, bob, "all three arrived", nullptr);
  deposit_pending(world, bob);
  save_channel(world, bob);

  const Received at_alice = pull_and_ingest(world, alice);
  expect(at_alice.texts == std::vector<std::string>{"all three arrived"},
         "alice reads bob's reply");
  expect(alice.channel->outbox().empty(), "bob's acknowledgements empty alice's outbox");

  send_acks_only(world, alice);
  const Received at_bob = pull_and_ingest(world, bob);
  expect(at_bob.texts.empty() && at_bob.refused.empty(), "bob takes alice's acknowledgement");
  expect(bob.channel->outbox().empty() && alice.channel->outbox().empty(),
         "both outboxes are empty");
}

void deliver_offline(World& world) {
  begin_step("3. deliver_offline");
  Device& alice = world.alice;
  Device& bob = world.bob;

  publish_prekeys(world, bob);
  shut_down(world, bob);

  world.now += 600;
  fetch_prekeys(world, alice);
  queue_and_deposit(world, alice, {"first, healed with a prekey", "second", "third"});

  world.now += 2400;  // the next epoch
  resend_with_a_damaged_copy(world, alice);

  world.now += 4200;  // bob is back two hours after he left
  start_up(bob);
  expect(bob.channel->rx().prekeys().size() == 3, "bob's prekeys survived the restart");
  const Received at_bob = pull_and_ingest(world, bob);
  expect(at_bob.texts == std::vector<std::string>{"first, healed with a prekey", "second", "third"},
         "bob reads each message once, in order");
  using offline::OfflineError;
  expect(at_bob.refused ==
             std::vector<OfflineError>{OfflineError::Malformed, OfflineError::UnknownPrekey,
                                       OfflineError::Chain(offline::ChainError::Replay),
                                       OfflineError::Chain(offline::ChainError::Replay)},
         "the damaged copy is Malformed, the resent mixed envelope UnknownPrekey, the resent "
         "plain ones Replay");
  expect(at_bob.acked_again == std::vector<std::uint64_t>{0, 1, 2},
         "the resent envelopes are acknowledged again");
  expect(bob.channel->rx().prekeys().size() == 2, "the prekey spent by the first message is gone");

  acknowledge(world);
}

// --- 4. a live conversation ---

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
  begin_step("4. talk_live");
  authenticated_handshake(world);
  converse_in_frames(world);
}

// --- 5. media ---

// The manifest holds the file key and travels inside a ratchet message. A sealed chunk is larger
// than a frame and than an envelope: the chunks, ciphertext checked whole against the manifest,
// travel in pieces of a frame each (out of band would do as well).
void send_media(World& world) {
  begin_step("5. send_media");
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

// --- 6. the message log ---

void keep_the_log(World& world) {
  begin_step("6. keep_the_log");
  for (Device* device : {&world.alice, &world.bob}) {
    const std::vector<store::LogEntry> before = device->log.entries();
    save_log(world, *device);
    device->log = load_log(*device);
    expect(device->log.entries() == before, "the message log loads back whole");
  }
  const auto& alice_log = world.alice.log.entries();
  const auto& bob_log = world.bob.log.entries();
  expect(alice_log.size() == 10 && bob_log.size() == 9, "the logs hold every message with text");
  expect(bob_log.front() == store::LogEntry{"first, healed with a prekey", 1'700'007'200,
                                            store::Direction::Received},
         "bob's log begins with alice's first offline message");
}

// --- 7. identity migration ---

// Alice moves to a new identity and tells bob at the notice location of their root and her old
// key; bob accepts only a record that names the key he pinned.
void migrate_identity(World& world) {
  begin_step("7. migrate_identity");
  Device& alice = world.alice;
  Device& bob = world.bob;

  identity::Identity new_identity = identity::Identity::generate();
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

  const PlainSecret32 bob_root = *bob.book.root("alice");
  const Key32 pinned = *bob.book.key("alice");
  const Key32 notice_loc = rotation::migrate_loc(bob_root, pinned);
  const auto notices = pull(world, notice_loc);
  expect(notices.size() == 1, "one migration notice waits");
  const auto notice = open_at(rotation::migrate_key(bob_root, pinned), notice_loc, notices[0]);
  expect(notice.has_value(), "the notice opens");
  const auto received = rotation::MigrationRecord::from_bytes(*notice);
  expect(received.has_value(), "the notice holds a migration record");
  const auto new_key = rotation::verify_migration(*received, pinned);
  expect(new_key == alice.id->public_key(), "the record hands over from the pinned key");
  expect(bob.book.rotate_identity("alice", *new_key), "bob pins alice's new key");
  save_book(world, bob);
  bob.book = load_book(bob);
  expect(bob.book.key("alice") == alice.id->public_key() && bob.book.is_verified("alice") &&
             bob.book.root("alice") == bob_root,
         "the contact keeps its mark and root under the new key");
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
    talk_live(world);
    send_media(world);
    keep_the_log(world);
    migrate_identity(world);
  } catch (const std::exception& stop) {
    std::fprintf(stderr, "whole-life: stopped in %s: %s (files kept in %s)\n", current_step,
                 stop.what(), home.c_str());
    return 1;
  }
  fs::remove_all(home);
  std::printf("whole-life: every check passed\n");
  return 0;
}
