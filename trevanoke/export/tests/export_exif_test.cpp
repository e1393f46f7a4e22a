// The EXIF of an export: the selection each preset makes, the camera entries of a photo without
// EXIF, the lists built from the photo's own EXIF and its descriptive metadata, their completion
// for the exported image, and the EXIF block read back by the EXIF reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/product.h"
#include "trevanoke/export/exif_block.h"
#include "trevanoke/export/export_exif.h"

namespace trevanoke::exports {
namespace {

namespace t = exif_tags;
using interop::PropertyPresence;

// Returns the first field with the tag, or null. The pointer refers into the list, so the list
// must outlive it.
const TiffField* find(const std::vector<TiffField>& list, uint16_t tag) {
  for (const TiffField& f : list)
    if (f.tag == tag) return &f;
  return nullptr;
}
// The two placeholder strings let a failed comparison tell a missing entry from one that does not
// read as ASCII.
std::string text(const std::vector<TiffField>& list, uint16_t tag) {
  const TiffField* f = find(list, tag);
  return f ? tiff::read_tiff_ascii_entry(*f).value_or("<not text>") : "<none>";
}
// Reads the value as little-endian 32-bit words, so a rational gives two elements, numerator then
// denominator. One to three bytes left over at the end are ignored.
std::vector<uint32_t> u32s(const TiffField& f) {
  std::vector<uint32_t> v;
  for (std::size_t i = 0; i + 4 <= f.value.size(); i += 4)
    v.push_back(base::load<uint32_t>(f.value.data() + i, base::ByteOrder::kLittle));
  return v;
}

// The photo's own EXIF for the tests below. The two dates are equal on purpose, since an override
// of the capture date then reaches both, and DateTimeDigitized must stay at index 1 of the exif
// list, where one test replaces it.
ExportExif own_exif() {
  ExportExif e;
  e.ifd0 = {tiff::tiff_ascii_entry(t::kMake, "Canon"), tiff::tiff_ascii_entry(t::kModel, "30D"),
            tiff::tiff_ascii_entry(t::kCopyright, "Own copyright"),
            tiff::tiff_ascii_entry(t::kArtist, "Own artist"),
            tiff::tiff_ascii_entry(t::kImageDescription, "Own description")};
  e.exif = {tiff::tiff_ascii_entry(t::kDateTimeOriginal, "2020:01:02 03:04:05"),
            tiff::tiff_ascii_entry(t::kDateTimeDigitized, "2020:01:02 03:04:05"),
            tiff::tiff_rational_entry(t::kFNumber, 28, 10)};
  e.gps = {tiff::tiff_ascii_entry(1, "N")};
  return e;
}

ExportSettings preset(uint8_t p) {
  ExportSettings s;
  s.metadata_preset = p;
  return s;
}

TEST(MetadataSelection, PresetsAndCustomSwitches) {
  // Compares the whole selection, so a further switch turned on by preset 0 would fail here.
  EXPECT_EQ(metadata_selection_from_settings(preset(0)), (MetadataSelection{.copyright = true}));
  const MetadataSelection p3 = metadata_selection_from_settings(preset(3));
  EXPECT_TRUE(p3.camera && p3.location && !p3.develop && !p3.custom);
  ExportSettings s = preset(4);
  // The removal switch wins over the preset: location is off although the preset is 4.
  s.remove_location = true;
  EXPECT_FALSE(metadata_selection_from_settings(s).location);
  s = preset(5);
  s.custom_file_metadata = false;
  const MetadataSelection c = metadata_selection_from_settings(s);
  EXPECT_TRUE(c.custom && !c.dates && !c.camera && !c.location && c.develop && c.copyright);
}

TEST(CameraEntries, ValuesAreScaledClampedAndTruncated) {
  // The values run make, model, lens, ISO, exposure time, f-number, focal length. The ISO 204800
  // does not fit a 16-bit entry and is clamped to 65535; 1/8000 s is 0.000125 and becomes 125 /
  // 1000000.
  const ExportExif e = camera_exif_entries({"", "M", "", 204800, 1 / 8000.0f, 2.8f, -5});
  EXPECT_EQ(text(e.ifd0, t::kMake), "");
  // An empty make is still written, as its terminating zero alone.
  EXPECT_EQ(find(e.ifd0, t::kMake)->value.size(), 1u);
  EXPECT_EQ(u32s(*find(e.exif, t::kExposureTime)), (std::vector<uint32_t>{125, 1000000}));
  EXPECT_EQ(u32s(*find(e.exif, t::kFNumber)), (std::vector<uint32_t>{2800000, 1000000}));
  EXPECT_EQ(
      base::load<uint16_t>(find(e.exif, t::kIsoSpeed)->value.data(), base::ByteOrder::kLittle),
      65535);
  EXPECT_EQ(e.exif.size(), 3u);  // no FocalLength (negative), no LensModel
  // The ISO is truncated, not rounded: 99.9 gives 99.
  const ExportExif f = camera_exif_entries({"C", "M", "Lens", 99.9f, 0, 0, 0});
  EXPECT_EQ(
      base::load<uint16_t>(find(f.exif, t::kIsoSpeed)->value.data(), base::ByteOrder::kLittle), 99);
  EXPECT_EQ(text(f.exif, t::kLensModel), "Lens");
}

// A fact the photo does not hold (0, below the entry's precision, negative or not a number) is
// left out of the entries, never written as 0; the others are written.
TEST(CameraEntries, AFactThePhotoDoesNotHoldIsLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float iso, exposure, f_number, focal;
    std::vector<uint16_t> written;
  };
  const Case cases[] = {
      {"all held",
       100,
       5,
       5.6f,
       31,
       {t::kExposureTime, t::kFNumber, t::kIsoSpeed, t::kFocalLength}},
      {"none held", 0, 0, 0, 0, {}},
      {"only the ISO", 200, 0, 0, 0, {t::kIsoSpeed}},
      {"an ISO below 1", 0.5f, 1 / 250.0f, 0, 0, {t::kExposureTime}},
      {"below a millionth", 0, 1e-7f, 4, 0, {t::kFNumber}},
      {"not numbers", nan, nan, nan, 50, {t::kFocalLength}},
      {"negative", -100, -1, -2, -3, {}},
  };
  for (const Case& c : cases) {
    const ExportExif e =
        camera_exif_entries({"C", "M", "", c.iso, c.exposure, c.f_number, c.focal});
    std::vector<uint16_t> tags;
    for (const TiffField& f : e.exif) tags.push_back(f.tag);
    // Compares the tags in order, so the order in which the entries are written is checked along
    // with their presence.
    EXPECT_EQ(tags, c.written) << c.what;
    for (const TiffField& f : e.exif) {
      EXPECT_TRUE(std::any_of(f.value.begin(), f.value.end(), [](uint8_t b) { return b != 0; }))
          << c.what << ": " << f.tag;
    }
  }
}

TEST(BuildExportExif, Preset0WritesOnlyTheCopyright) {
  ExportDescriptive d;
  auto built = build_export_exif(metadata_selection_from_settings(preset(0)), own_exif(), {}, d);
  EXPECT_EQ(built.exif.ifd0.size(), 1u);
  EXPECT_EQ(text(built.exif.ifd0, t::kCopyright), "Own copyright");
  EXPECT_TRUE(built.exif.exif.empty() && built.exif.gps.empty());
  // Rights set by the user replace the photo's own, in the EXIF entry and in the XMP alike.
  d.fields.rights = {PropertyPresence::kValue, interop::xmp_lang_alt_default("Set rights")};
  built = build_export_exif(metadata_selection_from_settings(preset(0)), own_exif(), {}, d);
  EXPECT_EQ(text(built.exif.ifd0, t::kCopyright), "Set rights");
  ASSERT_TRUE(built.xmp);
  EXPECT_EQ(built.xmp->rights.front().value, "Set rights");
  // Cleared rights remove the photo's Copyright under every selection.
  d.fields.rights = {PropertyPresence::kEmpty, {}};
  for (uint8_t p : {0, 3, 5}) {
    built = build_export_exif(metadata_selection_from_settings(preset(p)), own_exif(), {}, d);
    EXPECT_EQ(find(built.exif.ifd0, t::kCopyright), nullptr) << int(p);
  }
}

TEST(BuildExportExif, CustomSelectionKeepsOwnTextsWhoseSwitchIsOff) {
  ExportSettings s = preset(5);
  s.custom_copyright_and_texts = false;
  ExportDescriptive d;
  d.fields.rights = {PropertyPresence::kValue, interop::xmp_lang_alt_default("Other")};
  auto built = build_export_exif(metadata_selection_from_settings(s), own_exif(), {}, d);
  EXPECT_EQ(text(built.exif.ifd0, t::kCopyright), "Own copyright");
  EXPECT_EQ(text(built.exif.ifd0, t::kMake), "Canon");
  // With the file's metadata off as well, neither source supplies an IFD0 entry.
  s.custom_file_metadata = false;
  built = build_export_exif(metadata_selection_from_settings(s), own_exif(), {}, d);
  EXPECT_TRUE(built.exif.ifd0.empty());
}

TEST(BuildExportExif, CaptureDateOverrideFollowsLinkedTrios) {
  ExportDescriptive d;
  // The override holds date, fraction and offset apart. EXIF stores them in three separate
  // entries, while the XMP date joins them again, as 10:20:30.45+02:00.
  d.fields.capture_date = interop::XmpDateTime{"2024-05-01T10:20:30", "45", "+02:00"};
  const MetadataSelection s = metadata_selection_from_settings(preset(3));
  auto built = build_export_exif(s, own_exif(), {}, d);
  EXPECT_EQ(text(built.exif.exif, t::kDateTimeOriginal), "2024:05:01 10:20:30");
  // The digitized date follows because it equalled the original date in the photo's EXIF.
  EXPECT_EQ(text(built.exif.exif, t::kDateTimeDigitized), "2024:05:01 10:20:30");
  EXPECT_EQ(text(built.exif.exif, t::kSubSecTimeDigitized), "45");
  EXPECT_EQ(text(built.exif.exif, t::kOffsetTimeOriginal), "+02:00");
  ASSERT_TRUE(built.xmp);
  EXPECT_EQ(built.xmp->capture_date, "2024-05-01T10:20:30.45+02:00");
  // The date from the file is kept beside the override, still in EXIF notation.
  EXPECT_EQ(built.xmp->file_capture_date, "2020:01:02 03:04:05");
  ExportExif unlinked = own_exif();
  // Now the two dates differ, so the override changes only the original one. The digitized date
  // keeps its value and gains no fraction, which would otherwise belong to another moment.
  unlinked.exif[1] = tiff::tiff_ascii_entry(t::kDateTimeDigitized, "2019:01:01 00:00:00");
  built = build_export_exif(s, unlinked, {}, d);
  EXPECT_EQ(text(built.exif.exif, t::kDateTimeDigitized), "2019:01:01 00:00:00");
  EXPECT_EQ(find(built.exif.exif, t::kSubSecTimeDigitized), nullptr);
  EXPECT_EQ(text(built.exif.exif, t::kDateTimeOriginal), "2024:05:01 10:20:30");
}

TEST(BuildExportExif, GpsCreatorsAndLongTexts) {
  const MetadataSelection s = metadata_selection_from_settings(preset(3));
  ExportDescriptive d;
  // Latitude, longitude and altitude. The signs move into reference entries: -33.5 becomes "S"
  // with 33 degrees, 30 minutes and 0 seconds, and -12.34 becomes reference 1 (below sea level)
  // with 1234 / 100.
  d.fields.gps = {PropertyPresence::kValue, {-33.5, 151.25, -12.34}};
  auto built = build_export_exif(s, own_exif(), {}, d);
  // The new position replaces the photo's GPS list rather than joining it.
  ASSERT_EQ(built.exif.gps.size(), 7u);
  EXPECT_EQ(text(built.exif.gps, 1), "S");
  EXPECT_EQ(u32s(*find(built.exif.gps, 2)), (std::vector<uint32_t>{33, 1, 30, 1, 0, 10000}));
  EXPECT_EQ(find(built.exif.gps, 5)->value, std::vector<uint8_t>{1});
  EXPECT_EQ(u32s(*find(built.exif.gps, 6)), (std::vector<uint32_t>{1234, 100}));
  // The three states differ: a value replaces the photo's GPS, an empty property removes it, and
  // the default state on the later line leaves it as it was.
  d.fields.gps = {PropertyPresence::kEmpty, {}};
  EXPECT_TRUE(build_export_exif(s, own_exif(), {}, d).exif.gps.empty());
  d.fields.gps = {};
  EXPECT_EQ(build_export_exif(s, own_exif(), {}, d).exif.gps, own_exif().gps);

  // EXIF has one Artist text, so the creators are joined with "; ", while the XMP keeps three
  // items.
  d.fields.creator = {PropertyPresence::kValue, {"A", "B", "C"}};
  d.fields.description = {PropertyPresence::kValue,
                          interop::xmp_lang_alt_default(std::string(5000, 'x'))};
  built = build_export_exif(s, own_exif(), {}, d);
  EXPECT_EQ(text(built.exif.ifd0, t::kArtist), "A; B; C");
  EXPECT_EQ(built.xmp->creators.size(), 3u);
  // The description of 5000 characters is left out of the EXIF, and the photo's own description
  // does not come back in its place.
  EXPECT_EQ(find(built.exif.ifd0, t::kImageDescription), nullptr);
}

TEST(FinishExportExif, AddsTheImagesOwnTags) {
  ExportExif given = own_exif();
  // A Software entry already in the list must be replaced; the count of 1 below fails if a second
  // one is appended.
  given.ifd0.push_back(tiff::tiff_ascii_entry(t::kSoftware, "Other"));
  // Pairs of requested and written resolution: 0 is raised to 1, 20000 is lowered to 10000, and
  // 240 passes unchanged.
  for (auto [ppi, expect] : {std::pair{0u, 1u}, {20000u, 10000u}, {240u, 240u}}) {
    const ExportExif e =
        finish_export_exif(given, {"C", "M", "L", 0, 0, 0, 0}, 30, 20, 0xFFFF, {}, ppi, true);
    EXPECT_EQ(u32s(*find(e.ifd0, t::kXResolution)), (std::vector<uint32_t>{expect, 1}));
    EXPECT_EQ(std::count_if(e.ifd0.begin(), e.ifd0.end(),
                            [](const TiffField& f) { return f.tag == t::kSoftware; }),
              1);
    // The writing software is the short product name with the product's one version.
    EXPECT_EQ(text(e.ifd0, t::kSoftware),
              "Pelquora Editor " + std::string(trevanoke::base::kProductVersion));
    // The given EXIF has no LensModel, so this one is filled in from the camera values.
    EXPECT_EQ(text(e.exif, t::kLensModel), "L");
    EXPECT_EQ(u32s(*find(e.exif, t::kPixelXDimension)), std::vector<uint32_t>{30});
  }
}

TEST(ExifBlock, LayoutAndPointers) {
  // An empty block is the 8-byte TIFF header, a 2-byte entry count of 0 and a 4-byte next-IFD
  // offset.
  EXPECT_EQ(build_exif_block({}).size(), 14u);
  ExportExif e;
  e.ifd0 = {tiff::tiff_ascii_entry(t::kMake, "Canon1"),  // 7 bytes: padded to 8
            tiff::tiff_ascii_entry(t::kModel, "Model"), tiff_long_entry(t::kExifPointer, {99})};
  // IFD0 has four entries in the offsets below: Make, Model and one pointer each for Exif and GPS.
  // The pointer given above with the value 99 therefore does not lead to a second Exif pointer.
  e.gps = {tiff::tiff_ascii_entry(1, "N")};
  e.interop = {tiff::tiff_ascii_entry(1, "R03")};
  const std::vector<uint8_t> block = build_exif_block(e);
  auto container =
      interop::open_borrowed_tiff(base::ByteView(block.data(), block.size()), 0, block.size());
  ASSERT_TRUE(container);
  auto lists = interop::read_exif_walk(*container, interop::Ifd0Filter::kMakeAndModel);
  ASSERT_TRUE(lists);
  EXPECT_EQ(text(lists->ifd0_entries, t::kMake), "Canon1");
  EXPECT_EQ(text(lists->ifd0_entries, t::kModel), "Model");
  EXPECT_EQ(text(lists->gps_entries, 1), "N");
  // The Make value at 8 + 2 + 12·4 + 4 = 62 is followed by one zero byte; Model starts at 70.
  EXPECT_EQ(base::load<uint32_t>(block.data() + 8 + 2 + 8, base::ByteOrder::kLittle), 62u);
  // An entry takes 12 bytes and its value field starts at byte 8, so the added 12 steps over Make
  // to Model. Without the padding byte, Model's text would start at the odd offset 69.
  EXPECT_EQ(base::load<uint32_t>(block.data() + 8 + 2 + 12 + 8, base::ByteOrder::kLittle), 70u);
  // Two entries of one tag are both written, in their order.
  const auto ifd = write_ifd_block({tiff_short_entry(5, {1}), tiff_short_entry(5, {2})}, 8);
  EXPECT_EQ(ifd[0], 2);
  // A single short fits in the entry itself, so its low byte is read at byte 8 of each entry, with
  // no offset to follow.
  EXPECT_EQ(ifd[2 + 8], 1);
  EXPECT_EQ(ifd[2 + 12 + 8], 2);
}

TEST(LangAlt, DefaultTextAndFallbacks) {
  interop::PropertyState<std::vector<interop::LangAltItem>> rights;
  EXPECT_EQ(lang_alt_default_text(rights, own_exif()), "Own copyright");
  EXPECT_EQ(lang_alt_default_text(rights, std::nullopt), std::nullopt);
  // The x-default item is chosen although another language comes first.
  rights = {PropertyPresence::kValue, {{"de", "Erst"}, {"x-default", "Default"}}};
  EXPECT_EQ(lang_alt_default_text(rights, own_exif()), "Default");
  rights = {PropertyPresence::kEmpty, {}};
  EXPECT_EQ(lang_alt_default_text(rights, own_exif()), std::nullopt);
  // An empty fallback text adds no item, while a non-empty one is listed as x-default.
  EXPECT_TRUE(export_lang_alt({}, std::string()).empty());
  EXPECT_EQ(export_lang_alt({}, std::string("F")).front().lang, "x-default");
}

}  // namespace
}  // namespace trevanoke::exports
