#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Real servers on loopback for the egress tests: a TLS trace endpoint signed by a test CA
// made for the occasion, tinyproxy and microsocks, and sockets that refuse or stay silent.
// Proxies send their outgoing connections from an address of their own in 127.0.0.0/8, so
// the trace server's record of each request's peer shows which way it came.
namespace halvane::testing {

inline constexpr const char* kTinyproxyOutgoingAddress = "127.0.0.3";
inline constexpr const char* kMicrosocksOutgoingAddress = "127.0.0.2";

// A program running in the background until destroyed (SIGTERM, then reaped).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool isRunning();

 private:
  pid_t pid_ = -1;
};

// A certificate authority and a server certificate for "localhost" and 127.0.0.1, made
// with openssl in `dir`.
struct TestCertificates {
  explicit TestCertificates(const std::filesystem::path& dir);
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

struct TraceRequest {
  std::string peer;
  int peerPort = 0;
  std::string path;
  std::string host;
  std::string userAgent;
  std::string cookie;
};

// The trace endpoint: HTTPS on 127.0.0.1 at a port the kernel picks.
class TraceServer {
 public:
  TraceServer(const std::filesystem::path& dir, const TestCertificates& certificates);
  int port() const { return port_; }
  // https://localhost:<port><path>; the name is what the proxies are asked to resolve.
  std::string url(const std::string& path) const;
  void setRoute(const std::string& path, int status, const std::string& body,
                const std::string& setCookie = "");
  // A 200 reply whose body trickles out one byte every `secondsPerByte`.
  void setTricklingRoute(const std::string& path, const std::string& body, double secondsPerByte);
  std::vector<TraceRequest> requests() const;

 private:
  void writeRoute(const std::string& path, nlohmann::json route);
  std::filesystem::path routes_;
  std::filesystem::path log_;
  std::string routeJSON_ = "{}";
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

// A proxy program on 127.0.0.1 at a port that was free, and the log it writes.
class LoopbackProxy {
 public:
  int port() const { return port_; }
  std::string log() const;

 protected:
  explicit LoopbackProxy(std::filesystem::path log) : log_(std::move(log)) {}
  std::filesystem::path log_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

// tinyproxy, HTTP CONNECT allowed to any port.
class Tinyproxy : public LoopbackProxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir);
};

// microsocks; its output names the host each client asked for.
class Microsocks : public LoopbackProxy {
 public:
  explicit Microsocks(const std::filesystem::path& dir);
};

// A loopback port that is bound but not listening: every connection is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that completes connections and then never reads or answers.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace halvane::testing
