/*
 * Plays the desktop's part for the install tests: reads and launches desktop entries through GLib,
 * then follows the started program over Xlib and waitpid. launch_entry yields the pid that
 * wait_for_window matches to a window, whose id goes to request_close or window_text_property, and
 * wait_for_child collects the exit. Those X calls open a connection each, while StartupMessages
 * keeps one for its lifetime and must exist before the launch whose messages it should catch.
 * Failures come back as nullopt, false, an empty list or an error text.
 */
#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gdesktopappinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace zorv::install_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Frees the key file on every early return; a copy would free it twice, so keep it a local.
struct KeyFile {
  GKeyFile* file = g_key_file_new();
  ~KeyFile() { g_key_file_free(file); }
};

// A window can go between listing it and asking about it (the program's
// helper windows come and go while it starts). Xlib's own handler ends the
// process on such an error; with this one the request just fails and the
// caller reads it as "no answer".
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

::Display* open_display(const std::string& name) {
  // The handler is process-wide, so a static initialiser sets it once, before the first connection
  // opens.
  static const bool installed = [] {
    XSetErrorHandler(ignore_x_error);
    return true;
  }();
  (void)installed;
  return XOpenDisplay(name.c_str());
}

// Closes the connection at scope end. The handle is null when the display can't be opened, so
// check it before any Xlib call.
struct Display {
  explicit Display(const std::string& name) : handle(open_display(name)) {}
  ~Display() {
    if (handle != nullptr) XCloseDisplay(handle);
  }
  ::Display* handle;
};

std::optional<unsigned long> window_pid(::Display* d, Window w) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  // A window without the property gives type None and zero items, which fails these checks and
  // leaves pid empty.
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      type == XA_CARDINAL && format == 32 && items == 1) {
    // Xlib hands over format 32 items as unsigned long, even where that is 64 bits wide.
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// Looks at the root's direct children only and stops at the first viewable one that carries the
// pid and a class hint.
std::optional<ClientWindow> find_window(::Display* d, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<ClientWindow> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    // An empty optional differs from any number, so windows without a pid are skipped too.
    if (window_pid(d, children[i]) != static_cast<unsigned long>(pid)) continue;
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint) == 0) continue;
    // Either name may be null and becomes an empty string; both are copied before XFree releases
    // them.
    found = ClientWindow{children[i], hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<std::string> entry_value(const fs::path& entry, const std::string& key, const std::string& locale) {
  KeyFile keys;
  // Without KEEP_TRANSLATIONS GLib may drop other languages' keys while loading, and a lookup of
  // Name[en] would depend on the test's locale.
  if (!g_key_file_load_from_file(keys.file, entry.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr)) return std::nullopt;
  const std::string name = locale.empty() ? key : key + "[" + locale + "]";
  gchar* value = g_key_file_get_string(keys.file, G_KEY_FILE_DESKTOP_GROUP, name.c_str(), nullptr);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

std::expected<std::vector<std::string>, std::string> entry_command(const fs::path& entry) {
  // GLib's own steps: the key's string value, split as a shell would.
  const auto line = entry_value(entry, "Exec");
  if (!line) return std::unexpected("no Exec line in " + entry.string());
  std::vector<std::string> out;
  gchar** argv = nullptr;
  GError* error = nullptr;
  // An empty or badly quoted line fails here, and GLib's message becomes the error.
  if (!g_shell_parse_argv(line->c_str(), nullptr, &argv, &error)) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected(why);
  }
  // As a launch expands field codes: "%%" is a literal "%".
  for (gchar** a = argv; *a != nullptr; ++a) {
    std::string arg(*a);
    // Searching on from at + 1 keeps the surviving "%" from pairing with the next one: "%%%%"
    // becomes "%%", not "%".
    for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
    out.push_back(std::move(arg));
  }
  g_strfreev(argv);
  return out;
}

std::expected<pid_t, std::string> launch_entry(const fs::path& entry,
                                               const std::map<std::string, std::optional<std::string>>& env) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return std::unexpected("GLib does not read " + entry.string() + " as an application");
  GAppLaunchContext* context = g_app_launch_context_new();
  // The changes go into the launch context, so the test's own environment stays as it is.
  for (const auto& [name, value] : env) {
    if (value) {
      g_app_launch_context_setenv(context, name.c_str(), value->c_str());
    } else {
      g_app_launch_context_unsetenv(context, name.c_str());
    }
  }
  pid_t pid = -1;
  GError* error = nullptr;
  const auto on_pid = +[](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<pid_t*>(out) = child; };
  // DO_NOT_REAP_CHILD keeps the program a direct child, which waitpid in wait_for_child needs;
  // on_pid stores its pid during this call.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, on_pid, &pid, &error);
  g_object_unref(context);
  g_object_unref(info);
  if (!launched) {
    std::string why = error != nullptr ? error->message : "the launch failed";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(why);
  }
  // A pid of -1 must not get out: waitpid would take it as any child, and kill as every process it
  // may signal.
  if (pid <= 0) return std::unexpected(std::string("the launch gave no process"));
  return pid;
}

std::optional<ClientWindow> wait_for_window(const std::string& display, pid_t pid, std::chrono::milliseconds timeout) {
  Display d(display);
  if (d.handle == nullptr) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto w = find_window(d.handle, pid)) return w;
    // Checked after the lookup, so even a zero timeout gets one try.
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool request_close(const std::string& display, unsigned long window) {
  Display d(display);
  if (d.handle == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d.handle, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.handle, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With NoEventMask the event goes to the client that created the window. True means it was sent,
  // not that the window closed.
  const bool sent = XSendEvent(d.handle, window, False, NoEventMask, &event) != 0;
  XFlush(d.handle);
  return sent;
}

std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::optional<std::pair<int, int>> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // 8 signature bytes, 4 of chunk length, 4 of chunk type, then width at 16 and height at 20.
  std::array<unsigned char, 24> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  static constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(signature.begin(), signature.end(), head.begin())) return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    // Big-endian: bytes 00 00 01 00 give 256.
    return static_cast<int>((head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

StartupMessages::StartupMessages(const std::string& display) : display_(open_display(display)) {
  if (display_ == nullptr) return;
  auto* d = static_cast<::Display*>(display_);
  // Startup messages are sent to the root with this event mask, so selecting it gets them
  // delivered.
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  // Waits until the server has handled the selection, so messages sent after construction aren't
  // missed.
  XSync(d, False);
}

StartupMessages::~StartupMessages() {
  if (display_ != nullptr) XCloseDisplay(static_cast<::Display*>(display_));
}

// Messages pile up across calls, so a match from an earlier call returns at once without reading
// more events.
std::vector<std::string> StartupMessages::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
  if (display_ == nullptr) return {};
  auto* d = static_cast<::Display*>(display_);
  const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  const auto deadline = Clock::now() + timeout;
  auto seen = [&] {
    return std::any_of(messages_.begin(), messages_.end(), [&](const std::string& m) { return m.starts_with(prefix); });
  };
  while (!seen()) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != ClientMessage || event.xclient.format != 8) continue;
      const auto type = event.xclient.message_type;
      if (type != begin && type != more) continue;
      // Kept per window, so texts sent in pieces by several senders at once don't mix.
      auto& text = partial_[event.xclient.window];
      if (type == begin) text.clear();
      // 20 bytes a message; the text ends at its NUL.
      const char* bytes = event.xclient.data.b;
      const auto* end = std::find(bytes, bytes + 20, '\0');
      text.append(bytes, end);
      // No NUL in the 20 bytes means more follows. A 45-byte text takes three messages: 20, 20,
      // then 5 and the NUL.
      if (end != bytes + 20) {
        messages_.push_back(text);
        partial_.erase(event.xclient.window);
      }
    }
    if (seen() || Clock::now() > deadline) break;
    // Reached only after XPending has drained Xlib's own queue, since poll sees just the socket.
    // The 50 ms cap keeps the deadline checked.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  return messages_;
}

std::optional<std::string> window_text_property(const std::string& display, unsigned long window,
                                                const std::string& property) {
  Display d(display);
  if (d.handle == nullptr) return std::nullopt;
  const Atom atom = XInternAtom(d.handle, property.c_str(), False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 16384 bytes are read and a longer value is cut.
  if (XGetWindowProperty(d.handle, window, atom, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Only 8-bit data is text, where count is in bytes; other formats give nullopt.
  if (format == 8) out = std::string(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return out;
}

}  // namespace zorv::install_test
