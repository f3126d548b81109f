#pragma once

// The hash of tables whose keys others choose: SipHash-2-4 under a key drawn per table.

#include <cstddef>

#include "vostrel/bytes.hpp"

namespace vostrel::crypto {

// Places keys in a hash table. Mailbox identifiers, tokens and replay digests come from clients,
// and the ids of a ratchet's kept keys from its peer, so an unkeyed hash would let them pile
// entries into one bucket; each instance draws its own key, and copies share it. Stops with "OS
// CSPRNG" when the random source fails and with "libsodium initialisation failed" when libsodium
// cannot start.
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(ByteView bytes) const noexcept;

 private:
  ByteArray<16> key_{};
};

}  // namespace vostrel::crypto
