// The application menu as plain data: submenus, items with ids, and the
// shell's predefined items. The backend turns it into real menus.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::shell {

enum class Predefined {
  none,
  separator,
  close_window,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
};

struct MenuEntry {
  enum class Kind { item, predefined, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  Predefined predefined = Predefined::none;
  std::vector<MenuEntry> children;  // submenus only

  bool is_submenu() const { return kind == Kind::submenu; }
  static MenuEntry item(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator);
  static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children);
  static MenuEntry standard(Predefined which, std::string text);
};

// The shell's own ids of its default submenus.
inline constexpr std::string_view file_submenu_id = "__zorv_file_submenu";
inline constexpr std::string_view edit_submenu_id = "__zorv_edit_submenu";
inline constexpr std::string_view window_submenu_id = "__zorv_window_submenu";
inline constexpr std::string_view help_submenu_id = "__zorv_help_submenu";

class Menu {
 public:
  // File, Edit, Window and Help with the shell's standard items.
  static std::expected<Menu, std::string> default_menu(std::string_view app_name);

  // The entry with `id` anywhere in the menu, or null.
  MenuEntry* get(std::string_view id);
  const MenuEntry* get(std::string_view id) const;
  // Appends to the submenu `submenu`; fails when it is not a submenu.
  static std::expected<void, std::string> append(MenuEntry& submenu, MenuEntry entry);
  static std::expected<void, std::string> set_text(MenuEntry& entry, std::string text);

  std::vector<MenuEntry>& entries() { return entries_; }
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

}  // namespace zorv::shell
