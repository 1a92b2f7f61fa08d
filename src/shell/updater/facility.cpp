/*
 * Serves the updater's four operations to a page. attach builds the Updater from the
 * configuration, or keeps the reason why it could not. check and both download operations go
 * through on_network, which moves them to the network pool under a deadline, while install is
 * marked async for the router. A check puts its record into the host's resource table and returns
 * the id; later calls name that id, and record() turns it back into the object.
 */
#include "shell/updater/facility.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/paths.hpp"
#include "platform/worker_pool.hpp"
#include "shell/facility_host.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/updater.hpp"

namespace zorv::updater {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds default_check_timeout{30000};
constexpr milliseconds default_download_timeout{600000};

// Extra request headers: a list of [name, value] pairs, or an object of names to values.
std::expected<std::vector<net::Header>, json> headers_arg(const shell::Call& call) {
  const auto& args = call.args();
  // end() stands both for arguments that are no object and for a missing key, so one test below
  // covers the two.
  const auto it = args.is_object() ? args.find("headers") : args.end();
  std::vector<net::Header> headers;
  if (it == args.end() || it->is_null()) return headers;
  const auto bad = [&] {
    return std::unexpected(json(shell::argument_message(
        call.name(), "headers", "expected a list of [name, value] pairs or an object of texts")));
  };
  if (it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return bad();
      headers.push_back({name, value.get<std::string>()});
    }
  } else if (it->is_array()) {
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return bad();
      headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
  } else {
    return bad();
  }
  return headers;
}

// A missing or null `timeout`, or arguments that are no object, give the fallback; an explicit 0
// is refused rather than read as no limit.
std::expected<milliseconds, json> timeout_arg(const shell::Call& call, milliseconds fallback) {
  const auto& args = call.args();
  if (!args.is_object() || !args.contains("timeout") || args["timeout"].is_null()) return fallback;
  auto value = call.arg<std::uint32_t>("timeout");
  if (!value) return std::unexpected(value.error());
  if (*value == 0) return std::unexpected(json(shell::argument_message(call.name(), "timeout", "must be above 0")));
  return milliseconds(*value);
}

// Must be owned by a shared_ptr, as make_updater_facility arranges, because operations() calls
// shared_from_this.
class UpdaterFacility : public shell::Facility, public std::enable_shared_from_this<UpdaterFacility> {
 public:
  UpdaterFacility(platform::WorkerPool& network, std::optional<std::filesystem::path> executable)
      : network_(network), executable_(std::move(executable)) {}

  std::string name() const override { return "updater"; }

  void attach(shell::FacilityHost& host) override {
    const auto& config = host.config();
    Settings settings;
    settings.endpoints = config.updater.endpoints;
    settings.pubkey = config.updater.pubkey;
    settings.require_signed_version = config.updater.require_signed_version;
    settings.current_version = config.version;
    // A path given at creation wins over the running program's. If neither is known the path stays
    // empty and the clean-up below is skipped.
    settings.executable = executable_ ? *executable_ : platform::executable_path().value_or(std::filesystem::path());
    // A release file that an install killed before its rename left beside the program.
    if (!settings.executable.empty()) static_cast<void>(remove_install_leftovers(settings.executable));
    // Made before the lock is taken, so the mutex covers just the storing of the result.
    auto made = Updater::make(std::move(settings));
    std::lock_guard lock(mutex_);
    if (made) {
      updater_ = std::move(*made);
    } else {
      unusable_ = made.error().message;
    }
  }

  std::vector<shell::FacilityOperation> operations() override {
    // The closures share ownership, so the facility lives as long as an operation that refers to
    // it.
    auto self = shared_from_this();
    // The flag is the async mark that route reads. The network operations are false because they
    // must start on the calling thread to read their limit, and then move themselves to the pool.
    return {
        {"check", false,
         [self](const shell::Call& call) {
           self->on_network(call, default_check_timeout,
                      [self](const shell::Call& c, milliseconds left) { self->check(c, left); });
         }},
        {"download", false,
         [self](const shell::Call& call) {
           self->on_network(call, default_download_timeout,
                      [self](const shell::Call& c, milliseconds left) { self->download(c, false, left); });
         }},
        {"install", true, [self](const shell::Call& call) { self->install(call); }},
        {"download_and_install", false,
         [self](const shell::Call& call) {
           self->on_network(call, default_download_timeout,
                      [self](const shell::Call& c, milliseconds left) { self->download(c, true, left); });
         }},
    };
  }

 private:
  // The answer of a call whose limit passed before the server answered.
  static void timed_out(const shell::Call& call) {
    // Goes through transport_error so that a call that ran out of time while queued gets that
    // function's timeout text.
    net::Error error;
    error.kind = net::ErrorKind::timeout;
    call.reject(json(transport_error(error).message));
  }

  // Runs `work` on the program's lane for network work with what is left of the call's
  // limit (the page's `timeout`, else `fallback`), counted from when the page
  // made the call; a call still waiting for a thread at its limit answers as
  // one that reached it. The limit is read here, on the main thread.
  void on_network(const shell::Call& call, milliseconds fallback,
                  std::function<void(const shell::Call&, milliseconds)> work) {
    auto limit = timeout_arg(call, fallback);
    if (!limit) return call.reject(limit.error());
    // Time spent queued counts against the limit: with 30000 ms and 12000 ms of waiting, the work
    // gets 18000 ms.
    const auto deadline = call.made() + *limit;
    call.spawn_on(
        network_, [work = std::move(work), deadline](const shell::Call& c) {
          // Rounded up, so a remainder below one millisecond becomes 1 and not a zero that would
          // read as expired.
          const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left <= milliseconds::zero()) return timed_out(c);
          work(c, left);
        },
        *limit, timed_out);
  }

  // The rejection goes out after the mutex is let go: answering takes the
  // application's lock, which other paths hold while they take this mutex.
  std::shared_ptr<Updater> updater(const shell::Call& call) {
    std::shared_ptr<Updater> up;
    std::string why;
    {
      std::lock_guard lock(mutex_);
      up = updater_;
      // The fixed text serves a call that comes before attach has stored either an updater or a
      // reason.
      if (!up) why = unusable_.empty() ? std::string("updater is not ready") : unusable_;
    }
    if (!up) call.reject(json(why));
    return up;
  }

  // The record the page names by `rid`, if this facility made it.
  std::shared_ptr<UpdateRecord> record(const shell::Call& call) {
    auto rid = call.arg<std::uint32_t>("rid");
    if (!rid) {
      call.reject(rid.error());
      return nullptr;
    }
    std::shared_ptr<UpdateRecord> found;
    // mutex_ is taken inside with_host here and in check. Taking the two in the opposite order
    // elsewhere could deadlock. If the function does not run, `found` stays null and the call is
    // rejected.
    call.with_host([&](shell::FacilityHost& host) {
      std::lock_guard lock(mutex_);
      const auto held = host.resources().find(*rid);
      const auto mine = records_.find(*rid);
      // The id must be present in both tables and lead to the same object. A closed record is
      // missing from the host's table, and an expired weak pointer locks to null, which differs
      // from the held one.
      if (held && mine != records_.end()) {
        auto record = mine->second.lock();
        if (record.get() == held.get()) found = std::move(record);
      }
    });
    if (!found) call.reject(json("resource id " + std::to_string(*rid) + " is invalid"));
    return found;
  }

  // Bad headers and an unusable updater are answered before a request is made. No update resolves
  // with null, while a failed check rejects.
  void check(const shell::Call& call, milliseconds timeout) {
    auto headers = headers_arg(call);
    if (!headers) return call.reject(headers.error());
    const auto up = updater(call);
    if (!up) return;
    auto found = up->check(*headers, timeout);
    if (!found) return call.reject(json(found.error().message));
    if (!*found) return call.resolve(nullptr);
    std::uint32_t rid = 0;
    const bool held = call.with_host([&](shell::FacilityHost& host) {
      std::lock_guard lock(mutex_);
      // Entries whose records are gone are swept here, where new ones are added, so the map does
      // not grow with each check.
      std::erase_if(records_, [](const auto& entry) { return entry.second.expired(); });
      rid = host.resources().add(*found);
      // Assignment rather than insertion, so an id that is handed out again replaces its stale
      // entry.
      records_[rid] = *found;
    });
    if (!held) return call.reject(json("no application"));
    call.resolve((*found)->info().to_json(rid));
  }

  // Runs on the network pool. Progress is optional: without `on_event`, or with null, the listener
  // sends nothing. The time limit goes to the download; the install that may follow is not given
  // one.
  void download(const shell::Call& call, bool then_install, milliseconds timeout) {
    const auto up = updater(call);
    if (!up) return;
    std::optional<std::uint64_t> channel;
    if (call.args().is_object() && call.args().contains("on_event") && !call.args()["on_event"].is_null()) {
      auto id = call.arg<std::uint64_t>("on_event");
      if (!id) return call.reject(id.error());
      channel = *id;
    }
    const auto found = record(call);
    if (!found) return;
    // Captures locals by reference, so it must not be called once this method has returned.
    const auto listener = [&](const DownloadEvent& event) {
      if (channel) call.send_to_callback(*channel, event.to_json());
    };
    if (auto done = up->download(*found, listener, timeout); !done) return call.reject(json(done.error().message));
    if (then_install) {
      if (auto done = up->install(*found); !done) return call.reject(json(done.error().message));
    }
    call.resolve(nullptr);
  }

  void install(const shell::Call& call) {
    const auto up = updater(call);
    if (!up) return;
    const auto found = record(call);
    if (!found) return;
    if (auto done = up->install(*found); !done) return call.reject(json(done.error().message));
    call.resolve(nullptr);
  }

  platform::WorkerPool& network_;
  std::optional<std::filesystem::path> executable_;
  // Guards updater_, unusable_ and records_.
  std::mutex mutex_;
  std::shared_ptr<Updater> updater_;
  std::string unusable_;
  // Weak, so this map does not keep a record alive once its other owners have let it go.
  std::map<std::uint32_t, std::weak_ptr<UpdateRecord>> records_;
};

}  // namespace

std::shared_ptr<shell::Facility> make_updater_facility(platform::WorkerPool& network,
                                                       std::optional<std::filesystem::path> executable) {
  return std::make_shared<UpdaterFacility>(network, std::move(executable));
}

}  // namespace zorv::updater
