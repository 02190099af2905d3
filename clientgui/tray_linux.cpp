// StatusNotifierItem and dbusmenu over GDBus (see tray_linux.h).
#include "clientgui/tray_linux.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clientgui/icon.h"

namespace vc::gui {

namespace {

// These names also decide, in getProperty, which property table answers. Each must match an
// interface in the XML below.
constexpr const char* itemIface = "org.kde.StatusNotifierItem";
constexpr const char* menuIface = "com.canonical.dbusmenu";

// Describes both exported objects. GDBus checks incoming calls and property reads against it
// before they reach the handlers below.
constexpr const char* introspection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>
)XML";

// Parsed on first use and kept for the life of the process. Both registrations in Run look their
// interface up in it.
GDBusNodeInfo* nodeInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  return info;
}

// Returns the error's message and frees the error, leaving e null. The remote-error prefix GDBus
// puts on errors from the peer is stripped first.
std::string takeError(GError*& e) {
  if (!e) return "unknown error";
  g_dbus_error_strip_remote_error(e);
  std::string m = e->message;
  g_clear_error(&e);
  return m;
}

// One row of the flat menu. Entries have no children, and each id is the entry's position plus
// one, assigned by state::add.
struct menuEntry {
  int id = 0;
  bool separator = false;
  bool check = false;
  bool checked = false;
  bool enabled = true;
  bool visible = true;
  std::string label;
  std::string tooltip;
  std::function<void()> onClick;
};

// The icon sizes offered to the panel, which picks the nearest.
constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64};

}  // namespace

// dbusmenu reads an underscore in a label as an access-key mark, so each one is doubled to show
// literally: "A_B" becomes "A__B". This is applied only when properties are built, so SetTitle
// compares against the title as given.
std::string dbusmenuLabel(const std::string& title) {
  std::string out;
  for (char c : title) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Shared by sniTray, every sniItem and, as raw user data, the D-Bus handlers while Run serves; mu
// guards every field. revision counts layout changes and goes out with each LayoutUpdated and each
// GetLayout answer.
struct sniTray::state {
  std::mutex mu;
  std::vector<menuEntry> items;  // item i has id i + 1; id 0 is the root
  uint32_t revision = 1;
  GDBusConnection* conn = nullptr;  // while Run serves
  GMainContext* ctx = nullptr;      // while Run serves
  GMainLoop* loop = nullptr;
  bool quit = false;
  std::string busName;
  // Unique name of the watcher the item is registered with; empty between runs.
  std::string watcherOwner;
  std::string tooltip = "Varnel Core";
  std::vector<std::pair<int, std::vector<uint8_t>>> icons;  // side length, ARGB32 big-endian
  std::function<void()> doubleClick;

  // Sends a signal when Run serves; params is consumed either way.
  void emit(const char* path, const char* iface, const char* name, GVariant* params) {
    // The connection is referenced under the lock and used outside it, so Run can drop its own
    // reference meanwhile. Sinking params first lets the single unref free them whether or not a
    // signal went out.
    GDBusConnection* c = nullptr;
    {
      std::lock_guard lk(mu);
      if (conn) c = G_DBUS_CONNECTION(g_object_ref(conn));
    }
    g_variant_ref_sink(params);
    if (c) {
      g_dbus_connection_emit_signal(c, nullptr, path, iface, name, params, nullptr);
      g_object_unref(c);
    }
    g_variant_unref(params);
  }

  // The properties of one entry (under mu), all or the named ones.
  static GVariant* props(const menuEntry& e, const std::set<std::string>& names) {
    // A separator reports only its type and visibility. Other entries report label, enabled and
    // visible, a description only when the tooltip is non-empty, and, for checkboxes, the
    // checkmark type with state 1 or 0.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto want = [&](const char* n) { return names.empty() || names.count(n) > 0; };
    if (e.separator) {
      if (want("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      if (want("label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(dbusmenuLabel(e.label).c_str()));
      if (want("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
      if (!e.tooltip.empty() && want("accessible-desc")) {
        g_variant_builder_add(&b, "{sv}", "accessible-desc", g_variant_new_string(e.tooltip.c_str()));
      }
      if (e.check) {
        if (want("toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        if (want("toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
      }
    }
    if (want("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(e.visible));
    return g_variant_builder_end(&b);
  }

  static GVariant* rootProps(const std::set<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The root, id 0, has one property, marking its children as the menu.
    if (names.empty() || names.count("children-display")) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // Ids map to positions as id - 1; id 0, negative ids and ids past the end give null. Entries are
  // never removed, so an id stays valid.
  menuEntry* find(int id) { return id >= 1 && size_t(id) <= items.size() ? &items[size_t(id) - 1] : nullptr; }

  // Applies a change to an item and announces its new properties.
  void change(int id, const std::function<bool(menuEntry&)>& f) {
    // f edits the entry under the lock and returns whether anything changed. If nothing did, or
    // the id is unknown, no signal is sent; otherwise the new properties go out with an empty
    // removed list.
    GVariant* p = nullptr;
    {
      std::lock_guard lk(mu);
      menuEntry* e = find(id);
      if (!e || !f(*e)) return;
      p = props(*e, {});
    }
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&updated, "(i@a{sv})", id, p);
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    emit(sniMenuPath, menuIface, "ItemsPropertiesUpdated",
         g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  }

  // Each append bumps the revision and announces a new layout under root 0. For the menu
  // trayUI::ready builds, the ids come out as status 1, open 2, separator 3, connect 4, proxy 5,
  // separator 6, quit 7.
  int add(menuEntry e) {
    uint32_t rev;
    int id;
    {
      std::lock_guard lk(mu);
      id = int(items.size()) + 1;
      e.id = id;
      items.push_back(std::move(e));
      rev = ++revision;
    }
    emit(sniMenuPath, menuIface, "LayoutUpdated", g_variant_new("(ui)", rev, 0));
    return id;
  }

  GVariant* iconPixmaps() {
    // Each drawn size becomes one square entry whose width and height are both the side length.
    // Called with mu held; before SetIcon runs, the array is empty.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (auto& [size, argb] : icons) {
      g_variant_builder_add(&b, "(ii@ay)", size, size,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }
};

namespace {

using state = sniTray::state;

// An empty array gives an empty set, which props and rootProps read as every property.
std::set<std::string> nameSet(GVariant* as) {
  std::set<std::string> out;
  GVariantIter it;
  const gchar* s;
  g_variant_iter_init(&it, as);
  while (g_variant_iter_next(&it, "&s", &s)) out.insert(s);
  return out;
}

GVariant* itemProperty(state* st, const gchar* prop) {
  std::string p = prop;
  // mu is held because SetTooltip and SetIcon replace the tooltip and icon data from other
  // threads.
  std::lock_guard lk(st->mu);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("tolvar-gui");
  if (p == "Title") return g_variant_new_string("Varnel Core");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "Menu") return g_variant_new_object_path(sniMenuPath);
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // IconPixmap carries the only icon: the name-based icon properties fall through to the empty
  // string below.
  if (p == "IconPixmap") return st->iconPixmaps();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return state::noPixmaps();
  if (p == "ToolTip") {
    // The tooltip carries no icon and no body, only the stored text as its title.
    return g_variant_new("(s@a(iiay)ss)", "", state::noPixmaps(), st->tooltip.c_str(), "");
  }
  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName.
  return g_variant_new_string("");
}

GVariant* menuProperty(const gchar* prop) {
  std::string p = prop;
  // Any name not matched below is IconThemePath, answered as an empty list.
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError**,
                      gpointer user) {
  // Both vtables share this getter, which picks the property table by interface name.
  auto* st = static_cast<state*>(user);
  if (std::string(iface) == menuIface) return menuProperty(prop);
  return itemProperty(st, prop);
}

void itemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* inv, gpointer user) {
  auto* st = static_cast<state*>(user);
  std::string m = method;
  // Every item method is answered at once with an empty reply. Only Activate, the primary click on
  // the icon, runs a callback: the one given to OnDoubleClick, copied under mu and called without
  // it, so it can change the tray.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (m == "Activate") {
    std::function<void()> cb;
    {
      std::lock_guard lk(st->mu);
      cb = st->doubleClick;
    }
    if (cb) cb();
  }
  // ContextMenu, SecondaryActivate and Scroll: the panel shows the menu itself.
}

void menuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* inv, gpointer user) {
  auto* st = static_cast<state*>(user);
  std::string m = method;
  // For root 0, every entry is a child unless depth is 0, which asks for the root alone; depth 1
  // and -1 give the same answer, since entries have no children. A nonzero parent gives that entry
  // with an empty child list; an unknown parent gives InvalidArgs.
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    auto filter = nameSet(names);
    g_variant_unref(names);
    // mu is held until the reply, so the layout matches the revision sent with it.
    std::lock_guard lk(st->mu);
    auto empty = [] { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); };
    GVariant* layout = nullptr;
    if (parent == 0) {
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
      if (depth != 0) {
        for (auto& e : st->items) {
          g_variant_builder_add(&children, "v", g_variant_new("(i@a{sv}@av)", e.id, state::props(e, filter), empty()));
        }
      }
      layout = g_variant_new("(i@a{sv}av)", 0, state::rootProps(filter), &children);
    } else if (menuEntry* e = st->find(parent)) {
      layout = g_variant_new("(i@a{sv}@av)", e->id, state::props(*e, filter), empty());
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d", parent);
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", st->revision, layout));
    return;
  }
  // An empty id list means every entry but not the root. Id 0 adds the root's properties, and
  // unknown ids are left out without an error.
  if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    auto filter = nameSet(names);
    std::vector<int32_t> want;
    GVariantIter it;
    gint32 id;
    g_variant_iter_init(&it, ids);
    while (g_variant_iter_next(&it, "i", &id)) want.push_back(id);
    g_variant_unref(ids);
    g_variant_unref(names);
    std::lock_guard lk(st->mu);
    if (want.empty()) {
      for (auto& e : st->items) want.push_back(e.id);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (int32_t i : want) {
      if (i == 0) {
        g_variant_builder_add(&b, "(i@a{sv})", 0, state::rootProps(filter));
      } else if (menuEntry* e = st->find(i)) {
        g_variant_builder_add(&b, "(i@a{sv})", i, state::props(*e, filter));
      }
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    return;
  }
  // The item's full property set is built and the one name looked up in it; the floating set is
  // sunk and released. An unknown item, or a property the item lacks (such as toggle-state on a
  // plain item), is an InvalidArgs error.
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    std::lock_guard lk(st->mu);
    GVariant* all = nullptr;
    if (id == 0) {
      all = state::rootProps({});
    } else if (menuEntry* e = st->find(id)) {
      all = state::props(*e, {});
    }
    GVariant* v = all ? g_variant_lookup_value(all, name, nullptr) : nullptr;
    if (all) g_variant_unref(g_variant_ref_sink(all));
    if (!v) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s on item %d",
                                            name, id);
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
    return;
  }
  // Both calls reduce to (id, event) pairs; data and timestamp are ignored.
  if (m == "Event" || m == "EventGroup") {
    std::vector<std::pair<int32_t, std::string>> events;
    if (m == "Event") {
      gint32 id = 0;
      const gchar* ev = nullptr;
      g_variant_get(params, "(i&svu)", &id, &ev, nullptr, nullptr);
      events.emplace_back(id, ev);
    } else {
      GVariant* list = nullptr;
      g_variant_get(params, "(@a(isvu))", &list);
      GVariantIter it;
      gint32 id;
      const gchar* ev;
      g_variant_iter_init(&it, list);
      while (g_variant_iter_next(&it, "(i&svu)", &id, &ev, nullptr, nullptr)) events.emplace_back(id, ev);
      g_variant_unref(list);
    }
    std::vector<std::function<void()>> calls;
    std::vector<int32_t> unknown;
    {
      std::lock_guard lk(st->mu);
      // Only "clicked" on an enabled, visible entry with a handler runs anything; other events are
      // accepted silently. Id 0, the root, does not count as unknown. Handlers are copied, to run
      // after mu is released.
      for (auto& [id, ev] : events) {
        menuEntry* e = st->find(id);
        if (!e && id != 0) {
          unknown.push_back(id);
          continue;
        }
        if (e && ev == "clicked" && e->enabled && e->visible && !e->separator && e->onClick) calls.push_back(e->onClick);
      }
    }
    // Event reports the first unknown id as an error. EventGroup returns the list of unknown ids
    // and still runs the known ones' handlers.
    if (m == "Event") {
      if (!unknown.empty()) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d",
                                              unknown.front());
        return;
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
      for (int32_t id : unknown) g_variant_builder_add(&b, "i", id);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &b));
    }
    // The answer is on its way before the handler runs (it may end the program).
    for (auto& c : calls) c();
    return;
  }
  // No refresh is ever requested, because each change is announced by a signal when it happens.
  if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    GVariantBuilder a, b;
    g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &a, &b));
    return;
  }
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s", method);
}

// No set_property: every property is read-only.
const GDBusInterfaceVTable itemVTable = {itemCall, getProperty, nullptr, {}};
const GDBusInterfaceVTable menuVTable = {menuCall, getProperty, nullptr, {}};

// A panel restarted: its new watcher learns about the item again.
void watcherAppeared(GDBusConnection* conn, const gchar*, const gchar* owner, gpointer user) {
  // Also called for the owner Run has just registered with; comparing with watcherOwner skips that
  // owner, so only a new owner is registered again. The call is asynchronous, with no reply
  // handler, and does not auto-start a watcher.
  auto* st = static_cast<state*>(user);
  std::string name;
  {
    std::lock_guard lk(st->mu);
    if (st->watcherOwner == owner) return;
    st->watcherOwner = owner;
    name = st->busName;
  }
  g_dbus_connection_call(conn, owner, sniWatcherPath, sniWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                         nullptr, nullptr);
}

// Runs once, from an idle source on the loop's context.
gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Setters go through change and report a change only when std::exchange saw a different old value.
// So refresh calling Check on an already checked item sends no signal.
class sniItem : public trayItem {
 public:
  sniItem(std::shared_ptr<state> st, int id) : st_(std::move(st)), id_(id) {}
  void Disable() override {
    st_->change(id_, [](menuEntry& e) { return std::exchange(e.enabled, false) != false; });
  }
  void SetTitle(const std::string& title) override {
    st_->change(id_, [&](menuEntry& e) {
      if (e.label == title) return false;
      e.label = title;
      return true;
    });
  }
  void Check() override {
    st_->change(id_, [](menuEntry& e) { return std::exchange(e.checked, true) != true; });
  }
  void Uncheck() override {
    st_->change(id_, [](menuEntry& e) { return std::exchange(e.checked, false) != false; });
  }
  void Hide() override {
    st_->change(id_, [](menuEntry& e) { return std::exchange(e.visible, false) != false; });
  }
  void Show() override {
    st_->change(id_, [](menuEntry& e) { return std::exchange(e.visible, true) != true; });
  }
  void OnClick(std::function<void()> f) override {
    std::lock_guard lk(st_->mu);
    if (menuEntry* e = st_->find(id_)) e->onClick = std::move(f);
  }

 private:
  std::shared_ptr<state> st_;
  int id_;
};

// Together with the pid, gives each tray of the process its own bus name.
std::atomic<int> itemCounter{0};

}  // namespace

// An empty address means the session bus, looked up when Run starts.
sniTray::sniTray(std::string busAddress) : address_(std::move(busAddress)), st_(std::make_shared<state>()) {}

sniTray::~sniTray() = default;

std::string sniTray::BusName() const {
  std::lock_guard lk(st_->mu);
  return st_->conn ? st_->busName : std::string();
}

Error sniTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  // The local shared_ptr keeps the state alive while GDBus holds its raw pointer. The fresh
  // context is the thread default during Run, so handlers and signals are dispatched on this
  // thread, only while the loop or cleanup iterates it.
  std::shared_ptr<state> st = st_;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GDBusConnection* conn = nullptr;
  guint itemReg = 0, menuReg = 0, watch = 0;
  GError* gerr = nullptr;
  Error err;

  // Undoes whatever setup was reached, in reverse order; it runs on every failure path and at the
  // end.
  auto cleanup = [&] {
    if (watch) g_bus_unwatch_name(watch);
    if (conn) {
      if (itemReg) g_dbus_connection_unregister_object(conn, itemReg);
      if (menuReg) g_dbus_connection_unregister_object(conn, menuReg);
      // Answers already given (the click on Quit) leave before the connection closes.
      g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    // Drains sources still pending on the private context, stopping when none is ready or after
    // 1000 rounds.
    for (int i = 0; i < 1000 && g_main_context_iteration(ctx, FALSE); i++) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  };

  std::string address = address_;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
    if (!a) {
      err = newError("no session bus: " + takeError(gerr));
      cleanup();
      return err;
    }
    address = a;
    g_free(a);
  }
  // A private connection, made while the new context is the thread default, so its dispatch goes
  // there and closing it touches no other user of the bus.
  conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (!conn) {
    err = newError("cannot connect to the session bus: " + takeError(gerr));
    cleanup();
    return err;
  }
  // A closed bus must not end the process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  GDBusNodeInfo* info = nodeInfo();
  itemReg = g_dbus_connection_register_object(conn, sniItemPath, g_dbus_node_info_lookup_interface(info, itemIface),
                                              &itemVTable, st.get(), nullptr, &gerr);
  // The menu object is registered only after the item, so gerr holds at most one error.
  if (itemReg) {
    menuReg = g_dbus_connection_register_object(conn, sniMenuPath, g_dbus_node_info_lookup_interface(info, menuIface),
                                                &menuVTable, st.get(), nullptr, &gerr);
  }
  if (!itemReg || !menuReg) {
    err = newError("cannot export the tray item: " + takeError(gerr));
    cleanup();
    return err;
  }

  // With pid 1234 and the first tray of the process, the name ends in -1234-1. Flag 4 asks not to
  // be queued, and only reply 1, primary owner, counts as success.
  std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++itemCounter);
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  if (!r) {
    err = newError(fmt::format("cannot own the bus name {}: {}", name, takeError(gerr)));
    cleanup();
    return err;
  }
  guint32 owned = 0;
  g_variant_get(r, "(u)", &owned);
  g_variant_unref(r);
  if (owned != 1) {
    err = newError(fmt::format("cannot own the bus name {}", name));
    cleanup();
    return err;
  }

  {
    std::lock_guard lk(st->mu);
    st->busName = name;
  }
  // The watcher is asked by its unique name, so that a panel restarting meanwhile is told
  // again when its name appears.
  std::string owner;
  // A missing watcher shows up as a failed GetNameOwner; the registration is then skipped and gerr
  // carries the reason into the error below.
  r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", sniWatcherName), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  if (r) {
    const gchar* o = nullptr;
    g_variant_get(r, "(&s)", &o);
    owner = o;
    g_variant_unref(r);
    r = g_dbus_connection_call_sync(conn, owner.c_str(), sniWatcherPath, sniWatcherName, "RegisterStatusNotifierItem",
                                    g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                    nullptr, &gerr);
  }
  if (!r) {
    err = newError("no StatusNotifierWatcher on the session bus (no panel shows tray items): " + takeError(gerr));
    cleanup();
    return err;
  }
  g_variant_unref(r);
  {
    std::lock_guard lk(st->mu);
    st->watcherOwner = owner;
  }
  // Set only after watcherOwner is recorded, so the current owner's appearance is recognised and
  // not registered twice.
  watch = g_bus_watch_name_on_connection(conn, sniWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, watcherAppeared,
                                         nullptr, st.get(), nullptr);

  // Publishing conn, ctx and loop under mu lets emit and Quit reach them from other threads.
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  {
    std::lock_guard lk(st->mu);
    st->conn = G_DBUS_CONNECTION(g_object_ref(conn));
    st->ctx = ctx;
    st->loop = loop;
    if (st->quit) g_main_loop_quit(loop);
  }
  // Whatever the menu looked like before, the host reads it afresh.
  {
    // Items added before Run sent no signal, because conn was null then.
    uint32_t rev;
    {
      std::lock_guard lk(st->mu);
      rev = ++st->revision;
    }
    st->emit(sniMenuPath, menuIface, "LayoutUpdated", g_variant_new("(ui)", rev, 0));
  }
  // Runs on this thread before the loop; trayUI::ready adds its items here, and each add now sends
  // LayoutUpdated.
  if (onReady) onReady();
  // A Quit that came before this point keeps the loop from starting. A later one has queued an
  // idle source that stops the loop.
  bool quitNow;
  {
    std::lock_guard lk(st->mu);
    quitNow = st->quit;
  }
  if (!quitNow) g_main_loop_run(loop);
  {
    // Everything is reset, including quit, so the same tray can Run again and emit stops sending.
    std::lock_guard lk(st->mu);
    g_object_unref(st->conn);
    st->conn = nullptr;
    st->ctx = nullptr;
    st->loop = nullptr;
    st->quit = false;
    st->watcherOwner.clear();
  }
  g_main_loop_unref(loop);
  cleanup();
  // onExit runs only after a served run; setup failures return without calling it.
  if (onExit) onExit();
  return {};
}

void sniTray::Quit() {
  // The flag covers a loop not yet published. The idle source holds its own loop reference,
  // dropped by its destroy notify.
  std::lock_guard lk(st_->mu);
  st_->quit = true;
  if (st_->loop) {
    // Through the loop's own context: a quit that comes before the loop runs is not lost.
    GSource* s = g_idle_source_new();
    g_source_set_callback(s, quitLoop, g_main_loop_ref(st_->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(s, st_->ctx);
    g_source_unref(s);
  }
}

// The argument is unused: each size is drawn afresh and reordered from RGBA to ARGB, so pixel (10,
// 20, 30, 255) becomes (255, 10, 20, 30). The new set replaces the old in one step, and NewIcon
// announces it.
void sniTray::SetIcon(const std::string&) {
  // The panel takes raw pixels; they come straight from the drawing the icon file is made of.
  std::vector<std::pair<int, std::vector<uint8_t>>> icons;
  for (int size : iconSizes) {
    rgbaImage img = drawIcon(size);
    std::vector<uint8_t> argb(img.pix.size());
    for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
      argb[i] = img.pix[i + 3];
      argb[i + 1] = img.pix[i];
      argb[i + 2] = img.pix[i + 1];
      argb[i + 3] = img.pix[i + 2];
    }
    icons.emplace_back(img.size, std::move(argb));
  }
  {
    std::lock_guard lk(st_->mu);
    st_->icons = std::move(icons);
  }
  st_->emit(sniItemPath, itemIface, "NewIcon", g_variant_new("()"));
}

// Repeated text sends nothing. trayUI::refresh sets the tooltip on every status change, so repeats
// are common.
void sniTray::SetTooltip(const std::string& text) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->tooltip == text) return;
    st_->tooltip = text;
  }
  st_->emit(sniItemPath, itemIface, "NewToolTip", g_variant_new("()"));
}

// The entry is added, and the layout announced, before the handle exists; the handle refers to it
// by id.
std::shared_ptr<trayItem> sniTray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  menuEntry e;
  e.label = title;
  e.tooltip = tooltip;
  return std::make_shared<sniItem>(st_, st_->add(std::move(e)));
}

std::shared_ptr<trayItem> sniTray::AddMenuItemCheckbox(const std::string& title, const std::string& tooltip,
                                                       bool checked) {
  menuEntry e;
  e.label = title;
  e.tooltip = tooltip;
  e.check = true;
  e.checked = checked;
  return std::make_shared<sniItem>(st_, st_->add(std::move(e)));
}

// A separator takes an id like any entry but gets no handle.
void sniTray::AddSeparator() {
  menuEntry e;
  e.separator = true;
  st_->add(std::move(e));
}

// Kept for Activate in itemCall; a later call replaces it.
void sniTray::OnDoubleClick(std::function<void()> f) {
  std::lock_guard lk(st_->mu);
  st_->doubleClick = std::move(f);
}

}  // namespace vc::gui
