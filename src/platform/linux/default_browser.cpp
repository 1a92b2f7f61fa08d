#include "platform/default_browser.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "platform/files.hpp"
#include "platform/page_fonts.hpp"

namespace zorv::platform {

namespace {

// In the browser's process, before it starts: nothing of this program's
// signal mask (it holds the signals that end it) or of its file mask (the
// browser saves the user's files as the user's session would), and no tie to
// its session.
void detach_from_program(gpointer) {
  restore_started_file_mask();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
}

std::string message_of(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::expected<void, std::string> open_in_default_browser(const std::string& address) {
  const std::unique_ptr<gchar, decltype(&g_free)> scheme(g_uri_parse_scheme(address.c_str()), &g_free);
  if (!scheme) return std::unexpected("not an address: " + address);
  const std::unique_ptr<GAppInfo, decltype(&g_object_unref)> handler(
      g_app_info_get_default_for_uri_scheme(scheme.get()), &g_object_unref);
  if (!handler) return std::unexpected(std::string("no default handler for ") + scheme.get());

  GList uris{};
  uris.data = const_cast<gchar*>(address.c_str());
  // The browser gets the font configuration that the program was started with.
  const std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)> context(g_app_launch_context_new(),
                                                                              &g_object_unref);
  if (const auto fonts = inherited_fontconfig_file()) {
    g_app_launch_context_setenv(context.get(), "FONTCONFIG_FILE", fonts->c_str());
  } else {
    g_app_launch_context_unsetenv(context.get(), "FONTCONFIG_FILE");
  }
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the handler is started through an
  // intermediate child that GLib reaps at once: nothing of it is left to wait for.
  const gboolean started =
      G_IS_DESKTOP_APP_INFO(handler.get())
          ? g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris, context.get(),
                                                      G_SPAWN_SEARCH_PATH, &detach_from_program, nullptr, nullptr,
                                                      nullptr, &error)
          : g_app_info_launch_uris(handler.get(), &uris, context.get(), &error);
  if (!started) return std::unexpected(message_of(error));
  return {};
}

}  // namespace zorv::platform
