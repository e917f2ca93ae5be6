#include "loopback_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace halvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartDeadline = std::chrono::seconds(10);

std::string readOrEmpty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int boundLoopbackSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port that was free a moment ago, for programs that cannot be told to pick their own.
int freeLoopbackPort() {
  int port = 0;
  close(boundLoopbackSocket(port));
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Starts a proxy on a free port, polling until it accepts connections; another program
// may take the port between our choice and its start, so a proxy that dies is retried.
template <typename Start>
int startOnFreePort(std::unique_ptr<BackgroundProcess>& process, Start start) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freeLoopbackPort();
    process = start(port);
    auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline && process->isRunning()) {
      if (accepts(port)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process.reset();
  }
  throw std::runtime_error("the proxy did not start");
}

std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The program's full path from PATH, for helpers that do not search it themselves.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return program;
}

void mustRun(const std::string& program, const std::vector<std::string>& args) {
  RunResult result = run(onPath(program), args);
  if (result.exitCode != 0) {
    throw std::runtime_error(program + " failed: " + result.err);
  }
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool BackgroundProcess::isRunning() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

TestCertificates::TestCertificates(const std::filesystem::path& dir)
    : caFile(dir / "ca.pem"), certFile(dir / "server.pem"), keyFile(dir / "server.key") {
  const std::string caKey = (dir / "ca.key").string();
  const std::string request = (dir / "server.csr").string();
  const std::string extensions = (dir / "server.ext").string();
  writeFile(extensions,
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n");
  mustRun("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", caKey, "-out", caFile.string(), "-days", "7", "-subj",
                      "/CN=Halvane Egress Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  mustRun("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", keyFile.string(), "-out", request, "-subj", "/CN=localhost"});
  mustRun("openssl",
          {"x509", "-req", "-in", request, "-CA", caFile.string(), "-CAkey", caKey,
           "-CAcreateserial", "-out", certFile.string(), "-days", "7", "-extfile", extensions});
}

TraceServer::TraceServer(const std::filesystem::path& dir, const TestCertificates& certificates)
    : routes_(dir / "routes.json"), log_(dir / "trace-requests.jsonl") {
  writeFile(routes_, routeJSON_);
  const auto portFile = dir / "trace.port";
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{
          python(), std::string(HALVANE_SOURCE_DIR) + "/tests/egress/trace_server.py", "--cert",
          certificates.certFile.string(), "--key", certificates.keyFile.string(), "--routes",
          routes_.string(), "--log", log_.string(), "--port-file", portFile.string()},
      dir / "trace-server.out");
  auto deadline = Clock::now() + kStartDeadline;
  while (Clock::now() < deadline && process_->isRunning()) {
    if (std::filesystem::exists(portFile)) {
      port_ = std::stoi(readOrEmpty(portFile));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the trace server did not start: " +
                           readOrEmpty(dir / "trace-server.out"));
}

std::string TraceServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

void TraceServer::setRoute(const std::string& path, int status, const std::string& body,
                           const std::string& setCookie) {
  nlohmann::json route = {{"status", status}, {"body", body}};
  if (!setCookie.empty()) route["set_cookie"] = setCookie;
  writeRoute(path, std::move(route));
}

void TraceServer::setTricklingRoute(const std::string& path, const std::string& body,
                                    double secondsPerByte) {
  writeRoute(path, {{"status", 200}, {"body", body}, {"seconds_per_byte", secondsPerByte}});
}

void TraceServer::writeRoute(const std::string& path, nlohmann::json route) {
  auto routes = nlohmann::json::parse(routeJSON_);
  routes[path] = std::move(route);
  routeJSON_ = routes.dump();
  const auto partial = routes_.string() + ".partial";
  writeFile(partial, routeJSON_);
  std::filesystem::rename(partial, routes_);
}

std::vector<TraceRequest> TraceServer::requests() const {
  std::vector<TraceRequest> requests;
  std::istringstream lines(readOrEmpty(log_));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto record = nlohmann::json::parse(line);
    requests.push_back({record["peer"], record["peer_port"], record["path"], record["host"],
                        record["user_agent"], record["cookie"]});
  }
  return requests;
}

Tinyproxy::Tinyproxy(const std::filesystem::path& dir) : LoopbackProxy(dir / "tinyproxy.log") {
  port_ = startOnFreePort(process_, [&](int port) {
    const auto config = dir / "tinyproxy.conf";
    writeFile(config, "Port " + std::to_string(port) +
                          "\n"
                          "Listen 127.0.0.1\n"
                          "Bind " +
                          kTinyproxyOutgoingAddress +
                          "\n"
                          "Timeout 30\n"
                          "MaxClients 20\n"
                          "Allow 127.0.0.1\n"
                          "LogLevel Connect\n"
                          "LogFile \"" +
                          log_.string() + "\"\n");
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()}, dir / "tinyproxy.out");
  });
}

Microsocks::Microsocks(const std::filesystem::path& dir) : LoopbackProxy(dir / "microsocks.out") {
  port_ = startOnFreePort(process_, [&](int port) {
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b",
                                 kMicrosocksOutgoingAddress},
        log_);
  });
}

std::string LoopbackProxy::log() const {
  return readOrEmpty(log_);
}

RefusingPort::RefusingPort() {
  fd_ = boundLoopbackSocket(port_);
}
RefusingPort::~RefusingPort() {
  close(fd_);
}

SilentPort::SilentPort() {
  fd_ = boundLoopbackSocket(port_);
  // The kernel completes handshakes into the backlog; nobody ever accepts them.
  listen(fd_, 16);
}
SilentPort::~SilentPort() {
  close(fd_);
}

}  // namespace halvane::testing
