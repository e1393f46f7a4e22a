/*
 * Builds the built-in presets as XMP texts and reads them back with the reader that also handles
 * preset files, so both kinds end up as the same settings type. Data goes from a table of string
 * views to one XMP packet per row, through the reader, to an id made from the UUID, and last into
 * group order. Loading by id either searches that freshly built list or takes the id as a path and
 * reads the file under a size limit. Apart from one list of key names built on first use, nothing
 * is kept between calls.
 */
#include "trevanoke/interop/crs_presets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

using base::ErrorKind;
using base::fail;

// Both members are views and own nothing, so they must point at string literals or other storage
// that outlives the row. The key is written without escaping and has to be a valid XML name; the
// value is escaped when it is written.
struct Setting {
  std::string_view key;
  std::string_view value;
};

// One built-in preset before it becomes XMP. The texts are views, under the same lifetime rule as
// the settings.
struct Row {
  // The folder part needn't equal the group: "B&W" rows use the folder "BandW". This name goes
  // into messages and the path handed to the reader, not into the XMP text.
  std::string_view file;
  std::string_view name;
  std::string_view group;
  // Becomes the part of the preset's id after "builtin:", so it must be unique in the table and
  // must not be empty.
  std::string_view uuid;
  std::string_view version;
  std::string_view process;
  // Written as attributes in this order. A key may occur only once, and must not be one that
  // preset_text writes itself, such as "UUID" or "Version", because XML forbids repeating an
  // attribute in an element.
  std::vector<Setting> settings;
  // Point curves "x, y; x, y ..." on 0..255: master, red, green, blue (empty: none).
  std::array<std::string_view, 4> curves{};
  // Makes preset_text add a crs:Look element with an empty name.
  bool creative = false;
};

// A straight line from corner to corner, which maps each value to itself. It fills the colour
// channels of rows that only shape the master curve.
constexpr std::string_view kIdentity = "0,0 / 255,255";

// The eight mixer weights, Red to Magenta.
std::vector<Setting> mixer(std::array<std::string_view, 8> v) {
  return {{"GrayMixerRed", v[0]},    {"GrayMixerOrange", v[1]}, {"GrayMixerYellow", v[2]},
          {"GrayMixerGreen", v[3]},  {"GrayMixerAqua", v[4]},   {"GrayMixerBlue", v[5]},
          {"GrayMixerPurple", v[6]}, {"GrayMixerMagenta", v[7]}};
}

// Takes the first list by value, so the caller's list stays as it was. The result is a followed by
// b, with no check for a key that occurs in both.
std::vector<Setting> joined(std::vector<Setting> a, const std::vector<Setting>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The weights come with the greyscale switch here. Rows that need more settings beside the switch
// call joined and mixer themselves.
std::vector<Setting> grey_mix(std::array<std::string_view, 8> v) {
  return joined({{"ConvertToGrayscale", "True"}}, mixer(v));
}

// Only the amount differs between the vignette rows; a negative and a positive one share the same
// midpoint, feather, roundness and style.
std::vector<Setting> vignette(std::string_view amount) {
  return {{"PostCropVignetteAmount", amount}, {"PostCropVignetteMidpoint", "50"},
          {"PostCropVignetteFeather", "50"},  {"PostCropVignetteRoundness", "0"},
          {"PostCropVignetteStyle", "1"},     {"PostCropVignetteHighlightContrast", "0"}};
}

// Spells out a full set of settings, zeros included, rather than only those that differ. The three
// colour arrays run from Red to Magenta. The tone array is contrast, highlights, shadows, whites,
// blacks, clarity, texture, so "-75" in second place sets Highlights2012.
std::vector<Setting> creative(std::array<std::string_view, 2> sat_vib,
                              std::array<std::string_view, 8> hue,
                              std::array<std::string_view, 8> sat,
                              std::array<std::string_view, 8> lum,
                              std::array<std::string_view, 2> shadow_split,
                              std::array<std::string_view, 7> tone) {
  std::vector<Setting> s = {{"Saturation", sat_vib[0]}, {"Vibrance", sat_vib[1]},
                            {"ShadowTint", "0"},        {"RedHue", "0"},
                            {"RedSaturation", "0"},     {"GreenHue", "0"},
                            {"GreenSaturation", "0"},   {"BlueHue", "0"},
                            {"BlueSaturation", "0"}};
  static constexpr std::string_view kColours[] = {"Red",  "Orange", "Yellow", "Green",
                                                  "Aqua", "Blue",   "Purple", "Magenta"};
  // The keys must outlive the texts: they are built once.
  static const std::vector<std::string> keys = [] {
    // The strings must not move once views of them are handed out. That holds because the list is
    // complete before the first view is taken and is const afterwards.
    std::vector<std::string> k;
    // The part loop is the outer one, which gives three blocks of eight: hue at 0 to 7, saturation
    // at 8 to 15, luminance at 16 to 23. The offsets below depend on this order.
    for (const char* part : {"HueAdjustment", "SaturationAdjustment", "LuminanceAdjustment"}) {
      for (std::string_view c : kColours) k.push_back(std::string(part) + std::string(c));
    }
    return k;
  }();
  for (std::size_t i = 0; i < 8; ++i) s.push_back({keys[i], hue[i]});
  // For example, sat[5] goes with keys[13], which is "SaturationAdjustmentBlue".
  for (std::size_t i = 0; i < 8; ++i) s.push_back({keys[8 + i], sat[i]});
  for (std::size_t i = 0; i < 8; ++i) s.push_back({keys[16 + i], lum[i]});
  const std::vector<Setting> rest = {{"SplitToningShadowHue", shadow_split[0]},
                                     {"SplitToningShadowSaturation", shadow_split[1]},
                                     {"SplitToningHighlightHue", "0"},
                                     {"SplitToningHighlightSaturation", "0"},
                                     {"SplitToningBalance", "0"},
                                     {"ColorGradeMidtoneHue", "0"},
                                     {"ColorGradeMidtoneSat", "0"},
                                     {"ColorGradeMidtoneLum", "0"},
                                     {"ColorGradeShadowLum", "0"},
                                     {"ColorGradeHighlightLum", "0"},
                                     {"ColorGradeBlending", "50"},
                                     {"ColorGradeGlobalHue", "0"},
                                     {"ColorGradeGlobalSat", "0"},
                                     {"ColorGradeGlobalLum", "0"},
                                     {"ParametricShadows", "0"},
                                     {"ParametricDarks", "0"},
                                     {"ParametricLights", "0"},
                                     {"ParametricHighlights", "0"},
                                     {"GrainAmount", "40"},
                                     {"Contrast2012", tone[0]},
                                     {"Highlights2012", tone[1]},
                                     {"Shadows2012", tone[2]},
                                     {"Whites2012", tone[3]},
                                     {"Blacks2012", tone[4]},
                                     {"Clarity2012", tone[5]},
                                     {"Texture", tone[6]},
                                     {"ToneCurveName2012", "Custom"},
                                     {"CameraProfile", "Adobe Standard"},
                                     {"ConvertToGrayscale", ""}};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// The table itself, built anew at each call. Row order matters: it is the order of the texts and,
// within a group, of the finished presets.
std::vector<Row> builtin_rows() {
  // The master entry is left empty here for the lambda below to fill. A row without curves doesn't
  // use this array and keeps four empty views.
  const std::array<std::string_view, 4> plain_rgb{"", kIdentity, kIdentity, kIdentity};
  auto curve = [&](std::string_view master) {
    auto c = plain_rgb;
    c[0] = master;
    return c;
  };
  const std::array<std::string_view, 8> zeros{"0", "0", "0", "0", "0", "0", "0", "0"};
  // A changed UUID changes the preset's id, and load_preset then no longer finds it under the old
  // one. A group name that group_order doesn't know puts the preset after all the others.
  return {
      {"Color/Warm.xmp",
       "Warm",
       "Color",
       "B641F43FEE69589BB28913F6A576DF68",
       "15.0",
       "11.0",
       {{"ColorGradeBlending", "50"},
        {"ColorGradeMidtoneHue", "42"},
        {"ColorGradeMidtoneSat", "14"},
        {"SplitToningHighlightHue", "48"},
        {"SplitToningHighlightSaturation", "8"},
        {"Vibrance", "6"}}},
      {"Color/Cool.xmp",
       "Cool",
       "Color",
       "7D9C9F40A37F5C5DB0C35E74B7991297",
       "15.0",
       "11.0",
       {{"ColorGradeBlending", "50"},
        {"ColorGradeMidtoneHue", "215"},
        {"ColorGradeMidtoneSat", "12"},
        {"SplitToningShadowHue", "220"},
        {"SplitToningShadowSaturation", "10"},
        {"Vibrance", "4"}}},
      {"Color/Punch.xmp",
       "Punch",
       "Color",
       "33A4D9E32D9F57E3A4D34A6F99CAAEDC",
       "15.0",
       "11.0",
       {{"Contrast2012", "20"},
        {"Vibrance", "25"},
        {"Saturation", "5"},
        {"Clarity2012", "10"},
        {"Blacks2012", "-5"}}},
      {"Color/Muted.xmp",
       "Muted",
       "Color",
       "AD6BE00ED2B351C8BDDB4AA62468DB19",
       "15.0",
       "11.0",
       {{"Contrast2012", "-10"}, {"Vibrance", "-25"}, {"Saturation", "-10"}, {"Blacks2012", "5"}}},
      {"Color/Matte.xmp",
       "Matte",
       "Color",
       "47F351115DFA597EA145C2587BBB4040",
       "15.0",
       "11.0",
       {{"ColorGradeBlending", "50"},
        {"Vibrance", "-10"},
        {"SplitToningShadowHue", "210"},
        {"SplitToningShadowSaturation", "8"},
        {"SplitToningHighlightHue", "45"},
        {"SplitToningHighlightSaturation", "8"}},
       curve("0,28 / 48,52 / 128,128 / 200,204 / 255,250")},
      {"Creative/Concrete Haze.xmp",
       "Concrete Haze",
       "Creative",
       "552F42DFF43C5038BA8B6531624AAA58",
       "10.4",
       "6.7",
       creative({"0", "14"}, {"0", "0", "0", "29", "0", "-7", "0", "0"},
                {"2", "-10", "-21", "-32", "-22", "-55", "-37", "-49"},
                {"0", "0", "0", "0", "0", "20", "0", "0"}, {"0", "0"},
                {"6", "-75", "39", "-17", "7", "4", "0"}),
       {"0,39 / 37,46 / 82,78 / 182,186 / 255,246", "0,0 / 51,30 / 128,129 / 173,190 / 255,255",
        "0,0 / 51,30 / 128,128 / 181,200 / 255,255", "0,0 / 46,21 / 123,120 / 184,200 / 255,255"},
       true},
      {"Creative/Faded Gold.xmp",
       "Faded Gold",
       "Creative",
       "630A83AF2A075B448C07DDE2C31D37C3",
       "10.4",
       "6.7",
       creative({"0", "0"}, {"6", "0", "-31", "0", "0", "-9", "0", "0"},
                {"0", "-16", "-60", "-65", "-44", "-87", "-37", "0"},
                {"0", "0", "0", "11", "0", "28", "0", "0"}, {"51", "17"},
                {"7", "-25", "33", "-37", "9", "0", "0"}),
       {"0,15 / 62,64 / 188,184 / 255,230", "0,0 / 52,25 / 91,67 / 128,128 / 186,194 / 255,255",
        "0,0 / 43,26 / 82,67 / 129,130 / 185,202 / 255,255",
        "0,0 / 55,30 / 86,73 / 120,127 / 179,199 / 255,255"},
       true},
      {"BandW/Neutral.xmp", "Neutral", "B&W", "5DDAFF47DFD35782AE86843EA1A13552", "15.0", "11.0",
       grey_mix(zeros)},
      {"BandW/High Contrast.xmp", "High Contrast", "B&W", "A646BE444419535DA07EA4C7170E34AF",
       "15.0", "11.0",
       joined({{"ConvertToGrayscale", "True"},
               {"Contrast2012", "35"},
               {"Clarity2012", "15"},
               {"Blacks2012", "-15"},
               {"Whites2012", "10"}},
              mixer({"10", "0", "0", "0", "0", "-20", "0", "0"}))},
      {"BandW/Soft.xmp", "Soft", "B&W", "0728F28E262C572189A2EA8B0ECB52ED", "15.0", "11.0",
       joined({{"ConvertToGrayscale", "True"},
               {"Contrast2012", "-20"},
               {"Highlights2012", "-30"},
               {"Shadows2012", "25"},
               {"Clarity2012", "-10"},
               {"Blacks2012", "10"}},
              mixer(zeros))},
      {"BandW/Red Filter.xmp", "Red Filter", "B&W", "55E8374FED0D54518CD41E9BAEDBD220", "15.0",
       "11.0", grey_mix({"40", "30", "10", "-10", "-30", "-50", "0", "0"})},
      {"BandW/Green Filter.xmp", "Green Filter", "B&W", "EA06BE2425E1572BA093A87BCB1C9C8F", "15.0",
       "11.0", grey_mix({"-20", "-10", "20", "40", "0", "-10", "0", "0"})},
      {"BandW/Sepia.xmp", "Sepia", "B&W", "68C85749A8A35DBBAB021060FB94B686", "15.0", "11.0",
       joined({{"ConvertToGrayscale", "True"},
               {"ColorGradeBlending", "50"},
               {"SplitToningShadowHue", "38"},
               {"SplitToningShadowSaturation", "25"},
               {"SplitToningHighlightHue", "45"},
               {"SplitToningHighlightSaturation", "18"}},
              mixer(zeros))},
      {"Curve/Linear.xmp",
       "Linear",
       "Curve",
       "385AB03EB3E55A3CB91DCDC6CEE3EF77",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Linear"}},
       curve(kIdentity)},
      {"Curve/Medium Contrast.xmp",
       "Medium Contrast",
       "Curve",
       "ADDFEA5FDB7552D4A2F76EC8FB36C1BC",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Medium Contrast"}},
       curve("0,0 / 32,22 / 64,56 / 128,128 / 192,196 / 255,255")},
      {"Curve/Strong Contrast.xmp",
       "Strong Contrast",
       "Curve",
       "8406FD531A4A5ACD9A2519CF7E85360A",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Strong Contrast"}},
       curve("0,0 / 32,16 / 64,50 / 128,128 / 192,202 / 255,255")},
      {"Curve/Lighten.xmp",
       "Lighten",
       "Curve",
       "68F928E2BC8953048527EEE5A99A8940",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Custom"}},
       curve("0,0 / 64,76 / 128,146 / 192,208 / 255,255")},
      {"Curve/Darken.xmp",
       "Darken",
       "Curve",
       "7C97C29925D255FA8471F0C4E9722D2E",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Custom"}},
       curve("0,0 / 64,52 / 128,110 / 192,176 / 255,255")},
      {"Curve/Flat.xmp",
       "Flat",
       "Curve",
       "517486238B3A5D8B8B9591D28F6D5FEE",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Custom"}},
       curve("0,12 / 64,70 / 128,128 / 192,186 / 255,243")},
      {"Curve/Matte.xmp",
       "Matte",
       "Curve",
       "2D766B011A1D5F56803DB23C25290F85",
       "15.0",
       "11.0",
       {{"ToneCurveName2012", "Custom"}},
       curve("0,30 / 40,44 / 128,128 / 200,204 / 255,250")},
      {"Grain/Light.xmp",
       "Light",
       "Grain",
       "EBC9F66BB4BC5CBD85FEC6ED6BEA6736",
       "15.0",
       "11.0",
       {{"GrainAmount", "15"}, {"GrainSize", "25"}, {"GrainFrequency", "50"}}},
      {"Grain/Medium.xmp",
       "Medium",
       "Grain",
       "422DE1422CFD539BB2C7AB2D7F747ABF",
       "15.0",
       "11.0",
       {{"GrainAmount", "30"}, {"GrainSize", "25"}, {"GrainFrequency", "50"}}},
      {"Grain/Heavy.xmp",
       "Heavy",
       "Grain",
       "76638C1A957E56F4AE9E1253409A0F8E",
       "15.0",
       "11.0",
       {{"GrainAmount", "50"}, {"GrainSize", "35"}, {"GrainFrequency", "60"}}},
      {"Grain/Fuji-ish Weak.xmp",
       "Fuji-ish Weak",
       "Grain",
       "BABBA275DDB44106876F5233A2A6366F",
       "15.0",
       "11.0",
       {{"GrainAmount", "13"}, {"GrainSize", "0"}, {"GrainFrequency", "50"}}},
      {"Grain/Fuji-ish Strong.xmp",
       "Fuji-ish Strong",
       "Grain",
       "F8CEED0DC0D2489FAAED19E7A5D4772D",
       "15.0",
       "11.0",
       {{"GrainAmount", "25"}, {"GrainSize", "0"}, {"GrainFrequency", "50"}}},
      {"Vignetting/Subtle.xmp", "Subtle", "Vignetting", "8017D065CD5057BBBEF0EF641DC2D69F", "15.0",
       "11.0", vignette("-15")},
      {"Vignetting/Strong.xmp", "Strong", "Vignetting", "5683F638112E5A87A02300674048FA12", "15.0",
       "11.0", vignette("-35")},
      {"Vignetting/Light.xmp", "Light", "Vignetting", "0DCC182963315EEE977BC9C5B8F84011", "15.0",
       "11.0", vignette("20")},
  };
}

// Points are separated by "/", with a comma between x and y. "0,28 / 48,52" gives two list items,
// "0, 28" and "48, 52". The numbers are copied as text, with no check of range or order.
std::string curve_element(std::string_view name, std::string_view points) {
  std::string out = fmt::format("   <crs:{}>\n    <rdf:Seq>\n", name);
  while (!points.empty()) {
    const std::size_t cut = points.find('/');
    // When no "/" is left, cut is npos and substr takes the whole rest, so the last point needs no
    // separator after it. Trimming drops the spaces around the "/".
    const std::string_view point = base::trim(points.substr(0, cut));
    const std::size_t comma = point.find(',');
    out += fmt::format("     <rdf:li>{}, {}</rdf:li>\n", point.substr(0, comma),
                       point.substr(comma + 1));
    if (cut == std::string_view::npos) break;
    points.remove_prefix(cut + 1);
  }
  out += fmt::format("    </rdf:Seq>\n   </crs:{}>\n", name);
  return out;
}

// Puts the row together in the order XML demands: first every attribute of the description, then
// its child elements, then the closing tag, and the packet wrapper around it all.
std::string preset_text(const Row& row) {
  std::string body =
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n";
  auto attribute = [&](std::string_view key, std::string_view value) {
    body += fmt::format("   crs:{}=\"{}\"\n", key, escape_xml_attribute(value));
  };
  attribute("PresetType", "Normal");
  attribute("Cluster", "");
  attribute("UUID", row.uuid);
  for (const char* key :
       {"SupportsAmount", "SupportsColor", "SupportsMonochrome", "SupportsHighDynamicRange",
        "SupportsNormalDynamicRange", "SupportsSceneReferred", "SupportsOutputReferred"}) {
    attribute(key, "True");
  }
  attribute("CameraModelRestriction", "");
  attribute("Copyright", "Pelquora Editor");
  attribute("ContactInfo", "");
  attribute("Version", row.version);
  attribute("ProcessVersion", row.process);
  for (const Setting& s : row.settings) attribute(s.key, s.value);
  // This closes the start tag, so attributes must be added before this line and child elements
  // after it.
  body += "   crs:HasSettings=\"True\">\n";
  // Name and group are element text and not attributes, hence the other escaping function. It
  // matters for "B&W", whose ampersand can't stand bare in XML.
  for (const auto& [tag, value] : {std::pair{"Name", row.name}, std::pair{"Group", row.group}}) {
    body += fmt::format(
        "   <crs:{0}>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">{1}</rdf:li>\n"
        "    </rdf:Alt>\n   </crs:{0}>\n",
        tag, escape_xml_content(value));
  }
  static constexpr std::string_view kCurveNames[] = {"ToneCurvePV2012", "ToneCurvePV2012Red",
                                                     "ToneCurvePV2012Green", "ToneCurvePV2012Blue"};
  // The master curve decides for all four: if it is empty, the colour curves are left out too,
  // even if they hold points. A row that only changes colour channels therefore needs the identity
  // as its master.
  if (!row.curves[0].empty()) {
    for (std::size_t i = 0; i < 4; ++i) body += curve_element(kCurveNames[i], row.curves[i]);
  }
  if (row.creative) body += "   <crs:Look>\n    <rdf:Description crs:Name=\"\"/>\n   </crs:Look>\n";
  body += "  </rdf:Description>\n";
  return wrap_xmp_packet(body);
}

// Gives the sort position of a group by exact name: "Color" is 0, "Vignetting" is 5, and an
// unknown name gets 6 and so comes last.
int group_order(std::string_view group) {
  static constexpr std::string_view kGroups[] = {"Color", "Creative", "B&W",
                                                 "Curve", "Grain",    "Vignetting"};
  for (int i = 0; i < 6; ++i) {
    if (kGroups[i] == group) return i;
  }
  return 6;
}

// Closes the descriptor when it goes.
struct Fd {
  // A negative value means nothing is open, and the destructor then closes nothing. Don't copy
  // this struct: both copies would close the same descriptor.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<BuiltinPresetText> builtin_preset_texts() {
  std::vector<BuiltinPresetText> out;
  for (const Row& row : builtin_rows()) out.push_back({std::string(row.file), preset_text(row)});
  return out;
}

// A row that fails doesn't stop the others: it leaves a message and is skipped, so the presets can
// be fewer than the table's rows.
BuiltinPresets read_builtin_presets() {
  BuiltinPresets out;
  for (const BuiltinPresetText& row : builtin_preset_texts()) {
    // The path only gives the reader a name, such as "builtin/Color/Warm.xmp"; the text comes from
    // memory.
    auto s = read_xmp_sidecar(std::filesystem::path("builtin") / row.file_name, row.text, false);
    if (!s) {
      out.messages.push_back(fmt::format("Built-in {}: {}", row.file_name, s.error().message));
      continue;
    }
    auto uuid = s->settings.find("UUID");
    if (uuid == s->settings.end() || uuid->second.empty()) {
      out.messages.push_back(
          fmt::format("Built-in {}: Built-in preset without a UUID", row.file_name));
      continue;
    }
    // load_preset compares whole ids, so the prefix here and the one it tests for must stay the
    // same.
    s->id = "builtin:" + uuid->second;
    s->builtin = true;
    out.presets.push_back(std::move(*s));
  }
  // The sort has to be stable to keep table order within a group, since the comparison sees only
  // the group. It uses the group read back from the XMP, not the row's own field.
  std::stable_sort(out.presets.begin(), out.presets.end(),
                   [](const CrsSettings& a, const CrsSettings& b) {
                     return group_order(a.group) < group_order(b.group);
                   });
  return out;
}

// The prefix alone decides the way taken: an id that starts with "builtin:" is never tried as a
// path, and any other id is opened as it stands.
base::Result<CrsSettings> load_preset(std::string_view id) {
  if (id.starts_with("builtin:")) {
    // Builds and parses the whole table for a single preset, so a caller that wants several does
    // better to call read_builtin_presets once.
    BuiltinPresets all = read_builtin_presets();
    for (CrsSettings& s : all.presets) {
      if (s.id == id) return std::move(s);
    }
    // A built-in preset that was skipped while reading also ends here as missing; its own message
    // is not passed on.
    return fail(ErrorKind::kIo, fmt::format("Preset ‘{}’ is missing", id));
  }
  // open needs a terminating zero, which a string view doesn't promise, hence the copy.
  const std::string path(id);
  // Non-blocking, so opening a FIFO returns at once; only a regular file is read.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    // ENOTDIR means that a part of the path before the last is not a folder, so the file can't
    // exist and counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) {
      return fail(ErrorKind::kIo, fmt::format("Preset ‘{}’ is missing", id));
    }
    return fail(ErrorKind::kIo,
                fmt::format("Preset ‘{}’ can't be read: {}", id, std::strerror(errno)));
  }
  // The check uses the open descriptor and not the path, so it describes the very file that is
  // read below, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kInvalid, fmt::format("Preset ‘{}’ is not a regular file", id));
  }
  // Refuses a large file before the buffer is allocated. The limit itself is already too large:
  // 7,999,999 bytes pass here, 8,000,000 don't.
  if (static_cast<std::uint64_t>(st.st_size) >= kMaxPresetBytes) {
    return fail(ErrorKind::kTooLarge, fmt::format("Preset ‘{}’ is too large", id));
  }
  // The read stops at the limit whatever the size said: the file may grow meanwhile.
  std::string text;
  // The buffer gets its full size at once, whatever the file's size, so each call that comes this
  // far allocates 8,000,000 bytes.
  text.resize(kMaxPresetBytes);
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until end of file or a full
  // buffer. A call interrupted by a signal is repeated and loses nothing, as got hasn't moved.
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(ErrorKind::kIo,
                  fmt::format("Preset ‘{}’ can't be read: {}", id, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A full buffer means the file reached the limit during the read, perhaps with more to follow,
  // so the text is refused and not cut short.
  if (got >= kMaxPresetBytes)
    return fail(ErrorKind::kTooLarge, fmt::format("Preset ‘{}’ is too large", id));
  // Drops the unused zero bytes at the end, which would otherwise go to the UTF-8 check and the
  // reader as part of the text.
  text.resize(got);
  if (!base::is_valid_utf8(text)) {
    return fail(ErrorKind::kCorrupt, fmt::format("Preset ‘{}’ is malformed: not UTF-8 text", id));
  }
  // Unlike the built-in presets, a file's preset is returned just as the reader made it: neither
  // id nor builtin is set here, and a missing UUID is not an error.
  auto s = read_xmp_sidecar(path, text, false);
  if (!s) {
    return fail(ErrorKind::kCorrupt,
                fmt::format("Preset ‘{}’ is malformed: {}", id, s.error().message));
  }
  return s;
}

// Only puts paths together and doesn't touch the disk, so the folders and files needn't exist. The
// preset folders keep the order of the data folders; with no data folder the list is empty and
// both file paths stay unset.
PresetFolderLayout preset_folder_layout(const std::vector<std::filesystem::path>& data_folders) {
  PresetFolderLayout out;
  for (const auto& folder : data_folders) out.preset_folders.push_back(folder / "xmp-presets");
  if (!data_folders.empty()) {
    out.layout_file = data_folders.front() / "preset-layout.json";
    out.favorites_file = data_folders.front() / "preset-favorites.json";
  }
  return out;
}

}  // namespace trevanoke::interop
