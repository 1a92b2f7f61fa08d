// Linux fonts for the page's Windows and macOS font families. The page names
// its Chinese fonts by their Windows and macOS names (PingFang SC, Microsoft
// YaHei), which no Linux font has, so the web view would take Chinese from
// fontconfig's fallback, which asks for characters alone and may rank a font
// without a bold face first. The program gives its own processes and its web
// processes a fontconfig configuration of its own: the one fontconfig would
// load otherwise (the system's and the user's), then stand-ins in the way
// fontconfig maps Windows font names to metric-compatible Linux fonts: an
// installed Chinese family with a real bold for PingFang SC and Microsoft
// YaHei, and the desktop's sans-serif family for the Windows interface font
// Segoe UI, which the page names before them, so that Latin keeps the
// desktop's font. A font installed under one of those names still comes
// first, and so does a family that a rule of the user's own puts before the
// name or binds strongly; a weakly bound one that it adds after the name
// gives way to the stand-in.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::platform {

// A family name the page asks for, and the installed family drawn for it.
struct FontStandIn {
  std::string asked;
  std::string drawn;
  friend bool operator==(const FontStandIn&, const FontStandIn&) = default;
};

// The configuration file's text: `include` (the configuration fontconfig
// would load otherwise, an absolute path), then each stand-in, appended with
// a strong binding to a pattern that asks for its family first.
std::string font_configuration(const std::filesystem::path& include, const std::vector<FontStandIn>& stand_ins);

// The stand-ins that fontconfig's current configuration calls for: none when
// no Chinese family with a real bold face is installed.
std::vector<FontStandIn> page_font_stand_ins();

// What use_page_fonts did.
struct PageFonts {
  std::vector<FontStandIn> stand_ins;  // empty: nothing was changed
  std::filesystem::path file;          // the configuration written, when any
};

// Writes the configuration as `folder`/fonts.conf (a folder of the user's
// own, the file made anew and never opened through a link), points
// FONTCONFIG_FILE at it and makes it this process's fontconfig
// configuration. Call it at start, before the window system starts and
// before any other thread reads the environment. With no stand-in to give,
// or when fontconfig cannot say which file it loads, nothing changes.
std::expected<PageFonts, std::string> use_page_fonts(const std::filesystem::path& folder);

// The environment for a program that the program starts other than its web
// processes (adb, the browser, itself again): this process's environment
// with FONTCONFIG_FILE as the program was started with it.
struct Environment {
  std::vector<std::string> entries;  // NAME=value
  // For execve and posix_spawn: the entries, then a null; valid while they are.
  std::vector<char*> pointers();
};
Environment environment_of_other_programs();
// The value FONTCONFIG_FILE had when the program started (nullopt: unset).
std::optional<std::string> inherited_fontconfig_file();

}  // namespace zorv::platform
