// Runs the network inspection of this namespace and environment and prints what it saw,
// one JSON object per line, for the integration tests (which start it under
// `ip netns exec` with their own settings) and for people debugging a machine.
//
//   snapshot                      the inspector's snapshot
//   store                         the store's IPv4 and proxy dictionaries
//   reach HOST PORT               the reachability probe and how long it took
//   reach-localhost-v4            listens on 127.0.0.1 only, then probes "localhost"
//   watch [RESOLVER_FILE]         change events, one line per callback; reads commands
//                                 from stdin: "stop" stops the source and starts a
//                                 second, "control", source; "quit" ends

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "network/proxy_inspector.h"
#include "platform/network_change_source.h"
#include "platform/network_store.h"
#include "platform/reachability.h"
#include "platform/serial_queue.h"

using halvane::NetworkSnapshot;
using nlohmann::json;

namespace {

std::mutex outputMutex;

void emit(const json& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line.dump() << std::endl;
}

template <typename T>
json optionalJson(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json snapshotJson(const NetworkSnapshot& s) {
  json proxy = nullptr;
  if (s.systemProxy) {
    proxy = {{"scheme", s.systemProxy->scheme},
             {"host", s.systemProxy->host},
             {"port", s.systemProxy->port}};
  }
  return {{"primaryInterface", optionalJson(s.primaryInterface)},
          {"primaryRouter", optionalJson(s.primaryRouter)},
          {"primaryIPv4", optionalJson(s.primaryIPv4)},
          {"isPrimaryInterfaceUp", s.isPrimaryInterfaceUp},
          {"isPrimaryTunnel", s.isPrimaryTunnel},
          {"isFakeIPTunnel", s.isFakeIPTunnel},
          {"systemProxy", proxy},
          {"isSystemProxyReachable", s.isSystemProxyReachable}};
}

json valueJson(const std::optional<halvane::StoreValue>& value) {
  const halvane::StoreDictionary* dict = halvane::storeDictionary(value);
  if (!dict) return nullptr;
  json out = json::object();
  for (const auto& [key, entry] : *dict) {
    std::visit([&](const auto& v) { out[key] = v; }, entry);
  }
  return out;
}

json reach(const std::string& host, std::int64_t port) {
  auto probe = halvane::systemReachabilityProbe();
  auto started = std::chrono::steady_clock::now();
  bool reachable = probe->canConnect(host, port, halvane::ProxyInspector::kConnectTimeout);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return {{"reachable", reachable}, {"ms", took.count()}};
}

int reachLocalhostV4() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  const int port = ntohs(address.sin_port);
  // What the resolver gives, in order, so the test can see both families were there.
  json families = json::array();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &results) == 0) {
    for (addrinfo* a = results; a; a = a->ai_next) {
      families.push_back(a->ai_family == AF_INET6 ? "inet6" : "inet");
    }
    freeaddrinfo(results);
  }
  json result = reach("localhost", port);
  result["families"] = families;
  emit(result);
  close(listener);
  return 0;
}

std::unique_ptr<halvane::NetworkChangeSource> openWatching(const std::string& resolver,
                                                           halvane::Executor& queue,
                                                           const std::string& label) {
  halvane::NetworkChangeSourceOptions options;
  if (!resolver.empty()) options.resolverConfig = resolver;
  auto source = halvane::openNetworkChangeSource("Halvane.Watcher", options);
  if (!source) return nullptr;
  // What the guard registers for.
  source->setNotificationKeys(
      {halvane::kStoreKeyGlobalIPv4, halvane::kStoreKeyGlobalProxies, halvane::kStoreKeyGlobalDNS},
      {"State:/Network/Interface/.*/IPv4", "State:/Network/Service/.*/VPN"});
  source->start(queue, [label](const std::vector<std::string>& keys) {
    emit({{"source", label}, {"keys", keys}});
  });
  return source;
}

int watch(const std::string& resolver) {
  halvane::SerialQueue queue("com.norrit.halvane.test.watch");
  auto source = openWatching(resolver, queue, "main");
  if (!source) {
    emit({{"error", "cannot open change source"}});
    return 1;
  }
  std::unique_ptr<halvane::NetworkChangeSource> control;
  emit({{"ready", true}});
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "stop") {
      source->stop();
      control = openWatching(resolver, queue, "control");
      emit({{"stopped", true}});
    } else if (command == "quit") {
      break;
    }
  }
  if (control) control->stop();
  source->stop();
  emit({{"bye", true}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s snapshot|store|reach HOST PORT|reach-localhost-v4|watch\n",
                 argv[0]);
    return 2;
  }
  const std::string& mode = args[0];
  if (mode == "snapshot") {
    halvane::ProxyInspector inspector;
    emit(snapshotJson(inspector.inspect()));
    return 0;
  }
  if (mode == "store") {
    auto store = halvane::openNetworkStore("Halvane.Inspector");
    if (!store) return 1;
    emit({{"ipv4", valueJson(store->copyValue(halvane::kStoreKeyGlobalIPv4))},
          {"proxies", valueJson(store->copyValue(halvane::kStoreKeyGlobalProxies))}});
    return 0;
  }
  if (mode == "reach" && args.size() == 3) {
    emit(reach(args[1], std::stoll(args[2])));
    return 0;
  }
  if (mode == "reach-localhost-v4") return reachLocalhostV4();
  if (mode == "watch") return watch(args.size() > 1 ? args[1] : "");
  return 2;
}
