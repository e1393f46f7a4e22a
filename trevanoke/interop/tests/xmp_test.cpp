// XMP text primitives, the descriptive reader and updater and the Camera Raw settings reader,
// checked against packets exiftool writes and reads and against real sidecars.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path samples() {
  return "../shared/xmpsamples";
}

std::string packet(const std::string& attributes, const std::string& children = "") {
  return wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:digiKam=\"http://www.digikam.org/ns/1.0/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"" +
      attributes + ">\n" + children + "  </rdf:Description>\n");
}

TEST(XmpText, EscapesAsEachWriterNeeds) {
  EXPECT_EQ(escape_xml_content("a<b & c\"'\x01\x1f\t\n\r"), "a&lt;b &amp; c&quot;'\t\n\r");
  EXPECT_EQ(escape_xml_text("\t\n&amp;"), "&#x9;&#xA;&amp;amp;");
  EXPECT_EQ(escape_xml_attribute("a\x07\rb"), "a&#xD;b");
  const std::string empty = wrap_xmp_packet("");
  EXPECT_NE(empty.find("ns#\">\n </rdf:RDF>"), std::string::npos);
  EXPECT_FALSE(empty.ends_with("\n"));
}

TEST(XmpText, DatesCarryTheUtcZone) {
  EXPECT_EQ(xmp_date_from_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(xmp_date_from_seconds(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(xmp_date_from_seconds(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(xmp_date_from_seconds(-62167219201), "-0001-12-31T23:59:59Z");
  EXPECT_TRUE(xmp_date_now().ends_with("Z"));
}

TEST(XmlReader, GivesByteRangesOfElementsAndAttributes) {
  const std::string text = "<a x:k='v1' xmlns:x='u' y=\"2\"><b/> <c>t</c></a>";
  auto doc = parse_xml(text);
  ASSERT_TRUE(doc);
  const XmlElement& a = doc->root;
  ASSERT_EQ(a.attributes.size(), 2u);
  EXPECT_EQ(text.substr(a.attributes[0].begin, a.attributes[0].end - a.attributes[0].begin),
            "x:k='v1'");
  EXPECT_EQ(text.substr(a.attributes[1].value_begin, 1), "2");
  EXPECT_EQ(text.substr(a.elements[0].begin, a.elements[0].end - a.elements[0].begin), "<b/>");
  EXPECT_EQ(text.substr(a.elements[1].begin, a.elements[1].end - a.elements[1].begin), "<c>t</c>");
  EXPECT_EQ(a.end, text.size());
  ASSERT_EQ(a.ns_decls.size(), 1u);
  EXPECT_EQ(a.ns_decls[0].prefix, "x");
}

TEST(XmpDescriptive, ReadsRatingLabelAndPickWithTheirPrecedence) {
  struct Case {
    std::string attributes;
    std::optional<int32_t> rating;
    std::optional<std::string> label;
    std::optional<int32_t> pick;
  };
  const Case cases[] = {
      {" xmp:Rating=\"4.6\"", 5, {}, {}},
      {" xmp:Rating=\"-1\"", 0, {}, -1},
      {" xmp:Rating=\"\"", 0, {}, {}},
      {" xmp:Rating=\"abc\"", {}, {}, {}},
      {" xmp:Rating=\"9\" xmp:Label=\"Red\" digiKam:ColorLabel=\"5\"", 5, "Red", {}},
      {" digiKam:ColorLabel=\"5\" digiKam:PickLabel=\"3\"", {}, "Blue", 1},
      {" digiKam:ColorLabel=\"0\" digiKam:PickLabel=\"2\"", {}, "", 0},
      {" xmp:Rating=\"-1\" digiKam:PickLabel=\"7\"", 0, {}, -1},
  };
  for (const Case& c : cases) {
    auto m = read_descriptive_metadata(packet(c.attributes));
    ASSERT_TRUE(m) << c.attributes;
    EXPECT_EQ(m->rating, c.rating) << c.attributes;
    EXPECT_EQ(m->label, c.label) << c.attributes;
    EXPECT_EQ(m->pick, c.pick) << c.attributes;
  }
  auto element_form = read_descriptive_metadata(packet("", "   <xmp:Rating> 3 </xmp:Rating>\n"));
  ASSERT_TRUE(element_form);
  EXPECT_EQ(element_form->rating, 3);
  EXPECT_FALSE(read_descriptive_metadata("<a/>"));
  EXPECT_FALSE(read_descriptive_metadata("404: Not Found"));
}

TEST(XmpDescriptive, UpdatesInPlaceAndKeepsWhatItDoesNotOwn) {
  const std::string old = packet(" crs:Exposure2012=\"+0.50\" xmp:Rating=\"2\"",
                                 "   <crs:Look>\n    <rdf:Description crs:Name=\"A&amp;B\"/>\n"
                                 "   </crs:Look>\n   <xmp:Label>Green</xmp:Label>\n");
  DescriptiveUpdate u;
  u.rating = 4;
  u.pick = 1;
  u.label = "Red";
  u.creator_tool = "Pelquora AI Editor 0.3.0";
  u.metadata_date = "2024-05-01T10:00:00Z";
  auto out = update_descriptive_xmp(old, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->has_value());
  auto m = read_descriptive_metadata(**out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rating, 4);
  EXPECT_EQ(m->pick, 1);
  EXPECT_EQ(m->label, "Red");
  EXPECT_NE((*out)->find("crs:Exposure2012=\"+0.50\""), std::string::npos);
  EXPECT_NE((*out)->find("<crs:Look>\n    <rdf:Description crs:Name=\"A&amp;B\"/>\n   </crs:Look>"),
            std::string::npos);
  EXPECT_EQ((*out)->find("Green"), std::string::npos);
  EXPECT_NE((*out)->find("xmp:MetadataDate=\"2024-05-01T10:00:00Z\""), std::string::npos);
  // The same values again: nothing to write.
  auto again = update_descriptive_xmp(**out, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST(XmpDescriptive, RejectRatingsFollowLightroom) {
  DescriptiveUpdate reject;
  reject.pick = -1;
  auto kept = update_descriptive_xmp(packet(" xmp:Rating=\"-1\""), reject,
                                     kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_NE((*kept)->find("xmp:Rating=\"-1\""), std::string::npos);
  EXPECT_NE((*kept)->find("digiKam:PickLabel=\"1\""), std::string::npos);
  DescriptiveUpdate rated;
  rated.rating = 3;
  auto replaced = update_descriptive_xmp(packet(" xmp:Rating=\"-1\""), rated, kUpdatePick);
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_NE((*replaced)->find("xmp:Rating=\"3\""), std::string::npos);
}

TEST(XmpDescriptive, EmptyPacketGetsNamespacesDeclared) {
  DescriptiveUpdate u;
  u.rating = 3;
  auto out = update_descriptive_xmp(empty_xmp_packet(), u, kUpdateRating | kUpdatePick);
  ASSERT_TRUE(out && out->has_value()) << (out ? "" : out.error().message);
  auto m = read_descriptive_metadata(**out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rating, 3);
}

TEST(XmpLimits, EveryReaderTakesTheSameSize) {
  const std::string head = packet(" xmp:Rating=\"4\" crs:Exposure2012=\"+1.00\"");
  for (std::size_t size : {kMaxXmpPacketBytes, kMaxXmpPacketBytes + 1}) {
    std::string big = head;
    big.append(size - big.size(), ' ');
    const bool accepted = size <= kMaxXmpPacketBytes;
    EXPECT_EQ(read_descriptive_metadata(big).has_value(), accepted) << size;
    EXPECT_EQ(read_xmp_sidecar("big.xmp", big, true).has_value(), accepted) << size;
  }
}

TEST(XmpSidecar, ReadsSimpleSettingsFromAttributesAndElements) {
  const std::string text = packet(" crs:Exposure2012=\" +0.50\"",
                                  "   <crs:Contrast2012> +12 </crs:Contrast2012>\n"
                                  "   <crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li>"
                                  "<rdf:li>128, 64</rdf:li></rdf:Seq></crs:ToneCurvePV2012>\n"
                                  "   <crs:Frobnicate/>\n");
  auto s = read_xmp_sidecar("a.xmp", text, true);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->settings.at("Exposure2012"), " +0.50");
  EXPECT_EQ(s->settings.at("Contrast2012"), "+12");
  // The endpoint rule does not apply to a curve read from a sidecar.
  ASSERT_EQ(s->curves.at("ToneCurvePV2012").size(), 2u);
  EXPECT_EQ(s->curves.at("ToneCurvePV2012")[1], (std::array<float, 2>{128 / 255.0f, 64 / 255.0f}));
  EXPECT_EQ(s->unsupported, std::vector<std::string>{"Unsupported structured setting: Frobnicate"});
  auto none = read_xmp_sidecar("b.xmp", packet(" xmp:Rating=\"1\""), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No top-level XMP description");
}

TEST(XmpSamples, RealSidecarsAndPresetsParseAsTheFilesSay) {
  if (!fs::exists(samples())) GTEST_SKIP() << "no xmpsamples";
  for (const char* folder : {"sidecars", "presets", "other-tools"}) {
    for (const auto& entry : fs::directory_iterator(samples() / folder)) {
      const std::string name = entry.path().filename().string();
      const std::string text = read_file(entry.path());
      auto d = read_descriptive_metadata(text);
      auto s = read_xmp_sidecar(entry.path(), text, true);
      if (name.starts_with("odd_ofs") || name.starts_with("odd_ex2") ||
          name == "odd_et_XMP2_not_wellformed.xmp") {
        EXPECT_FALSE(d) << name;
        EXPECT_FALSE(s) << name;
      }
    }
  }
  const std::string lr = read_file(samples() / "sidecars/ftlr_ZSC_2123_v17_rating_label.xmp");
  auto d = read_descriptive_metadata(lr);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->rating, 4);
  EXPECT_EQ(d->label, "Blue");
  auto s = read_xmp_sidecar("x.xmp", lr, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.at("ProcessVersion"), "15.4");
  // A rating change keeps every other byte of the file's properties.
  DescriptiveUpdate u;
  u.rating = 2;
  u.label = "Blue";
  auto out = update_descriptive_xmp(lr, u, kUpdateRating);
  ASSERT_TRUE(out && out->has_value());
  auto s2 = read_xmp_sidecar("x.xmp", **out, true);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->settings, s->settings);
  EXPECT_EQ(read_descriptive_metadata(**out)->rating, 2);
}

// exiftool as an independent reader and writer.
class Exiftool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiftool";
    dir_ = fs::temp_directory_path() / ("pelquora-xmp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string run(const std::string& args) {
    std::string out;
    FILE* p = ::popen(("exiftool " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  fs::path dir_;
};

TEST_F(Exiftool, ReadsWhatWeWrite) {
  DescriptiveUpdate u;
  u.rating = 5;
  u.pick = -1;
  u.label = "Yellow";
  u.metadata_date = xmp_date_from_seconds(1714557600);
  auto out = update_descriptive_xmp(packet(" crs:Exposure2012=\"+0.50\""), u,
                                    kUpdateRating | kUpdatePick | kUpdateLabel);
  ASSERT_TRUE(out && out->has_value());
  const fs::path f = dir_ / "ours.xmp";
  std::ofstream(f, std::ios::binary) << **out;
  const std::string tags =
      run("-s -s -s -XMP-xmp:Rating -XMP-xmp:Label -XMP-xmp:MetadataDate "
          "-XMP-crs:Exposure2012 -XMP-digiKam:PickLabel " +
          f.string());
  EXPECT_EQ(tags, "5\nYellow\n2024:05:01 10:00:00Z\n+0.50\n1\n");
}

TEST_F(Exiftool, WeReadWhatItWrites) {
  const fs::path f = dir_ / "theirs.xmp";
  run("-o " + f.string() + " -XMP-xmp:Rating=4 -XMP-xmp:Label=Red -XMP-crs:Exposure2012=1.25");
  auto d = read_descriptive_metadata(read_file(f));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->rating, 4);
  EXPECT_EQ(d->label, "Red");
  auto s = read_xmp_sidecar(f, read_file(f), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.at("Exposure2012"), "1.25");
}

}  // namespace
}  // namespace trevanoke::interop

namespace trevanoke::interop {
namespace {

std::string crs_packet(const std::string& attributes, const std::string& children) {
  return wrap_xmp_packet(
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"" +
      attributes + ">\n" + children + "  </rdf:Description>\n");
}

std::string curve(const char* name, const std::string& items) {
  return fmt::format("<crs:{0}><rdf:Seq>{1}</rdf:Seq></crs:{0}>\n", name, items);
}

TEST(XmpStructured, CurvesAreCheckedWhenRead) {
  auto read = [](const std::string& children) {
    return read_xmp_sidecar("a.xmp", crs_packet(" crs:Exposure2012=\"1\"", children), true);
  };
  std::string many;
  for (int i = 0; i < 33; ++i) many += fmt::format("<rdf:li>{}, {}</rdf:li>", i * 7, i * 7);
  const std::pair<std::string, const char*> cases[] = {
      {curve("ToneCurvePV2012", "<rdf:li>0, 0, 0</rdf:li><rdf:li>255, 255</rdf:li>"),
       "Invalid curve point"},
      {curve("ToneCurvePV2012", "<rdf:li/><rdf:li>255, 255</rdf:li>"), "Empty curve point"},
      {curve("ToneCurvePV2012Red", many), "Curve needs 2–32 points"},
      {curve("ToneCurve", "<rdf:li>0, x</rdf:li><rdf:li>255, 255</rdf:li>"),
       "invalid float literal"},
  };
  for (const auto& [children, message] : cases) {
    auto r = read(children);
    ASSERT_FALSE(r) << children;
    EXPECT_EQ(r.error().message, message);
  }
  auto twice = read(curve("ToneCurve", "<rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>") +
                    curve("ToneCurve", "<rdf:li>0, 10</rdf:li><rdf:li>255, 255</rdf:li>"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->curves.at("ToneCurve")[0][1], 10 / 255.0f);  // the later list replaces
  // The packet writer writes a curve the recipe lacks as an empty sequence: no curve, not a
  // damaged packet. One point is still too few.
  auto empty = read(curve("ToneCurvePV2012", "") + curve("ToneCurvePV2012Red", ""));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->curves.empty());
  EXPECT_EQ(read(curve("ToneCurvePV2012", "<rdf:li>0, 0</rdf:li>")).error().message,
            "Curve needs 2–32 points");
}

TEST(XmpStructured, LooksListsAndStructuredValues) {
  const std::string look =
      "<crs:Look><rdf:Description crs:Name=\"Vivid\" crs:Amount=\"0.5\" crs:UUID=\"ABC\">"
      "<crs:Parameters><rdf:Description crs:ConvertToGrayscale=\"True\"/></crs:Parameters>"
      "</rdf:Description></crs:Look>\n";
  const std::string minus =
      "-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1";
  auto s = read_xmp_sidecar(
      "Portraits/Soft.xmp",
      crs_packet("", look + "<crs:PointColors><rdf:Seq><rdf:li>" + minus +
                         "</rdf:li></rdf:Seq></crs:PointColors>\n"
                         "<crs:ColorVariance><rdf:Seq><rdf:li>1</rdf:li><rdf:li>2</rdf:li>"
                         "</rdf:Seq></crs:ColorVariance>\n"
                         "<crs:RetouchAreas><rdf:Seq><rdf:li rdf:parseType=\"Resource\">"
                         "<crs:SpotType>heal</crs:SpotType><crs:Masks><rdf:Seq><rdf:li "
                         "crs:What=\"Mask/Circle\" crs:X=\"0.5\"/></rdf:Seq></crs:Masks>"
                         "</rdf:li></rdf:Seq></crs:RetouchAreas>\n"
                         "<crs:RedEyeInfo><rdf:Seq/></crs:RedEyeInfo>\n"),
      false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->look_name, "Vivid");
  EXPECT_EQ(s->settings.at("TrevanokeLookAmount"), "0.5");
  EXPECT_EQ(s->settings.at("TrevanokeLookUUID"), "ABC");
  EXPECT_EQ(s->settings.at("TrevanokeLookGrayscale"), "True");
  EXPECT_EQ(s->settings.at("PointColors"), "");  // the empty placeholder
  EXPECT_EQ(s->settings.at("ColorVariance"), "1; 2");
  EXPECT_EQ(s->name, "Soft");
  EXPECT_EQ(s->group, "Portraits");
  ASSERT_TRUE(s->structured.contains("RetouchAreas"));
  EXPECT_FALSE(s->structured.contains("RedEyeInfo"));  // an empty list is dropped
  const CrsValue& areas = s->structured.at("RetouchAreas");
  ASSERT_EQ(areas.kind, CrsValue::Kind::kList);
  ASSERT_EQ(areas.list.size(), 1u);
  EXPECT_EQ(areas.list[0].field("SpotType")->text, "heal");
  EXPECT_EQ(areas.list[0].field("Masks")->list[0].field("What")->text, "Mask/Circle");

  auto bad = read_xmp_sidecar(
      "a.xmp",
      crs_packet("", "<crs:Look><rdf:Description crs:Name=\"L\" crs:Amount=\"3\"/></crs:Look>"),
      false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Profile Amount 3 is outside 0–200%");
  // A look alone is no preset; read as a sidecar it is a record.
  const std::string only_look =
      crs_packet("", "<crs:Look><rdf:Description crs:Name=\"L\"/></crs:Look>");
  EXPECT_EQ(read_xmp_sidecar("a.xmp", only_look, false).error().message, "No camera settings");
  EXPECT_TRUE(read_xmp_sidecar("a.xmp", only_look, true));
}

TEST(XmpStructured, TheGroupRepairIsNoted) {
  const std::string text = crs_packet(
      " crs:Exposure2012=\"1\"",
      "   <crs:Group>\n    <rdf:Alt><rdf:li xml:lang=\"x-default\">G</rdf:li></rdf:Alt>\n"
      "   </crs:Group>\n   </crs:Group>\n");
  auto s = read_xmp_sidecar("a.xmp", text, false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->group, "G");
  EXPECT_EQ(s->warnings,
            std::vector<std::string>{
                "Recovered duplicated XML Group closing tag; original file unchanged"});
}

}  // namespace
}  // namespace trevanoke::interop
