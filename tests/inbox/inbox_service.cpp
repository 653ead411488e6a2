/*
 * A small TLS server on the loopback address that gives a client prepared replies and keeps the
 * request lines it received. The constructor makes a key and certificate, derives the pin, opens
 * the port and starts one thread, which handles connections one after another. Tests queue replies
 * and read requests from their own thread, so a mutex guards both lists. The destructor sets the
 * stop flag that the thread's loops watch.
 */
#include "inbox/inbox_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tidyd::test {
namespace {

EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

X509* make_cert(EVP_PKEY* key) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Valid from an hour ago to a day ahead, so a small clock difference does no harm.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("inbox.tidyd.app"), -1, -1, 0);
  // Issuer and subject are the same: the certificate is self-signed, and no authority vouches for
  // it.
  X509_set_issuer_name(c, name);
  X509_sign(c, key, EVP_sha256());
  return c;
}

// The pin is the SHA-256 of the DER-encoded public key as 64 lowercase hex digits. It covers the
// key and not the certificate, so a new certificate for the same key keeps it.
std::string key_pin(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

InboxService::InboxService(bool ipv6) : ipv6_(ipv6) {
  // A client that gives up mid-handshake (a wrong pin) must not end the test with SIGPIPE; the
  // daemon ignores it the same way.
  signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key);
  pin_ = key_pin(key);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;
  listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listener_, 16) != 0)
    throw std::runtime_error("inbox test service: cannot listen");
  // The port was left at 0, so the system chose a free one, which is read back here.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because the thread uses the listener and the TLS context at once.
  thread_ = std::thread(&InboxService::serve, this);
}

InboxService::~InboxService() {
  stop_ = true;
  // The thread must have ended before the listener and context it uses are released.
  thread_.join();
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void InboxService::push(Reply r) {
  std::lock_guard lk(mu_);
  replies_.push_back(std::move(r));
}

std::vector<std::string> InboxService::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void InboxService::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // Wakes every 50 ms to look at the stop flag, even when no client comes.
    if (poll(&p, 1, 50) != 1) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    close(fd);
  }
}

void InboxService::answer(int fd) {
  // A client that connects and stays silent would otherwise hold up the only thread; each read
  // gives up after 2 s.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string req;
    char buf[2048];
    // Reads to the blank line that ends the headers, or until about 8 KiB; a request body is not
    // waited for.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // With no reply queued, the default one is sent.
    Reply r;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req.substr(0, req.find("\r\n")));
      if (!replies_.empty()) {
        r = replies_.front();
        replies_.pop_front();
      }
    }
    // Keeps the connection open without an answer until the service is destroyed; no other client
    // is served meanwhile.
    if (r.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
}

}  // namespace tidyd::test
