// Writes the front end's table of the edit page's sliders (ui/src/lib/generated/sliders.ts) from
// the slider declarations, after checking each one against the fields of `EditSliders`.
//
//   gen_sliders TS_OUT
//   gen_sliders --check COMMITTED_TS   (fails when the committed table is stale)
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/edit_slider_table.h"
#include "app/payloads.h"

namespace {

using namespace pelquora::app;

// The declarations the table is written from. This is the one place that names their source:
// once the recipe declares its fields (key, default, range, panel), this builds each slider from
// the recipe's declaration of its field, joined by key with the page's own facts of
// kEditSliderDeclarations (label, control id, value text, track, range on a rendered photo).
std::vector<SliderDeclaration> slider_declarations() {
  // Copying the table into a vector gives the callers a plain span, so they need not know where
  // the declarations come from.
  return {kEditSliderDeclarations.begin(), kEditSliderDeclarations.end()};
}

// The JSON key of the `EditSliders` field that holds a setting (through its slider row); empty
// when no row holds it.
std::string slider_key(Adjustment code) {
  // A slider row names its field by a member pointer, which carries no key. The member's address
  // in a probe object is therefore compared with the address of each field the visitor passes, and
  // the key of the match is returned.
  const SliderRow* row = find_slider_row(code);
  if (row == nullptr) return {};
  EditSliders probe{};
  const float* target = &(probe.*(row->field));
  std::string out;
  probe.visit_fields([&](std::string_view key, const auto& field) {
    // Visited fields may differ in type, so the comparison is made on untyped addresses. With no
    // match the key stays empty, which faults() reports.
    if (static_cast<const void*>(&field) == target) out = key;
  });
  return out;
}

// The neutral value of every numeric field of `EditSliders`, by its JSON key.
std::map<std::string, double, std::less<>> numeric_fields() {
  std::map<std::string, double, std::less<>> out;
  EditSliders neutral{};
  neutral.visit_fields([&](std::string_view key, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    // Fields of other types are left out, so a slider that points at one is reported as not
    // numeric. A float widens to double exactly, which the equality test on defaults in faults()
    // relies on.
    if constexpr (std::is_floating_point_v<F>) out.emplace(key, field);
  });
  return out;
}

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 0.05 becomes 0.05 and 100000 becomes 1e+05, both valid TypeScript numbers.
// Such a text has at most 24 characters, so the buffer holds it.
std::string number(double v) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc{} ? std::string(text, end) : std::string("NaN");
}

// The words returned here must match the SliderPanel union that typescript_module() writes, or the
// generated module no longer type-checks. The switch has no default, so a compiler can warn about
// an enumerator without a case.
std::string_view panel_name(SliderPanel p) {
  switch (p) {
    case SliderPanel::kCrop:
      return "crop";
    case SliderPanel::kLight:
      return "light";
    case SliderPanel::kColor:
      return "color";
  }
  return "";
}

// Used by scale_fields() for the raw and the rendered scale alike; its words must match the
// SliderText union in the same way.
std::string_view text_name(SliderText t) {
  switch (t) {
    case SliderText::kSigned:
      return "signed";
    case SliderText::kKelvin:
      return "kelvin";
    case SliderText::kDegrees:
      return "degrees";
  }
  return "";
}

std::string_view track_name(SliderTrack t) {
  switch (t) {
    case SliderTrack::kPlain:
      return "plain";
    case SliderTrack::kTemperature:
      return "temperature";
    case SliderTrack::kTint:
      return "tint";
  }
  return "";
}

// The finite tests are needed because infinite bounds would pass the comparisons. For a range of
// -3 to 3, a step of 0.05 passes and a step of 7 fails, since the range spans 6.
bool scale_is_sound(const SliderScale& s) {
  return std::isfinite(s.min) && std::isfinite(s.max) && std::isfinite(s.step) && s.min < s.max &&
         s.step > 0 && s.step <= s.max - s.min;
}

// Every fault of the declarations, one line each; empty when they are sound.
std::string faults(std::span<const SliderDeclaration> declarations) {
  const auto fields = numeric_fields();
  std::string out;
  std::set<std::string> keys;
  std::set<std::string_view> ids;
  // The loop goes on after a fault, so one run reports on the whole table.
  for (const SliderDeclaration& d : declarations) {
    const std::string key = slider_key(d.code);
    // The setting's own name serves in the message below, because the key is empty when no row
    // holds the setting.
    const std::string_view name = trevanoke::model::adjustment_info(d.code).name;
    if (key.empty()) out += std::string(name) + ": no slider row holds this setting\n";
    const auto field = fields.find(key);
    if (field == fields.end()) out += key + ": not a numeric field of EditSliders\n";
    if (!keys.insert(key).second) out += key + ": declared twice\n";
    if (d.label.empty()) out += key + ": no label\n";
    // An empty id short-circuits before the insert, so it never enters the set of ids already
    // seen.
    if (d.control_id.empty() || !ids.insert(d.control_id).second) {
      out += key + ": no control id of its own\n";
    }
    if (!scale_is_sound(d.raw) || (d.rendered && !scale_is_sound(*d.rendered))) {
      out += key + ": a range needs min < max and a step above 0 that fits in it\n";
    }
    // At most one fault of the default is reported. With default_from set, the named field must
    // exist; otherwise the default must equal the neutral value and then also lie inside the raw
    // and any rendered range. A neutral default of 0 with a raw range of 1 to 5 reaches the last
    // message.
    if (d.default_from) {
      if (!fields.contains(*d.default_from)) {
        out += key + ": its default comes from " + std::string(*d.default_from) +
               ", not a numeric field of EditSliders\n";
      }
    } else if (field != fields.end() && d.default_value != field->second) {
      out += key + ": its default " + number(d.default_value) +
             " is not the neutral value of EditSliders (" + number(field->second) + ")\n";
    } else if (d.default_value < d.raw.min || d.default_value > d.raw.max ||
               (d.rendered &&
                (d.default_value < d.rendered->min || d.default_value > d.rendered->max))) {
      out += key + ": its default lies outside its range\n";
    }
  }
  return out;
}

// Puts a backslash before a double quote or a backslash and copies other bytes unchanged, so UTF-8
// text goes through as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "min: -3, max: 3, ...", the fields joined by `separator`.
std::string scale_fields(const SliderScale& s, std::string_view separator) {
  const std::string sep(separator);
  return "min: " + number(s.min) + sep + "max: " + number(s.max) + sep + "step: " + number(s.step) +
         sep + "text: " + quoted(text_name(s.text));
}

// The text depends on the declarations alone and follows their order. The --check mode compares it
// byte for byte, so even a change of spacing here makes the committed file stale.
std::string typescript_module(std::span<const SliderDeclaration> declarations) {
  std::string out =
      "// The edit page's sliders, generated by app/tools/gen_sliders from the slider "
      "declarations\n"
      "// (app/edit_slider_table.h), each keyed by a field of EditSliders (app/payloads.h). Do "
      "not\n"
      "// edit: change the declarations and run `cmake --build build/release --target\n"
      "// update_generated_sliders`.\n\n"
      "import type { EditSliders } from \"./commands\";\n\n";
  out += "export type SliderPanel = \"crop\" | \"light\" | \"color\";\n";
  out += "export type SliderText = \"signed\" | \"kelvin\" | \"degrees\";\n";
  out += "export type SliderTrack = \"plain\" | \"temperature\" | \"tint\";\n\n";
  out +=
      "/** The range a slider moves in, its step and the text of its value. */\n"
      "export interface SliderScale {\n  min: number;\n  max: number;\n  step: number;\n"
      "  text: SliderText;\n}\n\n";
  out +=
      "/**\n * One slider: the field it moves, its label, its panel, the value a reset goes back "
      "to\n * (`default`, or the photo's own `defaultFrom` field), its scale on a raw photo and, "
      "when\n * it differs, on a rendered one.\n */\n"
      "export interface SliderDeclaration extends SliderScale {\n"
      "  key: keyof EditSliders;\n  label: string;\n  controlId: string;\n"
      "  panel: SliderPanel;\n  default: number;\n  defaultFrom: keyof EditSliders | null;\n"
      "  rendered: SliderScale | null;\n  track: SliderTrack;\n}\n\n";
  out +=
      "export const SLIDER_PANELS = [\"crop\", \"light\", \"color\"] as const satisfies "
      "readonly SliderPanel[];\n\n";
  out += "export const SLIDERS: readonly SliderDeclaration[] = [\n";
  for (const SliderDeclaration& d : declarations) {
    // The raw scale is written straight into the slider's object, as the interface extends
    // SliderScale; the rendered one is a nested object, or null when the slider has none.
    out += "  {\n    key: " + quoted(slider_key(d.code)) + ",\n    label: " + quoted(d.label) +
           ",\n    controlId: " + quoted(d.control_id) +
           ",\n    panel: " + quoted(panel_name(d.panel)) +
           ",\n    default: " + number(d.default_value) +
           ",\n    defaultFrom: " + (d.default_from ? quoted(*d.default_from) : "null") +
           ",\n    " + scale_fields(d.raw, ",\n    ") + ",\n    rendered: " +
           (d.rendered ? "{ " + scale_fields(*d.rendered, ", ") + " }" : "null") +
           ",\n    track: " + quoted(track_name(d.track)) + ",\n  },\n";
  }
  out += "];\n";
  return out;
}

// Returns false when the file cannot be opened. Binary mode avoids newline translation, which
// would upset the exact comparison in main().
bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

// Exit code 2 marks wrong usage, 1 unsound declarations, a stale table or a failed write, and 0
// success.
int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: gen_sliders TS_OUT | gen_sliders --check COMMITTED_TS\n");
    return 2;
  }
  const auto declarations = slider_declarations();
  // This comes before the output is opened, so unsound declarations leave an existing table
  // untouched.
  if (const std::string found = faults(declarations); !found.empty()) {
    std::fprintf(stderr, "gen_sliders: the slider declarations are unsound:\n%s", found.c_str());
    return 1;
  }
  const std::string module = typescript_module(declarations);
  if (check) {
    std::string committed;
    // A committed file that cannot be opened counts as stale too.
    if (!read_file(argv[2], committed) || committed != module) {
      std::fprintf(stderr,
                   "gen_sliders: %s is stale: the slider declarations changed; run `cmake --build "
                   "build/release --target update_generated_sliders` and commit the result\n",
                   argv[2]);
      return 1;
    }
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << module;
  // The stream's error state is sticky, so this one test after the flush covers a failed open as
  // well as a failed write.
  if (!out.flush()) {
    std::fprintf(stderr, "gen_sliders: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
