/*
 * Builds the menu tree and edits it in place. The default menu is put together from the MenuEntry
 * factories; a lookup then walks the tree depth first and gives a pointer into it, and the entry
 * found can be passed on to be extended or renamed. An edit that does not suit the entry's kind
 * comes back as an error text and changes nothing.
 */
#include "shell/menu.hpp"

namespace zorv::shell {

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
  MenuEntry e;
  e.kind = Kind::item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = Kind::submenu;
  e.id = std::move(id);
  e.text = std::move(text);
  e.children = std::move(children);
  return e;
}

// The id stays empty, and the search skips empty ids, so a standard entry cannot be found through
// get.
MenuEntry MenuEntry::standard(Predefined which, std::string text) {
  MenuEntry e;
  e.kind = Kind::predefined;
  e.predefined = which;
  e.text = std::move(text);
  return e;
}

// No step here gives an error. The name goes into the quit item alone: "Demo" gives "Quit Demo".
std::expected<Menu, std::string> Menu::default_menu(std::string_view app_name) {
  using P = Predefined;
  Menu m;
  const std::string name(app_name);
  m.entries_.push_back(MenuEntry::submenu(std::string(file_submenu_id), "File",
                                          {MenuEntry::standard(P::close_window, "Close Window"),
                                           MenuEntry::standard(P::separator, ""),
                                           MenuEntry::standard(P::quit, "Quit " + name)}));
  m.entries_.push_back(MenuEntry::submenu(
      std::string(edit_submenu_id), "Edit",
      {MenuEntry::standard(P::undo, "Undo"), MenuEntry::standard(P::redo, "Redo"),
       MenuEntry::standard(P::separator, ""), MenuEntry::standard(P::cut, "Cut"), MenuEntry::standard(P::copy, "Copy"),
       MenuEntry::standard(P::paste, "Paste"), MenuEntry::standard(P::select_all, "Select All")}));
  m.entries_.push_back(MenuEntry::submenu(std::string(window_submenu_id), "Window",
                                          {MenuEntry::standard(P::minimize, "Minimize"),
                                           MenuEntry::standard(P::maximize, "Maximize"),
                                           MenuEntry::standard(P::separator, ""),
                                           MenuEntry::standard(P::close_window, "Close Window")}));
  // Help starts without children; get with help_submenu_id finds it, so that append can fill it.
  m.entries_.push_back(MenuEntry::submenu(std::string(help_submenu_id), "Help", {}));
  return m;
}

namespace {

template <class E>
E* find_in(std::vector<E>& entries, std::string_view id) {
  for (auto& e : entries) {
    // An entry is tested before its children and the first match ends the search, so of two
    // entries with one id the earlier in this order is found. An empty `id` matches nothing.
    if (!e.id.empty() && e.id == id) return &e;
    if (e.is_submenu()) {
      if (auto* inner = find_in(e.children, id)) return inner;
    }
  }
  return nullptr;
}

// The same walk for a const menu: the children of a const entry are const too, so the recursion
// stays in this overload.
template <class E>
const E* find_in(const std::vector<E>& entries, std::string_view id) {
  for (const auto& e : entries) {
    if (!e.id.empty() && e.id == id) return &e;
    if (e.is_submenu()) {
      if (const auto* inner = find_in(e.children, id)) return inner;
    }
  }
  return nullptr;
}

}  // namespace

MenuEntry* Menu::get(std::string_view id) { return find_in(entries_, id); }
const MenuEntry* Menu::get(std::string_view id) const { return find_in(entries_, id); }

std::expected<void, std::string> Menu::append(MenuEntry& submenu, MenuEntry entry) {
  if (!submenu.is_submenu()) return std::unexpected(std::string("menu entry is not a submenu"));
  // Growing the vector can move the children in memory, so pointers that get gave earlier to
  // entries inside this submenu must be fetched again.
  submenu.children.push_back(std::move(entry));
  return {};
}

std::expected<void, std::string> Menu::set_text(MenuEntry& entry, std::string text) {
  if (entry.kind == MenuEntry::Kind::predefined && entry.predefined == Predefined::separator) {
    return std::unexpected(std::string("a separator has no text"));
  }
  entry.text = std::move(text);
  return {};
}

}  // namespace zorv::shell
