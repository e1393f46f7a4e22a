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
