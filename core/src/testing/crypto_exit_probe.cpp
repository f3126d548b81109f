/*
 * Probes OpenSSL for the exit tests: starts it with a first digest, optionally without its cleanup
 * at exit, then asks whether it can still initialise and whether this thread's error queue holds
 * no error or mark.
 */
#include "vostrel/internal/crypto_exit_probe.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vostrel::crypto {

bool start_openssl_as_an_application() noexcept {
  unsigned char digest[EVP_MAX_MD_SIZE];
  return EVP_Digest("x", 1, digest, nullptr, EVP_sha256(), nullptr) == 1;
}

bool start_openssl_without_cleanup_at_exit() noexcept {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
         start_openssl_as_an_application();
}

bool openssl_still_whole() noexcept {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

bool openssl_error_queue_is_empty() noexcept {
  // ERR_clear_last_mark returns 0 only when no mark is set; when one is, it also removes the mark
  // it finds.
  return ERR_peek_error() == 0 && ERR_clear_last_mark() == 0;
}

}  // namespace vostrel::crypto
