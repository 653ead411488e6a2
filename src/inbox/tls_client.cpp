#include "inbox/tls_client.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/paths.h"

namespace tidyd::inbox {
namespace {

// The functions we use, by the names both OpenSSL 1.1/3 and BoringSSL export.
struct SslApi {
  bool ok = false;
  const void* (*client_method)() = nullptr;
  void* (*ctx_new)(const void*) = nullptr;
  void (*ctx_free)(void*) = nullptr;
  void* (*ssl_new)(void*) = nullptr;
  void (*ssl_free)(void*) = nullptr;
  int (*set_fd)(void*, int) = nullptr;
  long (*ctrl)(void*, int, long, void*) = nullptr;         // OpenSSL: the server name goes here
  int (*set_host_name)(void*, const char*) = nullptr;      // BoringSSL has a function for it
  int (*do_connect)(void*) = nullptr;
  int (*do_read)(void*, void*, int) = nullptr;
  int (*do_write)(void*, const void*, int) = nullptr;
  int (*do_shutdown)(void*) = nullptr;
  void* (*peer_certificate)(const void*) = nullptr;       // returns a reference we must free
  void* (*cert_pubkey)(void*) = nullptr;
  int (*encode_pubkey)(void*, unsigned char**) = nullptr;
  void (*pkey_free)(void*) = nullptr;
  void (*cert_free)(void*) = nullptr;
  unsigned char* (*sha256)(const unsigned char*, size_t, unsigned char*) = nullptr;
};

constexpr int kCtrlSetTlsextHostname = 55;
constexpr long kTlsextNametypeHostName = 0;

std::mutex g_mu;
const char* const* g_ssl_names = paths::kLibSslNames;
const char* const* g_crypto_names = paths::kLibCryptoNames;
size_t g_ssl_count = std::size(paths::kLibSslNames), g_crypto_count = std::size(paths::kLibCryptoNames);
bool g_loaded = false;
SslApi g_api;

void* open_first(const char* const* names, size_t count) {
  for (size_t i = 0; i < count && names[i]; ++i)
    if (void* h = dlopen(names[i], RTLD_NOW | RTLD_LOCAL)) return h;
  return nullptr;
}

template <class T>
void find(void* ssl, void* crypto, const char* name, T& out) {
  void* p = dlsym(ssl, name);
  if (!p && crypto) p = dlsym(crypto, name);
  out = reinterpret_cast<T>(p);
}

SslApi load() {
  SslApi a;
  void* ssl = open_first(g_ssl_names, g_ssl_count);
  if (!ssl) return a;
  void* crypto = open_first(g_crypto_names, g_crypto_count);
  find(ssl, crypto, "TLS_client_method", a.client_method);
  find(ssl, crypto, "SSL_CTX_new", a.ctx_new);
  find(ssl, crypto, "SSL_CTX_free", a.ctx_free);
  find(ssl, crypto, "SSL_new", a.ssl_new);
  find(ssl, crypto, "SSL_free", a.ssl_free);
  find(ssl, crypto, "SSL_set_fd", a.set_fd);
  find(ssl, crypto, "SSL_ctrl", a.ctrl);
  find(ssl, crypto, "SSL_set_tlsext_host_name", a.set_host_name);
  find(ssl, crypto, "SSL_connect", a.do_connect);
  find(ssl, crypto, "SSL_read", a.do_read);
  find(ssl, crypto, "SSL_write", a.do_write);
  find(ssl, crypto, "SSL_shutdown", a.do_shutdown);
  find(ssl, crypto, "SSL_get1_peer_certificate", a.peer_certificate);
  if (!a.peer_certificate) find(ssl, crypto, "SSL_get_peer_certificate", a.peer_certificate);
  find(ssl, crypto, "X509_get_pubkey", a.cert_pubkey);
  find(ssl, crypto, "i2d_PUBKEY", a.encode_pubkey);
  find(ssl, crypto, "EVP_PKEY_free", a.pkey_free);
  find(ssl, crypto, "X509_free", a.cert_free);
  find(ssl, crypto, "SHA256", a.sha256);
  a.ok = a.client_method && a.ctx_new && a.ctx_free && a.ssl_new && a.ssl_free && a.set_fd &&
         (a.ctrl || a.set_host_name) && a.do_connect && a.do_read && a.do_write && a.do_shutdown &&
         a.peer_certificate && a.cert_pubkey && a.encode_pubkey && a.pkey_free && a.cert_free && a.sha256;
  return a;  // the handles stay open for the process life
}

const SslApi& api() {
  std::lock_guard lk(g_mu);
  if (!g_loaded) {
    g_api = load();
    g_loaded = true;
  }
  return g_api;
}

// The digest of the peer certificate's public key; false when there is none.
bool peer_key_digest(const SslApi& a, void* ssl, Digest& out) {
  void* cert = a.peer_certificate(ssl);
  if (!cert) return false;
  void* key = a.cert_pubkey(cert);
  bool ok = false;
  if (key) {
    int n = a.encode_pubkey(key, nullptr);
    if (n > 0) {
      std::vector<unsigned char> der(static_cast<size_t>(n));
      unsigned char* p = der.data();
      if (a.encode_pubkey(key, &p) == n) ok = a.sha256(der.data(), der.size(), out.data()) != nullptr;
    }
    a.pkey_free(key);
  }
  a.cert_free(cert);
  return ok;
}

}  // namespace

bool tls_available() { return api().ok; }

void set_tls_library_names_for_test(const char* const* ssl_names, const char* const* crypto_names) {
  std::lock_guard lk(g_mu);
  g_ssl_names = ssl_names ? ssl_names : paths::kLibSslNames;
  g_crypto_names = crypto_names ? crypto_names : paths::kLibCryptoNames;
  g_ssl_count = ssl_names ? SIZE_MAX : std::size(paths::kLibSslNames);
  g_crypto_count = crypto_names ? SIZE_MAX : std::size(paths::kLibCryptoNames);
  g_loaded = false;
}

TlsSession::~TlsSession() {
  const SslApi& a = api();
  if (ssl_) {
    a.do_shutdown(ssl_);
    a.ssl_free(ssl_);
  }
  if (ctx_) a.ctx_free(ctx_);
}

TlsResult TlsSession::connect(int fd, std::string_view host, const Digest& pin, std::unique_ptr<TlsSession>& out) {
  const SslApi& a = api();
  if (!a.ok) return TlsResult::Failed;
  auto s = std::make_unique<TlsSession>();
  s->ctx_ = a.ctx_new(a.client_method());
  if (!s->ctx_) return TlsResult::Failed;
  s->ssl_ = a.ssl_new(s->ctx_);
  if (!s->ssl_ || a.set_fd(s->ssl_, fd) != 1) return TlsResult::Failed;
  std::string name(host);
  if (a.set_host_name) a.set_host_name(s->ssl_, name.c_str());
  else a.ctrl(s->ssl_, kCtrlSetTlsextHostname, kTlsextNametypeHostName, name.data());
  // The certificate chain is not checked against a CA store: the pinned key is the identity.
  if (a.do_connect(s->ssl_) != 1) return TlsResult::Failed;
  Digest got{};
  if (!peer_key_digest(a, s->ssl_, got)) return TlsResult::Failed;
  if (got != pin) return TlsResult::PinMismatch;
  out = std::move(s);
  return TlsResult::Ok;
}

bool TlsSession::write_all(std::string_view bytes) {
  const SslApi& a = api();
  while (!bytes.empty()) {
    int n = a.do_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long TlsSession::read(char* buf, size_t len) {
  int n = api().do_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 20)));
  return n > 0 ? n : (n == 0 ? 0 : -1);
}

}  // namespace tidyd::inbox
