// The two embedded camera documents and their strict reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/raw/facts.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

// The row counts are exact, so adding or removing a name, canonical or headerless row in the data
// means changing them here too. Parsing the text directly gives an error message to print, which
// the process-wide tables checked at the end do not offer.
TEST(EmbeddedDocuments, EveryDocumentParses) {
  auto facts = parse_facts_document(embedded_camera_facts_text());
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->name.size(), 58u);
  EXPECT_EQ(facts->canonical.size(), 122u);
  EXPECT_EQ(facts->headerless.size(), 26u);
  EXPECT_FALSE(facts->camera.empty());
  auto matrices = parse_matrix_document(embedded_camera_matrices_text());
  ASSERT_TRUE(matrices) << matrices.error();
  EXPECT_GT(matrices->matrix.size(), 600u);
  // The process-wide tables hold the same rows (a failed load leaves them empty).
  EXPECT_EQ(camera_facts().name.size(), 58u);
  EXPECT_EQ(camera_facts().canonical.size(), facts->canonical.size());
  EXPECT_EQ(xyz_matrices().matrix.size(), matrices->matrix.size());
}

// Building the tables gives the text's pages back; the text still reads as the data files hold it.
TEST(EmbeddedDocuments, TextReadsTheSameOnceTheTablesAreBuilt) {
  // Both loads must come before the text is read; otherwise the comparison would not cover the
  // state after the tables are built.
  load_camera_facts();
  load_xyz_matrices();
  for (const auto& [text, file] :
       {std::pair{embedded_camera_facts_text(), "data/camera_facts/camera_facts.toml"},
        std::pair{embedded_camera_matrices_text(), "data/camera_facts/camera_matrices.toml"}}) {
    const std::vector<uint8_t> bytes = testing::read_file(file);
    ASSERT_FALSE(bytes.empty()) << file;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole documents, as
    // EXPECT_EQ would.
    EXPECT_TRUE(text == std::string(bytes.begin(), bytes.end())) << file;
  }
}

TEST(EmbeddedDocuments, MatrixRowsAreSortedUniqueAndBracketedByTheTellingRows) {
  const auto& rows = xyz_matrices().matrix;
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().make, "Apple");
  EXPECT_EQ(rows.front().model, "iPhone10,3 back telephoto camera");
  EXPECT_EQ(rows.back().make, "YI");
  EXPECT_EQ(rows.back().model, "YIAC 3");
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The set refuses a make and model it already holds, so a repeated pair fails here. A lookup
    // returns one matrix per pair, and a second row for it could not be told apart.
    EXPECT_TRUE(seen.emplace(rows[i].make, rows[i].model).second) << rows[i].model;
    if (i > 1) {
      // std::tie compares the make first and looks at the model only when the makes are equal.
      // Equal neighbours pass this check and are left to the set above.
      EXPECT_LE(std::tie(rows[i - 1].make, rows[i - 1].model),
                std::tie(rows[i].make, rows[i].model));
    }
  }
}

// The lookup takes make and model exactly as the table spells them and returns nothing on a miss.
// Callers must test the result before reading the matrix.
TEST(EmbeddedDocuments, TellingMatrices) {
  auto m = xyz_matrix_for_camera("Canon", "EOS 1000D");
  ASSERT_TRUE(m);
  const float expected[9] = {0.6772f, -0.114f,  -0.0977f, -0.7818f, 1.5123f,
                             0.2927f, -0.1244f, 0.1437f,  0.7533f};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(m->matrix[i], expected[i]);
  EXPECT_EQ(m->origin, 1);
  auto sx40 = xyz_matrix_for_camera("Canon", "PowerShot SX40 HS");
  ASSERT_TRUE(sx40);
  EXPECT_FLOAT_EQ(sx40->matrix[0], 5.448f);
  EXPECT_FLOAT_EQ(sx40->matrix[1], -1.7404f);
  // Origin 2 is what a compat-observed row yields, as the matrix reader test further down shows
  // with a row of its own.
  EXPECT_EQ(sx40->origin, 2);
  auto rpi = xyz_matrix_for_camera("Broadcom", "RPi IMX219");
  ASSERT_TRUE(rpi);
  EXPECT_FLOAT_EQ(rpi->matrix[0], 0.5302f);
  // The comma and the slash are part of a single model name; the lookup does not split it into
  // several cameras.
  EXPECT_TRUE(xyz_matrix_for_camera("Sinar", "Sinarback eVolution 75, Sinar p3 / f3"));
  EXPECT_FALSE(xyz_matrix_for_camera("CANON", "EOS 1000D"));
  // The trailing space alone makes this a miss, so names must be trimmed before they get here.
  EXPECT_FALSE(xyz_matrix_for_camera("Canon", "EOS 1000D "));
  // The lookup does not translate a regional model name. This one misses while the 300D below is
  // found, so a name has to be brought to the table's spelling first.
  EXPECT_FALSE(xyz_matrix_for_camera("Canon", "EOS DIGITAL REBEL"));
  EXPECT_TRUE(xyz_matrix_for_camera("Canon", "EOS 300D"));
}

TEST(EmbeddedDocuments, TellingCameraRows) {
  const auto& rows = camera_facts().camera;
  // One model can have several rows, for instance one per ISO speed, so the predicate selects the
  // row that carries the fact under test. The first match in table order is returned.
  auto find = [&](std::string_view model, auto pred) {
    for (const CameraFacts& r : rows) {
      if (r.model == model && pred(r)) return &r;
    }
    // The cast gives both return statements the same pointer type, which the lambda's deduced
    // return type requires.
    return static_cast<const CameraFacts*>(nullptr);
  };
  const CameraFacts* s2 = find("S2Pro", [](const CameraFacts& r) { return r.visible.has_value(); });
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->flip, 6);
  EXPECT_EQ(s2->frame, (std::array<uint32_t, 4>{65535, 65535, 0, 0}));
  const CameraFacts* a7 = find("ILCE-7M5", [](const CameraFacts& r) { return r.bits.has_value(); });
  ASSERT_NE(a7, nullptr);
  EXPECT_EQ(a7->bits, 15u);
  // 32800 is above 32767, the largest 15-bit number, so a row's white is not limited by its bits.
  EXPECT_EQ(a7->white, 32800u);
  const CameraFacts* k70 = find("K-70", [](const CameraFacts& r) { return r.frame.has_value(); });
  ASSERT_NE(k70, nullptr);
  EXPECT_EQ(k70->source, FactsSource::kMeasured);
  const CameraFacts* iso = find("EOS 5D Mark III", [](const CameraFacts& r) {
    // An ISO entry holds either one speed or a range. The optional is tested first because it may
    // only be dereferenced when set.
    return r.iso && std::holds_alternative<IsoRange>(*r.iso);
  });
  ASSERT_NE(iso, nullptr);
  EXPECT_EQ(std::get<IsoRange>(*iso->iso), (IsoRange{1, 409600}));
  // Each embedded row states whether it is for DNG files. The reader does not demand this: a row
  // without the key parses and leaves the field unset, so the rule is kept by the data and checked
  // here.
  for (const CameraFacts& r : rows) EXPECT_TRUE(r.dng.has_value()) << r.model;
}

TEST(EmbeddedDocuments, HeaderlessRows) {
  const auto& rows = camera_facts().headerless;
  ASSERT_EQ(rows.size(), 26u);
  std::set<uint64_t> sizes;
  for (const Headerless& r : rows) {
    // No two rows share a file size, so a size alone picks out at most one row.
    EXPECT_TRUE(sizes.insert(r.file_size).second);
    EXPECT_EQ(r.source, FactsSource::kCompatObserved);
  }
  // Rows 23 to 25 are addressed by position, so inserting or reordering rows ahead of them in the
  // data moves these checks onto other cameras.
  const Headerless& c603 = rows[23];
  EXPECT_EQ(c603.file_size, 6163328u);
  ASSERT_TRUE(c603.curve);
  // The length is asserted before the first five and last three entries are read, since a shorter
  // curve would be indexed out of bounds. The curve climbs from 0 to 65535, the largest 16-bit
  // value.
  ASSERT_EQ(c603.curve->size(), 256u);
  const std::vector<uint16_t> head(c603.curve->begin(), c603.curve->begin() + 5);
  EXPECT_EQ(head, (std::vector<uint16_t>{0, 66, 132, 198, 265}));
  EXPECT_EQ((*c603.curve)[253], 63686);
  EXPECT_EQ((*c603.curve)[254], 64604);
  EXPECT_EQ((*c603.curve)[255], 65535);
  EXPECT_EQ(rows[24].curve_at, 168u);
  EXPECT_EQ(rows[24].offset, 3160u);
  EXPECT_EQ(rows[25].model, "DiMAGE Z2");
  EXPECT_EQ(rows[25].fields, true);
}

// The reader's refusals, each with its message.
TEST(FactsReader, RefusesWithItsMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages are matched word for word. Field names and source values are case-sensitive, so `Is`
  // and `File` are refused. Number limits are tried just outside the range: -1 and 4294967296 for
  // u32, which ends at 4294967295, and 256 for u8, which ends at 255. A fraction such as 1.5 is a
  // type error and is not rounded. An ISO list must have exactly two values, so both one and three
  // fail.
  const Case cases[] = {
      {"[[name]]\nmake = \"Canon\"\nmodel = \"X\"\nis = \"Y\"\n", "missing field `source`"},
      {"[[name]]\nmake = \"Canon\"\nmodel = \"X\"\nIs = \"Y\"\nsource = \"file\"\n",
       "unknown field `Is`, expected one of `make`, `model`, `is`, `source`"},
      {"[[name]]\nmake = \"Canon\"\nmodel = \"X\"\nis = \"Y\"\nsource = \"File\"\n",
       "unknown variant `File`, expected one of `file`, `adobe-dng`, `compat-observed`, "
       "`measured`"},
      {"[[canonical]]\nmake = \"Kodak\"\nmodel = \"X\"\ncanonical = [\"Kodak\"]\nsource = "
       "\"file\"\n",
       "invalid length 1, expected an array of length 2"},
      {"[[canonical]]\nmake = \"Kodak\"\nmodel = \"X\"\ncanonical = \"Kodak\"\nsource = \"file\"\n",
       "invalid type: string \"Kodak\", expected an array of length 2"},
      {"name = [[\"Canon\", \"X\", \"Y\"]]\n",
       "invalid length 3, expected struct Name with 4 elements"},
      {"name = [5]\n", "invalid type: integer `5`, expected struct Name"},
      {"name = 5\n", "invalid type: integer `5`, expected a sequence"},
      {"cameras = []\n",
       "unknown field `cameras`, expected one of `name`, `canonical`, `camera`, `headerless`"},
      {"[[name]]\nmake = 1\nmodel = \"X\"\nis = \"Y\"\nsource = \"file\"\n",
       "invalid type: integer `1`, expected a string"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\nwhite = -1\nsource = \"file\"\n",
       "invalid value: integer `-1`, expected u32"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\nwhite = 4294967296\nsource = \"file\"\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\ncfa = [0, 1, 256, 2]\nsource = \"file\"\n",
       "invalid value: integer `256`, expected u8"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\nvisible = [1, 2, 3]\nsource = \"file\"\n",
       "invalid length 3, expected an array of length 4"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\nwhite = 1.5\nsource = \"file\"\n",
       "invalid type: floating point `1.5`, expected u32"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\niso = [800]\nsource = \"file\"\n",
       "data did not match any variant of untagged enum Iso"},
      {"[[camera]]\nmake = \"A\"\nmodel = \"B\"\niso = [1, 2, 3]\nsource = \"file\"\n",
       "data did not match any variant of untagged enum Iso"},
  };
  for (const Case& c : cases) {
    auto doc = parse_facts_document(c.text);
    // The assertion has to stop the test when a text parses, because the error message read next
    // exists only after a failure.
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.message) << c.text;
  }
  // A duplicate key and a syntax error are the TOML reader's own failures.
  EXPECT_FALSE(parse_facts_document("[[name]]\nmake = \"a\"\nmake = \"b\"\n"));
  EXPECT_FALSE(parse_facts_document("[[name]\n"));
}

TEST(FactsReader, AcceptsWhatTheRulesAllow) {
  // Fixed-length arrays may be longer than needed, and the surplus is dropped: raw_size [10, 20,
  // 30] keeps 10 and 20, and visible keeps its first four values. Shorter arrays are refused, as
  // the previous test shows. Whole numbers are accepted where a double or float is stored.
  auto doc = parse_facts_document(
      "[[camera]]\nmake = \"A\"\nmodel = \"B\"\nsource = \"adobe-dng\"\n"
      "wb_scale = [1, 1]\nraw_size = [10, 20, 30]\nvisible = [1, 2, 3, 4, 5]\niso = 160\n"
      "note = \"free text\"\n\n"
      "[[camera]]\nmake = \"A\"\nmodel = \"C\"\nsource = \"file\"\niso = [1, 409600]\n\n"
      "[[canonical]]\nmake = \"K\"\nmodel = \"M\"\ncanonical = [\"K\", \"N\", \"extra\"]\n"
      "source = \"compat-observed\"\n");
  ASSERT_TRUE(doc) << doc.error();
  // A table kind that the text does not mention comes back empty and is not an error.
  EXPECT_TRUE(doc->name.empty());
  EXPECT_TRUE(doc->headerless.empty());
  ASSERT_EQ(doc->camera.size(), 2u);
  const CameraFacts& a = doc->camera[0];
  EXPECT_EQ(a.wb_scale, (std::array<double, 2>{1.0, 1.0}));
  EXPECT_EQ(a.raw_size, (std::array<uint32_t, 2>{10, 20}));
  EXPECT_EQ(a.visible, (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(std::get<float>(*a.iso), 160.0f);
  EXPECT_EQ(a.note, "free text");
  // A missing dng key stays unset, which is different from false.
  EXPECT_FALSE(a.dng);
  EXPECT_EQ(std::get<IsoRange>(*doc->camera[1].iso), (IsoRange{1, 409600}));
  EXPECT_EQ(doc->canonical[0].canonical_model, "N");

  // Rows written as inline arrays of their values read like tables; "file" is a valid source.
  auto positional =
      parse_facts_document("name = [[\"Canon\", \"EOS Kiss F\", \"EOS 1000D\", \"file\"]]\n");
  ASSERT_TRUE(positional) << positional.error();
  // Values in an inline row are taken in the order make, model, is, source, so the third one lands
  // in `is`.
  EXPECT_EQ(positional->name[0].is, "EOS 1000D");
  EXPECT_EQ(positional->name[0].source, FactsSource::kFile);
}

TEST(MatrixReader, StrictRows) {
  auto empty = parse_matrix_document("# nothing\n");
  ASSERT_TRUE(empty);
  // A text with only a comment is a valid document with no rows.
  EXPECT_TRUE(empty->matrix.empty());
  auto eight = parse_matrix_document(
      "[[matrix]]\nmake = \"A\"\nmodel = \"B\"\nxyz = [1, 2, 3, 4, 5, 6, 7, 8]\nsource = "
      "\"adobe-dng\"\n");
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error(), "invalid length 8, expected an array of length 9");
  auto ten = parse_matrix_document(
      "[[matrix]]\nmake = \"A\"\nmodel = \"B\"\nxyz = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"
      "source = \"compat-observed\"\n");
  ASSERT_TRUE(ten) << ten.error();
  // Of the ten numbers the first nine are kept, so index 8 holds 9 and the 10 is dropped. Eight
  // numbers are refused because the matrix could not be filled.
  EXPECT_EQ(ten->matrix[0].xyz[8], 9);
  auto r = xyz_matrix_in(ten->matrix, "A", "B");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin, 2);
  auto extra = parse_matrix_document(
      "[[matrix]]\nmake = \"A\"\nmodel = \"B\"\nxyz = [1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
      "source = \"adobe-dng\"\nnote = \"x\"\n");
  // Camera rows may carry a note, but matrix rows may not, so the same key is refused here.
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(),
            "unknown field `note`, expected one of `make`, `model`, `xyz`, `source`");
}

}  // namespace
}  // namespace trevanoke::raw

namespace trevanoke::raw {
namespace {

TEST(FactsLoading, AFailureEmptiesEveryTableAndIsReportedOnce) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // Only the name row is faulty, since it lacks its source, yet the valid camera row is dropped
  // with it: a document loads whole or not at all.
  LoadedFacts facts = load_facts_text(
      "[[name]]\nmake = \"Canon\"\nmodel = \"X\"\nis = \"Y\"\n\n[[camera]]\nmake = \"A\"\n"
      "model = \"B\"\nsource = \"file\"\n",
      sink);
  EXPECT_TRUE(facts.doc.name.empty());
  EXPECT_TRUE(facts.doc.camera.empty());
  EXPECT_EQ(facts.error, "missing field `source`");
  LoadedMatrices m = load_matrices_text("matrix = 3\n", sink);
  EXPECT_TRUE(m.doc.matrix.empty());
  // The stream was last written to, and C requires a repositioning call before it may be read.
  std::rewind(sink);
  char line[512];
  std::vector<std::string> lines;
  while (std::fgets(line, sizeof line, sink)) lines.emplace_back(line);
  std::fclose(sink);
  // Two failed loads leave exactly two lines, one each. Both messages fit in the 512-byte buffer,
  // so each fgets call returns a complete line with its newline.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Trevanoke: the built-in camera facts could not be read: missing field `source`\n");
  EXPECT_EQ(lines[1],
            "Trevanoke: the built-in camera colour matrices could not be read: invalid type: "
            "integer `3`, expected a sequence\n");
  // Empty text is a valid document without rows, so the error stays empty. The error string, not
  // the row count, therefore tells a failed load from an empty one.
  LoadedFacts good = load_facts_text("", nullptr);
  EXPECT_EQ(good.error, "");
}

// LibRaw's "Derived D65 multipliers" of the EOS D30 (raw-identify -v: 1.924172 0.915231
// 0.967089) from its XYZ-to-camera matrix, here with green 1; no balance from an empty matrix or
// one with a channel that does not respond to white.
TEST(DaylightMultipliers, AreTheReciprocalResponsesToD65White) {
  const std::array<float, 9> libraw_d30{0.9900f, -0.2771f, -0.1324f, -0.7072f, 1.4229f,
                                        0.3140f, -0.2790f, 0.3344f,  0.8861f};
  // Each matrix row is multiplied by D65 white, about (0.9505, 1, 1.089), and the results are
  // inverted and scaled to green. Red responds with 0.941 - 0.277 - 0.144 = 0.520 and green with
  // 1.093, so the red multiplier is 1.093 / 0.520, about 2.10.
  const auto m = daylight_multipliers(libraw_d30);
  ASSERT_TRUE(m);
  EXPECT_NEAR((*m)[0], 1.924172 / 0.915231, 1e-4);
  EXPECT_EQ((*m)[1], 1.0f);
  EXPECT_NEAR((*m)[2], 0.967089 / 0.915231, 1e-4);
  // The fourth entry serves the second green and equals the first.
  EXPECT_EQ((*m)[3], 1.0f);
  EXPECT_FALSE(daylight_multipliers({}));
  std::array<float, 9> blind = libraw_d30;
  // With -1 in the first cell, red's response becomes -0.951 - 0.277 - 0.144 = -1.372. A negative
  // response gives no usable multiplier, so the whole result is empty, not just the red entry.
  blind[0] = -1.0f;
  EXPECT_FALSE(daylight_multipliers(blind));
}

}  // namespace
}  // namespace trevanoke::raw
