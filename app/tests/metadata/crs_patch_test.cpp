// The Camera Raw patch of existing packets: values rewritten in place, missing ones added, the
// crs prefix of the packet used, nested structures (a Look's parameters) kept byte for byte, kept
// texts escaped, and real Lightroom and other tools' sidecars keeping everything we do not own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/metadata/crs_patch.h"
#include "app/metadata/slider_mapping.h"
#include "app/tests/metadata/test_files.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::have;
using test_files::read_file;
using test_files::run;
namespace interop = trevanoke::interop;

const ShownFrame kFrame{3000, 2000, 0};

std::string packet(
    const std::string& description_attributes, const std::string& children = "",
    const std::string& ns = "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"") {
  std::string body = "  <rdf:Description rdf:about=\"\"\n    " + ns + description_attributes;
  body += children.empty() ? "/>\n" : ">\n" + children + "  </rdf:Description>\n";
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
         body + " </rdf:RDF>\n</x:xmpmeta>";
}

CrsSettingsMap settings_of(const std::string& text) {
  auto s = interop::read_xmp_sidecar("x.xmp", text, true);
  return s ? s->settings : CrsSettingsMap{};
}

TEST(CrsPatch, RewritesInPlaceAndAddsTheRestInKeyOrder) {
  const std::string in = packet(
      "\n    crs:Version=\"17.0\"\n    crs:Exposure2012=\"+0.30\"\n    crs:Sharpness=\"40\"");
  EditSliders s;
  s.exposure = 1;
  auto out = build_crs_settings(in, s, true, kFrame);
  ASSERT_TRUE(out);
  EXPECT_NE(
      out->find("crs:Version=\"17.0\"\n    crs:Exposure2012=\"+1.00\"\n    crs:Sharpness=\"40\""),
      std::string::npos)
      << *out;
  const std::size_t already = out->find("\n    crs:AlreadyApplied=\"False\"");
  const std::size_t blacks = out->find("\n    crs:Blacks2012=\"0\"");
  ASSERT_NE(already, std::string::npos);
  EXPECT_LT(already, blacks);
  EXPECT_NE(out->find("\"/>"), std::string::npos);  // the self-closing tag stays one
  const auto read = settings_of(*out);
  EXPECT_EQ(read.at("Exposure2012"), "+1.00");
  EXPECT_EQ(read.at("Sharpness"), "40");
}

TEST(CrsPatch, ElementsComeBackAsAttributesAndThePacketsPrefixIsUsed) {
  const std::string elements = packet(
      "", "   <crs:Exposure2012>+0.30</crs:Exposure2012>\n   <crs:Sharpness>25</crs:Sharpness>\n");
  EditSliders s;
  s.exposure = -2;
  auto out = build_crs_settings(elements, s, true, kFrame);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("<crs:Exposure2012>"), std::string::npos);
  EXPECT_NE(out->find("   <crs:Sharpness>25</crs:Sharpness>\n"), std::string::npos);
  EXPECT_EQ(settings_of(*out).at("Exposure2012"), "-2.00");

  const std::string other = packet(" cr:Exposure2012=\"+1.00\"", "",
                                   "xmlns:cr=\"http://ns.adobe.com/camera-raw-settings/1.0/\"");
  auto patched = build_crs_settings(other, s, true, kFrame);
  ASSERT_TRUE(patched);
  EXPECT_NE(patched->find("cr:Exposure2012=\"-2.00\""), std::string::npos);
  EXPECT_EQ(patched->find("xmlns:crs="), std::string::npos);
  EXPECT_EQ(patched->find(" crs:"), std::string::npos);

  const std::string unbound =
      packet(" xmp:Rating=\"3\"", "", "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"");
  auto declared = build_crs_settings(unbound, s, true, kFrame);
  ASSERT_TRUE(declared);
  EXPECT_NE(
      declared->find(
          "xmp:Rating=\"3\"\n    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n    "
          "crs:AlreadyApplied"),
      std::string::npos)
      << *declared;
}

// A Look's parameters are a nested rdf:Description with Camera Raw names of their own; the
// patch must not touch them, or Lightroom applies another look.
TEST(CrsPatch, NestedDescriptionsAreKeptByteForByte) {
  const std::string look =
      "   <crs:Look>\n"
      "    <rdf:Description\n"
      "     crs:Name=\"Adobe Vivid\"\n"
      "     crs:Amount=\"1\">\n"
      "    <crs:Parameters>\n"
      "     <rdf:Description\n"
      "      crs:ProcessVersion=\"11.0\"\n"
      "      crs:Contrast2012=\"+20\"\n"
      "      crs:Saturation=\"+10\"\n"
      "      crs:ConvertToGrayscale=\"False\">\n"
      "      <crs:Exposure2012>+0.15</crs:Exposure2012>\n"
      "     </rdf:Description>\n"
      "    </crs:Parameters>\n"
      "    </rdf:Description>\n"
      "   </crs:Look>\n";
  const std::string in =
      packet("\n    crs:ProcessVersion=\"11.0\"\n    crs:Contrast2012=\"+5\"", look);
  EditSliders s;
  s.contrast = 40;
  auto out = build_crs_settings(in, s, true, kFrame);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(look), std::string::npos) << *out;
  EXPECT_NE(out->find("\n    crs:ProcessVersion=\"15.4\"\n    crs:Contrast2012=\"+40\""),
            std::string::npos);
}

TEST(CrsPatch, RemovedLinesGoWithTheirLineBreakAndKeptTextsAreEscaped) {
  const std::string in = packet(
      "\n    crs:WhiteBalance=\"Custom\"\n    crs:Temperature=\"4300\"\n    crs:Tint=\"+4\"");
  EditSliders s;
  s.temperature = s.as_shot_temperature = 5000;
  auto out = build_crs_settings(in, s, false, kFrame);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("Temperature"), std::string::npos);
  EXPECT_EQ(out->find("crs:Tint"), std::string::npos);
  EXPECT_NE(out->find("crs:WhiteBalance=\"As Shot\""), std::string::npos);
  EXPECT_EQ(out->find("\n\n"), std::string::npos);

  // A kept white balance name holding a quote must not turn into an attribute of its own.
  const std::string crafted =
      packet("\n    crs:WhiteBalance=\"Day&quot; crs:Sharpness=&quot;150\"");
  auto safe = build_crs_settings(crafted, s, false, kFrame);
  ASSERT_TRUE(safe);
  const auto read = settings_of(*safe);
  EXPECT_EQ(read.at("WhiteBalance"), "Day\" crs:Sharpness=\"150");
  EXPECT_FALSE(read.contains("Sharpness"));
}

// The target is found in one pass over many sibling Descriptions under many declarations (the
// Camera Raw binding of each is not looked up from the root again), and it follows the scope:
// a Description that rebinds the prefix to another namespace does not count as bound.
TEST(CrsPatch, ManyDescriptionsAreSearchedInOnePass) {
  std::string decls;
  for (int i = 0; i < 30000; ++i) decls += " xmlns:p" + std::to_string(i) + "=\"urn:n\"";
  std::string body = "  <rdf:Description rdf:about=\"\" xmlns:crs=\"urn:not-crs\"/>\n";
  for (int i = 0; i < 60000; ++i) body += "  <rdf:Description rdf:about=\"\"/>\n";
  const std::string in = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"" + decls +
                         " xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\">\n <rdf:RDF "
                         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
                         body + " </rdf:RDF>\n</x:xmpmeta>";
  EditSliders s;
  s.exposure = 1;
  auto out = build_crs_settings(in, s, true, kFrame);
  ASSERT_TRUE(out);
  // The first Description rebinds crs, so the second one is the target.
  EXPECT_NE(out->find("xmlns:crs=\"urn:not-crs\"/>\n  <rdf:Description rdf:about=\"\"\n"
                      "    crs:AlreadyApplied="),
            std::string::npos);
  EXPECT_EQ(settings_of(*out).at("Exposure2012"), "+1.00");
}

TEST(CrsPatch, PacketsThatCannotBePatchedGiveNone) {
  EditSliders s;
  EXPECT_FALSE(build_crs_settings("<x:xmpmeta", s, true, kFrame));
  EXPECT_FALSE(build_crs_settings("<a><b/></a>", s, true, kFrame));
  // "crs" bound to another namespace at the Description: declaring it there would change what
  // its attributes mean.
  EXPECT_FALSE(
      build_crs_settings(packet(" crs:x=\"1\"", "", "xmlns:crs=\"urn:other\""), s, true, kFrame));
}

// A raw's white balance through a patch: where it stays or comes back to the camera's, what the
// file held beside "As Shot" (Lightroom's temperature and tint) is written again, and the record
// the writer keeps of it follows what each packet holds.
TEST(CrsPatch, AnAsShotBalanceSetBackGetsTheTemperatureAndTintTheFileHeld) {
  const AsShotTexts lightroom{"7350", "-5"};
  const struct Case {
    const char* name;
    const char* held;  // the packet's white balance attributes
    bool custom;       // the sliders away from the as-shot values
    std::optional<AsShotTexts> recorded;
    // The packet written: its balance, temperature and tint ("" for none), and the record.
    const char* wb;
    const char* temperature;
    const char* tint;
    std::optional<AsShotTexts> after;
  } cases[] = {
      {"as shot kept", " crs:WhiteBalance=\"As Shot\" crs:Temperature=\"7350\" crs:Tint=\"-5\"",
       false, std::nullopt, "As Shot", "7350", "-5", lightroom},
      {"as shot made custom",
       " crs:WhiteBalance=\"As Shot\" crs:Temperature=\"7350\" crs:Tint=\"-5\"", true, std::nullopt,
       "Custom", "6000", "+3", lightroom},
      {"custom set back", " crs:WhiteBalance=\"Custom\" crs:Temperature=\"6000\" crs:Tint=\"+3\"",
       false, lightroom, "As Shot", "7350", "-5", lightroom},
      {"custom set back, nothing recorded",
       " crs:WhiteBalance=\"Custom\" crs:Temperature=\"6000\" crs:Tint=\"+3\"", false, std::nullopt,
       "As Shot", "", "", std::nullopt},
      {"custom set back, a temperature alone recorded",
       " crs:WhiteBalance=\"Custom\" crs:Temperature=\"6000\" crs:Tint=\"+3\"", false,
       AsShotTexts{"7350", std::nullopt}, "As Shot", "7350", "", AsShotTexts{"7350", std::nullopt}},
      // The file's own "As Shot" without numbers is what it holds now.
      {"as shot without numbers", " crs:WhiteBalance=\"As Shot\"", false, lightroom, "As Shot", "",
       "", AsShotTexts{}},
      // A packet another program wrote without a balance gets none back.
      {"no balance", " crs:Exposure2012=\"+0.50\"", false, lightroom, "As Shot", "", "", lightroom},
      {"named preset", " crs:WhiteBalance=\"Daylight\" crs:Temperature=\"5500\" crs:Tint=\"+10\"",
       false, lightroom, "Daylight", "5500", "+10", lightroom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditSliders s;
    s.temperature = s.as_shot_temperature = 5000;
    s.tint = s.as_shot_tint = 3;
    if (c.custom) s.temperature = 6000;
    std::optional<AsShotTexts> record = c.recorded;
    auto out = build_crs_settings(packet(c.held), s, false, kFrame, &record);
    ASSERT_TRUE(out);
    const auto read = settings_of(*out);
    const auto text = [&](const char* key) {
      auto it = read.find(key);
      return it == read.end() ? std::string() : it->second;
    };
    EXPECT_EQ(text("WhiteBalance"), c.wb);
    EXPECT_EQ(text("Temperature"), c.temperature);
    EXPECT_EQ(text("Tint"), c.tint);
    EXPECT_EQ(record, c.after);
  }
}

// The writer's record of what files held beside "As Shot" is replaced by a later reading and
// keeps at most its bound of files, the oldest going first.
TEST(CrsPatch, TheAsShotRecordsAreBounded) {
  AsShotRecords records;
  records.note("/shoot/a.xmp", AsShotTexts{"7350", "-5"});
  records.note("/shoot/a.xmp", AsShotTexts{});
  EXPECT_EQ(records.recorded("/shoot/a.xmp"), AsShotTexts{});
  for (std::size_t i = 0; i < AsShotRecords::kMaxFiles; ++i) {
    records.note("/shoot/" + std::to_string(i) + ".xmp", AsShotTexts{"5000", "+1"});
  }
  EXPECT_FALSE(records.recorded("/shoot/a.xmp"));
  EXPECT_EQ(records.recorded("/shoot/0.xmp"), (AsShotTexts{"5000", "+1"}));
  EXPECT_FALSE(records.recorded("/shoot/none.xmp"));
}

// Every real sidecar parses, and after a patch every property we do not own is still there with
// its text: attributes with the same value, child elements byte for byte.
TEST(CrsPatch, RealSidecarsKeepEverythingWeDoNotOwn) {
  const fs::path root = "../shared/xmpsamples";
  if (!fs::exists(root)) GTEST_SKIP() << "no xmpsamples";
  EditSliders s;
  s.exposure = 0.7f;
  s.temperature = 31;
  s.hsl[0] = 12;
  s.crop_touched = true;
  s.has_crop = true;
  s.crop_left = 0.1f;
  int patched = 0;
  for (const char* folder : {"sidecars", "other-tools"}) {
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string text = read_file(entry.path());
      auto doc = interop::parse_xmp_packet(text);
      if (name.starts_with("odd_")) continue;  // deliberately broken files
      ASSERT_TRUE(doc) << name << ": " << doc.error().message;
      auto out = build_crs_settings(text, s, true, kFrame);
      ASSERT_TRUE(out) << name;
      ++patched;
      const CrsValues owned = crs_values_for_sliders(
          s, true, kFrame, [](std::string_view) { return std::optional<std::string>(); });
      auto after = interop::parse_xmp_packet(*out);
      ASSERT_TRUE(after) << name;
      const auto before_d = patch_descriptions(doc->root);
      const auto after_d = patch_descriptions(after->root);
      ASSERT_EQ(before_d.size(), after_d.size()) << name;
      auto is_owned = [&](const std::string& ns, const std::string& local) {
        return ns == interop::kNsCrs &&
               (owned.updates.contains(local) || owned.removals.contains(local));
      };
      for (std::size_t i = 0; i < before_d.size(); ++i) {
        for (const interop::XmlAttribute& a : before_d[i]->attributes) {
          if (is_owned(a.ns, a.local)) continue;
          const interop::XmlAttribute* kept = after_d[i]->attribute(a.ns, a.local);
          ASSERT_TRUE(kept) << name << " lost " << a.local;
          EXPECT_EQ(kept->value, a.value) << name << " " << a.local;
        }
        for (const interop::XmlElement& e : before_d[i]->elements) {
          if (is_owned(e.ns, e.local)) continue;
          EXPECT_NE(out->find(text.substr(e.begin, e.end - e.begin)), std::string::npos)
              << name << " changed " << e.local;
        }
      }
    }
  }
  EXPECT_GE(patched, 10);
}

}  // namespace
}  // namespace pelquora::app::metadata
