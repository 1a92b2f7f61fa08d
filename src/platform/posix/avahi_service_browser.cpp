// Browsing through Avahi's client library: one private connection to the
// daemon on the system bus per browse, a simple poll loop on the calling
// thread under the window's deadline, everything freed before returning.
#include "platform/service_browser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

namespace zorv::platform {
namespace {

// Declared before the client in browse_services, the poll is destroyed after it, so the client can
// still take its watches and timeouts off the poll while it is freed.
struct PollFree {
  void operator()(AvahiSimplePoll* p) const { avahi_simple_poll_free(p); }
};
// Freeing the client frees its browsers and resolvers with it.
struct ClientFree {
  void operator()(AvahiClient* c) const { avahi_client_free(c); }
};

// The state of one browse, handed to each callback as userdata. The callbacks run on the thread
// that drives the poll loop, so these fields need no lock.
struct Browse {
  AvahiSimplePoll* poll = nullptr;
  std::size_t browsing = 0;                   // browsers that have not said "all for now"
  std::set<AvahiServiceResolver*> resolving;  // resolutions still under way
  std::vector<FoundService> found;
  bool failed = false;

  // With two types, browsing goes 2, 1, 0 as each browser reports; a resolution still in the set
  // then keeps the browse open until on_resolved erases it.
  bool done() const { return failed || (browsing == 0 && resolving.empty()); }
  void settle() {
    if (done()) avahi_simple_poll_quit(poll);
  }
};

// This can run inside avahi_client_new, before the caller has the client, so it touches only the
// Browse, whose poll must be set by then.
void on_client(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  if (state == AVAHI_CLIENT_FAILURE) {
    b->failed = true;
    b->settle();
  }
}

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                 const char* type, const char*, const char*, const AvahiAddress* address, uint16_t port,
                 AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  // A resolution that fails or times out adds nothing and does not fail the browse; it still has
  // to leave the set below, or done() would wait for it until the deadline.
  if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET && name && type) {
    char text[AVAHI_ADDRESS_STR_MAX];
    if (avahi_address_snprint(text, sizeof text, address)) b->found.push_back({name, type, text, port});
  }
  b->resolving.erase(r);
  avahi_service_resolver_free(r);
  b->settle();
}

void on_browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // IPv4 only; a resolution that cannot start leaves the instance out.
      if (auto* r = avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name,
                                               type, domain, AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                               on_resolved, b)) {
        b->resolving.insert(r);
      }
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      // The guard keeps the unsigned count from wrapping below zero.
      if (b->browsing > 0) --b->browsing;
      break;
    case AVAHI_BROWSER_FAILURE:
      b->failed = true;
      break;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
  }
  b->settle();
}

}  // namespace

std::expected<std::vector<FoundService>, BrowseError> browse_services(const std::vector<std::string>& types,
                                                                     std::chrono::milliseconds window,
                                                                     std::stop_token stop) {
  // Taken before connecting, so the time spent on setup counts against the window.
  const auto deadline = std::chrono::steady_clock::now() + window;
  std::unique_ptr<AvahiSimplePoll, PollFree> poll(avahi_simple_poll_new());
  if (!poll) return std::unexpected(BrowseError::failed);

  Browse b;
  b.poll = poll.get();
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL the client fails at once when there is no
  // daemon or no system bus.
  std::unique_ptr<AvahiClient, ClientFree> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0), on_client, &b, &error));
  if (!client) return std::unexpected(BrowseError::unavailable);

  for (const auto& type : types) {
    if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(), nullptr,
                                   static_cast<AvahiLookupFlags>(0), on_browsed, &b)) {
      return std::unexpected(BrowseError::failed);
    }
    // With no types the count stays 0, the loop below is skipped and the result is empty.
    ++b.browsing;
  }

  std::atomic<bool> stopped{false};
  // Runs on the thread that requests the stop, or right here if that has already happened, hence
  // the atomic. Its destructor waits for a running call, and being declared last it goes before
  // the poll it wakes.
  std::stop_callback wake(stop, [&] {
    stopped = true;
    avahi_simple_poll_wakeup(poll.get());
  });
  while (!b.done() && !stopped) {
    // Rounded up so that 0.4 ms left waits 1 ms instead of ending early. Zero or less must not
    // reach the poll, where a negative timeout means no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(left.count())) != 0) break;
  }
  // Reaching the deadline or a stop is no failure: what was resolved by then is returned.
  if (b.failed) return std::unexpected(BrowseError::failed);

  std::ranges::sort(b.found);
  const auto [first, last] = std::ranges::unique(b.found);
  b.found.erase(first, last);
  return std::move(b.found);
}

}  // namespace zorv::platform
