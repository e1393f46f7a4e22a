/*
 * Checks lookups in the camera facts table and the level and geometry steps built on them. A query
 * holds make, model, raw size, a DNG flag, a bit depth and a cursor over the rows, and a search
 * that finds nothing leaves the cursor at the end, so the tests build a new query for nearly every
 * question. The level tests pass a RawInfo and check the white level chosen from the file's
 * values, ISO rows and body rows. The geometry tests pass one that is changed in place: visible
 * area, filter pattern and aspect crop.
 */
#include <gtest/gtest.h>

#include "trevanoke/raw/facts_query.h"

namespace trevanoke::raw {
namespace {

TEST(FactsQueries, SizedRowsWinBeforeTheBodyRow) {
  for (auto [w, h] : {std::pair{2736u, 1824u}, std::pair{4104u, 2736u}}) {
    FactsQuery q("Canon", "EOS 70D", w, h);
    EXPECT_EQ(next_facts_white_any(q), 13000u);
  }
  // The same body at a size other than the two above gets 15000, so the answer depends on width
  // and height as well as on the model.
  FactsQuery q("Canon", "EOS 70D", 5568, 3708);
  EXPECT_EQ(next_facts_white_any(q), 15000u);
}

// The plain white query compares bit depth: 14 bits finds 15892 and 12 bits finds 3972.
TEST(FactsQueries, BitDepthOnlyForTheQueriesThatTestIt) {
  FactsQuery q14("Nikon", "D3", 4288, 2844, false, 14);
  EXPECT_EQ(next_facts_white(q14), 15892u);
  FactsQuery q12("Nikon", "D3", 4288, 2844, false, 12);
  EXPECT_EQ(next_facts_white(q12), 3972u);
  // The `_any` form takes no notice of the 14 given here and answers with the 12-bit row's 3972.
  FactsQuery any("Nikon", "D3", 4288, 2844, false, 14);
  EXPECT_EQ(next_facts_white_any(any), 3972u);
}

// A white level tied to an ISO speed is left to facts_level_for_iso; the white queries skip it
// even when make, model and size match.
TEST(FactsQueries, IsoRowsAnswerNoQuery) {
  FactsQuery q("Panasonic", "DC-GH5S", 3840, 2160);
  EXPECT_FALSE(next_facts_white_any(q));
  FactsQuery iii("Canon", "EOS 5D Mark III", 5920, 3950);
  EXPECT_FALSE(next_facts_white_any(iii));
  // A new query is needed because a failed search has used up the cursor of the previous one. The
  // four values are left, top, width and height: 122 + 5796 = 5918 stays within 5920, and 80 +
  // 3870 = 3950 reaches the last row exactly.
  FactsQuery vis("Canon", "EOS 5D Mark III", 5920, 3950);
  EXPECT_EQ(next_facts_visible(vis), (std::array<uint32_t, 4>{122, 80, 5796, 3870}));
}

// Names are compared byte for byte: this query differs from the one that finds 15892 only in the
// case of the make. After the miss the cursor equals the row count, so a second call finds nothing
// instead of starting again from the top.
TEST(FactsQueries, NoCaseFoldingAndTheCursorStaysAtTheEnd) {
  FactsQuery q("NIKON", "D3", 4288, 2844, false, 14);
  EXPECT_FALSE(next_facts_white(q));
  EXPECT_EQ(q.cursor, q.rows.size());
  EXPECT_FALSE(next_facts_white(q));
}

TEST(FactsQueries, EachFact) {
  {
    FactsQuery q("Fujifilm", "S2Pro", 2944, 2192);
    auto s = next_facts_wb_scale_source(q);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->scale[0], 0.900900901);
    EXPECT_FALSE(s->compat_observed);  // an adobe-dng row
    FactsQuery f("Fujifilm", "S2Pro", 2944, 2192);
    EXPECT_EQ(next_facts_flip(f), 6);
    FactsQuery fr("Fujifilm", "S2Pro", 2944, 2192);
    EXPECT_EQ(next_facts_frame(fr), (std::array<uint32_t, 4>{65535, 65535, 0, 0}));
    // The flip belongs to the listed raw size, so the same body at 100 x 100 gets none.
    FactsQuery other("Fujifilm", "S2Pro", 100, 100);
    EXPECT_FALSE(next_facts_flip(other));
  }
  FactsQuery x("Fujifilm", "X-E1", 4992, 3296);
  EXPECT_EQ(next_facts_black_any(x), 256u);
  FactsQuery x2("Fujifilm", "X-E1", 4992, 3296, false, 12);
  EXPECT_EQ(next_facts_level2(x2), 256u);
  FactsQuery nx("Samsung", "NX300", 5546, 3714);
  EXPECT_EQ(next_facts_cfa(nx), (std::array<uint8_t, 4>{1, 0, 2, 1}));
  FactsQuery p25("Phase One", "P25", 5436, 4092);
  // This query returns the row itself, so the pointer must be checked before its pattern is read.
  const CameraFacts* row = next_facts_row_with_cfa(p25);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->cfa, (std::array<uint8_t, 4>{1, 2, 0, 1}));
  FactsQuery sp("Olympus", "SP510UZ", 3088, 2310, false, 12);
  EXPECT_EQ(next_facts_wb_scale(sp), (std::array<double, 2>{0.9558, 0.9551}));
  // The DNG flag is part of the match: the same body and size has a visible area for a DNG and
  // none for the raw query below. Here 158 + 5634 = 5792 and 52 + 3752 = 3804, so the area ends
  // exactly at the sensor's right and bottom edges.
  FactsQuery dng("Canon", "EOS 5D Mark II", 5792, 3804, true);
  EXPECT_EQ(next_facts_visible(dng), (std::array<uint32_t, 4>{158, 52, 5634, 3752}));
  FactsQuery raw("Canon", "EOS 5D Mark II", 5792, 3804, false);
  EXPECT_FALSE(next_facts_visible(raw));
}

TEST(FactsQueries, CompatObservedScaleSetsTheFlag) {
  std::vector<CameraFacts> rows(1);
  rows[0].make = "Fujifilm";
  rows[0].model = "F";
  rows[0].wb_scale = std::array<double, 2>{1.0, 1.0};
  rows[0].source = FactsSource::kCompatObserved;
  // This constructor searches the rows it is given instead of the built-in table. The row names no
  // raw size, so 1 x 1 matches it.
  FactsQuery q(rows, "Fujifilm", "F", 1, 1);
  auto s = next_facts_wb_scale_source(q);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->compat_observed);
}

// ISO 160 also lies in the range that gives 200 its 15000, yet its own row wins with 13100.
// Fractions are tolerated: 160.4 still finds 160 and 409600.4 still counts as inside a range
// ending at 409600, while 0.5 is below the range's start of 1. The DC-GH5S has no range to fall
// back on, so 801 finds nothing.
TEST(FactsLevelForIso, ExactSpeedBeforeRange) {
  EXPECT_EQ(facts_level_for_iso("Canon", "EOS 5D Mark III", 5920, 3950, 160.0f), 13100u);
  EXPECT_EQ(facts_level_for_iso("Canon", "EOS 5D Mark III", 5920, 3950, 160.4f), 13100u);
  EXPECT_EQ(facts_level_for_iso("Canon", "EOS 5D Mark III", 5920, 3950, 1250.0f), 13000u);
  EXPECT_EQ(facts_level_for_iso("Canon", "EOS 5D Mark III", 5920, 3950, 200.0f), 15000u);
  EXPECT_EQ(facts_level_for_iso("Canon", "EOS 5D Mark III", 5920, 3950, 409600.4f), 15000u);
  EXPECT_FALSE(facts_level_for_iso("Canon", "EOS 5D Mark III", 5920, 3950, 0.5f));
  EXPECT_EQ(facts_level_for_iso("Panasonic", "DC-GH5S", 3840, 2160, 800.0f), 8000u);
  EXPECT_FALSE(facts_level_for_iso("Panasonic", "DC-GH5S", 3840, 2160, 801.0f));
}

TEST(CameraFactsLevels, TheCr2WhiteRule) {
  RawInfo info;
  info.make = "Canon";
  info.model = "EOS 70D";
  info.sensor_width = 5568;
  info.sensor_height = 3708;
  // The file's white inside (floor, ceiling) is capped by white_max.
  info.canon_levels.white = 15500;
  // The arguments after info are the ceiling and then the floor. The file's 15500 lies between
  // 2000 and 16383 but above the row's 15000, so 15000 is returned.
  EXPECT_EQ(camera_facts_levels(info, 16383, 2000), 15000u);
  info.canon_levels.white = 14000;
  // A file white below the row's value is kept, so the row acts as a maximum here and not as a
  // replacement.
  EXPECT_EQ(camera_facts_levels(info, 16383, 2000), 14000u);
  // Outside: the row's white.
  info.canon_levels.white = 16383;
  EXPECT_EQ(camera_facts_levels(info, 16383, 2000), 15000u);
  // normal_white: the white for normal exposures is the one taken.
  RawInfo t6i;
  t6i.make = "Canon";
  t6i.model = "EOS 750D";
  t6i.canon_levels.white = 15000;
  t6i.canon_levels.normal_white = 13500;
  EXPECT_EQ(camera_facts_levels(t6i, 16383, 2000), 13500u);
  // ISO rows first; no row at all: the ceiling.
  RawInfo iii;
  iii.make = "Canon";
  iii.model = "EOS 5D Mark III";
  iii.iso = 160;
  EXPECT_EQ(camera_facts_levels(iii, 16383, 2000), 13100u);
  RawInfo none;
  none.make = "Canon";
  none.model = "EOS 30D";
  // With neither a usable file white nor a row, the caller's ceiling of 4095 comes back unchanged.
  EXPECT_EQ(camera_facts_levels(none, 4095, 0), 4095u);
}

TEST(CameraFactsLevels, RawSpeedWhitesPerIsoThenPerBody) {
  RawInfo info;
  info.make = "Canon";
  info.model = "EOS 7D";
  info.sensor_width = 5360;
  info.sensor_height = 3516;
  // Only the ISO changes between the two calls, so the move from 12600 to 15400 comes from the
  // speed alone.
  info.iso = 160;
  EXPECT_EQ(camera_facts_levels(info, 16383, 0), 12600u);
  info.iso = 3200;
  EXPECT_EQ(camera_facts_levels(info, 16383, 0), 15400u);
}

TEST(ApplyFactsGeometry, VisibleAreaShiftsTheFilterAndKeepsItInside) {
  RawInfo info;
  info.make = "Samsung";
  info.model = "NX300";
  info.sensor_width = 5546;
  info.sensor_height = 3714;
  info.visible_width = 5546;
  info.visible_height = 3714;
  info.cfa = label_second_green(std::array<uint8_t, 4>{0, 1, 1, 2}, 2, 2);
  apply_facts_geometry(info);
  EXPECT_EQ(info.visible_width, 5536u);
  EXPECT_EQ(info.visible_height, 3696u);

  RawInfo k70;
  k70.make = "Pentax";
  k70.model = "K-70";
  k70.sensor_width = 6080;
  k70.sensor_height = 4064;
  k70.cfa = label_second_green(std::array<uint8_t, 4>{0, 1, 1, 2}, 2, 2);
  apply_facts_geometry(k70);
  // Left 60 and top 32 are both even, so the 2 x 2 pattern starts on the same cell as before.
  EXPECT_EQ(k70.visible_left, 60u);
  EXPECT_EQ(k70.visible_top, 32u);
  EXPECT_EQ(k70.cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));  // even shift

  // An area that does not fit leaves the file's own.
  std::vector<CameraFacts> rows(1);
  rows[0].make = "A";
  rows[0].model = "B";
  rows[0].dng = false;
  // One column of offset plus 100 of width needs 101 columns, one more than the sensor has, so the
  // whole area is refused and the left edge stays 0.
  rows[0].visible = std::array<uint32_t, 4>{1, 0, 100, 10};
  RawInfo small;
  small.make = "A";
  small.model = "B";
  small.sensor_width = 100;
  small.sensor_height = 10;
  small.visible_width = 100;
  small.visible_height = 10;
  apply_facts_geometry_in(rows, small);
  EXPECT_EQ(small.visible_left, 0u);
  // An odd shift moves the filter by one column.
  rows[0].visible = std::array<uint32_t, 4>{1, 0, 99, 10};
  small.cfa = label_second_green(std::array<uint8_t, 4>{0, 1, 1, 2}, 2, 2);
  apply_facts_geometry_in(rows, small);
  EXPECT_EQ(small.visible_left, 1u);
  // The row 0 1 read from its second column becomes 1 0, and 3 2 becomes 2 3.
  EXPECT_EQ(small.cfa->pattern, (std::vector<uint8_t>{1, 0, 2, 3}));

  RawInfo mk2;
  mk2.make = "Canon";
  mk2.model = "EOS 5D Mark II";
  mk2.sensor_width = 3872;
  mk2.sensor_height = 2574;
  mk2.aspect_crop = Rect{0, 0, 3000, 2000};
  apply_facts_geometry(mk2);
  // Taking the visible area from the table also clears the aspect crop the file had set.
  EXPECT_EQ(mk2.aspect_crop, kNoCrop);
  EXPECT_EQ(mk2.visible_width, 3866u);
}

// Coordinates wrap by the pattern size: (3, 3) falls on cell (1, 1), code 2. An empty layout, or a
// cell past the end of the codes, answers 1 instead of dividing by zero or reading outside the
// vector.
TEST(CfaColorAt, WrapsAndRefusesEmptyLayouts) {
  CfaLayout l{{0, 1, 3, 2}, 2, 2};
  EXPECT_EQ(cfa_color_at(l, 2, 3), 1);
  EXPECT_EQ(cfa_color_at(l, 3, 3), 2);
  EXPECT_EQ(cfa_color_at(CfaLayout{{}, 0, 0}, 5, 5), 1);
  EXPECT_EQ(cfa_color_at(CfaLayout{{0, 1}, 2, 2}, 1, 1), 1);  // fewer codes than cells
  // Code 3 goes to the green that shares a row with code 2, not to the later one in reading order:
  // here the first green is relabelled, while 0 1 1 2 becomes 0 1 3 2.
  EXPECT_EQ(label_second_green(std::array<uint8_t, 4>{2, 1, 1, 0}, 2, 2).pattern,
            (std::vector<uint8_t>{2, 3, 1, 0}));
}

}  // namespace
}  // namespace trevanoke::raw
