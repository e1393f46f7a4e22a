/*
 * Feeds small documents to the XML reader and checks the entries or the error message that comes
 * back. The reader adds to a database passed in by the caller, which lets many files build up one
 * database. Required elements and malformed numbers end the read with an error, whereas a lens
 * that uses an unsupported model is kept with a note. The helpers wrap a body in a complete lens
 * or turn a failed read into its message.
 */
#include "trevanoke/lens/lensfun_xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace trevanoke::lens {
namespace {

base::Result<model::LensfunDatabase> read(const std::string& text) {
  model::LensfunDatabase db;
  // A parse error returns from here, and the database filled so far is dropped with it.
  TREVANOKE_TRY(parse_lensfun_xml(text, db));
  return db;
}

// The body follows a complete set of required elements, so a test adds just what it is about. The
// model name contains 18-55mm, which the focal range tests rely on.
std::string lens_doc(const std::string& body, const std::string& version = "1") {
  return "<lensdatabase version=\"" + version +
         "\"><lens><maker>M</maker><model>L 18-55mm</model>"
         "<mount>X</mount><cropfactor>1.5</cropfactor>" +
         body + "</lens></lensdatabase>";
}

std::string error_of(const std::string& text) {
  auto r = read(text);
  // A read that succeeds yields "ok", so a test expecting an error fails with readable text.
  return r ? std::string("ok") : r.error().message;
}

TEST(LensfunXml, VersionsAndRootAreChecked) {
  EXPECT_TRUE(read("<lensdatabase version=\"2\"/>"));
  EXPECT_TRUE(read("<lensdatabase version=\" 1 \"/>"));
  // A missing version is accepted while an empty one is an error, so the reader has to tell the
  // two apart. Spaces around the number don't matter.
  EXPECT_TRUE(read("<lensdatabase/>"));
  EXPECT_EQ(error_of("<lensdatabase version=\"3\"/>"), "database format 3 isn't supported");
  EXPECT_TRUE(error_of("<lensdatabase version=\"\"/>").starts_with("bad version: "));
  EXPECT_EQ(error_of("<other/>"), "not a Lensfun database");
  EXPECT_TRUE(error_of("<lensdatabase>").starts_with("not XML: "));
}

TEST(LensfunXml, DoctypeMayStandButEntitiesNeverExpand) {
  // The document type names an external file that the test doesn't supply, and the document reads
  // without it.
  EXPECT_TRUE(read("<!DOCTYPE lensdatabase SYSTEM \"lensfun-database.dtd\"><lensdatabase/>"));
  // A billion-laughs style declaration is refused, and so is a reference to an entity that a
  // document type's external subset might have declared.
  EXPECT_TRUE(error_of("<!DOCTYPE l [<!ENTITY a \"aaaa\">]><lensdatabase>&a;</lensdatabase>")
                  .starts_with("not XML: "));
  EXPECT_TRUE(error_of("<!DOCTYPE l SYSTEM \"x.dtd\"><lensdatabase><mount><name>&x;</name>"
                       "</mount></lensdatabase>")
                  .starts_with("not XML: "));
}

TEST(LensfunXml, LocalizedNamesTakeThePlainAndTheEnglishOne) {
  auto db = read(
      "<lensdatabase><lens><maker lang=\"de\">X</maker><maker>Y</maker><maker lang=\"en\">Z"
      "</maker><model>M</model><mount>m</mount><cropfactor>1</cropfactor></lens></lensdatabase>");
  ASSERT_TRUE(db);
  // The untagged maker gives the name and the "en" one the English name; the German one is passed
  // over although it comes first. The model has no English text and uses its plain name for both.
  EXPECT_EQ(db->lenses[0].maker.name, "Y");
  EXPECT_EQ(db->lenses[0].maker.english, "Z");
  EXPECT_EQ(db->lenses[0].model.english, "M");
  // A maker given only in another language counts as missing.
  EXPECT_EQ(error_of("<lensdatabase><lens><maker lang=\"de\">X</maker><model>M</model>"
                     "</lens></lensdatabase>"),
            "a lens without a maker");
}

TEST(LensfunXml, AspectRatiosOfLensesAndCameras) {
  auto db = read(lens_doc(""));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lenses[0].calibration.aspect, 1.5f);
  // A ratio below 1 is turned over: 2:3 is 0.667 and is stored as 1.5, the same value a lens
  // without the element gets.
  db = read(lens_doc("<aspect-ratio>2:3</aspect-ratio>"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lenses[0].calibration.aspect, 1.5f);
  EXPECT_EQ(error_of(lens_doc("<aspect-ratio>0</aspect-ratio>")), "bad aspect ratio 0");
  const std::string camera =
      "<lensdatabase><camera><maker>C</maker><model>M</model><variant>{}</variant><mount>X"
      "</mount><cropfactor>2</cropfactor></camera></lensdatabase>";
  // Puts the variant in place of the {} marker, so both camera cases differ in that text alone.
  auto with_variant = [&](const std::string& v) {
    std::string t = camera;
    t.replace(t.find("{}"), 2, v);
    return read(t);
  };
  db = with_variant("4:3");
  ASSERT_TRUE(db);
  EXPECT_FLOAT_EQ(*db->cameras[0].aspect, 4.0f / 3.0f);
  // A variant is free text. If it doesn't read as a ratio the camera simply has no aspect, and
  // that isn't an error.
  db = with_variant("Mark II");
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->cameras[0].aspect);
  EXPECT_EQ(error_of("<lensdatabase><camera><maker>C</maker><model>M</model><mount>X</mount>"
                     "<cropfactor>100</cropfactor></camera></lensdatabase>"),
            "bad crop factor 100.0");
}

TEST(LensfunXml, CalibrationRowsAndTheirErrors) {
  auto db = read(lens_doc(
      "<calibration><distortion model=\"poly3\" focal=\"24\"/><tca model=\"linear\" focal=\"50\"/>"
      "<vignetting model=\"pa\" focal=\"24\" aperture=\"2.8\" distance=\"10\" k1=\"-0.5\"/>"
      "<distortion model=\"none\" focal=\"30\"/></calibration>"));
  ASSERT_TRUE(db);
  const model::LensfunCalibration& c = db->lenses[0].calibration;
  // The "none" row is dropped, so one of the two distortion rows is left. Coefficients left out
  // take neutral values: 0 for distortion, and 1 for the red and blue scales, which leaves the
  // image as it is.
  ASSERT_EQ(c.distortion.size(), 1u);
  EXPECT_EQ(c.distortion[0].model.c1, 0.0f);
  EXPECT_EQ(c.tca[0].model.vr, 1.0f);
  EXPECT_EQ(c.tca[0].model.vb, 1.0f);
  EXPECT_EQ(c.vignetting[0].k1, -0.5f);
  EXPECT_EQ(error_of(lens_doc("<calibration><distortion model=\"poly3\" focal=\"0\"/>"
                              "</calibration>")),
            "not positive: 0.0");
  EXPECT_EQ(error_of(lens_doc("<calibration><distortion model=\"poly3\"/></calibration>")),
            "no focal");
  EXPECT_EQ(error_of(lens_doc("<calibration><distortion model=\"poly3\" k1=\"x\" focal=\"5\"/>"
                              "</calibration>")),
            "not a number: x: invalid float literal");
  // "inf" does parse as a float, so a separate check for finite values is needed after the
  // conversion.
  EXPECT_EQ(error_of(lens_doc("<calibration><distortion model=\"poly3\" k1=\"inf\" focal=\"5\"/>"
                              "</calibration>")),
            "not a finite number: inf");
  EXPECT_EQ(error_of(lens_doc("<center x=\"1.5\"/>")), "bad centre");
}

TEST(LensfunXml, UnsupportedModelsBecomeTheLensNote) {
  // Model names are matched with their case, so "Poly3" isn't poly3. The acm distortion row has no
  // focal length either, but an unsupported model doesn't raise that error.
  auto db = read(
      lens_doc("<calibration><vignetting model=\"acm\" focal=\"1\"/><distortion model=\"acm\"/>"
               "<distortion model=\"Poly3\" focal=\"2\"/></calibration>"));
  ASSERT_TRUE(db);
  const model::LensfunLensEntry& lens = db->lenses[0];
  EXPECT_TRUE(lens.calibration.distortion.empty());
  // The note isn't in document order. Distortion comes before vignetting, and "Poly3" before
  // "acm", as capitals sort first by byte.
  EXPECT_EQ(lens.note,
            "uses Lensfun's distortion model Poly3, distortion model acm, vignetting "
            "model acm, which isn't supported");
}

TEST(LensfunXml, FocalRangeFromRowsOrName) {
  auto db =
      read(lens_doc("<calibration><distortion model=\"poly3\" focal=\"18\"/>"
                    "<distortion model=\"poly3\" focal=\"50\"/></calibration>"));
  ASSERT_TRUE(db);
  // The rows reach from 18 to 50, and the 18-55 in the name covers them both, so the wider range
  // of the name is taken.
  EXPECT_EQ(db->lenses[0].calibration.focal, (std::array<float, 2>{18, 55}));
  std::string text = lens_doc(
      "<calibration><distortion model=\"poly3\" focal=\"18\"/>"
      "<distortion model=\"poly3\" focal=\"55\"/></calibration>");
  // Now the name says 17-50 and leaves out the row at 55, so the rows alone give 18 to 55. The two
  // ranges aren't merged into 17 to 55.
  text.replace(text.find("18-55mm"), 7, "17-50mm");
  db = read(text);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lenses[0].calibration.focal, (std::array<float, 2>{18, 55}));
  // Once a minimum is given the name no longer counts: the missing maximum comes from the row at
  // 30, not from the 55 in the name.
  db =
      read(lens_doc("<focal min=\"10\"/><calibration><tca model=\"linear\" focal=\"30\"/>"
                    "</calibration>"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lenses[0].calibration.focal, (std::array<float, 2>{10, 30}));
}

TEST(LensfunXml, RowLimitCountsEveryRowOfALens) {
  auto rows = [](int n) {
    std::string body = "<calibration>";
    for (int i = 0; i < n; ++i) body += "<tca model=\"linear\" focal=\"50\"/>";
    return lens_doc(body + "</calibration>");
  };
  EXPECT_TRUE(read(rows(4096)));
  EXPECT_EQ(error_of(rows(4097)), "a lens with too many calibration rows");
  // Blanks alone aren't XML, so this message shows that the size is checked before any parsing.
  EXPECT_EQ(error_of(std::string(LensfunXmlLimits::kMaxBytes + 1, ' ')), "too large");
}

// Every file of Debian's Lensfun database reads.
TEST(LensfunXml, ReadsTheWholeInstalledDatabase) {
  const std::filesystem::path folder = "/usr/share/lensfun/version_1";
  if (!std::filesystem::exists(folder)) GTEST_SKIP() << "liblensfun-data-v1 is not installed";
  // One database takes the entries of all the files, and the totals below are counted over the
  // whole folder.
  model::LensfunDatabase db;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".xml") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto r = parse_lensfun_xml(text.str(), db);
    ASSERT_TRUE(r) << entry.path() << ": " << r.error().message;
  }
  EXPECT_GT(db.lenses.size(), 1000u);
  EXPECT_GT(db.cameras.size(), 800u);
}

}  // namespace
}  // namespace trevanoke::lens
