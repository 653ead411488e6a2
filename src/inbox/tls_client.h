// TLS for the inbox client through the system's OpenSSL (or Android's BoringSSL), loaded at run
// time by soname: no link-time dependency, and a device without the libraries simply has no inbox.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tidyd::inbox {

using Digest = std::array<uint8_t, 32>;

enum class TlsResult { Ok, Failed, PinMismatch };

class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Handshake on a connected socket with `host` as server name, then the pin check: the SHA-256
  // digest of the certificate's public key in its DER encoding must equal `pin`.
  static TlsResult connect(int fd, std::string_view host, const Digest& pin, std::unique_ptr<TlsSession>& out);

  bool write_all(std::string_view bytes);
  // Bytes read (0 at the end of the stream), -1 on an error.
  long read(char* buf, size_t len);

 private:
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
};

// True when the libraries and every function the client needs were found (loaded once).
bool tls_available();

// Test seam: the sonames tried next time (nullptr ends the list); the libraries are loaded again.
void set_tls_library_names_for_test(const char* const* ssl_names, const char* const* crypto_names);

}  // namespace tidyd::inbox
