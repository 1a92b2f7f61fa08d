// The message window of a start that cannot go on, over GTK 3.
#include "shell/gtk/start_refusal.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "platform/exit_signals.hpp"
#include "shell/backend.hpp"

namespace zorv::shell {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The folders where GTK, GLib and fontconfig keep what they write for a
// user. The start may have been refused because they are another user's.
constexpr const char* user_base_folders[] = {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};

void make_selectable(GtkWidget* widget, gpointer) {
  if (GTK_IS_LABEL(widget)) gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
}

}  // namespace

PangoAttrList* command_attributes(std::string_view command) {
  PangoAttrList* attributes = pango_attr_list_new();
  // Pango keeps the breaks at the ends of a range and takes those inside. A
  // range is a word without the spaces around it: the label merges the list
  // into its own attributes, which joins touching ranges of one value into
  // one, and words and spaces together would be one range, with no break.
  std::size_t at = 0;
  while ((at = command.find_first_not_of(' ', at)) != std::string_view::npos) {
    const std::size_t end = std::min(command.find(' ', at), command.size());
    PangoAttribute* word = pango_attr_allow_breaks_new(FALSE);
    word->start_index = static_cast<guint>(at);
    word->end_index = static_cast<guint>(end);
    pango_attr_list_insert(attributes, word);
    at = end;
  }
  return attributes;
}

bool show_start_refusal(const std::string& app_id, const StartRefusal& refusal) {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  // The process ends after the window: whatever the libraries would write
  // for the user lands in a folder of this run's own, removed afterwards,
  // and settings are neither read from nor written to the desktop's store.
  char scratch[] = "/tmp/zorv-assistant-refusal-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return false;
  for (const char* name : user_base_folders) ::setenv(name, scratch, 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  const auto clean_up = [&] {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  };
  if (!app_id.empty()) g_set_prgname(app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    clean_up();
    return false;
  }
  if (!app_id.empty()) gdk_set_program_class(app_id.c_str());

  // The heading says in the window what its title says, for a desktop that
  // shows no title (none without a window manager); the words below it.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text::decode_utf8_lossy(refusal.heading).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           text::decode_utf8_lossy(refusal.words).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text::decode_utf8_lossy(refusal.title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkWidget* message_area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  // The command on a line of its own, to be selected and copied alone; a
  // long one wraps between its words only (command_attributes). A word longer
  // than the line, a long path, is not broken either: the label is at least
  // as wide as its longest word, and the window widens to it.
  if (!refusal.command.empty()) {
    const std::string shown = text::decode_utf8_lossy(refusal.command);
    GtkWidget* command = gtk_label_new(shown.c_str());
    PangoAttrList* attributes = command_attributes(shown);
    gtk_label_set_attributes(GTK_LABEL(command), attributes);
    pango_attr_list_unref(attributes);
    gtk_label_set_line_wrap(GTK_LABEL(command), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(command), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(command), 60);
    gtk_style_context_add_class(gtk_widget_get_style_context(command), "monospace");
    gtk_container_add(GTK_CONTAINER(message_area), command);
  }
  gtk_container_foreach(GTK_CONTAINER(message_area), &make_selectable, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // OK, Escape and the window manager's close all answer the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer data) {
                     g_main_loop_quit(static_cast<GMainLoop*>(data));
                   }),
                   loop);
  // Escape and the window manager's close come as a delete event, which the
  // dialog answers and then leaves to the default handler, which destroys
  // it: it stays, to be destroyed once, below.
  g_signal_connect(dialog, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  guint signal_watch = 0;
  if (const int fd = platform::exit_signal_fd(); fd >= 0) {
    signal_watch = g_unix_fd_add(
        fd, G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_CONTINUE;  // removed below
        },
        loop);
  }
  gtk_widget_show_all(dialog);
  // A selectable label that takes the focus shows all its text selected.
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
    gtk_widget_grab_focus(ok);
  }
  g_main_loop_run(loop);
  if (signal_watch != 0) g_source_remove(signal_watch);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_main_loop_unref(loop);
  clean_up();
  return true;
}

}  // namespace zorv::shell
