#pragma once

// The device key file: a stable random 32-byte key per device.

#include <string_view>

#include "vostrel/common.hpp"

namespace vostrel::keystore {

// The 32-byte key at `path`; the key returned is always the key on the disk.
// - A file of exactly 32 bytes is only read: neither its contents nor its mode change.
// - No file at the path, or a regular file of another length: a new random key is written to a
//   0600 temporary file beside it, flushed and renamed over the path, and then returned.
// - Anything else stops with a vostrel::Panic whose message begins "device key file: " and says
//   what failed, leaving the path as it was: a file that exists but cannot be read just now
//   (permission denied, no descriptor free, an I/O error), something other than a regular file
//   at the path (a directory, say), a path with a NUL byte, and a new key that could not be
//   written whole and flushed (its directory does not exist, say; no partial file is left).
// Stops with "OS CSPRNG" when the random source fails. Calls on one path from two threads or
// processes at once are the caller's to avoid.
[[nodiscard]] PlainSecret32 dev_keystore(std::string_view path);

}  // namespace vostrel::keystore
