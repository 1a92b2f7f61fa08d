/*
 * Builds the menu, the adb path and the Runtime at start, then handles menu, second-launch and
 * exit events. setup_application hands the Runtime to the application as its last step, and
 * handle_run_event fetches it from there at exit. A failed set-up step returns its error string
 * and skips the steps after it.
 */
#include "app/lifecycle.hpp"

#include "analytics/analytics.hpp"
#include "device/runtime.hpp"

namespace zorv {

std::expected<shell::Menu, std::string> application_menu(const std::string& product_name) {
  auto menu = shell::Menu::default_menu(product_name);
  if (!menu) return std::unexpected(menu.error());
  shell::MenuEntry* help = menu->get(shell::help_submenu_id);
  // A default menu without a Help submenu is no error: it is returned unchanged, without the
  // update item.
  if (help != nullptr && help->is_submenu()) {
    if (auto ok = shell::Menu::set_text(*help, "帮助"); !ok) return std::unexpected(ok.error());
    auto item = shell::MenuEntry::item(check_updates_id, "检查更新", true, std::nullopt);
    if (auto ok = shell::Menu::append(*help, std::move(item)); !ok) return std::unexpected(ok.error());
  }
  return menu;
}

std::expected<void, std::string> setup_application(shell::App& app) {
  auto menu = application_menu(app.config().product_name);
  if (!menu) return std::unexpected(menu.error());
  if (auto ok = app.set_menu(*menu); !ok) return std::unexpected(ok.error());

  auto resources = app.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  const auto adb_path = *resources / "platform-tools" / "adb";

  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());

  auto rt = Runtime::new_(adb_path, *data_dir);
  // Attached before app_start is recorded, so the reporter is in place for the first entry.
  rt->journal().set_usage_reporter(Analytics::start(*data_dir));
  rt->journal().record("app_start", "success", std::nullopt, 0);
  app.manage<Runtime>(rt);
  return {};
}

void handle_menu_event(shell::App& app, const std::string& id) {
  if (id == check_updates_id) (void)app.emit_to("main", "check-updates", nullptr);
}

void handle_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  if (!app.has_window("main")) return;
  (void)app.focus_window("main");
}

void handle_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  auto rt = app.state<Runtime>();
  // No Runtime is managed if set-up failed early, and then there is nothing to stop or record.
  if (!rt) return;
  // No adb child outlives the program: each running one is killed with its
  // process group and reaped (a SIGKILL takes milliseconds; the limit only
  // keeps the exit prompt). The device actions themselves are not waited for.
  (void)rt->adb_calls().stop_all(adb_stop_limit);
  // Recorded once stop_all has returned, whatever its result, so a wait that runs out does not
  // lose the entry.
  rt->journal().record("app_exit", "success", std::nullopt, 0);
}

}  // namespace zorv
