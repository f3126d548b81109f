#pragma once

// What a program that calls into the library at exit asks of OpenSSL itself, as an application
// with other users of OpenSSL would. Test support only: never part of the installed library.

namespace vostrel::crypto {

// Starts OpenSSL the way an application's own first digest does, with its cleanup at exit.
[[nodiscard]] bool start_openssl_as_an_application() noexcept;
// The same, with OpenSSL started first without its cleanup at exit, as the library starts it.
[[nodiscard]] bool start_openssl_without_cleanup_at_exit() noexcept;
// False once OpenSSL's cleanup has run: OpenSSL refuses to start again after it.
[[nodiscard]] bool openssl_still_whole() noexcept;
// True when the thread's error queue holds no error and no mark; takes a mark off as it looks.
[[nodiscard]] bool openssl_error_queue_is_empty() noexcept;

}  // namespace vostrel::crypto
