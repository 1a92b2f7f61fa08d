// The shell's backend over GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/exit_signals.hpp"
#include "platform/files.hpp"
#include "platform/page_fonts.hpp"
#include "shell/backend.hpp"

namespace zorv::shell {

namespace {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;  // the application menu's copy in this window
  WebKitWebView* view = nullptr;
  std::string start_url;
  std::optional<int> min_width, min_height;
  // When the start page was last loaded again after the page's web process
  // had ended (g_get_monotonic_time).
  std::optional<gint64> reloaded_after_end;
};

// A page whose web process ends again this soon after the window loaded it
// again is left as it is: the window does not load it in a loop.
constexpr gint64 page_reload_spacing = 10 * G_USEC_PER_SEC;

class GtkBackend;

struct ItemAction {
  GtkBackend* backend;
  std::string window_label;
  MenuEntry entry;
};

class GtkBackend final : public Backend, public MenuAutomation {
 public:
  ~GtkBackend() override = default;

  std::expected<void, std::string> init(BackendHost& host, const BackendOptions& options) override {
    host_ = &host;
    options_ = options;
    // The desktop matches the window to its entry by this name: GTK takes the
    // program name as the Wayland app id and the X11 instance name, and the
    // program class (set once the display is open) as the X11 class.
    if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
    if (!options.app_name.empty()) g_set_application_name(options.app_name.c_str());
    // Before GTK starts and the web view starts its processes, which take
    // the font configuration from the environment.
    if (!options.instance_dir.empty()) {
      if (auto fonts = platform::use_page_fonts(options.instance_dir); !fonts) {
        std::fprintf(stderr, "the page keeps the desktop's fonts: %s\n", fonts.error().c_str());
      }
    }
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    if (!options.app_id.empty()) gdk_set_program_class(options.app_id.c_str());

    WebKitWebsiteDataManager* data = nullptr;
    if (!options.web_data_dir.empty()) {
      // The web view's folder lies in the data folder, and like it is the
      // user's own; the web view makes the folders inside it.
      static_cast<void>(platform::create_private_folders(options.web_data_dir));
      const auto base = options.web_data_dir.string();
      const auto cache = (options.web_data_dir / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, page_scheme, &GtkBackend::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

    // The page saves nothing to the computer by itself.
    g_signal_connect(context_, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) { webkit_download_cancel(download); }),
                     nullptr);

    if (options.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
    }
    if (!options.icon_png.empty()) icon_ = pixbuf_from_png(options.icon_png);
    return {};
  }

  void run() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->host_->on_ready();
          return G_SOURCE_REMOVE;
        },
        this);
    // A polite end from outside (logout, kill) ends the loop like closing the
    // last window; one that came before the loop ran is taken at its start.
    // Its priority is above the ready event's, so a start that was asked to
    // end goes no further.
    if (const int fd = platform::exit_signal_fd(); fd >= 0) {
      watches_.push_back(watch_readable(fd, G_PRIORITY_HIGH, [this]() {
        platform::drain_exit_signals();
        quit();
        return true;
      }));
    }
    running_ = true;
    gtk_main();
    running_ = false;
    // The watches hold this backend: they go with the loop.
    for (GSource* source : watches_) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    watches_.clear();
  }

  void watch(platform::Waitable waitable, std::function<bool()> ready) override {
    std::erase_if(watches_, [](GSource* source) {
      if (!g_source_is_destroyed(source)) return false;
      g_source_unref(source);
      return true;
    });
    watches_.push_back(watch_readable(waitable, G_PRIORITY_DEFAULT, std::move(ready)));
  }

  void quit() override {
    if (running_ && gtk_main_level() > 0) gtk_main_quit();
  }

  void post(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::expected<void, std::string> create_window(const WindowConfig& config, const std::string& start_url,
                                                 const std::string& init_script) override {
    if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
    auto w = std::make_unique<Window>();
    w->label = config.label;
    w->start_url = start_url;
    w->min_width = config.min_width;
    w->min_height = config.min_height;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), config.resizable);
    if (config.min_width || config.min_height) {
      GdkGeometry hints{};
      hints.min_width = config.min_width.value_or(0);
      hints.min_height = config.min_height.value_or(0);
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    if (icon_ != nullptr) gtk_window_set_icon(GTK_WINDOW(w->window), icon_);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), config.focus);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string own_pages = std::string(page_origin) + "/*";
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    auto* key = new std::string(config.label);
    g_signal_connect_data(ucm, "script-message-received::zorv", G_CALLBACK(&GtkBackend::on_script_message), this,
                          nullptr, GConnectFlags(0));
    g_object_set_data_full(G_OBJECT(ucm), "zorv-label", key, [](gpointer p) { delete static_cast<std::string*>(p); });
    webkit_user_content_manager_register_script_message_handler(ucm, "zorv");

    GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                          "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                          nullptr));
    g_object_unref(ucm);
    w->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // A document that Back or Forward brings back from the page cache would
    // come with the calls it had in flight when it was left, whose answers
    // went to a load that had moved on: they would never settle, and the
    // connection poll waits for its own. Without the cache, such a step
    // loads the page again, as a reload does.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    g_object_set_data_full(G_OBJECT(view), "zorv-label", new std::string(config.label),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), this);
    // The window shows the program's own pages only, and opens no other.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    // A page (or a WebDriver session) closing the web view closes its window.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                       gtk_widget_destroy(GTK_WIDGET(window));
                     }),
                     w->window);

    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    g_object_set_data_full(G_OBJECT(w->window), "zorv-label", new std::string(config.label),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkBackend::on_window_destroy), this);

    Window* raw = w.get();
    windows_[config.label] = std::move(w);
    if (app_menu_) install_menu(*raw);
    webkit_web_view_load_uri(raw->view, start_url.c_str());
    if (config.visible) gtk_widget_show_all(raw->window);
    return {};
  }

  std::expected<void, std::string> set_app_menu(const Menu& menu) override {
    app_menu_ = menu;
    for (auto& [label, w] : windows_) install_menu(*w);
    return {};
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  std::optional<WindowInfo> window_info(const std::string& label) const override {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    const Window& w = *it->second;
    GtkWindow* win = GTK_WINDOW(w.window);
    WindowInfo info;
    if (const char* t = gtk_window_get_title(win)) info.title = t;
    gtk_window_get_size(win, &info.inner_width, &info.inner_height);
    gtk_window_get_position(win, &info.x, &info.y);
    info.outer_width = info.inner_width;
    info.outer_height = info.inner_height;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gdk != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      if (frame.width > 0) {
        info.outer_width = frame.width;
        info.outer_height = frame.height;
      }
      const GdkWindowState state = gdk_window_get_state(gdk);
      info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    info.scale_factor = gtk_widget_get_scale_factor(w.window);
    info.visible = gtk_widget_get_visible(w.window);
    info.focused = gtk_window_is_active(win);
    info.maximized = gtk_window_is_maximized(win);
    info.decorated = gtk_window_get_decorated(win);
    info.resizable = gtk_window_get_resizable(win);
    info.min_width = w.min_width;
    info.min_height = w.min_height;
    return info;
  }

  std::expected<void, std::string> focus_window(const std::string& label) override {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("no window " + label);
    GtkWidget* win = it->second->window;
    GdkWindow* gdk = gtk_widget_get_window(win);
    if (!gtk_widget_get_visible(win) || gdk == nullptr ||
        (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      return std::unexpected(std::string("the window is hidden or minimised"));
    }
    gtk_window_present_with_time(GTK_WINDOW(win), GDK_CURRENT_TIME);
    return {};
  }

  std::expected<void, std::string> focus_window_for_launch(const std::string& label,
                                                           const LaunchStartup& launch) override {
    const std::string id = launch_id(launch);
    const auto it = windows_.find(label);
    GtkWidget* win = it == windows_.end() ? nullptr : it->second->window;
    GdkWindow* gdk = win == nullptr ? nullptr : gtk_widget_get_window(win);
    if (id.empty() || gdk == nullptr || !gtk_widget_get_mapped(win) ||
        (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      complete_launch(launch);
      return focus_window(label);
    }
    // A mapped window that takes the id uses its time stamp as the user's
    // and completes the launch's notification; it then comes forward with
    // that time, which a window manager weighs against other windows'.
    gtk_window_set_startup_id(GTK_WINDOW(win), id.c_str());
    gtk_window_present_with_time(GTK_WINDOW(win), launch_time(id));
    return {};
  }

  void complete_launch(const LaunchStartup& launch) override {
    if (const std::string id = launch_id(launch); !id.empty()) gdk_notify_startup_complete_with_id(id.c_str());
  }

  // The launch's notification as this display knows it: the startup id on
  // X11, the activation token elsewhere.
  static std::string launch_id(const LaunchStartup& launch) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) return launch.startup_id;
#endif
    return launch.activation_token.empty() ? launch.startup_id : launch.activation_token;
  }
  // The time stamp that an X11 startup id ends with ("..._TIME<n>").
  static guint32 launch_time(const std::string& id) {
    const auto at = id.rfind("_TIME");
    if (at == std::string::npos) return GDK_CURRENT_TIME;
    guint64 time = 0;
    const char* digits = id.c_str() + at + 5;
    if (*digits < '0' || *digits > '9') return GDK_CURRENT_TIME;
    for (; *digits >= '0' && *digits <= '9' && time <= G_MAXUINT32; ++digits) {
      time = time * 10 + static_cast<guint64>(*digits - '0');
    }
    return *digits == '\0' && time <= G_MAXUINT32 ? static_cast<guint32>(time) : GDK_CURRENT_TIME;
  }

  std::expected<void, std::string> eval(const std::string& label, const std::string& script) override {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("no window " + label);
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }

  MenuAutomation* menu_automation() override { return this; }

  nlohmann::json menu_snapshot(const std::string& label) const override {
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second->menubar == nullptr) return nlohmann::json::array();
    return snapshot_shell(GTK_MENU_SHELL(it->second->menubar));
  }

  bool activate_menu_item(const std::string& label, const std::vector<std::string>& path) override {
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second->menubar == nullptr || path.empty()) return false;
    GtkMenuShell* shell = GTK_MENU_SHELL(it->second->menubar);
    GtkMenuItem* found = nullptr;
    for (std::size_t depth = 0; depth < path.size(); ++depth) {
      found = nullptr;
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      for (GList* c = children; c != nullptr; c = c->next) {
        if (!GTK_IS_MENU_ITEM(c->data) || GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
        if (text != nullptr && path[depth] == text) {
          found = GTK_MENU_ITEM(c->data);
          break;
        }
      }
      g_list_free(children);
      if (found == nullptr) return false;
      if (depth + 1 < path.size()) {
        GtkWidget* sub = gtk_menu_item_get_submenu(found);
        if (sub == nullptr) return false;
        shell = GTK_MENU_SHELL(sub);
      }
    }
    if (gtk_menu_item_get_submenu(found) != nullptr) return false;
    gtk_menu_item_activate(found);
    return true;
  }

 private:
  // Every descriptor the loop watches, the exit signals' and the ones the
  // application asks for, is watched the one way: a source of the default
  // main context that calls `ready` while the descriptor is readable, until
  // `ready` gives false or the descriptor is closed. The caller holds the
  // source.
  static GSource* watch_readable(int fd, gint priority, std::function<bool()> ready) {
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_priority(source, priority);
    GUnixFDSourceFunc on_readable = [](gint, GIOCondition condition, gpointer data) -> gboolean {
      if ((condition & G_IO_NVAL) != 0) return G_SOURCE_REMOVE;
      return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    g_source_set_callback(source, G_SOURCE_FUNC(on_readable), new std::function<bool()>(std::move(ready)),
                          [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    g_source_attach(source, nullptr);
    return source;
  }

  static GdkPixbuf* pixbuf_from_png(const std::vector<unsigned char>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      out = gdk_pixbuf_loader_get_pixbuf(loader);
      if (out != nullptr) g_object_ref(out);
    }
    g_object_unref(loader);
    return out;
  }

  static nlohmann::json snapshot_shell(GtkMenuShell* shell) {
    nlohmann::json out = nlohmann::json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
        out.push_back({{"separator", true}});
        continue;
      }
      if (!GTK_IS_MENU_ITEM(c->data)) continue;
      GtkMenuItem* item = GTK_MENU_ITEM(c->data);
      const char* text = gtk_menu_item_get_label(item);
      nlohmann::json entry = {{"text", text != nullptr ? text : ""},
                              {"enabled", gtk_widget_get_sensitive(GTK_WIDGET(item)) != 0}};
      if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) entry["items"] = snapshot_shell(GTK_MENU_SHELL(sub));
      out.push_back(std::move(entry));
    }
    g_list_free(children);
    return out;
  }

  void install_menu(Window& w) {
    if (w.menubar != nullptr) gtk_widget_destroy(w.menubar);
    w.menubar = gtk_menu_bar_new();
    build_shell(GTK_MENU_SHELL(w.menubar), app_menu_->entries(), w.label);
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menubar);
  }

  void build_shell(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, const std::string& label) {
    for (const auto& e : entries) {
      GtkWidget* item = nullptr;
      if (e.kind == MenuEntry::Kind::predefined && e.predefined == Predefined::separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_widget_set_sensitive(item, e.enabled);
        if (e.is_submenu()) {
          GtkWidget* sub = gtk_menu_new();
          build_shell(GTK_MENU_SHELL(sub), e.children, label);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        } else {
          auto* action = new ItemAction{this, label, e};
          g_signal_connect_data(item, "activate", G_CALLBACK(&GtkBackend::on_item_activate), action,
                                [](gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }, GConnectFlags(0));
        }
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  Window* find(const std::string& label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void run_predefined(const std::string& label, Predefined which) {
    Window* w = find(label);
    if (w == nullptr) return;
    auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
    switch (which) {
      case Predefined::close_window: gtk_window_close(GTK_WINDOW(w->window)); break;
      case Predefined::quit: quit(); break;
      case Predefined::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case Predefined::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case Predefined::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case Predefined::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case Predefined::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case Predefined::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case Predefined::minimize: gtk_window_iconify(GTK_WINDOW(w->window)); break;
      case Predefined::maximize:
        if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
          gtk_window_unmaximize(GTK_WINDOW(w->window));
        } else {
          gtk_window_maximize(GTK_WINDOW(w->window));
        }
        break;
      default: break;
    }
  }

  static void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* action = static_cast<ItemAction*>(data);
    if (action->entry.kind == MenuEntry::Kind::predefined) {
      action->backend->run_predefined(action->window_label, action->entry.predefined);
    } else {
      action->backend->host_->on_menu_event(action->entry.id);
    }
  }

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "zorv-label"));
    if (label != nullptr) self->windows_.erase(*label);
    if (self->windows_.empty()) self->quit();
  }

  // Every navigation (by script, link, form, a dropped file or a redirect)
  // to anything but the program's own pages is refused, and so is every new
  // window; the page stays as it was. So are responses the view cannot show
  // (they would become downloads). An address of the program's own that is
  // none of its pages (a mistyped link, or one the page wrote into the
  // history) is refused alike; when it is the page's own address that is
  // loaded again (a reload, Back or Forward), the window shows the start
  // page instead of a dead end.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
        const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri != nullptr && is_own_page(uri)) {
          if (self->host_->is_page(std::string(uri).substr(std::string_view(page_origin).size()))) return FALSE;
          const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
          if (how == WEBKIT_NAVIGATION_TYPE_RELOAD || how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            self->load_start_page(view);
          }
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // The page's web process ended (it crashed, or the system ended it): the
  // window would stay empty below its menu bar, so it loads its start page
  // again, as a reload does. WebKit ends an automation session that drove
  // the page with it; a new session finds the page back.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(view), "zorv-label"));
    Window* w = label != nullptr ? self->find(*label) : nullptr;
    if (w == nullptr || w->view != view) return;
    const gint64 now = g_get_monotonic_time();
    if (w->reloaded_after_end && now - *w->reloaded_after_end < page_reload_spacing) return;
    w->reloaded_after_end = now;
    self->load_start_page(view);
  }

  // Loads the start page of `view`'s window, once the current decision (or
  // signal) is done; not when the window has been closed in the meantime.
  void load_start_page(WebKitWebView* view) {
    const auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(view), "zorv-label"));
    Window* w = label != nullptr ? find(*label) : nullptr;
    if (w == nullptr || w->view != view) return;
    struct Load {
      WebKitWebView* view;
      std::string url;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          const auto* load = static_cast<Load*>(data);
          // A closed window has destroyed its view, which this reference
          // keeps only as an object out of its window.
          if (gtk_widget_get_parent(GTK_WIDGET(load->view)) != nullptr) {
            webkit_web_view_load_uri(load->view, load->url.c_str());
          }
          return G_SOURCE_REMOVE;
        },
        new Load{WEBKIT_WEB_VIEW(g_object_ref(view)), w->start_url},
        [](gpointer data) {
          auto* load = static_cast<Load*>(data);
          g_object_unref(load->view);
          delete load;
        });
  }

  // Only a committed load replaces the document: a navigation that is
  // refused or fails before that leaves the page and its state as they were.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkBackend*>(data);
    if (const auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(view), "zorv-label"))) {
      self->host_->on_page_load(*label);
    }
  }

  static void on_script_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(ucm), "zorv-label"));
    if (label == nullptr) return;
    Window* w = self->find(*label);
    if (w == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const gchar* uri = webkit_web_view_get_uri(w->view);
    const std::string page_uri = uri != nullptr ? uri : "";
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    self->host_->on_message(*label, page_uri, message);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    const std::string prefix = std::string(page_origin) + "/";
    AssetResponse r;
    if (uri == nullptr || !std::string(uri).starts_with(prefix)) {
      r.status = 404;
      r.content_type = "text/plain";
      r.body = "not found";
    } else {
      r = self->host_->on_asset_request(path != nullptr ? path : "/");
    }
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!r.content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy.c_str());
    }
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "zorv-assistant");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // The session may ask before the first ready event has created the
    // windows; let the loop get there first.
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (self->windows_.empty() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    if (self->windows_.empty()) return nullptr;
    if (Window* main = self->find("main")) return main->view;
    return self->windows_.begin()->second->view;
  }

  BackendHost* host_ = nullptr;
  BackendOptions options_;
  WebKitWebContext* context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::optional<Menu> app_menu_;
  bool running_ = false;
  // The sources of the loop's watches (watch_readable), held until the loop ends.
  std::vector<GSource*> watches_;
};

}  // namespace

std::unique_ptr<Backend> make_platform_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace zorv::shell
