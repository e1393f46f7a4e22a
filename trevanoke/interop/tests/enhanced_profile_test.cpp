// XMP looks: the strict reader's refusals and what it reads, the look-table layout, look
// sources and their registry, the built-in looks and the fitted-profile text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "trevanoke/base/digest.h"
#include "trevanoke/decode/rgb_table.h"
#include "trevanoke/interop/builtin_looks.h"
#include "trevanoke/interop/enhanced_profile.h"
#include "trevanoke/interop/look_source.h"
#include "trevanoke/interop/tests/look_fixtures.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_packet_writer.h"

namespace trevanoke::interop {
namespace {

using test::LookText;

// Builds looks as XMP text from the LookText fixture, changes one part at a time, and checks what
// parse_enhanced_profile_xmp makes of the result: an exact message on refusal, or the parsed look
// and the source kept beside it. The same parsed looks then feed the source registry, whose
// entries outlive a single test, so a test that needs a source registers it first. Separate tests
// pin the binary look table down to byte offsets and the built-in looks down to single entries.
// The last one copies a source into a written packet and parses that packet again, closing the
// loop from reader to writer.
struct RefusalCase {
  const char* what;
  std::function<void(LookText&)> change;
  // Null in the document-type case, where the text has to fail but no message is compared.
  const char* error;  // the whole message, or its start when it ends in "…"
};

// The fixture starts out as a look that reads, so the message belongs to the change made by the
// case. Where a change breaks two rules at once, the expected message also fixes which check runs
// first.
TEST(EnhancedProfileReader, RefusesWhatTheFormatDoesNotAllow) {
  const RefusalCase cases[] = {
      {"small-l preset type", [](LookText& t) { t.attrs["PresetType"] = "look"; },
       "XMP is not a look profile"},
      {"no preset type", [](LookText& t) { t.attrs["PresetType"] = ""; },
       "XMP is not a look profile"},
      {"unknown crs attribute", [](LookText& t) { t.attrs["Dehaze"] = "10"; },
       "Unsupported profile setting Dehaze"},
      {"monochrome yes", [](LookText& t) { t.attrs["ConvertToGrayscale"] = "yes"; },
       "Invalid profile monochrome flag"},
      {"needs own RGB tables", [](LookText& t) { t.attrs["RequiresRGBTables"] = "True"; },
       "Look requires the photo's own RGB tables"},
      {"odd RGB-tables flag", [](LookText& t) { t.attrs["RequiresRGBTables"] = "maybe"; },
       "Invalid profile flag maybe"},
      {"name only in en-US",
       [](LookText& t) {
         // A language alternative that holds no x-default item counts as having no name, even
         // though it does contain text.
         t.name = "<crs:Name><rdf:Alt><rdf:li xml:lang=\"en-US\">X</rdf:li></rdf:Alt></crs:Name>";
       },
       "Missing profile name"},
      {"31-digit table key", [](LookText& t) { t.attrs["LookTable"] = std::string(31, 'A'); },
       "Invalid LookTable"},
      {"table not in file", [](LookText& t) { t.table_text.clear(); },
       "The look's LookTable is not in the file"},
      {"no table at all",
       [](LookText& t) {
         // With the key gone as well, the message differs from the case above, where a key is
         // given but its table is absent.
         t.attrs["LookTable"] = "";
         t.table_text.clear();
         t.attrs["SupportsAmount"] = "maybe";  // not looked at before the table check
       },
       "Missing look table"},
      {"bad amount flag", [](LookText& t) { t.attrs["SupportsAmount"] = "1"; },
       "Invalid profile amount flag"},
      {"one saturation division",
       [](LookText& t) {
         // The middle dimension is the saturation count. The table is encoded properly, so it is
         // the dimension check that has to refuse it.
         t.table_text =
             encode_table_text(write_look_table_bytes(test::small_table(4, 1, 2), std::nullopt));
       },
       "Invalid profile table dimensions"},
      {"low bound above 1",
       [](LookText& t) {
         // The upper bound of 2 is accepted elsewhere, so 1.5 as the lower bound is the only thing
         // wrong here.
         t.table_text = encode_table_text(
             write_look_table_bytes(test::small_table(), model::AmountRange{1.5f, 2.0f}));
       },
       "Invalid table amount bounds"},
      {"unknown curve",
       [](LookText& t) {
         // Two good points get this curve past the point count, which leaves its name as the
         // reason for refusal.
         t.body =
             "<crs:ToneCurvePV2012Alpha><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li>"
             "</rdf:Seq></crs:ToneCurvePV2012Alpha>";
       },
       "Unsupported profile curve ToneCurvePV2012Alpha"},
      {"one-point curve checked first",
       [](LookText& t) {
         // Same unknown curve name as above but with one point: the count is reported, so points
         // are checked before the name.
         t.body =
             "<crs:ToneCurvePV2012Alpha><rdf:Seq><rdf:li>0, 0</rdf:li></rdf:Seq>"
             "</crs:ToneCurvePV2012Alpha>";
       },
       "Curve needs 2–32 points"},
      {"unknown element", [](LookText& t) { t.body = "<crs:Foo/>"; },
       "Unsupported profile element Foo"},
      {"point without comma",
       [](LookText& t) {
         // Also a single point, yet the message is about its form: a point is parsed before the
         // points are counted.
         t.body =
             "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0 0</rdf:li></rdf:Seq></crs:ToneCurvePV2012>";
       },
       "Invalid curve point"},
      {"empty point",
       [](LookText& t) {
         // An empty item is kept as an empty text rather than dropped, which is what lets the
         // reader report it instead of a wrong point count.
         t.body = "<crs:ToneCurvePV2012><rdf:Seq><rdf:li/></rdf:Seq></crs:ToneCurvePV2012>";
       },
       "Empty curve point"},
      {"highlights 150", [](LookText& t) { t.attrs["Highlights2012"] = "150"; },
       "Invalid profile tone adjustment"},
      {"no UUID", [](LookText& t) { t.attrs["UUID"] = ""; }, "Invalid look UUID"},
      {"setting out of range", [](LookText& t) { t.attrs["Saturation"] = "150"; },
       "Profile setting Saturation is out of range"},
      {"RGB amount 2.01",
       [](LookText& t) {
         // The key is borrowed from the fixture's look table. The amount is what gets reported, so
         // it is checked before anything is said about that table being no RGB table.
         t.attrs["RGBTable"] = test::kTableKey;
         t.attrs["RGBTableAmount"] = "2.01";
       },
       "Invalid RGB table amount"},
      {"RGB amount not a number",
       [](LookText& t) {
         // Text that is no number gets a longer message than a number out of range; only its start
         // is compared, as the rest carries detail.
         t.attrs["RGBTable"] = test::kTableKey;
         t.attrs["RGBTableAmount"] = "lots";
       },
       "Invalid RGB table amount: …"},
      {"a document type",
       [](LookText& t) {
         t.name = "";
         t.body = "";
       },
       nullptr},
  };
  for (const RefusalCase& c : cases) {
    // A new fixture for this case, so changes made by earlier cases do not pile up.
    LookText t;
    c.change(t);
    std::string text = t.text();
    if (c.error == nullptr) {
      // Entities are refused by the XML reader, so a look from a user's folder cannot expand or
      // fetch anything.
      text = "<!DOCTYPE x [<!ENTITY e SYSTEM \"http://example.com/\">]>" + text;
    }
    auto r = parse_enhanced_profile_xmp(text);
    // Stops the whole test when a text is accepted, because the lines below read r.error(), which
    // exists only on failure.
    ASSERT_FALSE(r.has_value()) << c.what;
    if (c.error == nullptr) continue;
    std::string want = c.error;
    if (want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so it is cut off by bytes: the 29 bytes of
      // "Invalid RGB table amount: …" leave a 26-byte start to compare.
      EXPECT_TRUE(r.error().message.starts_with(want.substr(0, want.size() - 3)))
          << c.what << ": " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want) << c.what;
    }
  }
}

TEST(EnhancedProfileReader, ReadsALookWithItsParts) {
  LookText t;
  t.attrs["ConvertToGrayscale"] = "True";
  t.attrs["RequiresRGBTables"] = "False";
  // The plus sign is allowed and the value is scaled by 1/100, so +100 arrives as 1.0. The refusal
  // cases show that 150 is too much.
  t.attrs["Highlights2012"] = "+100";
  t.attrs["CameraProfile"] = "Adobe Standard";
  t.attrs["CameraModelRestriction"] = "Canon EOS 30D";
  t.attrs["SupportsColor"] = "True";
  t.attrs["OverrideLookVignette"] = "True";
  t.attrs["ShowInQuickActions"] = "False";
  // The blanks around the group name are trimmed, giving "Mine" below.
  t.name +=
      "<crs:Group><rdf:Alt><rdf:li xml:lang=\"x-default\">  Mine  </rdf:li></rdf:Alt></crs:Group>";
  // Appended after the fixture's main curve, so it becomes the second curve of the source. The
  // element in the foreign namespace is passed over, while an unknown one in the crs namespace is
  // refused.
  t.body +=
      "<crs:ToneCurvePV2012Red><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 240</rdf:li></rdf:Seq>"
      "</crs:ToneCurvePV2012Red><o:Other/>";
  t.extra_description =
      "<rdf:Description xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "crs:PresetType=\"Nope\"/>";  // only the first is read
  auto r = parse_enhanced_profile_xmp(t.text());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->name, "My Look");
  EXPECT_EQ(r->group, "Mine");
  EXPECT_EQ(r->base_profile, "Adobe Standard");
  EXPECT_EQ(r->camera_model_restriction, "Canon EOS 30D");
  const model::Enhanced& e = r->enhanced;
  EXPECT_TRUE(e.monochrome);
  EXPECT_FLOAT_EQ(e.highlights, 1.0f);
  ASSERT_TRUE(e.table.has_value());
  EXPECT_EQ(e.table->dims, (std::array<uint32_t, 3>{4, 2, 2}));
  ASSERT_TRUE(e.amount.has_value());
  EXPECT_EQ(e.amount->table_min, 0.0f);
  EXPECT_EQ(e.amount->table_max, 2.0f);
  ASSERT_EQ(e.curve.size(), 4097u);
  // 4097 samples span 4096 steps, so index 2048 is input 0.5, or 127.5 on the 0–255 scale. The
  // expected output is about 0.549, with a looser tolerance than the channel checks use.
  EXPECT_NEAR(e.curve[2048], 140.0f / 255.0f, 2e-3f);
  ASSERT_TRUE(e.channels.has_value());
  // The last sample is input 1.0, where the red curve ends at 240 of 255, about 0.941.
  EXPECT_NEAR((*e.channels)[0][4096], 240.0f / 255.0f, 1e-5f);
  EXPECT_NEAR((*e.channels)[1][1000], 1000.0f / 4096.0f, 1e-5f);  // green is the identity

  // The source: flags, parameters, curves and (not Adobe's) the table.
  ASSERT_TRUE(r->source);
  const LookSource& s = *r->source;
  EXPECT_EQ(s.uuid, e.uuid);
  // The registry finds a source by this digest, so it has to equal the one worked out from the
  // parsed look.
  EXPECT_EQ(s.digest, look_digest(e));
  // ConvertToGrayscale and RequiresRGBTables were set too, but neither is listed as a flag.
  ASSERT_EQ(s.flags.size(), 1u);
  EXPECT_EQ(s.flags[0].first, "SupportsAmount");
  auto has = [](const TextPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
      if (k == key) return true;
    return false;
  };
  EXPECT_TRUE(has(s.parameters, "OverrideLookVignette"));
  EXPECT_TRUE(has(s.parameters, "LookTable"));
  EXPECT_TRUE(has(s.parameters, "CameraProfile"));
  // This attribute and SupportsColor are accepted by the reader but not carried along as
  // parameters.
  EXPECT_FALSE(has(s.parameters, "ShowInQuickActions"));
  EXPECT_FALSE(has(s.parameters, "SupportsColor"));
  EXPECT_TRUE(has(s.tables, std::string("Table_") + test::kTableKey));
  ASSERT_EQ(s.curves.size(), 2u);
  EXPECT_EQ(s.curves[1].first, "ToneCurvePV2012Red");
  // Points are kept as the texts they were written as, not as numbers, so copying them cannot
  // round them.
  EXPECT_EQ(s.curves[1].second, (std::vector<std::string>{"0, 0", "255, 240"}));

  // An identity channel curve gives no channels; Adobe's looks keep their tables out.
  LookText plain;
  plain.attrs["Copyright"] = "© 2020 Adobe Inc.";
  plain.body +=
      "<crs:ToneCurvePV2012Red><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
      "</crs:ToneCurvePV2012Red>";
  auto p = parse_enhanced_profile_xmp(plain.text());
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_FALSE(p->enhanced.channels.has_value());
  EXPECT_TRUE(p->source->tables.empty());
  EXPECT_FALSE(p->base_profile.has_value());
  // The name is found in the middle of a notice, but the lower-case spelling does not count.
  EXPECT_TRUE(is_adobe_copyright("Copyright Adobe Systems"));
  EXPECT_FALSE(is_adobe_copyright("adobe inc"));
}

TEST(EnhancedProfileReader, LookTableLayout) {
  // The built-in looks' shape: 72 × 8 × 8 entries.
  const model::Table big = test::small_table(72, 8, 8);
  std::vector<uint8_t> v2 = write_look_table_bytes(big, model::AmountRange{0.0f, 3.5f});
  // 72 × 8 × 8 is 4608 entries; at three 4-byte floats each that is 55,296 bytes, leaving 40 for
  // the header and the amount bounds.
  EXPECT_EQ(v2.size(), 55'336u);
  auto read = read_look_table_bytes(v2);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bounds.table_max, 2.0f);  // 3.5 is taken as 2
  EXPECT_EQ(read->table, big);
  std::vector<uint8_t> flagged = v2;
  // Four more bytes after the table are read as flags: all zero is accepted, and a single set bit
  // is refused.
  flagged.insert(flagged.end(), 4, 0);
  EXPECT_TRUE(read_look_table_bytes(flagged).has_value());
  flagged.back() = 1;
  EXPECT_EQ(read_look_table_bytes(flagged).error().message, "Unsupported look table flags");
  // One byte short. The flag bytes went into a copy, so v2 was still exactly as written.
  v2.pop_back();
  EXPECT_EQ(read_look_table_bytes(v2).error().message, "Invalid table payload size");
  auto v1 = read_look_table_bytes(write_look_table_bytes(big, std::nullopt));
  ASSERT_TRUE(v1.has_value());
  // A table written without bounds reads back with both set to 1.
  EXPECT_EQ(v1->bounds.table_min, 1.0f);
  EXPECT_EQ(v1->bounds.table_max, 1.0f);

  std::vector<uint8_t> bad = write_look_table_bytes(big, std::nullopt);
  bad[4] = 3;
  EXPECT_EQ(read_look_table_bytes(bad).error().message,
            "Unsupported big table type/version (requires HSV look table)");
  // Lets the type/version check pass, so that the reader gets as far as the dimensions.
  bad[4] = 1;
  // The first dimension starts at byte 8, low byte first. 72 fits in that byte, so clearing it
  // makes the dimension 0.
  bad[8] = 0;
  EXPECT_EQ(read_look_table_bytes(bad).error().message, "Invalid table dimensions");
  EXPECT_EQ(read_look_table_bytes(std::vector<uint8_t>(23)).error().message,
            "Invalid expanded table size");
  // 256³ entries would ask for 200 MB: refused from the header alone.
  std::vector<uint8_t> huge = write_look_table_bytes(test::small_table(1, 2, 1), std::nullopt);
  // Bytes 0 and 1 in low-byte-first order make 256 for each of the three dimensions. The payload
  // still holds just two entries, so this message also shows that the size limit is tested before
  // the payload length.
  for (std::size_t at : {8, 12, 16}) {
    huge[at] = 0;
    huge[at + 1] = 1;
  }
  EXPECT_EQ(read_look_table_bytes(huge).error().message, "Look table too large");
}

TEST(EnhancedProfileReader, MalformedTextsGiveErrors) {
  // Cut and flipped versions of a good look: every one reads or fails, none crashes.
  const std::string good = LookText().text();
  // Starts at 0, so the empty text is tried as well, then moves in steps of 97 bytes to keep the
  // number of parses small.
  for (std::size_t cut = 0; cut < good.size(); cut += 97) {
    (void)parse_enhanced_profile_xmp(good.substr(0, cut));
    std::string flipped = good;
    // XOR with a nonzero value is sure to change the byte; "<" (0x3C), for example, turns into "f"
    // (0x66).
    flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
    (void)parse_enhanced_profile_xmp(flipped);
  }
  LookText bad_table;
  // The XML around it stays well-formed, so the refusal has to come from decoding the table text.
  bad_table.table_text = "not!a!table";
  EXPECT_FALSE(parse_enhanced_profile_xmp(bad_table.text()).has_value());
}

TEST(EnhancedProfileReader, RealLookWithAnRgbTable) {
  const auto file =
      test::shared_samples("xmpsamples/presets/pk_example-preset2_v13.2_rgbtable.xmp");
  // Without the shared samples the test is skipped, not failed.
  if (file.empty()) GTEST_SKIP() << "no xmpsamples";
  // Has to come before the parse, which relies on the installed decoder to fill enhanced.rgb.
  decode::install_rgb_table_decoder();
  auto r = parse_enhanced_profile_xmp(test::read_text(file));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->name, "Presetpro - Vintage Vibe");
  EXPECT_EQ(r->group, "Presetpro - Vintage Vibe");
  EXPECT_FALSE(r->base_profile.has_value());
  ASSERT_TRUE(r->enhanced.table.has_value());
  ASSERT_TRUE(r->enhanced.rgb.has_value());
  EXPECT_TRUE(r->enhanced.amount.has_value());
  // Not Adobe's: both encoded tables travel with the source, exactly as written.
  ASSERT_EQ(r->source->tables.size(), 2u);
  EXPECT_EQ(r->source->tables[0].first, "Table_E1095149FDB39D7A057BAB208837E2E1");
}

TEST(LookSources, RegistryFindsTheLookUntilItChanges) {
  auto look = parse_enhanced_profile_xmp(LookText().text());
  ASSERT_TRUE(look.has_value());
  register_look_source(look->source);
  register_look_source(std::make_shared<const LookSource>(*look->source));  // kept once
  model::CameraProfile p;
  p.name = "My Look";
  p.enhanced = look->enhanced;
  p.enhanced->base_name = "Trevanoke Standard";  // does not enter the digest
  auto shared = std::make_shared<const model::CameraProfile>(p);
  // Compares pointers, not contents: the object registered first is returned, not the equal copy
  // registered after it.
  EXPECT_EQ(look_source_cache(shared), look->source);
  EXPECT_EQ(look_source_cache(shared), look->source);  // from the memo
  model::CameraProfile changed = p;
  // One curve sample moved by 0.001 gives another digest, and a matching UUID alone is not enough
  // to find the source.
  changed.enhanced->curve[100] += 0.001f;
  EXPECT_EQ(look_source_cache(std::make_shared<const model::CameraProfile>(changed)), nullptr);
  // A profile without an enhanced part has nothing to look up and gives null.
  model::CameraProfile dcp;
  EXPECT_EQ(look_source_cache(std::make_shared<const model::CameraProfile>(dcp)), nullptr);

  // A look edited again and again keeps a bounded list under its UUID.
  for (int i = 0; i < 20; ++i) {
    LookSource s = *look->source;
    // The number padded with zeros to 64 characters: twenty different digests under one UUID,
    // which push out the older entries.
    s.digest = fmt::format("{:064}", i);
    register_look_source(std::make_shared<const LookSource>(s));
  }
  // This profile's digest was already in the memo, so null also shows that the memo does not go on
  // handing out a source the list has dropped.
  EXPECT_EQ(look_source_cache(shared), nullptr);  // the first version was dropped
}

TEST(LookSources, MemoDropsProfilesThatAreGone) {
  auto look = parse_enhanced_profile_xmp(LookText().text());
  ASSERT_TRUE(look.has_value());
  register_look_source(look->source);
  // The shared pointer made in the loop is a temporary and dies at the end of its statement, so no
  // profile from an earlier round is still alive.
  for (int i = 0; i < 300; ++i) {
    model::CameraProfile p;
    p.enhanced = look->enhanced;
    (void)look_source_cache(std::make_shared<const model::CameraProfile>(p));
  }
  // Keeping an entry for each of the 300 profiles would exceed this. The bound leaves room for
  // dead entries that have not been cleared yet.
  EXPECT_LT(look_digest_memo_size(), 260u);
}

TEST(BuiltinLooks, TwentyLooksWithTheirAnchors) {
  const auto& looks = builtin_looks();
  // Asserted first because looks and rows are walked with the same index below. A refused row is
  // left out of looks, which would shift every later look against its row.
  ASSERT_EQ(looks.size(), kBuiltinLookCount);
  const auto& rows = builtin_look_rows();
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(looks[i]->name, rows[i].name);
    EXPECT_EQ(looks[i]->group, "Fuji-ish");
    EXPECT_EQ(looks[i]->base_profile, "Trevanoke Standard");
    const model::Enhanced& e = looks[i]->enhanced;
    ASSERT_TRUE(e.table.has_value());
    EXPECT_EQ(e.table->dims, (std::array<uint32_t, 3>{72, 8, 8}));
    EXPECT_TRUE(e.table->srgb);
    ASSERT_TRUE(e.amount.has_value());
    EXPECT_EQ(e.amount->table_max, 2.0f);
    const bool channels = rows[i].name == "Sepia-ish" || rows[i].name == "Classic Neg-ish" ||
                          rows[i].name == "Nostalgic Neg-ish";
    EXPECT_EQ(e.channels.has_value(), channels) << rows[i].name;
    // Never an identity table; the black-and-white ones reach grey through it.
    bool identity = true;
    // Starts true, and the first entry that differs from a default, neutral one makes it false for
    // good.
    for (const auto& entry : e.table->data) identity = identity && entry == model::HsvEntry{};
    EXPECT_FALSE(identity) << rows[i].name;
    const bool mono = rows[i].name.starts_with("Mono") || rows[i].name.starts_with("Acros") ||
                      rows[i].name == "Sepia-ish";
    // One entry stands for the table: its saturation scale is exactly 0 in the black-and-white
    // looks and something else in the others.
    EXPECT_EQ(e.table->data[100].saturation_scale == 0.0f, mono) << rows[i].name;
    EXPECT_FALSE(e.monochrome);
  }
  // Distinct: no two looks share a table.
  for (std::size_t i = 0; i < looks.size(); ++i)
    for (std::size_t j = i + 1; j < looks.size(); ++j)
      EXPECT_FALSE(looks[i]->enhanced.table == looks[j]->enhanced.table &&
                   looks[i]->enhanced.curve == looks[j]->enhanced.curve)
          << rows[i].name << " " << rows[j].name;

  const model::Enhanced& provia = looks[0]->enhanced;
  EXPECT_EQ(provia.uuid, "82C4381CC8ADBA7E1D3A9FFFCD38B725");
  // The floats are compared exactly here and in the next two lines, so even a small change in how
  // the tables are produced or rounded fails the test.
  EXPECT_EQ(provia.table->data[0], (model::HsvEntry{0.0f, 1.0f, 1.0f}));
  EXPECT_EQ(provia.table->data[1], (model::HsvEntry{3.5772f, 0.96854f, 1.01042f}));
  EXPECT_EQ(provia.table->data[2], (model::HsvEntry{4.2412f, 0.95077f, 1.01885f}));
  const std::string& text = rows[0].xmp;
  EXPECT_NE(text.find("crs:LookTable=\"DF8AF872CD140755A29A71ED22C3B9B8\""), std::string::npos);
  EXPECT_NE(text.find("<rdf:li>0.000, 0.000</rdf:li>"), std::string::npos);
  EXPECT_NE(text.find("<rdf:li>18.054, 7.709</rdf:li>"), std::string::npos);
  EXPECT_NE(text.find("<rdf:li>255.000, 255.000</rdf:li>"), std::string::npos);
  // 32 is also the largest number of points the reader accepts, so this curve has no room for
  // another.
  EXPECT_EQ(looks[0]->source->curves.at(0).second.size(), 32u);
}

TEST(BuiltinLooks, ARefusedRowIsLeftOut) {
  // Copies of two good rows, so the shared list stays as it is for other tests.
  std::vector<BuiltinLookRow> rows = {builtin_look_rows()[0], builtin_look_rows()[1]};
  rows[0].xmp = "<broken";
  // The XMP itself is untouched and still reads; the row is refused because the name inside no
  // longer matches the row's name.
  rows[1].name = "Another name";
  EXPECT_TRUE(read_builtin_look_rows(rows).empty());
}

TEST(RdfList, TextsOfTheItems) {
  auto doc = parse_xml(
      "<rdf:Seq xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:o=\"urn:o\">"
      "<rdf:li>a</rdf:li><o:li>skip</o:li><rdf:li/><rdf:li><o:x/>b</rdf:li><rdf:li>c</rdf:li>"
      "</rdf:Seq>");
  ASSERT_TRUE(doc.has_value());
  // The item in the other namespace is skipped, while the empty one keeps its place as an empty
  // text. The fourth item also gives an empty text: its "b" comes after a child element and is not
  // picked up.
  EXPECT_EQ(rdf_list_texts(doc->root), (std::vector<std::string>{"a", "", "", "c"}));
}

}  // namespace
}  // namespace trevanoke::interop

namespace trevanoke::interop {
namespace {

// Writes the fuzz target's seeds when asked (fuzz/make_look_seeds.sh); otherwise checks that
// they still read.
TEST(LookSeeds, SmallLooksRead) {
  LookText plain;
  LookText rich;
  // Adds plain settings, split toning and a channel curve, so the two seeds take different paths
  // through the reader.
  rich.attrs["Saturation"] = "+10";
  rich.attrs["SplitToningShadowHue"] = "40";
  rich.attrs["SplitToningShadowSaturation"] = "20";
  rich.body +=
      "<crs:ToneCurvePV2012Red><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 240</rdf:li></rdf:Seq>"
      "</crs:ToneCurvePV2012Red>";
  const std::pair<const char*, std::string> seeds[] = {{"plain.xmp", plain.text()},
                                                       {"rich.xmp", rich.text()}};
  for (const auto& [name, text] : seeds) {
    ASSERT_TRUE(parse_enhanced_profile_xmp(text).has_value()) << name;
    if (const char* folder = std::getenv("PELQUORA_WRITE_LOOK_SEEDS")) {
      // Reached only after the text has parsed, so a seed that no longer reads is not written.
      // Binary mode keeps the line ends unchanged on every platform.
      std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << text;
    }
  }
}

}  // namespace
}  // namespace trevanoke::interop

namespace trevanoke::interop {
namespace {

// Texts a third-party look carries (quotes, angle brackets, ampersands) are escaped when the
// packet writer copies them into a photo's XMP, so the packet stays well-formed and reads back
// the same texts.
TEST(LookSources, CopiedTextsAreEscapedInWrittenPackets) {
  LookText t;
  // Written with entities because the fixture's text is XML already; after parsing, the value is
  // 1"<b>&x.
  t.attrs["Version"] = "1&quot;&lt;b&gt;&amp;x";
  t.body =
      "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
      "</crs:ToneCurvePV2012>";
  auto look = parse_enhanced_profile_xmp(t.text());
  ASSERT_TRUE(look.has_value()) << look.error().message;
  XmpLook written;
  written.name = "A \"quoted\" <look>";
  written.uuid = look->enhanced.uuid;
  written.amount = "1";
  written.source =
      XmpLook::Source{look->source->flags, look->source->parameters, look->source->curves};
  XmpDevelopParts parts;
  parts.look = written;
  // The tables travel apart from the flags, parameters and curves, as settings beside the look
  // rather than inside its source.
  for (const auto& [k, v] : look->source->tables) parts.look_settings.push_back({k, v});
  XmpPacketFields fields;
  fields.write_develop = true;
  const std::string packet = write_xmp_packet(fields, "", parts);
  auto doc = parse_xml(packet);
  // Doubles as the check for well-formed output: a bare quote or angle bracket copied from the
  // look would end an attribute early and make this parse fail.
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const XmlElement* params = find_first_element(doc->root, kNsCrs, "Parameters");
  ASSERT_NE(params, nullptr);
  // The parameters are attributes of the element inside Parameters, not of Parameters itself.
  const XmlElement& inner = params->elements.at(0);
  ASSERT_NE(inner.attribute(kNsCrs, "Version"), nullptr);
  // Equal to the value read from the first text, so it was escaped exactly once; escaping twice
  // would leave a literal &quot; here.
  EXPECT_EQ(inner.attribute(kNsCrs, "Version")->value, "1\"<b>&x");
}

}  // namespace
}  // namespace trevanoke::interop
