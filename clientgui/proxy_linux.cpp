// GNOME's proxy settings through GSettings, with the backup in "proxy-backup.json".
#define G_SETTINGS_ENABLE_BACKEND
#include "clientgui/proxy_linux.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "clientgui/store.h"

namespace vc::gui {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Keys are "<name>_host" and "<name>_port", e.g. "socks_host" and "socks_port", the layout of the
// backup file.
void endpointToJSON(nlohmann::ordered_json& j, const char* name, const proxyEndpoint& e) {
  j[fmt::format("{}_host", name)] = e.host;
  j[fmt::format("{}_port", name)] = e.port;
}

// at() throws when a key is missing, so a backup lacking any endpoint field fails to decode as a
// whole.
void endpointFromJSON(const nlohmann::json& j, const char* name, proxyEndpoint& e) {
  j.at(fmt::format("{}_host", name)).get_to(e.host);
  j.at(fmt::format("{}_port", name)).get_to(e.port);
}

std::string endpointText(const proxyEndpoint& e) {
  // A host containing ':' is an IPv6 address and gets brackets: "::1" with port 8080 gives
  // "[::1]:8080", the form splitListenAddress reads back.
  if (e.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", e.host, e.port);
  return fmt::format("{}:{}", e.host, e.port);
}

// Hosts are compared after lowering, ports as numbers, so "LocalHost" and "localhost" on the same
// port match.
bool sameEndpoint(const proxyEndpoint& a, const proxyEndpoint& b) {
  return a.port == b.port && lower(a.host) == lower(b.host);
}

// The error_code overload does not throw: a path that cannot be checked counts as absent.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// ordered_json keeps insertion order, so the file has mode, the three endpoints, then
// ignore_hosts.
void to_json(nlohmann::ordered_json& j, const gnomeProxySettings& s) {
  j = nlohmann::ordered_json::object();
  j["mode"] = s.mode;
  endpointToJSON(j, "http", s.http);
  endpointToJSON(j, "https", s.https);
  endpointToJSON(j, "socks", s.socks);
  j["ignore_hosts"] = s.ignoreHosts;
}

void from_json(const nlohmann::json& j, gnomeProxySettings& s) {
  j.at("mode").get_to(s.mode);
  endpointFromJSON(j, "http", s.http);
  endpointFromJSON(j, "https", s.https);
  endpointFromJSON(j, "socks", s.socks);
  j.at("ignore_hosts").get_to(s.ignoreHosts);
}

std::string proxyServerText(const gnomeProxySettings& s) {
  std::string out;
  auto add = [&](const char* name, const proxyEndpoint& e) {
    if (e.host.empty()) return;
    if (!out.empty()) out += ";";
    out += fmt::format("{}={}", name, endpointText(e));
  };
  add("http", s.http);
  add("https", s.https);
  add("socks", s.socks);
  return out;
}

// Splits at the last colon: "[::1]:8080" gives host "::1" and port 8080, while ":8080" (empty
// host) and "::1:8080" (unbracketed host with colons) are rejected.
std::pair<proxyEndpoint, Error> splitListenAddress(const std::string& address) {
  auto bad = [&] {
    return std::pair<proxyEndpoint, Error>{{}, newError(fmt::format("the local proxy address is not host:port: {}", address))};
  };
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.front() == '[') {
    // "[]" has size 2 and is rejected, so a bracketed host is never empty.
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();
  }
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit, so the end-pointer check rejects "80x"; an empty
  // port, a sign or a value outside 1..65535 is rejected too.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) return bad();
  // Spaces and control characters in the host are rejected.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) return bad();
  }
  return {{host, p}, {}};
}

bool proxyPointsAt(const gnomeProxySettings& s, const std::string& address) {
  // Only mode "manual" counts, and one of the three endpoints matching is enough; an address that
  // does not parse matches nothing.
  if (s.mode != "manual" || address.empty()) return false;
  auto [want, err] = splitListenAddress(address);
  if (err) return false;
  return sameEndpoint(s.http, want) || sameEndpoint(s.https, want) || sameEndpoint(s.socks, want);
}

// The GSettings objects, made with a main context of their own so that their change
// notifications never pile up in a context nobody runs; it is drained after every call.
struct gnomeProxy::gs {
  GMainContext* ctx = nullptr;
  GSettings* root = nullptr;
  GSettings* http = nullptr;
  GSettings* https = nullptr;
  GSettings* socks = nullptr;

  // The new context is the thread default only while the objects are made, so their notifications
  // go to ctx and the caller's default context is unchanged afterwards.
  gs() {
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    root = g_settings_new(gnomeProxySchema);
    http = g_settings_get_child(root, "http");
    https = g_settings_get_child(root, "https");
    socks = g_settings_get_child(root, "socks");
    g_main_context_pop_thread_default(ctx);
  }
  ~gs() {
    // Children are released before root; pending notifications are then dispatched so none is left
    // in ctx when it is released.
    for (GSettings* s : {socks, https, http, root}) g_object_unref(s);
    drain();
    g_main_context_unref(ctx);
  }
  void drain() {
    // Runs ctx without blocking until nothing is pending, capped at 1000 iterations so a steady
    // stream of events cannot hold the call.
    for (int i = 0; i < 1000 && g_main_context_iteration(ctx, FALSE); i++) {
    }
  }
};

namespace {

proxyEndpoint readEndpoint(GSettings* s) {
  proxyEndpoint e;
  gchar* host = g_settings_get_string(s, "host");
  // A null string from GSettings reads as an empty host.
  e.host = host ? host : "";
  g_free(host);
  e.port = g_settings_get_int(s, "port");
  return e;
}

// Sets one key after checking that it may be written and that the value is in its range (a
// value out of range would otherwise only print a warning).
Error setKey(GSettings* s, const char* key, GVariant* value, const std::string& label) {
  // Takes ownership of the floating reference from g_variant_new_*; the guard releases it on every
  // return path below.
  g_variant_ref_sink(value);
  struct unref {
    GVariant* v;
    ~unref() { g_variant_unref(v); }
  } guard{value};
  if (!g_settings_is_writable(s, key)) {
    return newError(fmt::format("the proxy setting {} is locked", label));
  }
  GSettingsSchema* schema = nullptr;
  // The schema comes back with a reference of its own, released after the key check.
  g_object_get(s, "settings-schema", &schema, nullptr);
  bool inRange = false;
  if (schema) {
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
    // The type is checked before the range check, which expects a value of the key's type; a
    // missing schema leaves inRange false.
    inRange = g_variant_is_of_type(value, g_settings_schema_key_get_value_type(k)) &&
              g_settings_schema_key_range_check(k, value);
    g_settings_schema_key_unref(k);
    g_settings_schema_unref(schema);
  }
  if (!inRange) return newError(fmt::format("invalid value for the proxy setting {}", label));
  if (!g_settings_set_value(s, key, value)) return newError(fmt::format("cannot set the proxy setting {}", label));
  return {};
}

Error writeEndpoint(GSettings* s, const char* name, const proxyEndpoint& e) {
  if (auto err = setKey(s, "host", g_variant_new_string(e.host.c_str()), fmt::format("{}.host", name))) return err;
  return setKey(s, "port", g_variant_new_int32(e.port), fmt::format("{}.port", name));
}

}  // namespace

gnomeProxy::gnomeProxy(std::string backupPath) : backup_(std::move(backupPath)), g_(std::make_unique<gs>()) {}

gnomeProxy::~gnomeProxy() = default;

// Checks the main schema for mode and ignore-hosts and each child schema for host and port,
// looking recursively through parent sources; any lookup that fails means unavailable.
bool gnomeProxy::available() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, gnomeProxySchema, TRUE);
  if (!schema) return false;
  bool children = g_settings_schema_has_key(schema, "mode") && g_settings_schema_has_key(schema, "ignore-hosts");
  g_settings_schema_unref(schema);
  for (const char* child : {"http", "https", "socks"}) {
    GSettingsSchema* c = g_settings_schema_source_lookup(src, fmt::format("{}.{}", gnomeProxySchema, child).c_str(), TRUE);
    if (!c) return false;
    children = children && g_settings_schema_has_key(c, "host") && g_settings_schema_has_key(c, "port");
    g_settings_schema_unref(c);
  }
  if (!children) return false;
  // The backend comes with a reference; its type name is copied before it is released.
  GSettingsBackend* backend = g_settings_backend_get_default();
  if (!backend) return false;
  std::string kind = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  // The memory and null backends keep nothing and share nothing with the desktop.
  if (kind == "GMemorySettingsBackend" || kind == "GNullSettingsBackend") return false;
  // dconf stores through its service on the session bus: without a bus (a server, a console
  // login) every write would be lost and the switch would only leave a backup behind.
  if (kind == "DConfSettingsBackend") {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool bus = address && *address;  // an empty $DBUS_SESSION_BUS_ADDRESS names no bus
    g_free(address);
    if (!bus) return false;
  }
  return true;
}

// Copies each value out of GSettings, freeing what GLib returned, and drains notifications the
// reads produced.
std::pair<gnomeProxySettings, Error> gnomeProxy::read() {
  gnomeProxySettings s;
  gchar* mode = g_settings_get_string(g_->root, "mode");
  s.mode = mode ? mode : "";
  g_free(mode);
  gchar** ignore = g_settings_get_strv(g_->root, "ignore-hosts");
  for (gchar** p = ignore; p && *p; ++p) s.ignoreHosts.emplace_back(*p);
  g_strfreev(ignore);
  s.http = readEndpoint(g_->http);
  s.https = readEndpoint(g_->https);
  s.socks = readEndpoint(g_->socks);
  g_->drain();
  return {s, {}};
}

// Writes stop at the first error, but the sync and drain still run so values already set are
// flushed; the error is returned afterwards.
Error gnomeProxy::write(const gnomeProxySettings& s) {
  Error err = writeEndpoint(g_->http, "http", s.http);
  if (!err) err = writeEndpoint(g_->https, "https", s.https);
  if (!err) err = writeEndpoint(g_->socks, "socks", s.socks);
  if (!err) {
    std::vector<const gchar*> list;
    for (auto& h : s.ignoreHosts) list.push_back(h.c_str());
    // The list points into s.ignoreHosts, which outlives the call, and its length is passed so no
    // terminating null is needed.
    err = setKey(g_->root, "ignore-hosts", g_variant_new_strv(list.data(), gssize(list.size())), "ignore-hosts");
  }
  // The mode last: the proxy is switched on only once its addresses are in place.
  if (!err) err = setKey(g_->root, "mode", g_variant_new_string(s.mode.c_str()), "mode");
  // Wait until the backend has stored what was set (dconf writes through its service).
  g_settings_sync();
  g_->drain();
  return err;
}

// Holds the lock for the read and backup check; a read error goes into detail and the call itself
// still succeeds.
std::pair<proxyStatus, Error> gnomeProxy::Status(const std::string& address) {
  std::lock_guard lk(mu_);
  proxyStatus st;
  st.supported = true;
  auto [cur, err] = read();
  if (err) {
    st.detail = err.message();
    return {st, {}};
  }
  st.enabled = proxyPointsAt(cur, address);
  st.address = address;
  st.mine = fileExists(backup_);
  // With a backup and the proxy not pointing at address, e.g. after the user turned it off, the
  // state is a leftover.
  st.leftover = st.mine && !st.enabled;
  std::string server = proxyServerText(cur);
  std::string ours;
  if (auto [ep, perr] = splitListenAddress(address); !perr) {
    gnomeProxySettings o;
    o.http = o.https = o.socks = ep;
    ours = proxyServerText(o);
  }
  if (cur.mode == "manual" && !st.enabled && !server.empty() && server != ours) {
    st.detail = "another proxy is set: " + server;
  }
  return {st, {}};
}

// The address is validated before anything is read or saved; the backup is written only when no
// file exists, so enabling again keeps the setting from before the first change.
Error gnomeProxy::Enable(const std::string& address) {
  std::lock_guard lk(mu_);
  if (address.empty()) return newError("no local proxy address");
  auto [ep, aerr] = splitListenAddress(address);
  if (aerr) return aerr;
  auto [cur, err] = read();
  if (err) return err;
  if (!fileExists(backup_)) {
    if (auto werr = writeJSONFile(backup_, nlohmann::ordered_json(cur))) {
      return wrap("cannot save the previous proxy setting", werr);
    }
  }
  gnomeProxySettings next = cur;
  next.mode = "manual";
  next.http = next.https = next.socks = ep;
  // A user's own bypass list is kept as it is; only an empty one is replaced.
  if (next.ignoreHosts.empty()) next.ignoreHosts = defaultIgnoreHosts;
  if (auto werr = write(next)) return werr;
  // Reading back detects a change the backend dropped without reporting an error, e.g. a locked
  // key.
  auto [after, rerr] = read();
  if (rerr) return rerr;
  if (after.mode == "manual" && sameEndpoint(after.http, ep) && sameEndpoint(after.https, ep) &&
      sameEndpoint(after.socks, ep)) {
    return {};
  }
  return newError("the desktop did not accept the proxy change (the proxy settings may be locked)");
}

Error gnomeProxy::Disable() {
  std::lock_guard lk(mu_);
  return disableLocked();
}

// Caller holds mu_. With a decodable backup its values are written back and the file removed only
// after the write succeeded.
Error gnomeProxy::disableLocked() {
  gnomeProxySettings saved;
  auto [found, rerr] = readJSONFile(backup_, saved);
  if (found) {
    if (auto err = write(saved)) return err;
    std::remove(backup_.c_str());
    return {};
  }
  // No usable backup: switch off only a proxy left on the links' default port by a run that
  // ended without restoring, keeping its addresses as they are.
  auto [cur, err] = read();
  if (err) return err;
  // An endpoint counts only with a non-empty host, so an unset endpoint with the default port does
  // not trigger the switch-off.
  auto onDefaultPort = [](const proxyEndpoint& e) { return !e.host.empty() && e.port == defaultLinkPort; };
  if (cur.mode == "manual" && (onDefaultPort(cur.http) || onDefaultPort(cur.https) || onDefaultPort(cur.socks))) {
    // Only mode becomes "none"; hosts, ports and the bypass list are left as found.
    if (auto werr = setKey(g_->root, "mode", g_variant_new_string("none"), "mode")) return werr;
    g_settings_sync();
    g_->drain();
  }
  // A backup that exists but cannot be decoded can never be restored; left in place it would
  // mark every later status as a leftover and stop the next Enable from saving the real setting.
  if (rerr && fileExists(backup_) && std::ifstream(backup_).is_open()) std::remove(backup_.c_str());
  return {};
}

}  // namespace vc::gui
