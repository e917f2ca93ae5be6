#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "egress/egress_status.h"
#include "network/network_snapshot.h"

namespace halvane {

// The trace endpoint of the Claude web service, asked where the traffic leaves.
inline constexpr const char* kDefaultTraceURL = "https://claude.ai/cdn-cgi/trace";
inline constexpr const char* kTraceUserAgent = "Halvane/1.2";
// Another HTTPS URL to ask instead of kDefaultTraceURL (a local trace server in tests).
inline constexpr const char* kTraceURLVariable = "HALVANE_TRACE_URL";
// A PEM file of further certificate authorities to trust besides the system's own.
inline constexpr const char* kTraceCAFileVariable = "HALVANE_TRACE_CA_FILE";

// The longest wait for data on the connection, and for the whole fetch.
inline constexpr long kTraceStallTimeoutSeconds = 8;
inline constexpr long kTraceTotalTimeoutSeconds = 10;

// The URL of the trace endpoint to ask: HALVANE_TRACE_URL when set, else the default.
std::string traceEndpointURL();

// How one probe reaches the network. `proxyURL` is empty when libcurl's own proxy handling
// (the proxy environment variables) applies; otherwise it is the proxy every request of the
// probe goes through, and `error` stays empty unless the endpoint cannot name a proxy.
struct ProxyRoute {
  std::string proxyURL;
  bool tunnel = false;  // HTTPS by CONNECT through an HTTP proxy
  std::string error;    // libcurl's description of why the endpoint is no usable proxy
  bool operator==(const ProxyRoute&) const = default;
};

// "http" routes through that HTTP proxy, "socks5" through that SOCKS5 proxy with the host
// name resolved by the proxy; any other scheme, or no endpoint, sets no proxy of our own.
ProxyRoute proxyRouteFor(const std::optional<SystemProxyEndpoint>& proxy);

using EgressCompletion = std::function<void(EgressStatus)>;

// Asks the trace endpoint where the traffic leaves and judges the country.
//
// Every call is independent of every other: a fresh connection, no cookies, no cache, no
// stored credentials. Calls may come from any thread. Transfers run on one networking
// thread that the checker starts on its first call.
//
// Destroying the checker cancels the transfers still under way; each of them still gets
// its completion, failed, before the destructor returns (unless the checker is destroyed
// from inside one of its own completions, in which case the rest follow on the networking
// thread right after).
class EgressChecker {
 public:
  EgressChecker();
  virtual ~EgressChecker();
  EgressChecker(const EgressChecker&) = delete;
  EgressChecker& operator=(const EgressChecker&) = delete;

  // Returns at once. `completion` runs exactly once with allowed, blocked or failed, later,
  // on the networking thread, never inside this call: except when the trace endpoint's URL
  // cannot be formed, in which case it runs at once on this thread with failed("invalid
  // URL") and no request is made.
  virtual void checkClaudeEgress(const std::optional<SystemProxyEndpoint>& proxy,
                                 const std::vector<std::string>& blockedCountries,
                                 EgressCompletion completion);

 private:
  class Transfers;
  std::shared_ptr<Transfers> transfers_;
};

}  // namespace halvane
