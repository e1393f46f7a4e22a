// Test support for XMP looks: a small look text with every part a test may change, and the
// folder of the real sample files beside the project (absent on machines without them).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "trevanoke/interop/enhanced_profile.h"
#include "trevanoke/interop/table_text.h"

namespace trevanoke::interop::test {

// The shared sample folder: beside the main checkout or beside the worktrees' folder.
inline std::filesystem::path shared_samples(const std::string& sub) {
  for (const char* root : {"../shared", "../../shared"}) {
    const std::filesystem::path p = std::filesystem::path(root) / sub;
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline model::Table small_table(uint32_t h = 4, uint32_t s = 2, uint32_t v = 2) {
  model::Table t;
  t.dims = {h, s, v};
  t.srgb = true;
  for (uint32_t i = 0; i < h * s * v; ++i)
    t.data.push_back({static_cast<float>(i % 5), 1.0f + 0.01f * static_cast<float>(i), 1.0f});
  return t;
}

constexpr const char* kTableKey = "0123456789ABCDEF0123456789ABCDEF";

// A look text: `attrs` are crs attributes (name → value, an empty value leaves the attribute
// out), `body` the child elements after Name.
struct LookText {
  std::map<std::string, std::string> attrs = {
      {"PresetType", "Look"},     {"UUID", "11112222333344445555666677778888"},
      {"SupportsAmount", "True"}, {"Copyright", "Someone Else"},
      {"LookTable", kTableKey},
  };
  std::string table_text =
      encode_table_text(write_look_table_bytes(small_table(), model::AmountRange{0.0f, 2.0f}));
  std::string name =
      "<crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">My Look</rdf:li></rdf:Alt></crs:Name>";
  std::string body =
      "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>128, 140</rdf:li>"
      "<rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>";
  std::string extra_description;

  std::string text() const {
    std::string a;
    for (const auto& [k, v] : attrs)
      if (!v.empty()) a += fmt::format(" crs:{}=\"{}\"", k, v);
    if (!table_text.empty()) a += fmt::format(" crs:Table_{}=\"{}\"", kTableKey, table_text);
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
        "xmlns:o=\"urn:other\"{}>{}{}</rdf:Description>{}</rdf:RDF></x:xmpmeta>",
        a, name, body, extra_description);
  }
};

}  // namespace trevanoke::interop::test
