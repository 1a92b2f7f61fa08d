// The command in the message window of a refused start, laid out by Pango the
// way its label lays it out (shell/gtk/start_refusal.cpp): 60 characters of
// the machine's monospace font wide, wrapped by words and characters, with
// command_attributes merged into the label's own attributes. A person reads
// the command off the window and types it: a line may end only at a space,
// and the text is the command's, nothing inserted.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "shell/gtk/start_refusal.hpp"

namespace zorv::shell {
namespace {

// `given` as GtkLabel merges it into the attributes of its style: by
// pango_attr_list_change, which joins touching ranges of one value.
PangoAttrList* merged_as_by_the_label(PangoAttrList* given) {
  PangoAttrList* into = pango_attr_list_new();
  pango_attr_list_filter(
      given,
      +[](PangoAttribute* attribute, gpointer list) -> gboolean {
        pango_attr_list_change(static_cast<PangoAttrList*>(list), pango_attribute_copy(attribute));
        return FALSE;
      },
      into);
  return into;
}

// Gives back the test's reference to `fonts` and waits until it is finalized:
// the font map finds fonts with fontconfig on a thread of its own, which
// holds it until that is done, so its last reference may go after the
// test's. False where it is still held after 30 s.
bool released(PangoFontMap* fonts) {
  auto* finalized = new std::promise<void>;
  std::future<void> gone = finalized->get_future();
  g_object_set_data_full(G_OBJECT(fonts), "finalized", finalized, +[](gpointer data) {
    auto* promise = static_cast<std::promise<void>*>(data);
    promise->set_value();
    delete promise;
  });
  g_object_unref(fonts);
  return gone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(StartRefusalCommand, ALongCommandBreaksOnlyBetweenItsWordsAndKeepsItsText) {
  const std::string home = "/home/marguerite-delacroix-fontaine";
  // What root is told to run: a walk of a folder taken on the way and one of
  // the data folder, each found by owner and inode.
  const std::string walk = R"( -execdir sh -c 'find "$1" -xdev \( ! -uid 1001 ! -uid 0 -o -newerct @1766045999.999999999)"
                           R"( ! \( -type d -inum 11108968 \) \) -prune -o -uid 1001 -o \( -type d -o -type l -o)"
                           R"( -type f -links 1 \) -execdir chown -h 4242:4242 {\} +' sh {} \;)";
  const std::string commands[] = {
      "find " + home + R"( -xdev \( -uid 0 -inum 11108968)" + walk + R"( \) -o \( -uid 1001 -inum 11109140)" + walk +
          " \\)",
      // A path longer than the line.
      "find " + home + "/.local/share/com.zorv.assistant/backups/archive/serial-0123456789" + " -xdev -uid 1001 -inum "
          "11109140" + walk,
  };

  PangoFontMap* fonts = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(fonts);
  // Any size: the line's width is counted in characters of the same font.
  PangoFontDescription* monospace = pango_font_description_from_string("monospace 11");
  pango_context_set_font_description(context, monospace);
  // A character's width as the label counts it for its width in characters.
  PangoFontMetrics* metrics = pango_context_get_metrics(context, monospace, nullptr);
  const int char_width = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                  pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  pango_font_description_free(monospace);

  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_text(layout, command.data(), static_cast<int>(command.size()));
    pango_layout_set_width(layout, 60 * char_width);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    PangoAttrList* given = command_attributes(command);
    PangoAttrList* attributes = merged_as_by_the_label(given);
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    pango_attr_list_unref(given);

    EXPECT_EQ(pango_layout_get_text(layout), command);
    std::vector<std::string> lines;
    std::vector<int> starts;
    for (GSList* at = pango_layout_get_lines_readonly(layout); at != nullptr; at = at->next) {
      const auto* line = static_cast<const PangoLayoutLine*>(at->data);
      starts.push_back(line->start_index);
      lines.push_back(
          command.substr(static_cast<std::size_t>(line->start_index), static_cast<std::size_t>(line->length)));
    }
    EXPECT_GT(lines.size(), 4u) << "the command was not wrapped";
    // Each line after the first begins after a space, or, after a word longer
    // than the line, at the space that follows that word (the window widens
    // to such a word instead).
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto start = static_cast<std::size_t>(starts[i]);
      EXPECT_TRUE(command[start - 1] == ' ' || command[start] == ' ')
          << "a line ends inside a word:\n" << lines[i - 1] << "\n" << lines[i];
    }
    g_object_unref(layout);
  }
  g_object_unref(context);
  // fontconfig keeps its configuration through offsets that a leak checker
  // cannot follow: the test gives it back, once the font map is gone.
  if (released(fonts)) {
    FcFini();
  } else {
    ADD_FAILURE() << "the font map is still held";
  }
}

}  // namespace
}  // namespace zorv::shell
