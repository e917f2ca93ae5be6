// Network change events on Linux: rtnetlink multicast for links, IPv4 addresses, IPv4
// routes of every table and IPv4 policy rules, the desktop's proxy settings, and an
// inotify watch of the resolver file, all gathered on one thread of the source's own and
// handed to the owner's queue in bursts.

#include <poll.h>
#include <regex.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/linux/gsettings_proxy.h"
#include "platform/linux/rtnetlink.h"
#include "platform/network_change_source.h"
#include "platform/network_store.h"

namespace halvane {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWatchedLinkFlags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

// What a delivery on the owner's queue needs, kept alive by the deliveries themselves so
// that stop() can shut the door on ones already queued.
struct Delivery {
  std::mutex mutex;
  std::condition_variable idle;
  bool stopped = false;
  bool delivering = false;
  std::thread::id deliveringOn;
  NetworkChangeSource::Callback callback;

  void deliver(const std::vector<std::string>& keys) {
    std::unique_lock lock(mutex);
    if (stopped || !callback) return;
    delivering = true;
    deliveringOn = std::this_thread::get_id();
    auto callbackCopy = callback;
    lock.unlock();
    callbackCopy(keys);
    lock.lock();
    delivering = false;
    deliveringOn = {};
    idle.notify_all();
  }

  void close() {
    std::unique_lock lock(mutex);
    stopped = true;
    // A stop from inside the callback cannot wait for itself.
    idle.wait(lock, [&] { return !delivering || deliveringOn == std::this_thread::get_id(); });
    if (!delivering) callback = nullptr;
  }
};

class RtnetlinkChangeSource final : public NetworkChangeSource {
 public:
  RtnetlinkChangeSource(rtnl::Socket events, rtnl::Socket queries, int inotifyFd, int wakeFd,
                        NetworkChangeSourceOptions options)
      : events_(std::move(events)),
        queries_(std::move(queries)),
        inotify_(inotifyFd),
        wake_(wakeFd),
        options_(std::move(options)),
        delivery_(std::make_shared<Delivery>()) {}

  ~RtnetlinkChangeSource() override {
    stop();
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    freePatterns();
  }

  void setNotificationKeys(std::vector<std::string> keys,
                           std::vector<std::string> patterns) override {
    std::lock_guard lock(pendingMutex_);
    filtered_ = true;
    keys_ = std::set<std::string>(keys.begin(), keys.end());
    freePatterns();
    for (const std::string& pattern : patterns) {
      // POSIX extended expressions, as the store's own patterns are, matched whole.
      regex_t compiled;
      if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) == 0) {
        patterns_.push_back(compiled);
      }
      // A pattern that does not compile matches nothing, as an unknown key would.
    }
  }

  bool start(Executor& queue, Callback callback) override {
    std::lock_guard lock(lifecycleMutex_);
    if (started_ || stopped_) return false;
    started_ = true;
    queue_ = &queue;
    {
      std::lock_guard deliveryLock(delivery_->mutex);
      delivery_->callback = std::move(callback);
    }
    // Learn the current state first, so that only changes from here on are reported.
    if (auto links = rtnl::dumpLinks(queries_)) {
      for (const rtnl::Link& link : *links) links_[link.index] = {link.name, link.flags};
    }
    primary_ = rtnl::primaryIPv4Route(queries_);
    refreshResolverWatches();
    gsettingsListener_ = linux_proxy::addChangeListener([this] {
      note(kStoreKeyGlobalProxies);
      wake();
    });
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() override {
    bool wasStarted = false;
    {
      std::lock_guard lock(lifecycleMutex_);
      if (stopped_) return;
      stopped_ = true;
      wasStarted = started_;
    }
    // Outside the lock: a callback that calls stop() itself must find the door already
    // shut rather than wait for us.
    delivery_->close();
    if (!wasStarted) return;
    linux_proxy::removeChangeListener(gsettingsListener_);
    stopRequested_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct LinkState {
    std::string name;
    std::uint32_t flags = 0;
  };

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

  bool wanted(const std::string& key) const {
    if (!filtered_) return true;
    if (keys_.count(key)) return true;
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const regex_t& pattern) {
      return regexec(&pattern, key.c_str(), 0, nullptr, 0) == 0;
    });
  }

  void freePatterns() {
    for (regex_t& pattern : patterns_) regfree(&pattern);
    patterns_.clear();
  }

  void note(const std::string& key) {
    std::lock_guard lock(pendingMutex_);
    if (!wanted(key)) return;
    if (std::find(pending_.begin(), pending_.end(), key) != pending_.end()) return;
    if (pending_.empty()) flushAt_ = std::chrono::steady_clock::now() + options_.coalesceWindow;
    pending_.push_back(key);
  }

  void run() {
    pollfd fds[3] = {{wake_, POLLIN, 0}, {events_.fd(), POLLIN, 0}, {inotify_, POLLIN, 0}};
    while (!stopRequested_) {
      int timeout = -1;
      {
        std::lock_guard lock(pendingMutex_);
        if (!pending_.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(
              flushAt_ - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
      }
      int ready = poll(fds, inotify_ >= 0 ? 3 : 2, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        if (fds[0].revents & POLLIN) {
          std::uint64_t count;
          [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
        }
        if (fds[1].revents & (POLLIN | POLLERR)) drainNetlink();
        if (inotify_ >= 0 && (fds[2].revents & POLLIN)) drainInotify();
      }
      flushIfDue();
    }
  }

  void flushIfDue() {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(pendingMutex_);
      if (pending_.empty() || std::chrono::steady_clock::now() < flushAt_) return;
      keys.swap(pending_);
    }
    queue_->async([delivery = delivery_, keys = std::move(keys)] { delivery->deliver(keys); });
  }

  void drainNetlink() {
    std::vector<char> buffer(64 * 1024);
    bool recheckPrimary = false;
    for (;;) {
      ssize_t received = recv(events_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          // The kernel dropped events for us: we no longer know what changed, so say that
          // everything may have.
          resynchronise();
          recheckPrimary = true;
          continue;
        }
        break;  // EAGAIN: drained
      }
      int length = static_cast<int>(received);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
           message = NLMSG_NEXT(message, length)) {
        recheckPrimary |= handle(*message);
      }
    }
    if (recheckPrimary) {
      // The global IPv4 entry is the kernel's answer to a route lookup, which any route of
      // any table, any rule, a device or an address may move, sometimes without a message
      // of its own (routes through a device that goes away are dropped silently). So the
      // lookup is asked again after any of them, and the key reported when its answer moved.
      auto primary = rtnl::primaryIPv4Route(queries_);
      if (primary != primary_) note(kStoreKeyGlobalIPv4);
      primary_ = std::move(primary);
    }
  }

  // True when the message may have changed the primary route.
  bool handle(const nlmsghdr& message) {
    switch (message.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        auto link = rtnl::parseLink(message);
        if (!link) return false;
        auto it = links_.find(link->index);
        const bool removed = message.nlmsg_type == RTM_DELLINK;
        if (it == links_.end()) {
          if (!removed) {
            note(storeKeyInterfaceIPv4(link->name));
            links_[link->index] = {link->name, link->flags};
          }
          return true;
        }
        const bool renamed = !link->name.empty() && link->name != it->second.name;
        const bool flagsMoved =
            (link->flags & kWatchedLinkFlags) != (it->second.flags & kWatchedLinkFlags);
        if (removed || renamed || flagsMoved) {
          note(storeKeyInterfaceIPv4(it->second.name));
          if (renamed) note(storeKeyInterfaceIPv4(link->name));
        }
        if (removed) {
          links_.erase(it);
        } else {
          it->second = {link->name.empty() ? it->second.name : link->name, link->flags};
        }
        return removed || renamed || flagsMoved;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        auto address = rtnl::parseIPv4Address(message);
        if (!address) return false;
        auto it = links_.find(address->index);
        std::string name = it != links_.end() ? it->second.name : address->label;
        if (name.empty()) return true;
        note(storeKeyInterfaceIPv4(name));
        return true;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        // Whatever its table: a rule may select it, and a more specific route may win.
        auto route = rtnl::parseRoute(message);
        return route && route->family == AF_INET;
      }
      case RTM_NEWRULE:
      case RTM_DELRULE: {
        if (message.nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return false;
        const auto* rule = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&message));
        return rule->family == AF_INET;
      }
      default:
        return false;
    }
  }

  void resynchronise() {
    note(kStoreKeyGlobalIPv4);
    for (const auto& [index, link] : links_) note(storeKeyInterfaceIPv4(link.name));
    if (auto links = rtnl::dumpLinks(queries_)) {
      links_.clear();
      for (const rtnl::Link& link : *links) {
        links_[link.index] = {link.name, link.flags};
        note(storeKeyInterfaceIPv4(link.name));
      }
    }
  }

  // The resolver file's own directory, and along a chain of symbolic links the directory
  // of each target: a rename into place, an edit of the target, or a re-pointed link all
  // land in one of them.
  void refreshResolverWatches() {
    if (inotify_ < 0) return;
    std::map<int, std::set<std::string>> wanted;
    fs::path current = options_.resolverConfig;
    for (int hops = 0; hops < 8 && !current.empty(); ++hops) {
      fs::path directory = current.parent_path();
      if (directory.empty()) directory = ".";
      int wd = inotify_add_watch(inotify_, directory.c_str(),
                                 IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_CREATE | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
      if (wd >= 0) wanted[wd].insert(current.filename().string());
      std::error_code error;
      if (!fs::is_symlink(current, error)) break;
      fs::path target = fs::read_symlink(current, error);
      if (error) break;
      current = target.is_absolute() ? target : directory / target;
    }
    for (const auto& [wd, names] : watches_) {
      if (!wanted.count(wd)) inotify_rm_watch(inotify_, wd);
    }
    watches_ = std::move(wanted);
  }

  void drainInotify() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool relevant = false;
    for (;;) {
      ssize_t received = ::read(inotify_, buffer, sizeof buffer);
      if (received <= 0) break;
      for (char* at = buffer; at < buffer + received;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          relevant = true;
          continue;
        }
        auto it = watches_.find(event->wd);
        if (it == watches_.end() || event->len == 0) continue;
        if (it->second.count(event->name)) relevant = true;
      }
    }
    if (relevant) {
      note(kStoreKeyGlobalDNS);
      refreshResolverWatches();
    }
  }

  rtnl::Socket events_;
  rtnl::Socket queries_;
  int inotify_;
  int wake_;
  NetworkChangeSourceOptions options_;
  std::shared_ptr<Delivery> delivery_;

  std::mutex lifecycleMutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopRequested_{false};
  Executor* queue_ = nullptr;
  std::thread thread_;
  std::uint64_t gsettingsListener_ = 0;

  std::mutex pendingMutex_;
  bool filtered_ = false;
  std::set<std::string> keys_;
  std::vector<regex_t> patterns_;
  std::vector<std::string> pending_;
  std::chrono::steady_clock::time_point flushAt_;

  // The source thread's own view (written in start() before the thread exists).
  std::map<int, LinkState> links_;
  std::optional<rtnl::PrimaryRoute> primary_;
  std::map<int, std::set<std::string>> watches_;
};

}  // namespace

std::unique_ptr<NetworkChangeSource> openNetworkChangeSource(const std::string& /*clientName*/,
                                                             NetworkChangeSourceOptions options) {
  auto events =
      rtnl::Socket::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE);
  auto queries = rtnl::Socket::open();
  if (!events || !queries) return nullptr;
  // Room for a burst (a VPN client bringing up its routes) before the kernel drops events.
  int bufferSize = 1 << 20;
  setsockopt(events->fd(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  // Without inotify the resolver file goes unwatched; routes and proxies still report.
  int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  return std::make_unique<RtnetlinkChangeSource>(std::move(*events), std::move(*queries), inotifyFd,
                                                 wakeFd, std::move(options));
}

}  // namespace halvane
