#include "platform/page_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "platform/files.hpp"

extern char** environ;

namespace zorv::platform {

namespace {

constexpr const char* fontconfig_file = "FONTCONFIG_FILE";
constexpr const char* chinese_language = "zh-cn";
// The page's Chinese families (Simplified Chinese on macOS and on Windows)
// and the Windows interface family that it names before them.
constexpr std::array<const char*, 2> chinese_families{"PingFang SC", "Microsoft YaHei"};
constexpr const char* interface_family = "Segoe UI";
// Chinese families with a real bold, most wanted first; after them the first
// installed family for Simplified Chinese with a bold and a regular face, as
// fontconfig ranks them for sans-serif text.
constexpr std::array<const char*, 3> preferred_chinese{"Noto Sans CJK SC", "Source Han Sans SC",
                                                       "Source Han Sans CN"};

// Noted by use_page_fonts at start, before any other thread reads them.
bool changed_environment = false;
std::optional<std::string> inherited;

struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetDeleter {
  void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;
using ObjectSet = std::unique_ptr<FcObjectSet, ObjectSetDeleter>;

const FcChar8* fc(const char* text) { return reinterpret_cast<const FcChar8*>(text); }

std::string first_family(const FcPattern* pattern) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) return {};
  return reinterpret_cast<const char*>(family);
}

struct Weights {
  bool regular = false;  // a face below semibold
  bool bold = false;     // a face of bold weight or heavier
};

// The weights of the installed faces for Simplified Chinese, by family
// (`family` empty: every family).
std::map<std::string, Weights> chinese_faces(const std::string& family) {
  std::map<std::string, Weights> out;
  Pattern pattern(FcPatternCreate());
  if (!pattern) return out;
  FcLangSet* languages = FcLangSetCreate();
  FcLangSetAdd(languages, fc(chinese_language));
  FcPatternAddLangSet(pattern.get(), FC_LANG, languages);
  FcLangSetDestroy(languages);
  if (!family.empty()) FcPatternAddString(pattern.get(), FC_FAMILY, fc(family.c_str()));
  ObjectSet objects(FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, nullptr));
  FontSet fonts(FcFontList(nullptr, pattern.get(), objects.get()));
  if (!fonts) return out;
  for (int i = 0; i < fonts->nfont; ++i) {
    int weight = 0;
    if (FcPatternGetInteger(fonts->fonts[i], FC_WEIGHT, 0, &weight) != FcResultMatch) continue;
    auto& weights = out[first_family(fonts->fonts[i])];
    if (weight >= FC_WEIGHT_BOLD) weights.bold = true;
    if (weight < FC_WEIGHT_DEMIBOLD) weights.regular = true;
  }
  return out;
}

bool both_weights(const Weights& w) { return w.regular && w.bold; }

// The faces of sans-serif Chinese text in the order that fontconfig ranks them.
std::vector<std::string> chinese_sans_serif_ranking() {
  std::vector<std::string> out;
  Pattern pattern(FcNameParse(fc("sans-serif:lang=zh-cn")));
  if (!pattern) return out;
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  FontSet fonts(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
  if (!fonts) return out;
  for (int i = 0; i < fonts->nfont; ++i) out.push_back(first_family(fonts->fonts[i]));
  return out;
}

std::optional<std::string> chinese_family_with_bold() {
  for (const char* family : preferred_chinese) {
    const auto faces = chinese_faces(family);
    const auto found = faces.find(family);
    if (found != faces.end() && both_weights(found->second)) return found->first;
  }
  const auto faces = chinese_faces({});
  for (const auto& family : chinese_sans_serif_ranking()) {
    const auto found = faces.find(family);
    if (found != faces.end() && both_weights(found->second)) return family;
  }
  return std::nullopt;
}

// The family that fontconfig draws sans-serif text from.
std::string sans_serif_family() {
  Pattern pattern(FcNameParse(fc("sans-serif")));
  if (!pattern) return {};
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  return match ? first_family(match.get()) : std::string();
}

std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only a pattern that asks for the family first: the system's lists of
// families for sans-serif name Microsoft YaHei too, and those stay as they
// are; nor one where a rule of the user's own has put a family before it.
// Appended last and strong: a family that the user's rule binds strongly
// comes before the stand-in, and a weakly bound one after the name, which
// fontconfig ranks below every strongly bound family, gives way to it.
std::string rules(const std::vector<FontStandIn>& stand_ins) {
  std::string out;
  for (const auto& s : stand_ins) {
    out += "  <match target=\"pattern\">\n    <test qual=\"first\" name=\"family\"><string>" + xml_text(s.asked) +
           "</string></test>\n    <edit name=\"family\" mode=\"append_last\" binding=\"strong\"><string>" +
           xml_text(s.drawn) + "</string></edit>\n  </match>\n";
  }
  return out;
}

constexpr std::string_view prologue =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n";

}  // namespace

std::string font_configuration(const std::filesystem::path& include, const std::vector<FontStandIn>& stand_ins) {
  return std::string(prologue) + "<fontconfig>\n  <include ignore_missing=\"no\">" + xml_text(include.string()) +
         "</include>\n" + rules(stand_ins) + "</fontconfig>\n";
}

std::vector<FontStandIn> page_font_stand_ins() {
  std::vector<FontStandIn> out;
  const auto chinese = chinese_family_with_bold();
  if (!chinese) return out;
  // Latin comes from the first family of the page's list that fontconfig
  // accepts, so the interface family stands in for the desktop's sans-serif
  // font. Not when that font is one for Chinese without a bold face: the
  // Chinese would then be drawn from it too.
  const std::string latin = sans_serif_family();
  if (!latin.empty()) {
    const auto faces = chinese_faces(latin);
    const auto found = faces.find(latin);
    if (found == faces.end() || found->second.bold) out.push_back({interface_family, latin});
  }
  for (const char* family : chinese_families) out.push_back({family, *chinese});
  return out;
}

std::expected<PageFonts, std::string> use_page_fonts(const std::filesystem::path& folder) {
  const auto file = folder / "fonts.conf";
  const char* given = std::getenv(fontconfig_file);
  // Named by an earlier run of the program (its environment handed on by
  // hand): it would include itself.
  std::error_code ec;
  if (given != nullptr && std::filesystem::weakly_canonical(given, ec) == std::filesystem::weakly_canonical(file, ec)) {
    ::unsetenv(fontconfig_file);
    given = nullptr;
  }
  inherited = given != nullptr ? std::optional<std::string>(given) : std::nullopt;
  if (FcInit() != FcTrue) return std::unexpected(std::string("fontconfig cannot load its configuration"));
  PageFonts out;
  const std::unique_ptr<FcChar8, decltype(&FcStrFree)> loaded(FcConfigFilename(nullptr), &FcStrFree);
  if (!loaded) return out;
  auto stand_ins = page_font_stand_ins();
  if (stand_ins.empty()) return out;

  const std::filesystem::path include(reinterpret_cast<const char*>(loaded.get()));
  auto written = WritableFile::open(file, WritableFile::Mode::create_fresh);
  if (!written) return std::unexpected(file.string() + ": " + written.error().message());
  if (auto ok = written->write_all(font_configuration(include, stand_ins)); !ok) {
    return std::unexpected(file.string() + ": " + ok.error().message());
  }
  if (auto ok = written->close(); !ok) return std::unexpected(file.string() + ": " + ok.error().message());

  // This process takes the same rules on top of the configuration it loaded.
  const std::string own = std::string(prologue) + "<fontconfig>\n" + rules(stand_ins) + "</fontconfig>\n";
  if (FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), fc(own.c_str()), FcTrue) != FcTrue) {
    return std::unexpected(std::string("fontconfig refused the page's font rules"));
  }
  if (::setenv(fontconfig_file, file.c_str(), 1) != 0) return std::unexpected(std::string("cannot set FONTCONFIG_FILE"));
  changed_environment = true;
  out.stand_ins = std::move(stand_ins);
  out.file = file;
  return out;
}

std::vector<char*> Environment::pointers() {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& entry : entries) out.push_back(entry.data());
  out.push_back(nullptr);
  return out;
}

Environment environment_of_other_programs() {
  Environment out;
  const std::string prefix = std::string(fontconfig_file) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (changed_environment && std::string_view(*e).starts_with(prefix)) continue;
    out.entries.emplace_back(*e);
  }
  if (changed_environment && inherited) out.entries.push_back(prefix + *inherited);
  return out;
}

std::optional<std::string> inherited_fontconfig_file() {
  if (!changed_environment) {
    const char* now = std::getenv(fontconfig_file);
    return now != nullptr ? std::optional<std::string>(now) : std::nullopt;
  }
  return inherited;
}

}  // namespace zorv::platform
