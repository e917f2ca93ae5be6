#include "egress/egress_checker.h"

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "egress/trace_reply.h"
#include "platform/files.h"

namespace halvane {
namespace {

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only an absolute HTTPS URL with a host names a trace endpoint we may ask.
bool isUsableTraceURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool usable = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      usable = std::string(scheme) == "https" && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return usable;
}

size_t appendToBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  return size * count;
}

// One probe: its easy handle, what arrives, and who is told.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::vector<std::string> blockedCountries;
  EgressCompletion completion;
  std::optional<EgressStatus> settled;  // known before any traffic; no request is made

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Hands the result over; a second call finds no completion left to run.
  void finish(EgressStatus status) {
    EgressCompletion once = std::move(completion);
    completion = nullptr;
    if (once) once(std::move(status));
  }
};

// Trusts `caFile` in addition to libcurl's own bundle and directory. A file that cannot be
// read is handed to libcurl as it is, so that the TLS failure names the problem.
void trustExtraCA(CURL* easy, const char* caFile) {
  auto extra = readWholeFile(caFile);
  if (!extra) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    return;
  }
  std::string bundle;
  char* defaultBundle = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &defaultBundle) == CURLE_OK &&
      defaultBundle != nullptr) {
    if (auto system = readWholeFile(defaultBundle)) bundle = *system + "\n";
  }
  bundle += *extra;
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

void configureRequest(Transfer& transfer, const std::string& url, const ProxyRoute& route) {
  CURL* easy = transfer.easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kTraceUserAgent);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);

  // The connect phase (TCP, proxy handshake, TLS) and every later stretch without a byte
  // are each held to the stall limit; the whole fetch to the total limit.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kTraceStallTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kTraceStallTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTraceTotalTimeoutSeconds);
  // A name lookup that outlasts the limits is left to finish on its own resolver thread:
  // waiting for it would hold this probe, and every other one on the networking thread,
  // for as long as the system resolver cares to try.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);

  // Nothing carries over from one probe to the next: the transfers share one multi
  // handle, so its connection, name and TLS session caches are switched off per request.
  // The cookie engine stays off because no cookie file is named.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));

  if (!route.proxyURL.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, route.proxyURL.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, route.tunnel ? 1L : 0L);
    // A proxy of our own applies to every host, whatever no_proxy says.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }

  const char* caFile = std::getenv(kTraceCAFileVariable);
  if (caFile != nullptr && caFile[0] != '\0') trustExtraCA(easy, caFile);
}

EgressStatus outcomeOf(CURLcode result, Transfer& transfer) {
  if (result != CURLE_OK) return EgressStatus::failed(curl_easy_strerror(result));
  long status = 0;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  return statusForTraceReply(status, transfer.body, transfer.blockedCountries);
}

EgressStatus cancelled() {
  return EgressStatus::failed(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
}

}  // namespace

std::string traceEndpointURL() {
  const char* configured = std::getenv(kTraceURLVariable);
  if (configured != nullptr && configured[0] != '\0') return configured;
  return kDefaultTraceURL;
}

ProxyRoute proxyRouteFor(const std::optional<SystemProxyEndpoint>& proxy) {
  ProxyRoute route;
  if (!proxy) return route;
  std::string scheme;
  if (proxy->scheme == "http") {
    scheme = "http";
    route.tunnel = true;
  } else if (proxy->scheme == "socks5") {
    scheme = "socks5h";  // the proxy resolves the name: no lookup leaves outside it
  } else {
    return route;
  }

  // Host and port go through libcurl's URL checks one by one, so that nothing in them can
  // turn into credentials, a path or another scheme of the proxy URL.
  std::string host = proxy->host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  CURLU* url = curl_url();
  if (url == nullptr) {
    route.error = curl_url_strerror(CURLUE_OUT_OF_MEMORY);
    return route;
  }
  CURLUcode rc = curl_url_set(url, CURLUPART_SCHEME, "http", 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_HOST, host.c_str(), 0);
  if (rc == CURLUE_OK)
    rc = curl_url_set(url, CURLUPART_PORT, std::to_string(proxy->port).c_str(), 0);
  char* checkedHost = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_HOST, &checkedHost, 0);
  if (rc == CURLUE_OK) {
    route.proxyURL = scheme + "://" + checkedHost + ":" + std::to_string(proxy->port);
  } else {
    route.error = curl_url_strerror(rc);
    route.tunnel = false;
  }
  curl_free(checkedHost);
  curl_url_cleanup(url);
  return route;
}

// The networking thread and the probes it drives. It is shared with that thread, which
// keeps it alive until the thread has handed back every probe.
class EgressChecker::Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  Transfers() : multi_(curl_multi_init()) {}
  ~Transfers() { curl_multi_cleanup(multi_); }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] { self->run(); });
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (!thread_.joinable()) return;
    }
    curl_multi_wakeup(multi_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Destroyed from one of our own completions: the thread ends on its own once that
      // completion returns, and its hold on us keeps the rest alive until then.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
        stop = stopping_;
      }
      for (auto& transfer : fresh) {
        if (transfer->settled) {
          transfer->finish(*transfer->settled);
        } else if (stop) {
          transfer->finish(cancelled());
        } else if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
          transfer->finish(EgressStatus::failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        } else {
          CURL* easy = transfer->easy;
          active.emplace(easy, std::move(transfer));
        }
      }
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        auto node = active.extract(easy);
        curl_multi_remove_handle(multi_, easy);
        if (node.empty()) continue;
        node.mapped()->finish(outcomeOf(result, *node.mapped()));
      }
      // libcurl shortens the wait to its own next deadline; a new probe wakes us early.
      curl_multi_poll(multi_, nullptr, 0, active.empty() ? 60000 : 1000, nullptr);
    }

    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi_, easy);
      transfer->finish(cancelled());
    }
    // Anything handed in meanwhile, by those completions too, is cancelled as well.
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> late;
      {
        std::lock_guard lock(mutex_);
        late.swap(incoming_);
      }
      if (late.empty()) break;
      for (auto& transfer : late) {
        transfer->finish(transfer->settled ? *transfer->settled : cancelled());
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
  CURLM* multi_;
};

EgressChecker::EgressChecker() {
  initialiseCurlOnce();
  transfers_ = std::make_shared<Transfers>();
}

EgressChecker::~EgressChecker() {
  transfers_->shutdown();
}

void EgressChecker::checkClaudeEgress(const std::optional<SystemProxyEndpoint>& proxy,
                                      const std::vector<std::string>& blockedCountries,
                                      EgressCompletion completion) {
  std::string url = traceEndpointURL();
  if (!isUsableTraceURL(url)) {
    if (completion) completion(EgressStatus::failed("invalid URL"));
    return;
  }

  auto transfer = std::make_unique<Transfer>();
  transfer->blockedCountries = blockedCountries;
  transfer->completion = std::move(completion);
  ProxyRoute route = proxyRouteFor(proxy);
  if (!route.error.empty()) {
    transfer->settled = EgressStatus::failed(route.error);
  } else if ((transfer->easy = curl_easy_init()) == nullptr) {
    transfer->settled = EgressStatus::failed(curl_easy_strerror(CURLE_FAILED_INIT));
  } else {
    configureRequest(*transfer, url, route);
  }
  transfers_->submit(std::move(transfer));
}

}  // namespace halvane
