// The program's life cycle: start-up, the window menu, the second launch and
// exit.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zorv {

inline constexpr const char* check_updates_id = "check-updates";
// How long the exit waits for the killed adb children to be reaped.
inline constexpr std::chrono::milliseconds adb_stop_limit{500};

std::expected<void, std::string> setup_application(shell::App& app);
void handle_menu_event(shell::App& app, const std::string& id);
void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_run_event(shell::App& app, shell::RunEvent event);

// The default menu with Help retitled "帮助" and "检查更新" appended.
std::expected<shell::Menu, std::string> application_menu(const std::string& product_name);

}  // namespace zorv
