// Epson ERF / Mamiya MEF, Hasselblad 3FR and Kodak KDC (the later form): files made here with
// the test TIFF writer for each parser's plan choice, maker note, levels, crops and errors, and
// their samples back through the dispatcher. There is no real file of these families here.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "trevanoke/raw/containers/fff.h"
#include "trevanoke/raw/containers/mos.h"
#include "trevanoke/raw/containers/sti.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/msb_bit_sink.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

// Takes only the vector's pointer and size, so the vector has to outlive every read through the
// view. A temporary from build() lasts to the end of its full expression, enough for one
// read_raw_info call; tests that also decode pixels keep the bytes in a named `file`.
base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The same seed gives the same picture, so a failing sample can be reproduced. `max` is inclusive:
// 4095 fills 12 bits and 65535 fills a whole word. The size is multiplied in 64 bits so that large
// dimensions do not wrap.
std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t max, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (auto& s : v) s = static_cast<uint16_t>(rng() % (max + 1));
  return v;
}

// 12-bit samples most significant bit first, rows padded to whole bytes; with `filler`, one
// zero byte after every 15 bytes of a row (ten samples).
std::vector<uint8_t> pack12(const std::vector<uint16_t>& s, uint32_t w, uint32_t h, bool filler) {
  // A row of 30 samples is 360 bits, or 45 bytes. With `filler`, zeros follow its bytes 14, 29 and
  // 44, which makes 48 bytes; without it the row stays at 45.
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y) {
    // A fresh sink for each row is what starts every row on a byte boundary; one sink for the
    // whole picture would let an odd width run into the next row.
    testing::MsbBitSink sink;
    for (uint32_t x = 0; x < w; ++x) sink.put(s[uint64_t{y} * w + x], 12);
    const auto row = sink.bytes();
    for (std::size_t i = 0; i < row.size(); ++i) {
      out.push_back(row[i]);
      // `i` counts the row's own bytes, not those already written to `out`, so the filler's
      // position starts again with each row and is not moved by earlier fillers.
      if (filler && i % 15 == 14) out.push_back(0);
    }
  }
  return out;
}

// TIFF wants the entries of an IFD in ascending tag order, while the builders below append
// optional tags wherever it is handy. The sort is not stable, so two entries with one tag could
// end up in either order.
void sort_entries(std::vector<Entry>& e) {
  std::sort(e.begin(), e.end(), [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
}

// Checks the samples of the whole-file decode against `want`, and also runs the sensor-range check
// on the same file and info. A failed ASSERT leaves only this helper, so the calling test goes on
// after it.
void expect_samples(base::ByteView file, const RawInfo& info, const std::vector<uint16_t>& want,
                    uint32_t w, uint32_t h) {
  auto image = decode_raw_pixels(file, info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(file, info);
  // The size is settled before the loops, since they index both the image and `want` by w and h.
  ASSERT_EQ(image->width, w);
  ASSERT_EQ(image->height, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      ASSERT_EQ(image->samples(x, y), want[y * w + x]) << x << "," << y;
  }
}

// A file that the parser refuses, and a text its error must hold.
template <class File>
struct Refusal {
  // Shown only in failure messages, to tell which case of the list went wrong.
  const char* what;
  File file;
  // Matched as a substring, so a case can leave out the general prefix that display() puts before
  // the cause.
  std::string error;
};

// Each file, with `data_bytes` zero bytes of sensor data, is refused naming its cause.
template <class File>
void expect_refusals(std::vector<Refusal<File>> cases, std::size_t data_bytes) {
  for (auto& c : cases) {
    // Replaces whatever data the case held. The sensor bytes are plain zeros, so the refusal has
    // to come from the tags or the records.
    c.file.data.assign(data_bytes, 0);
    // The built file is gone after this statement; from here on only the error held in `info` is
    // used.
    auto info = read_raw_info(view(c.file.build()));
    ASSERT_FALSE(info) << c.what;
    EXPECT_NE(info.error().display().find(c.error), std::string::npos)
        << c.what << ": " << info.error().display();
  }
}

// ---------------------------------------------------------------------------------------------
// ERF and MEF

struct ErfFile {
  // The defaults describe a valid file, so each test changes just the field it is about. An empty
  // optional or an empty vector leaves its tag out altogether, which is how the parser's defaults
  // are reached.
  std::string make = "SEIKO EPSON CORP.";
  std::string model = "R-D1";
  // Thirty samples are three whole groups of ten, so a packed row ends exactly on a filler byte.
  uint32_t width = 30, height = 8;
  std::optional<uint16_t> compression = 32769;
  std::optional<uint16_t> bits = 12;
  std::vector<uint8_t> data;
  std::vector<uint8_t> cfa;
  std::vector<Entry> note;  // the Epson note's entries; empty: no note

  // Writes from the leaves to the root: sensor data, note, Exif IFD, raw IFD, then IFD0. Each IFD
  // stores the offsets of what it points to, so those parts must already have their place in the
  // file.
  std::vector<uint8_t> build() const {
    TiffBuilder b(true);
    const uint32_t at = b.append(data);
    std::vector<Entry> exif{b.shorts(34855, {200})};
    if (!note.empty()) {
      // Eight bytes come before the note's IFD: the name, a zero and the byte-order mark. The
      // maker note entry points at this header, not at the IFD behind it.
      const uint32_t head = b.append({'E', 'P', 'S', 'O', 'N', 0, 'I', 'I'});
      std::vector<Entry> sorted = note;
      sort_entries(sorted);
      // Makes sure that the IFD follows its header without a gap. It is an EXPECT because gtest's
      // ASSERT macros return nothing and cannot be used in a function with a result.
      EXPECT_EQ(b.add_ifd(sorted), head + 8);
      // Type 7 is a run of untyped bytes, here everything from the header to the current end of
      // the file. Such a run does not fit into the entry's four value bytes, so these hold the
      // file offset `head` instead.
      Entry maker{37500, 7, static_cast<uint32_t>(b.data().size() - head), {}};
      maker.value.resize(4);
      base::store<uint32_t>(maker.value.data(), head, base::ByteOrder::kLittle);
      exif.push_back(maker);
    }
    const uint32_t exif_at = b.add_ifd(exif);
    std::vector<Entry> raw{b.longs(256, {width}), b.longs(257, {height}), b.shorts(262, {32803}),
                           b.longs(273, {at}), b.longs(279, {static_cast<uint32_t>(data.size())})};
    if (compression) raw.push_back(b.shorts(259, {*compression}));
    if (bits) raw.push_back(b.shorts(258, {*bits}));
    if (!cfa.empty()) raw.push_back(b.bytes(33422, 1, cfa));
    sort_entries(raw);
    const uint32_t raw_at = b.add_ifd(raw);
    // Orientation 6 stands in IFD0, not in the raw IFD; the Epson test expects it back as flip 6.
    std::vector<Entry> ifd0{b.ascii(271, make), b.ascii(272, model), b.shorts(274, {6}),
                            b.longs(330, {raw_at}), b.longs(34665, {exif_at})};
    sort_entries(ifd0);
    b.set_first(b.add_ifd(ifd0));
    return b.data();
  }
};

TEST(ErfContainer, EpsonFilesDecodeWithTheirMakerNote) {
  ErfFile f;
  const auto samples = picture(f.width, f.height, 4095, 1);
  f.data = pack12(samples, f.width, f.height, true);
  f.cfa = {1, 0, 2, 1};
  // This builder only makes entries, and its own bytes are never used. The entries carry their
  // encoded values into f.build(), so both builders need the same byte order.
  TiffBuilder t(true);
  // Of the 52 bytes only two words are set: 200 at byte 48 and 250 at byte 50. They return below
  // as the red and blue multipliers, each times its own factor, about 1.73 and 1.64.
  std::vector<uint8_t> wb(52, 0);
  base::store<uint16_t>(wb.data() + 48, 200, base::ByteOrder::kLittle);
  base::store<uint16_t>(wb.data() + 50, 250, base::ByteOrder::kLittle);
  f.note = {t.shorts(1025, {63, 64, 65, 66}), t.shorts(523, {20}), t.shorts(524, {6}),
            t.bytes(3712, 7, wb)};
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kErfPacked);
  EXPECT_EQ(info->flip, 6u);
  // The tag said 1, 0, 2, 1. The green that shares a row with blue becomes 3, so the two greens
  // can be told apart; the other families' patterns below follow the same rule.
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{1, 0, 2, 3}));
  EXPECT_FLOAT_EQ(info->as_shot_wb[0], static_cast<float>(200 * 0.00865188751220703));
  EXPECT_FLOAT_EQ(info->as_shot_wb[2], static_cast<float>(250 * 0.006575440979003906));
  EXPECT_EQ(info->black,
            (std::array<uint32_t, 4>{63, 64, 66, 65}));  // first, second, fourth, third
  // The note gives only a size, 20 × 6, and the crop sits in the middle of the 30 × 8 image: (30 -
  // 20) / 2 = 5 and (8 - 6) / 2 = 1.
  EXPECT_EQ(info->default_crop, (Rect{5, 1, 20, 6}));
  EXPECT_EQ(info->white, 4095u);
  EXPECT_FLOAT_EQ(info->iso, 200);
  expect_samples(view(file), *info, samples, f.width, f.height);
}

TEST(ErfContainer, MamiyaFilesAreUnpaddedAndDefaultsHold) {
  ErfFile f;
  f.make = "Mamiya-OP Co.,Ltd.";
  f.model = "ZD";
  // With both tags absent the file must still be read as 12-bit packed data.
  f.compression.reset();
  f.bits.reset();
  f.cfa = {0, 1, 3, 2};  // a 3: red, green, green, blue instead
  const auto samples = picture(f.width, f.height, 4095, 2);
  // No filler here: rows are 45 bytes, not 48. Reading them with the other plan's row length would
  // shift every row after the first.
  f.data = pack12(samples, f.width, f.height, false);
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kMefPacked);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_EQ(info->default_crop, kNoCrop);
  expect_samples(view(file), *info, samples, f.width, f.height);
}

TEST(ErfContainer, RefusalsNameTheirCause) {
  TiffBuilder t(true);
  std::vector<Refusal<ErfFile>> cases;
  {
    ErfFile f;
    f.bits = 14;
    cases.push_back({"14 bits", f, "ERF or MEF compression 32769 of 14 bits"});
  }
  {
    ErfFile f;
    f.width = 0;
    cases.push_back({"empty", f, "empty image"});
  }
  {
    ErfFile f;
    // The last level, 70000, does not fit in 16 bits, whose top is 65535.
    f.note = {t.shorts(1025, {256, 256, 256}), t.longs(1025, {256, 256, 256, 70000})};
    f.note.erase(f.note.begin());
    cases.push_back({"black", f, "ERF black level"});
  }
  // 64 bytes are far fewer than the 8 rows of 48 these files would need, yet the errors must name
  // the tag at fault and not the short data.
  expect_refusals(std::move(cases), 64);
  // A crop larger than the image is ignored; data cut short is refused before decoding.
  ErfFile f;
  // 31 is one more than the image's width of 30, while the height of 6 would fit.
  f.note = {t.shorts(523, {31}), t.shorts(524, {6})};
  f.data.assign(20, 0);
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  // Parsing succeeds although 20 bytes cannot fill 8 rows of 48; the length is only held against
  // the image size when the pixels are decoded.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->default_crop, kNoCrop);
  EXPECT_EQ(decode_raw_pixels(view(file), *info, nullptr).error().display(),
            "Corrupt RAW data: ERF data ends early");
}

// ---------------------------------------------------------------------------------------------
// 3FR

struct FffFile {
  std::string model = "H3D";
  uint32_t width = 16, height = 6;
  // All three are absent by default. The refusal of compression 6 below shows that missing bits
  // count as 16.
  std::optional<uint16_t> compression, bits, samples_per_pixel;
  std::vector<uint8_t> data;
  // Written to IFD0 as rationals. An empty vector leaves the tag out; a zero is written as it is.
  std::vector<double> neutral{0.5, 1.0, 0.8};
  std::optional<uint32_t> black = 256, white = 16383;
  std::vector<Entry> note;
  // Sets the byte order of the TIFF structure only. The samples in `data` must be encoded to match
  // by the test, through words().
  bool big = false;

  std::vector<uint8_t> build() const {
    TiffBuilder b(!big);
    const uint32_t at = b.append(data);
    std::vector<Entry> exif;
    if (!note.empty()) {
      std::vector<Entry> sorted = note;
      sort_entries(sorted);
      const uint32_t ifd = b.add_ifd(sorted);
      // This note has no header: the entry points straight at the note's IFD. The count of 64 only
      // has to be above 4, so that the value is read as an offset.
      Entry maker{37500, 7, 64, b.u32s({ifd})};
      exif.push_back(maker);
    } else {
      // Without a note this entry keeps the Exif IFD from being empty, as TIFF asks for at least
      // one entry in an IFD.
      exif.push_back(b.shorts(34855, {100}));
    }
    const uint32_t exif_at = b.add_ifd(exif);
    std::vector<Entry> raw{b.longs(256, {width}),
                           b.longs(257, {height}),
                           b.shorts(262, {32803}),
                           b.longs(273, {at}),
                           b.longs(279, {static_cast<uint32_t>(data.size())}),
                           b.bytes(33422, 1, {2, 1, 1, 0})};
    if (compression) raw.push_back(b.shorts(259, {*compression}));
    if (bits) raw.push_back(b.shorts(258, {*bits}));
    if (samples_per_pixel) raw.push_back(b.shorts(277, {*samples_per_pixel}));
    if (black) raw.push_back(b.longs(50714, {*black}));
    if (white) raw.push_back(b.longs(50717, {*white}));
    sort_entries(raw);
    const uint32_t raw_at = b.add_ifd(raw);
    std::vector<Entry> ifd0{b.ascii(271, "Hasselblad"), b.ascii(272, model), b.longs(330, {raw_at}),
                            b.longs(34665, {exif_at})};
    if (!neutral.empty()) {
      std::vector<uint8_t> v;
      for (double n : neutral) {
        // Each number becomes a fraction over a million, so 0.5 is stored as 500000 / 1000000. The
        // cast drops digits past the sixth and cannot hold negative numbers.
        const auto r = b.u32s({static_cast<uint32_t>(n * 1000000), 1000000});
        v.insert(v.end(), r.begin(), r.end());
      }
      // The count is in rationals, not bytes: three neutrals have count 3 and 24 bytes of value.
      ifd0.push_back({50728, 5, static_cast<uint32_t>(neutral.size()), v});
    }
    sort_entries(ifd0);
    b.set_first(b.add_ifd(ifd0));
    return b.data();
  }
};

std::vector<uint8_t> words(const std::vector<uint16_t>& s, bool big) {
  std::vector<uint8_t> out(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    base::store<uint16_t>(out.data() + 2 * i, s[i],
                          big ? base::ByteOrder::kBig : base::ByteOrder::kLittle);
  }
  return out;
}

TEST(FffContainer, WordFilesDecodeInEitherByteOrderWithTheirLevels) {
  for (bool big : {false, true}) {
    FffFile f;
    f.big = big;
    const auto samples = picture(f.width, f.height, 65535, big ? 4 : 3);
    f.data = words(samples, big);
    // Follows `big`, as the note's values are encoded here but written into the file by the other
    // builder.
    TiffBuilder t(!big);
    f.note = {t.longs(17, {9}), t.longs(22, {4})};
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, DecodePlan::k3frUncompressed);
    // 16383 × 0.96 is 15727.68, so the result is rounded to nearest, not cut. The random samples
    // go up to 65535 and must still come back unclipped.
    EXPECT_EQ(info->white, 15728u);  // 96 % of 16383
    // The file holds a single black level; it is expected to fill all four places.
    EXPECT_EQ(info->black, (std::array<uint32_t, 4>{256, 256, 256, 256}));
    // The multipliers are the reciprocals of the neutral: 1 / 0.5 = 2 and 1 / 0.8 = 1.25.
    EXPECT_FLOAT_EQ(info->as_shot_wb[0], 2.0f);
    EXPECT_FLOAT_EQ(info->as_shot_wb[2], 1.25f);
    ASSERT_TRUE(info->sensor_identity);
    EXPECT_EQ(info->sensor_identity->second, "39MP Coated");
    EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{2, 3, 1, 0}));
    expect_samples(view(file), *info, samples, f.width, f.height);
  }
}

TEST(FffContainer, LevelsNeutralsAndRefusals) {
  {
    FffFile f;
    f.white.reset();
    // A neutral of 0 has no reciprocal, so the whole balance stays zero, including the two
    // channels that could be computed.
    f.neutral = {0.5, 0, 0.8};
    // The trailing space has to be trimmed, while the slash and the spaces inside the name stay.
    f.model = "H4D-40 / CFV ";
    f.data.assign(f.width * f.height * 2, 0);
    auto info = read_raw_info(view(f.build()));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->white, 62914u);  // 96 % of 65535
    EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{}));
    EXPECT_EQ(info->model_as_written, "H4D-40 / CFV");
  }
  std::vector<Refusal<FffFile>> cases;
  FffFile multi;
  multi.samples_per_pixel = 4;
  cases.push_back({"multi-shot", multi, "3FR of 4 samples a pixel (multi-shot)"});
  FffFile jpeg;
  jpeg.compression = 6;
  cases.push_back({"compression", jpeg, "3FR compression 6 of 16 bits"});
  // With no white tag the top level is 65535, and a black of 70000 lies above it.
  FffFile levels;
  levels.black = 70000;
  levels.white.reset();
  cases.push_back({"levels", levels, "3FR levels"});
  expect_refusals(std::move(cases), 16);
}

TEST(FffContainer, SensorNames) {
  // The sensor and coating codes each give a part of the name, and the model can add a suffix, as
  // in the next line's " II". If either code is unknown there is no name at all, not half of one.
  EXPECT_EQ(hasselblad_profile_name(17, 5, "H6D-100c", false), "100MP-17 Coated5");
  EXPECT_EQ(hasselblad_profile_name(6, 1, "H3D II", false), "22MP Uncoated II");
  EXPECT_EQ(hasselblad_profile_name(6, 2, "H3D", false), std::nullopt);  // unknown coating
  EXPECT_EQ(hasselblad_profile_name(7, 4, "H3D", false), std::nullopt);  // unknown sensor
}

// ---------------------------------------------------------------------------------------------
// KDC

struct KdcFile {
  uint32_t width = 20;
  // Tests that decode must supply six rows of data, one more than this tag says.
  uint32_t height = 5;  // rounded up to 6
  std::string letters = "GRBG";
  std::vector<uint8_t> data;
  // The data offset is the 17th value, at byte 64 of the table, so 17 is the smallest count that
  // still holds it.
  uint32_t offset_values = 17;
  std::optional<uint8_t> wb_mode;
  std::vector<Entry> extra;

  std::vector<uint8_t> build() const {
    TiffBuilder b(true);
    // These bytes also guarantee that `at` is at least 64; otherwise `at - 64` below would wrap
    // around.
    b.append(std::vector<uint8_t>(64, 0));  // the data offset is stored less 64
    const uint32_t at = b.append(data);
    std::vector<Entry> kodak{
        b.longs(64019, {width}),         b.longs(64020, {height}),
        b.ascii(64021, letters),         b.longs(64018, {65536, 65536 * 2, 65536 * 3}),
        b.longs(64041, {100, 200, 300}), b.longs(64042, {7, 8, 0})};
    if (wb_mode) kodak.push_back(b.bytes(64013, 1, {*wb_mode}));
    kodak.insert(kodak.end(), extra.begin(), extra.end());
    sort_entries(kodak);
    const uint32_t kodak_at = b.add_ifd(kodak);
    std::vector<uint8_t> offs(4 * offset_values, 0);
    // With 16 values the table is exactly 64 bytes long and this store would run past its end. The
    // short table is then written without an offset, which is the case the refusal test needs.
    if (offset_values >= 17) base::store<uint32_t>(offs.data() + 64, at - 64, b.order());
    std::vector<Entry> ifd0{b.ascii(271, "Kodak"),
                            b.ascii(272, "EasyShare Z980"),
                            {64772, 4, offset_values, offs},
                            b.longs(65024, {kodak_at})};
    sort_entries(ifd0);
    b.set_first(b.add_ifd(ifd0));
    return b.data();
  }
};

TEST(KdcContainer, LaterFormDecodesWithItsFilterCropAndBalance) {
  KdcFile f;
  TiffBuilder t(true);
  // The crop starts at column 3 and row 2 and measures 16 × 4. The expected left edge is 4, an
  // even column, with the right edge kept at 3 + 16 = 19, hence the width of 15. Row 2 is already
  // even, so the height stays 4.
  f.extra = {t.longs(64062, {3}), t.longs(64063, {2}), t.longs(64049, {16}), t.longs(64050, {4})};
  const auto samples = picture(f.width, 6, 4095, 5);
  f.data = pack12(samples, f.width, 6, false);
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kKdcPacked);
  EXPECT_EQ(info->sensor_height, 6u);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{1, 0, 2, 3}));
  EXPECT_EQ(info->default_crop, (Rect{4, 2, 15, 4}));
  // 65536 stands for 1.0, so the three values become 1, 2 and 3; the fourth place repeats green's
  // 2.
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{1, 2, 3, 2}));  // mode absent: 64018
  // The presets keep the numbers as written, whereas the balance picked by mode 3 below is divided
  // by 65536.
  EXPECT_EQ(info->wb_presets[0], (std::array<float, 3>{100, 200, 300}));
  EXPECT_EQ(info->wb_presets[1], (std::array<float, 3>{}));  // a zero value: no triple
  EXPECT_EQ(info->white, 4095u);
  expect_samples(view(file), *info, samples, f.width, 6);

  // Mode 3 takes 64041; mode 6 takes 64042, whose zero sends it back to 64018.
  f.wb_mode = 3;
  EXPECT_EQ(read_raw_info(view(f.build()))->as_shot_wb[0], 100.0f / 65536);
  f.wb_mode = 6;
  EXPECT_EQ(read_raw_info(view(f.build()))->as_shot_wb[0], 1.0f);
}

TEST(KdcContainer, Refusals) {
  std::vector<Refusal<KdcFile>> cases;
  KdcFile short_offsets;
  short_offsets.offset_values = 16;
  cases.push_back({"16 offsets", short_offsets, "KDC data offset"});
  // One wrong set of colours, with no blue, then one letter too few and one too many.
  for (const char* letters : {"RGGG", "RGB", "RGBGG"}) {
    KdcFile f;
    f.letters = letters;
    cases.push_back({letters, f, "KDC filter"});
  }
  KdcFile empty;
  empty.width = 0;
  cases.push_back({"empty", empty, "empty image"});
  expect_refusals(std::move(cases), 8);
}

// ---------------------------------------------------------------------------------------------
// STI

struct StiFile {
  uint32_t width = 12, height = 4;
  std::optional<uint16_t> bits;
  std::vector<uint8_t> data;
  // Texts for tags 0xC517 and 0xC516, each left out when empty. Both may hold a "Neutral" line,
  // and 0xC517 is asked first.
  std::string text_c517, text_c516;
  bool tiles = false, tile_counts = true;
  uint32_t strips = 1;

  std::vector<uint8_t> build() const {
    TiffBuilder b(false);
    const uint32_t at = b.append(data);
    const auto count = static_cast<uint32_t>(data.size());
    std::vector<Entry> raw{b.longs(256, {width}), b.longs(257, {height}), b.shorts(262, {32803}),
                           b.bytes(33422, 1, {1, 2, 0, 1}), b.shorts(274, {8})};
    if (bits) raw.push_back(b.shorts(258, {*bits}));
    if (tiles) {
      raw.push_back(b.longs(324, {at}));
      if (tile_counts) raw.push_back(b.longs(325, {count}));
    }
    // Any count other than 1 or 2 writes no strip tags, which is how the "no strips" case is made.
    if (strips == 1) {
      raw.push_back(b.longs(273, {at}));
      raw.push_back(b.longs(279, {count}));
    } else if (strips == 2) {
      raw.push_back(b.longs(273, {at, at + count / 2}));
      raw.push_back(b.longs(279, {count / 2, count / 2}));
    }
    sort_entries(raw);
    const uint32_t raw_at = b.add_ifd(raw);
    std::vector<Entry> ifd0{b.ascii(271, "Sinar AG"), b.ascii(272, "Sinarback eXact"),
                            b.longs(330, {raw_at})};
    if (!text_c516.empty()) ifd0.push_back(b.ascii(0xC516, text_c516));
    if (!text_c517.empty()) ifd0.push_back(b.ascii(0xC517, text_c517));
    sort_entries(ifd0);
    b.set_first(b.add_ifd(ifd0));
    return b.data();
  }
};

TEST(StiContainer, BigEndianWordsWithTheCamerasNeutral) {
  StiFile f;
  const auto samples = picture(f.width, f.height, 65535, 9);
  f.data = words(samples, true);
  // The wanted line is indented, ends in spaces and CRLF, and is followed by a second "Neutral"
  // line that must not replace it.
  f.text_c517 = "Exposure 1/60\r\n   Neutral 0.51 1.0 0.73  \r\nNeutral 9 9 9\n";
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kStiUncompressed);
  EXPECT_EQ(info->flip, 5u);                                          // the raw IFD's orientation 8
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{3, 2, 0, 1}));  // GBRG
  // The neutral's numbers are used as they stand, not inverted as in the 3FR test; the fourth
  // place repeats green.
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{0.51f, 1.0f, 0.73f, 1.0f}));
  expect_samples(view(file), *info, samples, f.width, f.height);
}

TEST(StiContainer, NeutralFallbackAndRefusals) {
  {
    StiFile f;
    f.data.assign(f.width * f.height * 2, 0);
    // Two numbers are not a neutral, so this text must be passed over for the one in 0xC516.
    f.text_c517 = "Neutral 0.5 1.0\n";
    f.text_c516 = "Neutral 0.6 1.0 0.8\n";
    EXPECT_EQ(read_raw_info(view(f.build()))->as_shot_wb[0], 0.6f);
    // A negative number spoils this text too. With neither one usable the balance stays all zero,
    // and the file is still accepted.
    f.text_c516 = "Neutral 0.6 -1.0 0.8\n";
    EXPECT_EQ(read_raw_info(view(f.build()))->as_shot_wb, (std::array<float, 4>{}));
    // Tile offsets without tile counts: the strips decide.
    f.tiles = true;
    f.tile_counts = false;
    EXPECT_TRUE(read_raw_info(view(f.build())));
  }
  std::vector<Refusal<StiFile>> cases;
  StiFile fourteen;
  fourteen.bits = 14;
  cases.push_back({"14 bits", fourteen, "STI compression 1 of 14 bits"});
  StiFile two;
  two.strips = 2;
  cases.push_back({"two strips", two, "STI of several tiles"});
  StiFile none;
  none.strips = 0;
  cases.push_back({"no strips", none, "STI of several tiles"});
  // 96 bytes are exactly 12 × 4 words, so the data itself gives no cause for refusal.
  expect_refusals(std::move(cases), 96);
  // Data cut short is refused before decoding.
  StiFile cut;
  cut.data.assign(10, 0);
  const auto file = cut.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info);
  EXPECT_EQ(decode_raw_pixels(view(file), *info, nullptr).error().display(),
            "Corrupt RAW data: STI data ends early");
}

// ---------------------------------------------------------------------------------------------
// MOS

// One Leaf record: "PKTS", the NUL-padded name, the big-endian size, the data.
std::vector<uint8_t> pkts(const std::string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out{'P', 'K', 'T', 'S'};
  // The name field is always 40 bytes; a longer name would be copied past its end. Together with
  // the mark and the size, the data starts 48 bytes into the record.
  std::vector<uint8_t> padded(40, 0);
  std::copy(name.begin(), name.end(), padded.begin());
  out.insert(out.end(), padded.begin(), padded.end());
  const auto n = static_cast<uint32_t>(data.size());
  // The size is big-endian by the record's own layout, written by shifts and independent of any
  // builder. It counts the data only, not the 48 bytes before it.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
// No terminating zero is added, so a record's size is exactly the number of characters.
std::vector<uint8_t> text(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct MosFile {
  uint32_t width = 8, height = 4;
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> records;
  std::optional<uint16_t> compression;
  // Off by default, so the test below shows that the file is recognised, and its make filled in,
  // from the records alone.
  bool make = false;

  std::vector<uint8_t> build() const {
    TiffBuilder b(false);
    const uint32_t at = b.append(data);
    // The records nest inside one outer record, as Leaf writes them.
    std::vector<uint8_t> inner;
    for (const auto& r : records) inner.insert(inner.end(), r.begin(), r.end());
    const auto dir = pkts("Leaf", inner);
    std::vector<Entry> ifd0{
        b.longs(256, {width}), b.longs(257, {height}),
        b.shorts(258, {16}),   b.longs(273, {at}),
        b.shorts(277, {1}),    b.longs(279, {static_cast<uint32_t>(data.size())}),
        b.bytes(34310, 7, dir)};
    if (compression) ifd0.push_back(b.shorts(259, {*compression}));
    if (make) ifd0.push_back(b.ascii(271, "Leaf"));
    sort_entries(ifd0);
    b.set_first(b.add_ifd(ifd0));
    return b.data();
  }
};

TEST(MosContainer, LeafRecordsDescribeTheFileAndRowsAreDeinterleaved) {
  MosFile f;
  const auto samples = picture(f.width, f.height, 65535, 11);
  // Stored rows: image rows 0, 3, 1, 2 (top half downwards, bottom half upwards).
  std::vector<uint16_t> stored;
  for (uint32_t y : {0u, 3u, 1u, 2u}) {
    stored.insert(stored.end(), samples.begin() + y * f.width, samples.begin() + (y + 1) * f.width);
  }
  f.data = words(stored, true);
  // A big-endian 1, the value that goes with the interleaved rows above; the refusal test shows
  // that 2 is not accepted.
  std::vector<uint8_t> rows_data{0, 0, 0, 1};
  f.records = {pkts("ShootObj_back_type", text("8")),
               pkts("NeutObj_neutrals", text("1.0 2.0 1.0 2.0")),
               pkts("ImgProf_rotation_angle", text("270")),
               pkts("Rows_data", rows_data),
               pkts("CaptProf_mosaic_pattern", text("1 2 0 1")),
               pkts("JPEG_preview_data", {0xFF, 0xD8, 0xFF, 0xD9})};
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kMosUncompressed);
  EXPECT_EQ(info->make, "Leaf");
  EXPECT_EQ(info->model_as_written, "back type 8");
  EXPECT_EQ(info->flip, 5u);
  // Four neutrals: the first is divided by each of the other three, giving 1 / 2, 1 / 1 and 1 / 2,
  // and the fourth place repeats green's 1.
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{0.5f, 1.0f, 0.5f, 1.0f}));
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{3, 2, 0, 1}));
  // The white level is 16383 although the words use all 16 bits; expect_samples below confirms
  // that larger samples are not clipped to it.
  EXPECT_EQ(info->white, 16383u);
  ASSERT_EQ(info->previews.size(), 1u);
  EXPECT_EQ(info->previews[0].length, 4u);
  // Reading the file at the preview's offset proves that it counts from the start of the file and
  // skips both nested record headers.
  EXPECT_EQ(file[info->previews[0].offset], 0xFF);
  EXPECT_EQ(file[info->previews[0].offset + 1], 0xD8);
  expect_samples(view(file), *info, samples, f.width, f.height);
}

TEST(MosContainer, Refusals) {
  std::vector<Refusal<MosFile>> cases;
  MosFile planes;
  planes.records = {pkts("CaptProf_number_of_planes", text("4"))};
  cases.push_back({"planes", planes, "MOS of several planes"});
  MosFile rows;
  rows.records = {pkts("Rows_data", {0, 0, 0, 2})};
  cases.push_back({"rows data", rows, "MOS rows data 2"});
  MosFile jpeg;
  jpeg.compression = 7;
  cases.push_back({"compression", jpeg, "MOS compression 7 of 16 bits"});
  expect_refusals(std::move(cases), 64);
  // A neutral of 0 among the last three: no multipliers.
  MosFile zero;
  // 64 bytes are the full 8 × 4 words, so the zero neutral is the only unusual thing in this file.
  zero.data.assign(64, 0);
  zero.records = {pkts("NeutObj_neutrals", text("1 2 0 2"))};
  EXPECT_EQ(read_raw_info(view(zero.build()))->as_shot_wb, (std::array<float, 4>{}));
}

// Stored rows are taken in pairs: the first of a pair goes to the next free row from the top, the
// second to the next one from the bottom. So A goes to row 0, B to row 3, C to row 1 and D to row
// 2.
TEST(MosContainer, UnpackOrdersFourRowsAsTheLeafWriterInterleavesThem) {
  auto plane = allocate_samples(2, 4);
  // Each sample holds its stored row's number, so an output value directly names the row it came
  // from.
  for (uint16_t y = 0; y < 4; ++y) plane->row(y)[0] = plane->row(y)[1] = y;  // A, B, C, D
  auto out = mos_unpack_samples(plane->view(), nullptr);
  ASSERT_TRUE(out);
  const std::array<uint16_t, 4> want{0, 2, 3, 1};  // A, C, D, B
  for (uint16_t y = 0; y < 4; ++y) EXPECT_EQ(out->row(y)[1], want[y]);
}

}  // namespace
}  // namespace trevanoke::raw
