// The XMP packet writer: its fixed layout, the property rules (dates, rating, engine keys,
// escaping), keyword lists, curves, face regions and looks, and exiftool and exiv2 reading what
// it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "trevanoke/interop/crs_writer.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_packet_writer.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::interop {
namespace {

// Runs the command through the shell and returns its standard output. If the pipe cannot be opened
// the result is an empty string, which then fails the caller's comparison.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Asks the shell whether the tool is on the path, with the output discarded. The exit status is 0
// when it is found, so a machine without the tool leaves out that check.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(XmpPacketWriter, AMinimalPacketHasTheFixedLayout) {
  XmpPacketFields f;
  f.modify_date = "2024-05-01T10:20:30Z";
  f.format = "image/jpeg";
  // With no lens, settings or other fields, this shows what the writer puts out unasked.
  const std::string text = write_xmp_packet(f, "", {});
  const std::string expected_body =
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "   xmp:ModifyDate=\"2024-05-01T10:20:30Z\"\n"
      "   xmp:MetadataDate=\"2024-05-01T10:20:30Z\"\n"
      "   dc:format=\"image/jpeg\">\n"
      "  </rdf:Description>\n";
  // The prefixes are declared even though most go unused here. The one modify date fills both
  // ModifyDate and MetadataDate, and fields that were not set leave no attribute behind.
  EXPECT_NE(text.find(expected_body), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>"));
  EXPECT_TRUE(parse_xmp_packet(text));
}

// An EXIF date such as "2024:05:01 10:20:30" becomes "2024-05-01T10:20:30": outer spaces go,
// fractions of a second stay. A date without the fixed two-digit fields is left out instead of
// being guessed at.
TEST(XmpPacketWriter, PropertyRules) {
  struct Case {
    std::optional<std::string> exif_date;
    std::optional<std::string> date_created;
    const char* create_date;  // nullptr: none written
  };
  // In the last case date_created is present but empty. It still takes precedence over the EXIF
  // date, so both attributes are written with an empty value.
  for (const Case& c : {Case{"2024:05:01 10:20:30", {}, "2024-05-01T10:20:30"},
                        Case{" 2024:05:01 10:20:30.25 ", {}, "2024-05-01T10:20:30.25"},
                        Case{"20240501102030", {}, nullptr}, Case{"2024:5:1 10:20:30", {}, nullptr},
                        Case{"2024:05:01 10:20:30", "", ""}}) {
    XmpPacketFields f;
    f.exif_date = c.exif_date;
    f.date_created = c.date_created;
    const std::string text = write_xmp_packet(f, "", {});
    // A null pointer means that no attribute may appear. The empty string is not null, so it takes
    // this branch and expects empty attributes.
    if (c.create_date) {
      EXPECT_NE(text.find(std::string("xmp:CreateDate=\"") + c.create_date +
                          "\"\n   "
                          "photoshop:DateCreated=\"" +
                          c.create_date + "\""),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("xmp:CreateDate"), std::string::npos) << *c.exif_date;
    }
  }
  XmpPacketFields f;
  // The value -1 is the rejected mark. It is written as a rating, and reading the packet back
  // gives it as pick -1 below.
  f.rating = -1;
  f.label = "a \"b\" & c\nd";
  f.write_lens = true;
  f.write_develop = true;
  f.file_name = "IMG_1.CR2";
  XmpDevelopParts parts;
  // A bare key is written with the crs prefix, while a key that brings its own prefix keeps it.
  // The namespace of that prefix is declared as well, unlike in the minimal packet.
  parts.settings = {{"Exposure2012", "+0.50"}, {"trevanoke:FittedProfile", "v1:abc"}};
  const std::string text = write_xmp_packet(f, "EF 50mm", parts);
  EXPECT_NE(text.find("xmp:Rating=\"-1\""), std::string::npos);
  EXPECT_NE(text.find("xmp:Label=\"a &quot;b&quot; &amp; c\nd\""), std::string::npos);
  EXPECT_NE(text.find("aux:Lens=\"EF 50mm\""), std::string::npos);
  EXPECT_NE(text.find("crs:RawFileName=\"IMG_1.CR2\""), std::string::npos);
  EXPECT_NE(text.find("   crs:Exposure2012=\"+0.50\""), std::string::npos);
  EXPECT_NE(text.find("   trevanoke:FittedProfile=\"v1:abc\""), std::string::npos);
  EXPECT_NE(text.find("xmlns:trevanoke=\"https://"), std::string::npos);
  EXPECT_NE(text.find("crs:AlreadyApplied=\"True\""), std::string::npos);
  // All four curves, an empty one as an empty sequence.
  EXPECT_NE(text.find("   <crs:ToneCurvePV2012Blue>\n    <rdf:Seq>\n    </rdf:Seq>\n"),
            std::string::npos);
  auto doc = parse_xmp_packet(text);
  ASSERT_TRUE(doc);
  auto d = read_descriptive_metadata(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pick, -1);
  // Zero means unrated, so no attribute is written rather than a rating of "0".
  f.rating = 0;
  EXPECT_EQ(write_xmp_packet(f, "", {}).find("xmp:Rating"), std::string::npos);
}

TEST(XmpPacketWriter, TheCropOverrideReplacesTheRecipesCrop) {
  model::Recipe recipe = model::default_recipe();
  recipe.crop = {0.1f, 0.1f, 0.9f, 0.9f};
  CrsWritePhoto photo;
  photo.full_size = {6000, 4000};
  photo.crop_size = {6000, 4000};
  // Picks the five crop values in a fixed order and puts "absent" where a key is missing, so the
  // comparisons show both wrong values and keys that were not written. HasCrop comes last, which
  // the final check relies on.
  auto crop_of = [](const std::vector<CrsPair>& pairs) {
    std::vector<std::string> out;
    for (const char* key : {"CropLeft", "CropTop", "CropRight", "CropBottom", "HasCrop"}) {
      auto it =
          std::find_if(pairs.begin(), pairs.end(), [&](const CrsPair& p) { return p.key == key; });
      out.push_back(it == pairs.end() ? "absent" : it->value);
    }
    return out;
  };
  // Without an override the recipe's own crop is used, as fractions with six decimals.
  XmpPacketFields fields;
  EXPECT_EQ(crop_of(packet_develop_settings(recipe, photo, fields)),
            (std::vector<std::string>{"0.100000", "0.100000", "0.900000", "0.900000", "True"}));
  // The four numbers are left, top, right and bottom. They replace the recipe's crop as a whole
  // and are not combined with it.
  fields.crop_override = std::array<float, 4>{0.25f, 0.0f, 1.0f, 0.5f};
  EXPECT_EQ(crop_of(packet_develop_settings(recipe, photo, fields)),
            (std::vector<std::string>{"0.250000", "0.000000", "1.000000", "0.500000", "True"}));
  // A full-frame override takes the recipe's crop away.
  fields.crop_override = std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f};
  // A crop covering the full frame counts as no crop, so the flag turns False although the recipe
  // still holds one.
  EXPECT_EQ(crop_of(packet_develop_settings(recipe, photo, fields)).back(), "False");
}

// The subjects are single names, the hierarchical entry is the path joined with bars. A flag per
// level, true for excluded or included, is not spelled out by the test data alone.
TEST(XmpPacketWriter, KeywordLists) {
  struct Case {
    KeywordPath path;
    std::vector<std::string> subjects;
    std::vector<std::string> hierarchical;
  };
  // An empty flag list lets all levels through. With the flags true, false, true the subjects are
  // Places and Paris, but the hierarchy is just Paris, not a path that jumps over Europe. A false
  // flag on the last level drops the keyword altogether. A name with a bar in it cannot be part of
  // a joined path, so "A|B" above "C" gives subjects but no hierarchy. Blank names vanish and the
  // others are trimmed.
  const std::vector<Case> cases = {
      {{{"Places", "Europe", "Paris"}, {}}, {"Places", "Europe", "Paris"}, {"Places|Europe|Paris"}},
      {{{"Places", "Europe", "Paris"}, {true, false, true}}, {"Places", "Paris"}, {"Paris"}},
      {{{"Places", "Europe", "Paris"}, {true, true, false}}, {}, {}},
      {{{"A|B", "C"}, {}}, {"A|B", "C"}, {}},
      {{{"A|B", "C"}, {false, true}}, {"C"}, {"C"}},
      {{{"  ", " Sky "}, {}}, {"Sky"}, {"Sky"}},
  };
  for (const Case& c : cases) {
    // The span views the one path in place, so each case is built on its own and cannot be
    // affected by the others.
    const KeywordLists lists = build_keyword_lists(std::span(&c.path, 1));
    EXPECT_EQ(lists.subjects, c.subjects);
    EXPECT_EQ(lists.hierarchical, c.hierarchical);
  }
}

TEST(XmpPacketWriter, CurvesRegionsAndLooks) {
  std::string curve;
  // Points run from 0 to 1 and are written on a scale of 0 to 255, rounded: 0.5 gives 127.5 and so
  // 128, 0.25 gives 63.75 and so 64.
  write_crs_point_seq(curve, "ToneCurvePV2012", {{0, 0}, {0.5f, 0.25f}});
  EXPECT_EQ(curve,
            "   <crs:ToneCurvePV2012>\n    <rdf:Seq>\n     <rdf:li>0, 0</rdf:li>\n"
            "     <rdf:li>128, 64</rdf:li>\n    </rdf:Seq>\n   </crs:ToneCurvePV2012>\n");
  // The first region has no name and must be written without a Name element, not with an empty
  // one. Positions stay fractions of the frame; the pixel size is stated once for the block.
  const std::vector<FaceRegion> regions = {{"", 0.25f, 0.5f, 0.1f, 0.2f}, {"Ada & Bo", 0, 0, 1, 1}};
  const std::string block = write_face_regions(regions, 4000, 3000);
  EXPECT_NE(block.find("stDim:w=\"4000\" stDim:h=\"3000\""), std::string::npos);
  EXPECT_NE(block.find("stArea:x=\"0.250000\" stArea:y=\"0.500000\""), std::string::npos);
  EXPECT_NE(block.find("<mwg-rs:Name>Ada &amp; Bo</mwg-rs:Name>"), std::string::npos);
  EXPECT_EQ(block.find("<mwg-rs:Name></mwg-rs:Name>"), std::string::npos);
  // No regions means no block at all, not an empty list.
  EXPECT_TRUE(write_face_regions({}, 1, 1).empty());

  XmpPacketFields f;
  f.write_develop = true;
  f.face_regions = regions;
  XmpDevelopParts parts;
  // A look without a source takes the short form, a self-closed element that carries just its
  // attributes.
  parts.look = XmpLook{"Adobe Vivid", "EA1DE074", "0.5", true, false, std::nullopt};
  const std::string short_form = write_xmp_packet(f, "", parts);
  EXPECT_NE(short_form.find("     crs:UUID=\"EA1DE074\"\n     crs:SupportsAmount=\"true\"/>\n"
                            "   </crs:Look>\n"),
            std::string::npos);
  EXPECT_NE(short_form.find("xmlns:mwg-rs="), std::string::npos);
  EXPECT_TRUE(parse_xmp_packet(short_form));
  // With a source the look is written in the long form, including its group, parameters and
  // curves. The "x" for ConvertToGrayscale is there to be overridden: because monochrome is set,
  // the writer puts "True" in its place, after the other parameters. The group name "Profiles"
  // comes out in lower case.
  parts.look->source = XmpLook::Source{{{"Group", "Profiles"}},
                                       {{"ConvertToGrayscale", "x"}, {"Version", "17"}},
                                       {{"ToneCurvePV2012", {"0, 0", "255, 255"}}}};
  parts.look->monochrome = true;
  const std::string long_form = write_xmp_packet(f, "", parts);
  EXPECT_NE(long_form.find("     crs:Group=\"profiles\""), std::string::npos);
  EXPECT_NE(long_form.find("      crs:Version=\"17\"\n      crs:ConvertToGrayscale=\"True\">"),
            std::string::npos);
  EXPECT_TRUE(parse_xmp_packet(long_form));
}

TEST(XmpPacketWriter, ExiftoolAndExiv2ReadWhatWeMeant) {
  XmpPacketFields f;
  f.creator_tool = "Pelquora AI Editor 0.3.0";
  f.modify_date = "2024-05-01T10:20:30Z";
  f.format = "image/x-raw";
  f.rating = 4;
  f.label = "Red";
  f.title = {{"x-default", "Harbour & boats"}};
  f.creator = {"Ada"};
  f.keywords = {{{"Places", "France", "Paris"}, {}}};
  f.write_develop = true;
  XmpDevelopParts parts;
  parts.settings = {{"Exposure2012", "+0.50"}, {"Contrast2012", "-25"}, {"HasSettings", "True"}};
  parts.tone_curves[0] = {{0, 0}, {1, 1}};
  // The process number in the name keeps test runs at the same time from writing to one file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("pelquora-writer-" + std::to_string(::getpid()) + ".xmp");
  // The stream is a temporary that closes at the end of this statement, so the packet is fully on
  // disk before a tool opens it.
  std::ofstream(file, std::ios::binary) << write_xmp_packet(f, "", parts);
  const std::string quoted = "'" + file.string() + "'";
  if (have("exiftool")) {
    // The -s3 option prints bare values in the order asked for, so the expected text depends on
    // the order of the options. The title shows the ampersand unescaped again, the two curve
    // points appear as one list, and the Z of the date is read as UTC.
    EXPECT_EQ(run("exiftool -s3 -XMP-xmp:Rating -XMP-xmp:Label -XMP-dc:Title -XMP-dc:Subject "
                  "-XMP-lr:HierarchicalSubject -XMP-crs:Exposure2012 -XMP-crs:Contrast2012 "
                  "-XMP-crs:ToneCurvePV2012 -XMP-xmp:ModifyDate -d '%Y %Z' " +
                  quoted),
              "4\nRed\nHarbour & boats\nPlaces, France, Paris\nPlaces|France|Paris\n+0.50\n-25\n"
              "0, 0, 255, 255\n2024 UTC\n");
  }
  if (have("exiv2")) {
    // Error output is merged in so that a failure message shows the tool's complaint. Only the
    // rating is checked with its value; for the others it is enough that the key is listed.
    const std::string seen = run("exiv2 -px " + quoted + " 2>&1");
    for (const char* line :
         {"Xmp.xmp.Rating                               XmpText     1  4", "Xmp.crs.Exposure2012",
          "Xmp.dc.subject", "Xmp.lr.hierarchicalSubject"}) {
      EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
    }
  }
  // The checks above are EXPECTs, which do not leave the test, so the file is removed even after a
  // mismatch.
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace trevanoke::interop
