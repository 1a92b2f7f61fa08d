// A stand-in for adb that simulates one or more phones kept in a JSON state
// file. See README.md beside this file for the state format and the faults.
//
// The state file is $ZORV_FAKE_ADB_STATE, else fake-phone.json beside the
// program (as it was called, argv[0]). Every call is appended to the state
// file's name + ".log", one JSON object per line.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "state_file.hpp"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// What one simulated call will print and return. Commands fill it in rather than printing, so main
// can release the state lock and mix in a fault's output before any byte is written.
struct Outcome {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// ---------------------------------------------------------------- state file

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  ~StateFile() { unlock(); }

  // Loads the state under an exclusive lock held until unlock().
  bool load(json& state) {
    // The descriptor stays open after this returns, because the lock has to cover the whole read,
    // change and save; another call could otherwise overwrite the change with state it had read
    // earlier.
    fd_ = zorv::fake_state::lock(path_);
    if (fd_ < 0) return false;
    // The third argument turns parse exceptions off, so broken JSON arrives as a discarded value
    // and load fails like it does for a file that isn't an object. The lock is still held then,
    // until the destructor runs.
    state = json::parse(zorv::fake_state::read(fd_), nullptr, false);
    if (state.is_discarded() || !state.is_object()) return false;
    loaded_ = state;
    return true;
  }

  // Writes the state back when the call changed it.
  void save(const json& state) {
    // Comparing with the copy taken in load keeps calls that only read, such as "version", from
    // rewriting the file. Saving does not release the lock; unlock or the destructor does.
    if (fd_ < 0 || state == loaded_) return;
    zorv::fake_state::replace(path_, state.dump(2) + "\n");
  }

  void unlock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      // Resetting the descriptor makes a second unlock harmless, which matters because the
      // destructor calls it again.
      fd_ = -1;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  json loaded_;
};

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are joined into milliseconds, so 2 s and 500000000 ns give 2500.0. The
  // monotonic clock does not jump when the wall clock is set, so times from separate calls in one
  // log can be subtracted.
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The descriptors open in this process, in ascending order, without the one
// that reads the list.
std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Skips "." and "..", which are not numbers and would make std::stoi throw.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    // Reading the directory itself needs a descriptor, which would otherwise show up as one
    // inherited from the caller.
    if (fd != ::dirfd(dir)) out.push_back(fd);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

void append_log(const std::string& path, const Args& args, const std::optional<std::string>& input,
                const std::vector<int>& inherited) {
  json line = {{"args", args},
               {"input", input ? json(*input) : json(nullptr)},
               {"t_ms", monotonic_ms()},
               {"pid", ::getpid()},
               {"pgid", ::getpgrp()},
               {"fds", inherited}};
  // The indent of -1 keeps the object on one line. The replace handler swaps invalid UTF-8 in an
  // argument or the input for a replacement character, where the default handler would throw and
  // the call would go unlogged.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // O_APPEND places each write at the current end of the file, and the line goes out in one write,
  // so calls running at the same time don't overwrite each other's lines. A log that can't be
  // opened is skipped and the call goes on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // A pipe may take only part of the data, so the loop continues from the offset reached. An
    // interrupted write is tried again; another error ends the output quietly, for instance when
    // the reader has gone.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Sends the requested number of bytes in blocks of at most 65536, so a huge flood needs little
// memory: 100000 bytes go out as 65536 and then 34464.
void flood(int fd, long long bytes) {
  std::string block(65536, 'x');
  while (bytes > 0) {
    auto n = static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(block.size())));
    write_all(fd, std::string_view(block.data(), n));
    bytes -= static_cast<long long>(n);
  }
}

// Lets a fault in the JSON file carry bytes that JSON text can't hold. Each pair of digits becomes
// one byte, so "4f4b" gives "OK"; an odd last digit is dropped, and a pair that doesn't start with
// a hex digit makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string str(const json& obj, const char* key, const std::string& fallback = "") {
  // The contains check must come first, since operator[] on a const object requires the key to
  // exist. A member of another type, null included, counts as missing and gives the fallback.
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return fallback;
}

// ---------------------------------------------------------------- devices

struct Entry {
  // Index into the state's "phones" array, not a copy of the phone, so that callers can reach the
  // stored object and change it.
  std::size_t phone;
  std::string serial;
  std::string status;  // device, offline, unauthorized, no_permissions
  bool usb;
};

// Flattens the phones into one entry per transport: a phone's USB serial first, then its
// connections in stored order. A phone on both USB and Wi-Fi thus gives two entries with the same
// index, and one with neither gives none.
std::vector<Entry> entries(const json& state) {
  std::vector<Entry> out;
  const json& phones = state.value("phones", json::array());
  for (std::size_t i = 0; i < phones.size(); ++i) {
    const json& p = phones[i];
    const std::string status = str(p, "status", "device");
    if (p.contains("usb_serial") && p["usb_serial"].is_string()) {
      out.push_back({i, p["usb_serial"].get<std::string>(), status, true});
    }
    for (const auto& c : p.value("connections", json::array())) {
      if (c.is_string()) {
        out.push_back({i, c.get<std::string>(), status, false});
      } else if (c.is_object()) {
        // A connection stored as an object can have its own status, so one transport can be
        // offline while the rest work. Without one it takes the phone's status, as a plain string
        // does.
        out.push_back({i, str(c, "serial"), str(c, "status", status), false});
      }
    }
  }
  return out;
}

std::string prop(const json& phone, const std::string& key, const std::string& fallback = "") {
  return str(phone.value("props", json::object()), key.c_str(), fallback);
}

std::string underscored(std::string s) {
  for (char& c : s) {
    // The fields of the long listing are separated by spaces, so a model such as "Pixel 7 Pro" has
    // to become "Pixel_7_Pro". The cast is needed because isalnum is undefined for negative char
    // values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

std::string pad22(const std::string& s) {
  std::string out = s;
  // Guards the subtraction, which is unsigned and would wrap for a serial longer than 22
  // characters. Such a serial is returned unchanged.
  if (out.size() < 22) out.append(22 - out.size(), ' ');
  return out;
}

Outcome list_devices(const json& state, bool long_form) {
  Outcome o;
  o.out = "List of devices attached\n";
  int transport = 1;
  int usb_port = 1;
  for (const auto& e : entries(state)) {
    const json& phone = state["phones"][e.phone];
    std::string state_text = e.status;
    if (e.status == "no_permissions") {
      state_text =
          "no permissions (user zorv is not in the plugdev group); see "
          "[http://developer.android.com/tools/device.html]";
    }
    if (!long_form) {
      o.out += e.serial + "\t" + state_text + "\n";
      ++transport;
      continue;
    }
    std::string line = pad22(e.serial) + " " + state_text;
    // Only USB entries get a port, numbered in listing order. An emulator's serial is listed
    // without one even when it is stored as a USB serial.
    if (e.usb && !e.serial.starts_with("emulator-")) line += " usb:1-" + std::to_string(usb_port++);
    // Product, model and device come from the phone's properties and are shown only for a usable
    // phone; an offline or unauthorized one goes straight to its transport id.
    if (e.status == "device") {
      line += " product:" + prop(phone, "ro.product.name", "generic");
      line += " model:" + underscored(prop(phone, "ro.product.model", "Android"));
      line += " device:" + prop(phone, "ro.product.device", "generic");
    }
    line += " transport_id:" + std::to_string(transport++);
    o.out += line + "\n";
  }
  o.out += "\n";
  return o;
}

// ---------------------------------------------------------------- shell

std::vector<std::string> words_of(const Args& args) {
  std::string joined;
  // Joining and splitting again makes "shell 'getprop x'" and "shell getprop x" the same command.
  // Quotes are not interpreted: a quoted value with a space in it becomes two words.
  for (const auto& a : args) joined += a + " ";
  std::istringstream in(joined);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string activity_settings(const json& phone) {
  std::string out = "ACTIVITY MANAGER SETTINGS (dumpsys activity settings) activity_manager_constants:\n";
  out += "  max_cached_processes=32\n  background_settle_time=60000\n";
  // The phone's "runtime_limit" decides the max_phantom_processes line. Missing or "follow" takes
  // the device_config value, else 32; a number or another string is printed as it stands; null
  // leaves the line out, as on a phone that doesn't report the setting.
  json limit = phone.contains("runtime_limit") ? phone["runtime_limit"] : json("follow");
  std::string value;
  if (limit.is_string() && limit == "follow") {
    value = "32";
    const json& dc = phone.value("device_config", json::object());
    if (dc.contains("activity_manager") && dc["activity_manager"].contains("max_phantom_processes")) {
      value = dc["activity_manager"]["max_phantom_processes"].get<std::string>();
    }
  } else if (limit.is_number_integer()) {
    value = std::to_string(limit.get<long long>());
  } else if (limit.is_string()) {
    value = limit.get<std::string>();
  }
  if (!limit.is_null()) out += "  max_phantom_processes=" + value + "\n";
  out += "  fgservice_min_shown_time=2000\n";
  return out;
}

// `settings` and `device_config`: name=value pairs by namespace, kept in the
// phone's member of the command's name. They differ only in what a delete
// prints and in that `settings` also lists a namespace.
Outcome run_store_command(json& phone, const std::vector<std::string>& w) {
  Outcome o;
  const bool settings = w[0] == "settings";
  // The caller has checked that there are at least three words, so w[1] and w[2] exist. The
  // reference points into the state, so a put or delete is kept when main saves.
  json& ns = phone[w[0]][w[2]];
  // A namespace comes into being on first use, even by a get, which then prints "null" for the
  // missing name.
  if (!ns.is_object()) ns = json::object();
  if (w[1] == "get" && w.size() >= 4) {
    o.out = (ns.contains(w[3]) ? ns[w[3]].get<std::string>() : "null") + "\n";
  } else if (w[1] == "put" && w.size() >= 5) {
    ns[w[3]] = w[4];
  } else if (w[1] == "delete" && w.size() >= 4) {
    // Erasing by key returns how many members went, 0 or 1, which "settings" reports as its row
    // count. The device_config text is the same in both cases.
    const auto deleted = ns.erase(w[3]);
    o.out = settings ? "Deleted " + std::to_string(deleted) + " rows\n"
                     : "Successfully deleted " + w[2] + "/" + w[3] + "\n";
  } else if (settings && w[1] == "list") {
    for (auto& [k, v] : ns.items()) o.out += k + "=" + v.get<std::string>() + "\n";
  } else {
    o.err = "Invalid command: " + w[1] + "\n";
    o.exit_code = 1;
  }
  return o;
}

Outcome run_shell_command(json& phone, const std::vector<std::string>& w) {
  Outcome o;
  // Gives an empty string past the end, so the checks below can look at a word without testing the
  // length first.
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (w.empty()) {
    o.err = "interactive shells are not simulated\n";
    o.exit_code = 1;
    return o;
  }
  const std::string& cmd = w[0];
  if (cmd == "getprop") {
    if (w.size() == 1) {
      for (auto& [k, v] : phone.value("props", json::object()).items()) {
        o.out += "[" + k + "]: [" + v.get<std::string>() + "]\n";
      }
    } else {
      // An unknown property prints an empty line and still succeeds, so a caller can't tell it
      // from an empty one.
      o.out = prop(phone, w[1]) + "\n";
    }
    return o;
  }
  if ((cmd == "settings" || cmd == "device_config") && w.size() >= 3) return run_store_command(phone, w);
  if (cmd == "dumpsys") {
    if (arg(1) == "deviceidle" && arg(2) == "whitelist") {
      json& list = phone["deviceidle"];
      if (!list.is_array()) list = json::array();
      // With no package named this is a query and lists the stored entries. Otherwise each further
      // word is a change, applied in order, so one call can add and remove several packages.
      if (w.size() == 3) {
        for (const auto& e : list) o.out += e.get<std::string>() + "\n";
        return o;
      }
      for (std::size_t i = 3; i < w.size(); ++i) {
        const std::string pkg = w[i].substr(1);
        // The comma after the package keeps "com.a" from matching "com.ab". Only entries starting
        // with "user," match, so entries of another kind survive a removal.
        auto is_user_entry = [&](const json& e) { return e.get<std::string>().starts_with("user," + pkg + ","); };
        if (w[i].starts_with("+")) {
          // Adding a package twice leaves one entry, though "Added" is printed both times. The uid
          // comes from the phone's "uids", else 10234.
          if (std::none_of(list.begin(), list.end(), is_user_entry)) {
            long long uid = phone.value("uids", json::object()).value(pkg, 10234LL);
            list.push_back("user," + pkg + "," + std::to_string(uid));
          }
          o.out += "Added: " + pkg + "\n";
        } else if (w[i].starts_with("-")) {
          // The entries to keep are gathered in a new array because erasing from the list while
          // looping over it would invalidate the loop's iterators.
          json kept = json::array();
          for (const auto& e : list) {
            if (!is_user_entry(e)) kept.push_back(e);
          }
          list = kept;
          o.out += "Removed: " + pkg + "\n";
        }
      }
      return o;
    }
    if (arg(1) == "activity" && arg(2) == "settings") {
      o.out = activity_settings(phone);
      return o;
    }
    o.out = "DUMP OF SERVICE " + arg(1) + ":\n";
    return o;
  }
  // Position of the verb: 2 for "cmd appops get PKG", 1 for "appops get PKG". Zero means this is
  // not an appops call, as word 0 is the command itself.
  std::size_t at = 0;
  if (cmd == "cmd" && arg(1) == "appops") at = 2;
  if (cmd == "appops") at = 1;
  if (at != 0) {
    const std::string verb = arg(at), pkg = arg(at + 1), op = arg(at + 2);
    json& ops = phone["appops"][pkg];
    if (!ops.is_object()) ops = json::object();
    if (verb == "get") {
      // There are three answers: the named operation's mode, all stored modes when no operation is
      // named, or the "No operations." text when nothing fits. That text also covers a named
      // operation that was never set.
      if (!op.empty() && ops.contains(op)) {
        o.out = op + ": " + ops[op].get<std::string>() + "\n";
      } else if (op.empty() && !ops.empty()) {
        for (auto& [k, v] : ops.items()) o.out += k + ": " + v.get<std::string>() + "\n";
      } else {
        o.out = "No operations.\nDefault mode: " + str(phone, "appops_default", "allow") + "\n";
      }
    } else if (verb == "set" && !op.empty() && !arg(at + 3).empty()) {
      ops[op] = arg(at + 3);
    } else {
      o.err = "Error: unknown command\n";
      o.exit_code = 255;
    }
    return o;
  }
  if (cmd == "pm" && arg(1) == "path") {
    const json& pkgs = phone.value("packages", json::object());
    if (pkgs.contains(arg(2))) {
      o.out = "package:" + pkgs[arg(2)].get<std::string>() + "\n";
    } else {
      // An unknown package is reported by the exit code alone, with no output.
      o.exit_code = 1;
    }
    return o;
  }
  if (cmd == "pm" && arg(1) == "list" && arg(2) == "packages") {
    for (auto& [k, v] : phone.value("packages", json::object()).items()) o.out += "package:" + k + "\n";
    return o;
  }
  if (cmd == "am" && arg(1) == "start") {
    std::string act, dat, cmp;
    bool clear_top = false;
    for (std::size_t i = 2; i < w.size(); ++i) {
      // The value is taken by stepping i inside the branch, so it isn't read as an option itself.
      // An option at the very end gets an empty value, which the line printed below leaves out.
      if (w[i] == "-a") act = arg(++i);
      else if (w[i] == "-d") dat = arg(++i);
      else if (w[i] == "-n") cmp = arg(++i);
      else if (w[i] == "--activity-clear-top") clear_top = true;
    }
    std::string intent = "Starting: Intent {";
    if (!act.empty()) intent += " act=" + act;
    if (!dat.empty()) intent += " dat=" + dat;
    if (clear_top) intent += " flg=0x4000000";
    if (!cmp.empty()) intent += " cmp=" + cmp;
    o.out = intent + " }\n";
    std::vector<std::string> rest(w.begin() + 2, w.end());
    // Records the words after "am start" so that a test can see in the state what was opened.
    // push_back turns the missing member into an array the first time.
    phone["activity_starts"].push_back(rest);
    return o;
  }
  o.err = "/system/bin/sh: " + cmd + ": inaccessible or not found\n";
  o.exit_code = 127;
  return o;
}

// ---------------------------------------------------------------- commands

const char* unauthorized_text =
    "error: device unauthorized.\n"
    "This adb server's $ADB_VENDOR_KEYS is not set\n"
    "Try 'adb kill-server' if that seems wrong.\n"
    "Otherwise check for a confirmation dialog on your device.\n";

// What adb's client prints for every failed pairing (wrong code, nothing
// listening, a dropped connection); the server's own reason never reaches it.
const char* pair_fault = "error: protocol fault (couldn't read status message): Success\n";

// Finds the phone an `-s` serial (or the only entry) names; fills `o` with
// adb's complaint when there is none or it is not usable.
std::optional<Entry> target(const json& state, const std::optional<std::string>& serial, Outcome& o) {
  auto all = entries(state);
  std::optional<Entry> found;
  if (serial) {
    for (const auto& e : all) {
      if (e.serial == *serial) {
        found = e;
        break;
      }
    }
    if (!found) {
      o.err = "adb: device '" + *serial + "' not found\n";
      o.exit_code = 1;
      return std::nullopt;
    }
  } else if (all.size() == 1) {
    found = all.front();
  } else {
    o.err = all.empty() ? "adb: no devices/emulators found\n" : "error: more than one device/emulator\n";
    o.exit_code = 1;
    return std::nullopt;
  }
  if (found->status == "offline") {
    o.err = "adb: device offline\n";
    o.exit_code = 1;
    return std::nullopt;
  }
  if (found->status == "unauthorized") {
    o.err = unauthorized_text;
    o.exit_code = 1;
    return std::nullopt;
  }
  if (found->status == "no_permissions") {
    o.err = "error: insufficient permissions for device: user in plugdev group; are your udev rules wrong?\n";
    o.exit_code = 1;
    return std::nullopt;
  }
  return found;
}

void add_connection(json& phone, const std::string& serial) {
  json& list = phone["connections"];
  if (!list.is_array()) list = json::array();
  // Appends without looking for the same serial, so "connect" asks connected() first.
  list.push_back(serial);
}

bool connected(const json& phone, const std::string& serial) {
  for (const auto& c : phone.value("connections", json::array())) {
    if ((c.is_string() && c == serial) || (c.is_object() && str(c, "serial") == serial)) return true;
  }
  return false;
}

Outcome run_command(json& state, const Args& args, const std::optional<std::string>& input) {
  Outcome o;
  std::optional<std::string> serial;
  std::size_t i = 0;
  // Consumes the global options before the command. Only -s is kept; -t, -H and -P are dropped
  // with their values. An option lacking its value ends the loop and is then treated as the
  // command.
  while (i < args.size()) {
    if (args[i] == "-s" && i + 1 < args.size()) {
      serial = args[i + 1];
      i += 2;
    } else if ((args[i] == "-t" || args[i] == "-H" || args[i] == "-P") && i + 1 < args.size()) {
      i += 2;
    } else if (args[i] == "-d" || args[i] == "-e" || args[i] == "-a") {
      ++i;
    } else {
      break;
    }
  }
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  auto arg = [&](std::size_t k) { return k < rest.size() ? rest[k] : std::string(); };
  const std::string cmd = arg(0);

  if (cmd.empty()) {
    o.err = "adb: usage: no command\n";
    o.exit_code = 1;
    return o;
  }
  if (cmd == "version") {
    o.out = "Android Debug Bridge version 1.0.41\nVersion 34.0.5-fake\n";
    return o;
  }
  // A missing member counts as a running server. The start notice goes into o.err, and the
  // commands below have to carry it along when they build their own Outcome; "version" returns
  // before this point and never starts the server.
  if (state.value("server_running", true) == false) {
    o.err = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
    state["server_running"] = true;
  }
  if (cmd == "kill-server") {
    state["server_running"] = false;
    // The server was perhaps only just marked as started above, so the notice is dropped again.
    o.err.clear();
    return o;
  }
  if (cmd == "start-server") return o;
  if (cmd == "devices") {
    Outcome d = list_devices(state, arg(1) == "-l");
    d.err = o.err;
    return d;
  }
  if (cmd == "mdns") {
    if (arg(1) == "services") {
      o.out = "List of discovered mdns services\n";
      for (const auto& s : state.value("services", json::array())) {
        o.out += str(s, "name") + "\t" + str(s, "type") + "\t" + str(s, "address") + "\n";
      }
    } else if (arg(1) == "check") {
      o.out = "mdns daemon version [fake]\n";
    } else {
      o.err = "adb: unknown mdns command\n";
      o.exit_code = 1;
    }
    return o;
  }
  if (cmd == "connect") {
    std::string address = arg(1);
    if (address.empty()) {
      o.err = "adb: usage: adb connect HOST[:PORT]\n";
      o.exit_code = 1;
      return o;
    }
    if (address.find(':') == std::string::npos) address += ":5555";
    json& phones = state["phones"];
    for (auto& phone : phones) {
      bool accepts = false;
      if (phone.contains("tcpip_port") && phone["tcpip_port"].is_number_integer()) {
        // Two things let a phone accept an address: its wifi_ip with the port last set by "tcpip",
        // or a listing in "connect_addresses". Setting the port to null in "usb" closes the first
        // way.
        accepts = str(phone, "wifi_ip") + ":" + std::to_string(phone["tcpip_port"].get<int>()) == address;
      }
      for (const auto& a : phone.value("connect_addresses", json::array())) accepts = accepts || a == address;
      if (!accepts) continue;
      if (phone.value("refuse_auth", false)) {
        // A refusal here, like the failed connection at the end, leaves the exit code at 0, so a
        // caller has to read the text to learn the result.
        o.out = "failed to authenticate to " + address + "\n";
        return o;
      }
      if (connected(phone, address)) {
        o.out = "already connected to " + address + "\n";
      } else {
        add_connection(phone, address);
        o.out = "connected to " + address + "\n";
      }
      return o;
    }
    o.out = "failed to connect to '" + address + "': Connection refused\n";
    return o;
  }
  if (cmd == "disconnect") {
    for (auto& phone : state["phones"]) {
      json kept = json::array();
      for (const auto& c : phone.value("connections", json::array())) {
        const std::string s = c.is_string() ? c.get<std::string>() : str(c, "serial");
        // Without an address nothing is kept, which disconnects every phone. With one, the
        // connections of all phones are filtered by that exact serial.
        if (!arg(1).empty() && s != arg(1)) kept.push_back(c);
      }
      phone["connections"] = kept;
    }
    o.out = arg(1).empty() ? "disconnected everything\n" : "disconnected " + arg(1) + "\n";
    return o;
  }
  if (cmd == "pair") {
    const std::string address = arg(1);
    // The code comes from the command line when given there, else from the line main read from
    // stdin. No input at all counts as an empty code.
    const std::string code = rest.size() > 2 ? rest[2] : input.value_or("");
    if (rest.size() <= 2) o.out = "Enter pairing code: ";
    for (const auto& p : state.value("pairings", json::array())) {
      if (str(p, "address") != address) continue;
      // The first pairing with this address decides: a wrong code fails at once, without trying
      // later entries for the same address.
      if (str(p, "code") != code) {
        o.err = pair_fault;
        o.exit_code = 1;
        return o;
      }
      o.out += "Successfully paired to " + address + " [guid=" + str(p, "guid") + "]\n";
      if (p.contains("auto_connect")) {
        const json& ac = p["auto_connect"];
        auto index = ac.value("phone", 0);
        json& phones = state["phones"];
        // On a match the phone can also appear as connected, without a separate "connect". An
        // index outside the phones array is ignored.
        if (index >= 0 && static_cast<std::size_t>(index) < phones.size()) {
          add_connection(phones[static_cast<std::size_t>(index)], str(ac, "serial"));
        }
      }
      return o;
    }
    o.err = pair_fault;
    o.exit_code = 1;
    return o;
  }

  // Commands addressed to one phone.
  if (cmd == "shell" || cmd == "tcpip" || cmd == "usb" || cmd == "get-serialno" || cmd == "get-state") {
    // target() overwrites o.err on failure, so the server notice is set aside first and put back
    // in front of the complaint.
    std::string notices = o.err;
    auto e = target(state, serial, o);
    if (!e) {
      o.err = notices + o.err;
      return o;
    }
    json& phone = state["phones"][e->phone];
    if (cmd == "shell") {
      Outcome s = run_shell_command(phone, words_of(Args(rest.begin() + 1, rest.end())));
      s.err = notices + s.err;
      return s;
    }
    if (cmd == "tcpip") {
      // atoi gives 0 for a missing or non-numeric port, so the check below rejects those together
      // with negative ones.
      int port = std::atoi(arg(1).c_str());
      if (port <= 0) {
        o.err = notices + "error: invalid port\n";
        o.exit_code = 1;
        return o;
      }
      phone["tcpip_port"] = port;
      o.out = "restarting in TCP mode port: " + std::to_string(port) + "\n";
      return o;
    }
    if (cmd == "usb") {
      const std::string ip = str(phone, "wifi_ip");
      phone["tcpip_port"] = nullptr;
      json kept = json::array();
      for (const auto& c : phone.value("connections", json::array())) {
        const std::string s = c.is_string() ? c.get<std::string>() : str(c, "serial");
        // Going back to USB drops the Wi-Fi connections, known by their address. The colon keeps
        // an address ending in .1 from matching one ending in .12; with no wifi_ip stored, all
        // connections stay.
        if (ip.empty() || !s.starts_with(ip + ":")) kept.push_back(c);
      }
      phone["connections"] = kept;
      o.out = "restarting in USB mode\n";
      return o;
    }
    if (cmd == "get-serialno") {
      o.out = e->serial + "\n";
      return o;
    }
    o.out = e->status + "\n";
    return o;
  }
  o.err += "adb: unknown command " + cmd + "\n";
  o.exit_code = 1;
  return o;
}

// ---------------------------------------------------------------- faults

bool fault_matches(const json& fault, const Args& args) {
  for (const auto& word : fault.value("when", json::array())) {
    if (std::find(args.begin(), args.end(), word.get<std::string>()) == args.end()) return false;
  }
  if (fault.contains("serial")) {
    auto it = std::find(args.begin(), args.end(), "-s");
    if (it == args.end() || it + 1 == args.end() || *(it + 1) != fault["serial"].get<std::string>()) return false;
  }
  return true;
}

// A `vanish` fault: the phone the call names with -s goes away. "offline"
// leaves it listed offline on every transport (a Wi-Fi drop, its daemon
// killed), "gone" takes it off the list (the cable pulled).
void vanish(json& state, const Args& args, const std::string& how) {
  auto it = std::find(args.begin(), args.end(), "-s");
  if (it == args.end() || it + 1 == args.end()) return;
  for (const auto& e : entries(state)) {
    if (e.serial != *(it + 1)) continue;
    json& phone = state["phones"][e.phone];
    if (how == "gone") {
      phone.erase("usb_serial");
      phone["connections"] = json::array();
    } else {
      phone["status"] = "offline";
      if (phone.contains("connections") && phone["connections"].is_array()) {
        for (auto& c : phone["connections"]) {
          // Connections stored as strings follow the phone's status, but an object's own status
          // would win over it and stay usable, so it is changed too.
          if (c.is_object()) c["status"] = "offline";
        }
      }
    }
    return;
  }
}

// The first fault that matches and is due, its counter advanced; null when none.
json pick_fault(json& state, const Args& args) {
  if (!state.contains("faults")) return nullptr;
  for (auto& fault : state["faults"]) {
    if (!fault_matches(fault, args)) continue;
    long long seen = fault.value("seen", 0LL);
    // Counted for every match, also one that is skipped or used up. With skip 1 and times 2, the
    // first call passes (0 < 1), the second and third fire, and the fourth passes because 3 - 1 >=
    // 2. A match that isn't due leaves the search open for later faults.
    fault["seen"] = seen + 1;
    long long skip = fault.value("skip", 0LL);
    if (seen < skip) continue;
    if (fault.contains("times") && seen - skip >= fault["times"].get<long long>()) continue;
    return fault;
  }
  return nullptr;
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string read_line_from_stdin() {
  std::string line;
  char c;
  // Reads one byte at a time so that nothing after the newline is taken from the pipe. End of
  // input also ends the line.
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') break;
    line += c;
  }
  return line;
}

std::string read_all_stdin() {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to run before the state file or the log is opened, so that the list holds only what the
  // caller passed on.
  const std::vector<int> inherited = open_descriptors();
  Args args(argv + 1, argv + argc);
  std::string state_path;
  if (const char* env = std::getenv("ZORV_FAKE_ADB_STATE"); env != nullptr && *env != '\0') {
    state_path = env;
  } else {
    state_path = (std::filesystem::path(argv[0]).parent_path() / "fake-phone.json").string();
  }

  json state;
  json fault;
  {
    StateFile file(state_path);
    if (!file.load(state)) {
      std::fprintf(stderr, "fake adb: cannot read the state file %s\n", state_path.c_str());
      return 2;
    }
    // Choosing the fault and saving its counter happen under one lock, so two calls at once can't
    // take the same turn. The block then ends and frees the lock, because the delays and hangs
    // below would otherwise stall all other calls.
    fault = pick_fault(state, args);
    // The change is saved before the command runs, so this same call already finds its phone
    // offline or gone.
    if (fault.is_object() && fault.contains("vanish")) vanish(state, args, fault["vanish"].get<std::string>());
    file.save(state);
  }

  const bool is_pair = !args.empty() && args[0] == "pair";
  std::optional<std::string> input;
  if (fault.is_object() && fault.value("ignore_input", false)) {
    ::close(STDIN_FILENO);
  } else if (fault.is_object() && fault.value("read_stdin", false)) {
    input = read_all_stdin();
  } else if (is_pair && args.size() <= 2) {
    input = read_line_from_stdin();
  }
  // Logged before the delay, hang or crash, so a call that never finishes still leaves its line.
  // The input has to be read before this to be part of it.
  append_log(state_path + ".log", args, input, inherited);

  if (fault.is_object()) {
    if (auto ms = fault.value("delay_ms", 0LL); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (fault.value("grandchild", false)) {
      // Leaves a process behind that holds the output pipes open.
      if (::fork() == 0) sleep_forever();
      // By default the parent ends here with success while its child lives on. When this is false,
      // the call goes on normally with the child still holding the pipes.
      if (fault.value("exit_after_grandchild", true)) return 0;
    }
    if (fault.value("hang", false)) sleep_forever();
    if (fault.value("crash", false)) {
      // A core size limit of zero keeps the deliberate crash from leaving a core file. The default
      // action is restored next because an ignored signal stays ignored across exec.
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      std::signal(SIGSEGV, SIG_DFL);
      std::raise(SIGSEGV);
    }
  }

  // A fault that supplies output or an exit code stands in for the command, which then doesn't run
  // and changes no state. With "pass" the command runs and the fault's text is added after its
  // own. A fault with only a delay doesn't replace anything.
  const bool replaces = fault.is_object() && !fault.value("pass", false) &&
                        (fault.contains("stdout") || fault.contains("stdout_hex") || fault.contains("stderr") ||
                         fault.contains("exit_code") || fault.contains("flood_stdout") ||
                         fault.contains("flood_stderr"));
  Outcome o;
  if (!replaces) {
    StateFile file(state_path);
    // Loaded afresh, since other calls may have changed the state while this one waited without
    // the lock.
    if (!file.load(state)) return 2;
    o = run_command(state, args, input);
    // With "ignore_write" the command reports success but its change is lost, so a later read
    // shows the old value.
    if (!(fault.is_object() && fault.value("ignore_write", false))) file.save(state);
  }
  if (fault.is_object()) {
    o.out += str(fault, "stdout") + from_hex(str(fault, "stdout_hex"));
    o.err += str(fault, "stderr");
    if (fault.contains("exit_code")) o.exit_code = fault["exit_code"].get<int>();
  }
  // The lock is already free here, so a caller slow to empty the pipe holds up only this call.
  write_all(STDOUT_FILENO, o.out);
  write_all(STDERR_FILENO, o.err);
  if (fault.is_object()) {
    // The stdout flood must be taken in full before the one on stderr starts, so a caller that
    // reads only stderr leaves this call blocked once the pipe is full.
    if (auto n = fault.value("flood_stdout", 0LL); n > 0) flood(STDOUT_FILENO, n);
    if (auto n = fault.value("flood_stderr", 0LL); n > 0) flood(STDERR_FILENO, n);
  }
  return o.exit_code;
}
