// Browsing through Avahi's D-Bus interface with GDBus: one private connection
// to the system bus per browse, every step asynchronous on a main context of
// the calling thread, so that the window's deadline and the stop token end the
// browse whatever the bus and the daemon do (a bus that never answers, a
// stopped bus daemon, a stopped avahi-daemon). Nothing is left waiting after
// the return: the pending calls are cancelled and the connection closed, and
// the daemon frees its objects of this connection with it.
#include "platform/mdns_browse.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <tuple>

namespace zorv::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* avahi_name = "org.freedesktop.Avahi";
constexpr const char* browser_interface = "org.freedesktop.Avahi.ServiceBrowser";
constexpr std::int32_t if_unspec = -1;
constexpr std::int32_t proto_inet = 0;

// A flood of announced services must not crowd out the ones resolved first,
// nor run into the daemon's limit of objects per client: few resolutions at a
// time, and a bound on the instances taken of each type.
constexpr int max_resolving = 16;
constexpr std::size_t max_records_per_type = 256;
constexpr std::size_t max_seen_per_type = 1024;

// After the window, how long the cancelled calls and the close may take to
// report back before the browse returns without them.
constexpr std::chrono::milliseconds wind_down{1000};

// One instance as the daemon names it; the same name may come on several
// interfaces, each its own instance until it is withdrawn.
struct Instance {
  std::int32_t interface = 0;
  std::int32_t protocol = 0;
  std::string name, type, domain;
  friend auto operator<=>(const Instance&, const Instance&) = default;
};

struct Browse {
  GMainContext* context = nullptr;
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  const std::vector<std::string>* types = nullptr;
  Clock::time_point deadline;

  int pending = 0;  // asynchronous calls whose reply has not been handled
  std::size_t browsers = 0;             // browsers the daemon has made
  std::set<std::string> all_for_now;    // browser paths that have said "all for now"
  bool unavailable = false;             // no bus, no daemon, or nothing came up in time
  bool failed = false;                  // the daemon broke off a browse

  std::deque<Instance> waiting;         // found, not yet resolved
  std::set<Instance> resolving;         // under way and not withdrawn since
  int in_flight = 0;                    // resolutions under way, withdrawn ones too
  std::map<std::string, std::size_t> seen;     // instances taken, per type
  std::map<std::string, std::size_t> records;  // resolved, per type
  std::map<Instance, FoundService> found;

  bool browsing() const { return browsers == types->size(); }
  bool done() const {
    return failed || unavailable ||
           (browsing() && all_for_now.size() >= types->size() && waiting.empty() && in_flight == 0);
  }
  int left_ms() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 60'000));
  }
};

struct Resolution {
  Browse* browse;
  Instance instance;
};

void pump(Browse* b);

void on_resolved(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Resolution*>(data);
  Browse* b = r->browse;
  --b->pending;
  --b->in_flight;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply && b->resolving.contains(r->instance)) {
    gint32 interface = 0, protocol = 0, aprotocol = 0;
    const gchar *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr, *address = nullptr;
    guint16 port = 0;
    g_variant_get(reply, "(ii&s&s&s&si&sq@aayu)", &interface, &protocol, &name, &type, &domain, &host, &aprotocol,
                  &address, &port, nullptr, nullptr);
    auto& count = b->records[r->instance.type];
    if (aprotocol == proto_inet && count < max_records_per_type) {
      ++count;
      b->found[r->instance] = FoundService{r->instance.name, r->instance.type, address, port};
    }
  }
  if (reply) g_variant_unref(reply);
  b->resolving.erase(r->instance);
  delete r;
  pump(b);
}

// Starts resolutions of waiting instances up to the cap, each with the time
// left of the window as its limit.
void pump(Browse* b) {
  if (g_cancellable_is_cancelled(b->cancel)) return;
  while (b->in_flight < max_resolving && !b->waiting.empty()) {
    Instance i = std::move(b->waiting.front());
    b->waiting.pop_front();
    if (b->records[i.type] >= max_records_per_type) continue;
    b->resolving.insert(i);
    ++b->pending;
    ++b->in_flight;
    GVariant* args = g_variant_new("(iisssiu)", i.interface, i.protocol, i.name.c_str(), i.type.c_str(),
                                   i.domain.c_str(), proto_inet, 0u);
    g_dbus_connection_call(b->bus, avahi_name, "/", "org.freedesktop.Avahi.Server", "ResolveService", args,
                           G_VARIANT_TYPE("(iissssisqaayu)"), G_DBUS_CALL_FLAGS_NONE, b->left_ms(), b->cancel,
                           on_resolved, new Resolution{b, std::move(i)});
  }
}

void on_browser_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                       GVariant* params, gpointer data) {
  auto* b = static_cast<Browse*>(data);
  const std::string_view what = member;
  if (what == "ItemNew" || what == "ItemRemove") {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(iisssu)"))) return;
    Instance i;
    const gchar *name = nullptr, *type = nullptr, *domain = nullptr;
    g_variant_get(params, "(ii&s&s&su)", &i.interface, &i.protocol, &name, &type, &domain, nullptr);
    i.name = name;
    i.type = type;
    i.domain = domain;
    if (what == "ItemRemove") {
      // A goodbye: whatever was found of it, or is still to come, is dropped.
      std::erase(b->waiting, i);
      b->resolving.erase(i);
      b->found.erase(i);
      return;
    }
    if (b->resolving.contains(i) || b->found.contains(i) || std::ranges::find(b->waiting, i) != b->waiting.end()) {
      return;
    }
    auto& seen = b->seen[i.type];
    if (seen >= max_seen_per_type) return;
    ++seen;
    b->waiting.push_back(std::move(i));
    pump(b);
  } else if (what == "AllForNow") {
    b->all_for_now.insert(path);
  } else if (what == "Failure") {
    b->failed = true;
  }
}

// The answer to one of the browse's calls: the reply, or null when the bus or
// the daemon failed or did not answer in time (the browse is then unavailable).
GVariant* take_reply(Browse* b, GObject* source, GAsyncResult* result) {
  --b->pending;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) b->unavailable = true;
  return reply;
}

void on_browser_made(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Browse*>(data);
  GVariant* reply = take_reply(b, source, result);
  if (!reply) return;
  ++b->browsers;
  g_variant_unref(reply);
}

void on_reply_ignored(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Browse*>(data);
  --b->pending;
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
    g_variant_unref(reply);
  }
}

// Registered on the bus: the browsers' signals are asked for before the
// browsers are made, so none is missed (the bus keeps the order of a
// connection's messages).
void on_hello(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Browse*>(data);
  GVariant* reply = take_reply(b, source, result);
  if (!reply) return;
  g_variant_unref(reply);
  if (g_cancellable_is_cancelled(b->cancel)) return;
  ++b->pending;
  g_dbus_connection_call(b->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         g_variant_new("(s)", "type='signal',interface='org.freedesktop.Avahi.ServiceBrowser'"),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, b->left_ms(), b->cancel, on_reply_ignored, b);
  for (const auto& type : *b->types) {
    ++b->pending;
    g_dbus_connection_call(b->bus, avahi_name, "/", "org.freedesktop.Avahi.Server", "ServiceBrowserNew",
                           g_variant_new("(iissu)", if_unspec, proto_inet, type.c_str(), "", 0u),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, b->left_ms(), b->cancel, on_browser_made,
                           b);
  }
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Browse*>(data);
  --b->pending;
  b->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (!b->bus) {
    b->unavailable = true;
    return;
  }
  g_dbus_connection_set_exit_on_close(b->bus, FALSE);
  if (g_cancellable_is_cancelled(b->cancel)) return;
  b->subscription = g_dbus_connection_signal_subscribe(b->bus, nullptr, browser_interface, nullptr, nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_browser_signal, b, nullptr);
  // The connection is made without GDBus's own registration on the bus: it
  // is sent here, under the window's limit and the cancellable like every
  // other call.
  ++b->pending;
  g_dbus_connection_call(b->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                         nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, b->left_ms(), b->cancel, on_hello, b);
}

void on_closed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Browse*>(data);
  --b->pending;
  g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, nullptr);
}

gboolean on_tick(gpointer) { return G_SOURCE_REMOVE; }

// Runs the context until `until` holds or the time is up; false on time-out.
template <class Until>
bool run_until(GMainContext* context, Clock::time_point end, const std::atomic<bool>* stopped, Until until) {
  while (!until()) {
    if (stopped && *stopped) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    GSource* tick = g_timeout_source_new(static_cast<guint>(left));
    g_source_set_callback(tick, on_tick, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace

std::expected<std::vector<FoundService>, BrowseError> browse_services(const std::vector<std::string>& types,
                                                                     std::chrono::milliseconds window,
                                                                     std::stop_token stop) {
  Browse b;
  b.types = &types;
  b.deadline = Clock::now() + window;
  b.context = g_main_context_new();
  b.cancel = g_cancellable_new();
  g_main_context_push_thread_default(b.context);

  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) {
    b.unavailable = true;
  } else {
    ++b.pending;
    g_dbus_connection_new_for_address(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, b.cancel,
                                      on_connected, &b);
    g_free(address);
  }

  std::atomic<bool> stopped{false};
  {
    std::stop_callback wake(stop, [&] {
      stopped = true;
      g_main_context_wakeup(b.context);
    });
    run_until(b.context, b.deadline, &stopped, [&] { return b.done(); });
  }
  const bool browsed = b.browsing() && !b.failed;

  // Wind down: the calls still under way end as cancelled, then the
  // connection is closed; both report back on this context.
  g_cancellable_cancel(b.cancel);
  const auto end = Clock::now() + wind_down;
  run_until(b.context, end, nullptr, [&] { return b.pending == 0; });
  if (b.bus) {
    if (b.subscription != 0) g_dbus_connection_signal_unsubscribe(b.bus, b.subscription);
    if (b.pending == 0) {
      ++b.pending;
      g_dbus_connection_close(b.bus, nullptr, on_closed, &b);
      run_until(b.context, end, nullptr, [&] { return b.pending == 0; });
    }
  }
  // A report that did not come back in time stays queued on this context and
  // is never run: the context is not iterated again.
  if (b.bus) g_object_unref(b.bus);
  g_object_unref(b.cancel);
  g_main_context_pop_thread_default(b.context);
  g_main_context_unref(b.context);

  if (!browsed) return std::unexpected(b.failed ? BrowseError::failed : BrowseError::unavailable);
  std::vector<FoundService> out;
  out.reserve(b.found.size());
  for (auto& [instance, service] : b.found) out.push_back(std::move(service));
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

}  // namespace zorv::platform
