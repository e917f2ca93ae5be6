#include "platform/linux/gsettings_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace halvane::linux_proxy {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";

// A schema we can read without GLib aborting on us: it exists, and every key we ask for
// exists with the type we read it as.
GSettingsSchema* lookupSchema(const char* id,
                              std::initializer_list<std::pair<const char*, const char*>> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema) return nullptr;
  for (const auto& [name, type] : keys) {
    bool fits = false;
    if (g_settings_schema_has_key(schema, name)) {
      GSettingsSchemaKey* key = g_settings_schema_get_key(schema, name);
      fits = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE(type));
      g_settings_schema_key_unref(key);
    }
    if (!fits) {
      g_settings_schema_unref(schema);
      return nullptr;
    }
  }
  return schema;
}

// GSettings delivers its "changed" signals in the main context that was the thread's
// default when the settings object (and the process's settings backend) was made, and a
// file-based backend even learns of outside writes only there. So one thread of ours owns
// all proxy settings objects and iterates their context for the life of the process;
// reads hop onto it too, which keeps them in step with what the backend has seen.
class SettingsWorker {
 public:
  // nullptr when the schemas are not installed.
  static SettingsWorker* shared() {
    static SettingsWorker* worker = create();
    return worker;
  }

  GnomeProxySettings read() {
    if (g_main_context_is_owner(context_)) return readHere();
    struct Call {
      SettingsWorker* self;
      std::promise<GnomeProxySettings> result;
    } call{this, {}};
    auto future = call.result.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->result.set_value(c->self->readHere());
          return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    return future.get();
  }

  std::uint64_t add(std::function<void()> listener) {
    std::lock_guard lock(listenersMutex_);
    std::uint64_t id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
  }

 private:
  SettingsWorker(GSettingsSchema* root, GSettingsSchema* https, GSettingsSchema* socks)
      : context_(g_main_context_new()) {
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    thread_ = std::thread([this, root, https, socks, ready] {
      g_main_context_push_thread_default(context_);
      root_ = g_settings_new_full(root, nullptr, nullptr);
      https_ = g_settings_new_full(https, nullptr, nullptr);
      socks_ = g_settings_new_full(socks, nullptr, nullptr);
      g_settings_schema_unref(root);
      g_settings_schema_unref(https);
      g_settings_schema_unref(socks);
      for (GSettings* settings : {root_, https_, socks_}) {
        g_signal_connect(settings, "changed", G_CALLBACK(&SettingsWorker::onChanged), this);
      }
      // GSettings only reports keys that were read while someone listened.
      readHere();
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      ready->set_value();
      g_main_loop_run(loop);
    });
    thread_.detach();
    started.wait();
  }

  static SettingsWorker* create() {
    GSettingsSchema* root = lookupSchema(kProxySchema, {{"mode", "s"}});
    GSettingsSchema* https = lookupSchema(kHttpsSchema, {{"host", "s"}, {"port", "i"}});
    GSettingsSchema* socks = lookupSchema(kSocksSchema, {{"host", "s"}, {"port", "i"}});
    if (!root || !https || !socks) {
      for (GSettingsSchema* schema : {root, https, socks}) {
        if (schema) g_settings_schema_unref(schema);
      }
      return nullptr;
    }
    // Lives as long as the process: its thread never ends.
    return new SettingsWorker(root, https, socks);
  }

  GnomeProxySettings readHere() {
    GnomeProxySettings settings;
    auto text = [](GSettings* from, const char* key) {
      gchar* value = g_settings_get_string(from, key);
      std::string result = value ? value : "";
      g_free(value);
      return result;
    };
    settings.mode = text(root_, "mode");
    settings.httpsHost = text(https_, "host");
    settings.httpsPort = g_settings_get_int(https_, "port");
    settings.socksHost = text(socks_, "host");
    settings.socksPort = g_settings_get_int(socks_, "port");
    return settings;
  }

  static void onChanged(GSettings*, gchar*, gpointer data) {
    auto* self = static_cast<SettingsWorker*>(data);
    self->readHere();  // keep the signals coming
    std::lock_guard lock(self->listenersMutex_);
    for (auto& [id, listener] : self->listeners_) listener();
  }

  GMainContext* context_;
  GSettings* root_ = nullptr;
  GSettings* https_ = nullptr;
  GSettings* socks_ = nullptr;
  std::thread thread_;
  std::mutex listenersMutex_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t nextId_ = 1;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const char* firstSet(const std::function<const char*(const char*)>& lookup, const char* lowerName,
                     const char* upperName) {
  const char* value = lookup(lowerName);
  if (value && *value) return value;
  value = lookup(upperName);
  if (value && *value) return value;
  return nullptr;
}

void putEntry(StoreDictionary& dict, const std::string& prefix,
              const std::optional<ProxyURL>& url) {
  dict[prefix + "Enable"] = std::int64_t{url ? 1 : 0};
  if (url) {
    dict[prefix + "Proxy"] = url->host;
    dict[prefix + "Port"] = url->port;
  }
}

}  // namespace

bool gnomeProxySchemaInstalled() {
  return SettingsWorker::shared() != nullptr;
}

StoreDictionary proxiesFromGnome(const GnomeProxySettings& settings) {
  // Only the manual mode names proxies; "auto" (a PAC file) is not ours to read.
  const std::int64_t enabled = settings.mode == "manual" ? 1 : 0;
  return {
      {"HTTPSEnable", enabled},           {"HTTPSProxy", settings.httpsHost},
      {"HTTPSPort", settings.httpsPort},  {"SOCKSEnable", enabled},
      {"SOCKSProxy", settings.socksHost}, {"SOCKSPort", settings.socksPort},
  };
}

std::optional<ProxyURL> parseProxyURL(const std::string& value) {
  ProxyURL url;
  std::string rest = value;
  if (auto pos = rest.find("://"); pos != std::string::npos) {
    url.scheme = lower(rest.substr(0, pos));
    rest = rest.substr(pos + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    url.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    auto colon = rest.find(':');
    url.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  if (url.host.empty()) return std::nullopt;
  if (portText.empty()) {
    url.port = 1080;
  } else {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    url.port = std::stoll(portText);
    if (url.port < 1 || url.port > 65535) return std::nullopt;
  }
  return url;
}

StoreDictionary proxiesFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  std::optional<ProxyURL> https;
  if (const char* value = firstSet(lookup, "https_proxy", "HTTPS_PROXY")) {
    https = parseProxyURL(value);
    if (https && !https->scheme.empty() && https->scheme != "http") https.reset();
  }
  std::optional<ProxyURL> socks;
  if (const char* value = firstSet(lookup, "all_proxy", "ALL_PROXY")) {
    socks = parseProxyURL(value);
    if (socks && socks->scheme != "socks5" && socks->scheme != "socks5h") socks.reset();
  }
  StoreDictionary dict;
  putEntry(dict, "HTTPS", https);
  putEntry(dict, "SOCKS", socks);
  return dict;
}

StoreDictionary readSystemProxies() {
  if (SettingsWorker* worker = SettingsWorker::shared()) return proxiesFromGnome(worker->read());
  return proxiesFromEnvironment([](const char* name) { return std::getenv(name); });
}

std::uint64_t addChangeListener(std::function<void()> listener) {
  SettingsWorker* worker = SettingsWorker::shared();
  return worker ? worker->add(std::move(listener)) : 0;
}

void removeChangeListener(std::uint64_t id) {
  if (id == 0) return;
  if (SettingsWorker* worker = SettingsWorker::shared()) worker->remove(id);
}

}  // namespace halvane::linux_proxy
