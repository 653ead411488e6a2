// The inbox service's small HTTP/1.1 client: one long-poll GET over TLS (or plain TCP on other
// ports), tried on the service's ports and, when connecting fails, on NAT64-synthesised addresses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/tls_client.h"

namespace tidyd::inbox {

struct Service {
  std::string host;
  std::string address;  // IPv4 or IPv6 literal
  int port = 443;
  std::string path;          // ends where the identifier begins
  std::string extra_header;  // one header line without its CR LF
  Digest pin{};
  int extra_tls_port = 0;    // besides 443 and 8443 (the test service)
};

// The deployment's service: the constants of the build, with the environment's overrides.
Service service_from_settings();

struct Answer {
  int status = 0;  // 0: no exchange succeeded
  std::string body;
  bool pin_mismatch = false;
  bool no_tls = false;  // the TLS libraries are not on this device
};

// One long poll for `id` with the seen list.
Answer inbox_request(const Service& s, std::string_view id, std::string_view seen);

// Ports in the order they are tried.
std::vector<int> ports_to_try(int configured);

// The IPv6 addresses that stand for `ipv4` behind the NAT64 prefixes of `prefix_source`
// (addresses resolved for the discovery name).
std::vector<std::string> nat64_addresses(const std::vector<std::string>& discovered, std::string_view ipv4);

// Test seams: the receive time-out of an exchange (seconds), the resolver of the discovery name,
// and every (address, port) an exchange was started on.
void set_receive_timeout_for_test(int seconds);
void set_nat64_resolver_for_test(std::function<std::vector<std::string>()> resolver);
std::vector<std::string> attempts_for_test();
void clear_attempts_for_test();

}  // namespace tidyd::inbox
