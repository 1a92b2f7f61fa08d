/*
 * Finds a process's top-level windows over Xlib, types into them with fake XTest key events and
 * reads back the text they copy. The public functions open a display connection of their own and
 * close it on return, so only the NativeWindow's id passes from one call to the next. copied_by
 * first makes a window of its own the clipboard's owner, lets type_keys type over a second
 * connection, and asks for the text once the ownership has moved. A display that does not open
 * gives an empty list, false or nullopt.
 */
#include "window/native_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "window/harness.hpp"

namespace zorv::window_test {

namespace {

using Clock = std::chrono::steady_clock;

// unique_ptr calls its deleter only for a non-null pointer, so a failed XOpenDisplay needs no case
// here.
struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

Connection connect() { return Connection(XOpenDisplay(display().c_str())); }

// The property `name` of `window` as bytes (of 8-bit items) or as 32-bit items.
struct Property {
  std::string bytes;
  // Xlib hands over 32-bit items as an array of unsigned long, which takes 8 bytes an item on
  // 64-bit Linux, hence this element type.
  std::vector<unsigned long> items;
};
// nullopt means that the property is missing or could not be read. One that exists with another
// type than `type` comes back without items, so callers must also check for an empty `items`.
std::optional<Property> property(Display* d, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units: 1 << 20 of them read up to 4 MiB in one call.
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  Property out;
  if (format == 8) out.bytes.assign(reinterpret_cast<const char*>(data), count);
  if (format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.items.assign(items, items + count);
  }
  XFree(data);
  if (actual == None) return std::nullopt;
  return out;
}

// A fake key goes to whichever window has the focus, so type_keys sets the focus first. The event
// waits in the connection's buffer until the caller's XSync.
void press(Display* d, KeyCode code, bool down) {
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
}

// The clipboard's text, asked for by `me` on `d`.
std::optional<std::string> convert_clipboard(Display* d, Window me) {
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom target = XInternAtom(d, "ZORV_TEST_CLIPBOARD", False);
  if (XGetSelectionOwner(d, clipboard) == None) return std::nullopt;
  XConvertSelection(d, clipboard, utf8, target, me, CurrentTime);
  XFlush(d);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    // Xlib may already have read events into its own queue, where poll on the socket would not see
    // them, so the queue is emptied before each poll.
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      // `me` also gets a SelectionClear when it loses the clipboard to the program; that and other
      // events are passed over.
      if (event.type != SelectionNotify || event.xselection.requestor != me) continue;
      // A notification without a property is the owner's refusal to give the text as UTF8_STRING.
      if (event.xselection.property == None) return std::nullopt;
      const auto text = property(d, me, "ZORV_TEST_CLIPBOARD", AnyPropertyType);
      return text ? std::optional<std::string>(text->bytes) : std::nullopt;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return std::nullopt;
}

}  // namespace

std::vector<NativeWindow> windows_of(pid_t pid) {
  std::vector<NativeWindow> out;
  const auto d = connect();
  if (!d) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Without a window manager to reparent them, top-level windows are direct children of the root,
  // so one level of the tree is enough.
  if (XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count) == 0) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d.get(), children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    const auto owner = property(d.get(), children[i], "_NET_WM_PID", XA_CARDINAL);
    if (!owner || owner->items.empty() || static_cast<pid_t>(owner->items[0]) != pid) continue;
    const auto title = property(d.get(), children[i], "_NET_WM_NAME", XInternAtom(d.get(), "UTF8_STRING", False));
    out.push_back({children[i], title ? title->bytes : std::string()});
  }
  if (children != nullptr) XFree(children);
  return out;
}

// An unknown key ends the call with false, but the chords before it have been typed by then.
bool type_keys(const NativeWindow& window, const std::vector<std::string>& keys) {
  const auto d = connect();
  if (!d) return false;
  XSetInputFocus(d.get(), window.id, RevertToPointerRoot, CurrentTime);
  XSync(d.get(), False);
  // The window takes the focus before the first key comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& chord : keys) {
    std::vector<KeyCode> codes;
    std::stringstream parts(chord);
    for (std::string part; std::getline(parts, part, '+');) {
      const std::string name = part == "ctrl" ? "Control_L" : part == "shift" ? "Shift_L" : part;
      const KeySym sym = XStringToKeysym(name.c_str());
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d.get(), sym);
      if (code == 0) return false;
      codes.push_back(code);
    }
    // Keys go down in the order written and up in reverse: "ctrl+c" gives Control_L down, c down,
    // c up, Control_L up, so the modifier is held around the key.
    for (const KeyCode code : codes) press(d.get(), code, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) press(d.get(), *it, false);
    XSync(d.get(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::optional<std::string> copied_by(const NativeWindow& window, const std::vector<std::string>& keys,
                                     std::chrono::milliseconds limit) {
  const auto d = connect();
  if (!d) return std::nullopt;
  const Atom clipboard = XInternAtom(d.get(), "CLIPBOARD", False);
  const Window me = XCreateSimpleWindow(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, 0, 0, 0);
  // With the clipboard owned by `me`, a change of owner shows that something was copied after this
  // point, even when the text equals an earlier copy.
  XSetSelectionOwner(d.get(), clipboard, me, CurrentTime);
  XSync(d.get(), False);
  if (XGetSelectionOwner(d.get(), clipboard) != me || !type_keys(window, keys)) return std::nullopt;
  // The limit starts after type_keys has returned, so its pauses (200 ms, and 100 ms a chord) do
  // not count against it.
  const auto deadline = Clock::now() + limit;
  while (XGetSelectionOwner(d.get(), clipboard) == me) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return convert_clipboard(d.get(), me);
}

bool ask_to_close(const NativeWindow& window) {
  const auto d = connect();
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d.get(), window.id, False, NoEventMask, &event) != 0;
  XSync(d.get(), False);
  // True says that the message was sent, not that the window closed: the program may still keep it
  // open.
  return sent;
}

}  // namespace zorv::window_test
