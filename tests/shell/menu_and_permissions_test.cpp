/*
 * Checks two lookups that the shell builds from plain data: the default menu, searched and
 * extended by id, and a capability, expanded from permission names into the set of commands a page
 * may call. The menu test changes the menu through the pointers it gets back. The permission tests
 * check both what is granted and what must stay refused.
 */
#include <gtest/gtest.h>

#include "shell/menu.hpp"
#include "shell/permissions.hpp"

namespace zorv::shell {
namespace {

TEST(Menu, DefaultMenuHasFileEditWindowAndHelp) {
  auto menu = Menu::default_menu("App");
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& e : menu->entries()) titles.push_back(e.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
  // get() points into the menu itself, so what is appended through this pointer is found by the
  // later lookup of "x".
  MenuEntry* help = menu->get(help_submenu_id);
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->is_submenu());
  ASSERT_TRUE(Menu::append(*help, MenuEntry::item("x", "X", true, std::nullopt)));
  EXPECT_EQ(menu->get("x")->text, "X");
  // "x" is a plain item, not a submenu, so nothing can be appended under it.
  MenuEntry* item = menu->get("x");
  EXPECT_FALSE(Menu::append(*item, MenuEntry::item("y", "Y", true, std::nullopt)));
  EXPECT_EQ(menu->get("nope"), nullptr);
}

TEST(Permissions, TheCapabilityAllowsWhatThePageUsesAndNothingThatChangesAWindow) {
  // The window list and the flag come back unchanged in the grant; only the permission names are
  // expanded.
  auto p = expand_capability({"main-capability", {"main"}, true,
                              {"shell:default", "updater:default", "process:allow-restart"}});
  ASSERT_TRUE(p) << p.error();
  for (const char* allowed : {"event:listen", "event:unlisten", "updater:check", "updater:download", "updater:install",
                              "resources:close", "process:restart", "window:is_visible", "window:is_focused",
                              "window:is_maximized", "window:inner_size", "app:version"}) {
    EXPECT_TRUE(p->allowed.contains(allowed)) << allowed;
  }
  // process:allow-restart grants that one command, so process:exit stays refused although
  // process:restart is allowed.
  for (const char* refused : {"process:exit", "window:close", "window:show", "window:hide", "window:set_size",
                              "window:set_title", "window:set_position", "window:create", "window:set_focus"}) {
    EXPECT_FALSE(p->allowed.contains(refused)) << refused;
  }
  EXPECT_EQ(p->grant.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(p->grant.local_only);
  EXPECT_TRUE(p->denied.empty());
}

TEST(Permissions, UnknownPermissionSetsAreRefused) {
  for (const char* bad : {"nothing", "process:allow-fly", "tray:default", "shell:everything"}) {
    EXPECT_FALSE(expand_capability({"c", {"main"}, true, {bad}})) << bad;
  }
  // The same capability with a known name expands, so the refusals above come from the name alone.
  auto exit = expand_capability({"c", {"main"}, true, {"process:allow-exit"}});
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->allowed.contains("process:exit"));
}

}  // namespace
}  // namespace zorv::shell
