// The maker readers, each over a small block written here that holds exactly the tags it reads,
// and over the real files of ../shared/rawsamples where they carry the tags, checked against
// exiftool's decoding of the same tags.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "trevanoke/decode/lens/canon_lens.h"
#include "trevanoke/decode/lens/fujifilm_lens.h"
#include "trevanoke/decode/lens/nikon_lens.h"
#include "trevanoke/decode/lens/olympus_lens.h"
#include "trevanoke/decode/lens/panasonic_lens.h"
#include "trevanoke/decode/lens/samsung_lens.h"
#include "trevanoke/decode/lens/sony_lens.h"
#include "trevanoke/decode/lens/tests/tiff_fixture.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode::lens {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::TiffWriter;

const fs::path kSamples = "../shared/rawsamples/metadata-only";

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// exiftool's numeric value of one tag of the file, or nothing.
// `numeric` asks for -n; -u lets exiftool print the tags it keeps as unknown (DistortionN).
std::optional<std::string> exiftool_value(const fs::path& file, const std::string& tag,
                                          bool numeric = true) {
  const fs::path out = fs::temp_directory_path() / ("lens_exiftool_" + std::to_string(::getpid()));
  std::vector<std::string> argv{"exiftool", "-u", "-s3", "-" + tag, file.string()};
  if (numeric) argv.insert(argv.begin() + 1, "-n");
  if (decode::testing::run_tool(argv, out.string()) != 0) {
    return std::nullopt;
  }
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  fs::remove(out);
  if (line.empty()) return std::nullopt;
  return line;
}

// A file of IFD0 with the given entries and one sub-directory (pointed at by `pointer_tag`).
std::vector<uint8_t> file_with_sub(const TiffWriter& w, std::vector<Entry> ifd0,
                                   std::vector<Entry> sub, uint16_t pointer_tag) {
  std::vector<uint8_t> out = w.header();
  ifd0.push_back(w.longs(pointer_tag, {0}));
  const uint32_t sub_at = uint32_t(8 + TiffWriter::ifd_size(ifd0));
  ifd0.back() = w.longs(pointer_tag, {sub_at});
  w.append_ifd(out, ifd0);
  w.append_ifd(out, sub);
  return out;
}

TEST(FujifilmLens, KnotTablesAndTheirConversions) {
  std::vector<float> nineteen(19, 0.0f);
  for (int i = 0; i < 9; ++i) nineteen[1 + i] = i / 8.0f;
  EXPECT_EQ(fujifilm_knot_table(nineteen, [](float v) { return v / 100.0 + 1; })->radii.size(), 9u);
  nineteen.pop_back();
  EXPECT_FALSE(fujifilm_knot_table(nineteen, [](float v) { return v / 100.0 + 1; }));
  // A vignetting value of 0 has an infinite gain: refused, not a table of infinities.
  EXPECT_FALSE(fujifilm_knot_table({0, 0, 0.5f, 1, 100, 0, 100},
                                   [](float v) { return std::pow(100.0 / v, 0.85); }));

  TiffWriter w;
  const std::vector<float> distortion{0, 0, 0.5f, 1, 2, 1, 0};
  const std::vector<float> aberration{0, 0, 0.5f, 1, 0.001f, 0, 0, -0.001f, 0, 0};
  const std::vector<float> vignetting{0, 0, 0.5f, 1, 100, 100, 100};
  std::vector<uint8_t> raw =
      file_with_sub(w, {},
                    {{0xF00B, 10, 7, w.words(std::vector<int32_t>{0, 1, 0, 0, 0, 1, 1})},
                     w.sshorts(0xF010, {0, 0, 50, 100, 100, 100, 100})},
                    0xF000);
  // SRATIONALs take two words each: build them properly.
  std::vector<int32_t> dist_words;
  for (float v : distortion) dist_words.push_back(int32_t(v * 1000)), dist_words.push_back(1000);
  std::vector<int32_t> ca_words;
  for (float v : aberration)
    ca_words.push_back(int32_t(std::lround(v * 1e6))), ca_words.push_back(1000000);
  raw = file_with_sub(w, {},
                      {{0xF00B, 10, 7, w.words(dist_words)},
                       {0xF00F, 10, 10, w.words(ca_words)},
                       w.shorts(0xF010, {0, 0, 50, 100, 100, 100, 100})},
                      0xF000);
  // The raw section sits 100 bytes into a file.
  std::vector<uint8_t> file(100, 0xEE);
  file.insert(file.end(), raw.begin(), raw.end());
  LensNotes notes;
  auto c = read_fujifilm_lens_data(
      std::make_unique<tiff::BufferSource>(base::ByteView(file.data(), file.size())), 100, notes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Fujifilm built-in");
  EXPECT_TRUE(c->stored_in_file);
  ASSERT_TRUE(c->distortion);
  // 2, 1, 0 percent: 1.02, 1.01, 1.0, normalised by the largest.
  EXPECT_FLOAT_EQ(c->distortion->values[0], 1.0f);
  EXPECT_NEAR(c->distortion->values[1], 1.01 / 1.02, 1e-6);
  EXPECT_NEAR(c->distortion->values[2], 1.0 / 1.02, 1e-6);
  EXPECT_FALSE(c->vignetting);  // all 100 %: gains of 1
  ASSERT_TRUE(c->ca_red && c->ca_blue);
  EXPECT_NEAR(c->ca_red->values[0], 1.001f, 1e-6);
  EXPECT_NEAR(c->ca_blue->values[0], 0.999f, 1e-6);
  // Tag 0xF000 of type SHORT ends the reader.
  std::vector<uint8_t> shorty = w.header();
  w.append_ifd(shorty, {w.shorts(0xF000, {8})});
  EXPECT_FALSE(read_fujifilm_lens_data(
      std::make_unique<tiff::BufferSource>(base::ByteView(shorty.data(), shorty.size())), 0,
      notes));
}

TEST(SonyLens, CountPrefixedListsAndModels) {
  std::vector<float> l(17, 0.0f);
  l[0] = 16;
  EXPECT_EQ(count_prefixed_floats(l, 1)->size(), 16u);
  l[0] = 11;
  EXPECT_EQ(count_prefixed_floats(l, 1)->size(), 11u);
  l[12] = 3;  // a value after the eleven
  EXPECT_FALSE(count_prefixed_floats(l, 1));
  std::vector<float> ca(33, 0.0f);
  ca[0] = 32;
  EXPECT_EQ(count_prefixed_floats(ca, 2)->size(), 32u);
  ca[0] = 31;
  EXPECT_FALSE(count_prefixed_floats(ca, 2));
  ca[0] = 2;
  EXPECT_FALSE(count_prefixed_floats(ca, 2));
  EXPECT_FALSE(count_prefixed_floats(std::vector<float>{NAN, 1, 2}, 1));

  EXPECT_TRUE(is_fixed_lens_model(sony_model_text("DSC-RX100M7")));
  EXPECT_TRUE(is_fixed_lens_model(sony_model_text("ZV-1M2")));
  EXPECT_TRUE(is_fixed_lens_model(sony_model_text("DSC-RX10")));
  EXPECT_TRUE(is_fixed_lens_model(sony_model_text("  dsc-rx10m4 ")));
  EXPECT_FALSE(is_fixed_lens_model(sony_model_text(std::string("DSC-RX1\0", 8))));
  EXPECT_FALSE(is_fixed_lens_model(sony_model_text("DSC-RX1RM2")));
  EXPECT_FALSE(is_fixed_lens_model(sony_model_text("ILCE-7M4")));
}

TEST(SonyLens, TheProfileHoldsEverythingAndTheCorrectionWhatTheCameraAlwaysCorrects) {
  TiffWriter w;
  std::vector<int16_t> vig(17, 0), dist(17, 0), ca(33, 0);
  vig[0] = 16, dist[0] = 16, ca[0] = 32;
  for (int i = 0; i < 16; ++i) {
    vig[1 + i] = int16_t(i * 500);                                         // rising gain
    dist[1 + i] = int16_t(-std::lround(400.0 * (i / 15.0) * (i / 15.0)));  // barrel
    ca[1 + i] = int16_t(i * 20);
    ca[17 + i] = int16_t(-i * 20);
  }
  const auto file_for = [&](const std::string& model) {
    return file_with_sub(w, {w.ascii(tiff::kTagModel, model)},
                         {w.sshorts(0x7032, vig), w.sshorts(0x7035, ca), w.sshorts(0x7037, dist)},
                         tiff::kTagSubIfds);
  };
  auto a7 = file_for("ILCE-7M4");
  auto reader = testing::reader_over(a7);
  LensNotes notes;
  SonyLensData got = read_sony_lens_data(reader, notes);
  ASSERT_TRUE(got.profile && got.correction);
  EXPECT_EQ(got.profile->name, "Sony built-in");
  ASSERT_TRUE(got.profile->vignetting && got.profile->distortion);
  EXPECT_FLOAT_EQ(got.profile->vignetting->values[0], 1.0f);  // v = 0: 2^(2^-1 − 0.5)
  EXPECT_TRUE(got.correction->has_chromatic_aberration());
  EXPECT_FALSE(got.correction->vignetting);
  EXPECT_FALSE(got.correction->distortion);
  // The spline passes through the file's own knots (at radii i / 15 they coincide with the
  // 33-point grid only at 0 and 1; in between the grid lies on the spline through them).
  const auto& d = *got.profile->distortion;
  EXPECT_NEAR(d.values.front(), 1 + dist[1] * 0x1p-14, 1e-7);
  EXPECT_NEAR(d.values.back(), 1 + dist[16] * 0x1p-14, 1e-7);
  std::vector<double> y;
  for (int i = 0; i < 16; ++i) y.push_back(1 + dist[1 + i] * 0x1p-14);
  auto spline = natural_cubic_spline(y);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(spline_value(*spline, i / 15.0), y[i], 1e-12);
  for (std::size_t j = 0; j < 33; ++j) {
    EXPECT_NEAR(d.values[j], spline_value(*spline, j / 32.0), 1e-7);
  }
  auto rx = file_for("DSC-RX100M7");
  auto rx_reader = testing::reader_over(rx);
  got = read_sony_lens_data(rx_reader, notes);
  EXPECT_TRUE(got.correction->distortion);
  EXPECT_TRUE(notes.empty());
  // A malformed distortion list loses only that part, with the reason.
  dist[16] = 0, dist.push_back(5);
  dist[0] = 15;
  auto bad = file_for("ILCE-7M4");
  auto bad_reader = testing::reader_over(bad);
  got = read_sony_lens_data(bad_reader, notes);
  EXPECT_FALSE(got.profile->distortion);
  EXPECT_TRUE(got.profile->vignetting);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Sony built-in: the distortion list cannot be used");
}

// A Nikon lens block: "Nikon\0", 4 bytes, a TIFF header at 10 and records 5, 8 (and others).
std::vector<uint8_t> nikon_block(const TiffWriter& w, std::vector<Entry> records) {
  std::vector<uint8_t> block{'N', 'i', 'k', 'o', 'n', 0, 2, 0, 0, 0};
  TiffWriter::append(block, w.header());
  w.append_ifd(block, records, 10);
  return block;
}
std::vector<uint8_t> srationals(const TiffWriter& w, const std::vector<double>& values) {
  std::vector<int32_t> words;
  for (double v : values) words.push_back(int32_t(std::lround(v * 1e6))), words.push_back(1000000);
  return w.words(words);
}
std::vector<uint8_t> record(std::size_t size, uint8_t flags = 0) {
  std::vector<uint8_t> r(size, 0);
  std::memcpy(r.data(), "0100", 4);
  r[4] = flags;
  return r;
}
void put(std::vector<uint8_t>& r, std::size_t at, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), r.begin() + std::ptrdiff_t(at));
}

TEST(NikonLens, CurrentFormWithCentreAndFlags) {
  for (bool little : {true, false}) {
    TiffWriter w(little);
    auto r5 = record(72, 0x03);
    put(r5, 16, w.words(std::vector<uint32_t>{4}));
    put(r5, 20, srationals(w, {0, 0, -0.02, 0}));  // d2 ρ²: barrel
    put(r5, 64, srationals(w, {0}));
    auto r8 = record(20);
    put(r8, 4, srationals(w, {100, 0}));
    const LensPhoto photo{6000, 4000};
    LensNotes notes;
    auto block = nikon_block(w, {w.undefined(5, r5), w.undefined(8, r8)});
    auto c = read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "Nikon built-in");
    EXPECT_TRUE(c->stored_in_file);
    EXPECT_FLOAT_EQ(c->centre_x, 3100.0f / 6000.0f);
    EXPECT_FLOAT_EQ(c->centre_y, 0.5f);
    ASSERT_TRUE(c->distortion);
    EXPECT_DOUBLE_EQ(c->distortion->values[0], 1.0);
    // Bit 1 clear: not the file's own correction; bit 0 clear: no record.
    r5[4] = 0x01;
    block = nikon_block(w, {w.undefined(5, r5)});
    EXPECT_FALSE(read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes)
                     ->stored_in_file);
    r5[4] = 0x02;
    block = nikon_block(w, {w.undefined(5, r5)});
    EXPECT_FALSE(read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes));
    // v = −1 (k infinite) and a count of 3: no record.
    r5[4] = 0x03;
    put(r5, 64, srationals(w, {-1}));
    block = nikon_block(w, {w.undefined(5, r5)});
    EXPECT_FALSE(read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes));
    put(r5, 64, srationals(w, {0}));
    put(r5, 16, w.words(std::vector<uint32_t>{3}));
    block = nikon_block(w, {w.undefined(5, r5)});
    EXPECT_FALSE(read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes));
    // A block without the zero after "Nikon" is not a lens block.
    block[5] = ' ';
    EXPECT_FALSE(read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes));
  }
}

TEST(NikonLens, OlderFormAndTheSubdirectoryWalk) {
  TiffWriter w;
  auto r2 = record(144);
  put(r2, 4, {0x03, 0x03, 0x11, 0x01});
  std::vector<double> p;
  for (int i = 0; i <= 16; ++i) p.push_back(-1.5 * (i / 16.0) * (i / 16.0));
  put(r2, 8, srationals(w, p));
  auto r3 = record(280);
  put(r3, 4, {0x03, 0x22, 0x01, 0x99});  // wrong marker: distortion only
  auto block = nikon_block(w, {w.undefined(2, r2), w.undefined(3, r3)});
  const LensPhoto photo{6000, 4000};
  LensNotes notes;
  auto c = read_nikon_lens_block(base::ByteView(block.data(), block.size()), photo, notes);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->distortion);
  EXPECT_FALSE(c->ca_red);
  EXPECT_NEAR(c->distortion->values[32], (1 - 0.015) / 1.0, 1e-6);  // D(1) / Dmax, Dmax = 1
  // The block in the second of two sub-directories is found.
  std::vector<uint8_t> file = w.header();
  std::vector<Entry> ifd0{w.longs(tiff::kTagSubIfds, {0, 0}, tiff::kTypeLong)};
  const uint32_t first = uint32_t(8 + TiffWriter::ifd_size(ifd0));
  const std::vector<Entry> sub1{w.shorts(254, {1})};
  const uint32_t second = first + uint32_t(TiffWriter::ifd_size(sub1));
  ifd0[0] = w.longs(tiff::kTagSubIfds, {first, second});
  w.append_ifd(file, ifd0);
  w.append_ifd(file, sub1);
  w.append_ifd(file, {w.undefined(0xC7D5, block)});
  auto reader = testing::reader_over(file);
  auto found = read_nikon_lens_data(reader, photo, notes);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->distortion, c->distortion);
}

TEST(OlympusLens, MakerNoteHeadersAndModels) {
  for (bool om : {false, true}) {
    TiffWriter file_w(false);  // a big-endian file ...
    TiffWriter note_w(true);   // ... whose maker note is little-endian
    std::vector<uint8_t> note;
    if (om) {
      note = {'O', 'M', ' ', 'S', 'Y', 'S', 'T', 'E', 'M', 0, 0, 0, 'I', 'I', 3, 0};
    } else {
      note = {'O', 'L', 'Y', 'M', 'P', 'U', 'S', 0, 'I', 'I', 3, 0};
    }
    const std::size_t ifd_at = note.size();
    std::vector<Entry> maker{note_w.longs(0x2040, {0})};
    const uint32_t proc_at = uint32_t(ifd_at + TiffWriter::ifd_size(maker));
    maker[0] = note_w.longs(0x2040, {proc_at});
    note_w.append_ifd(note, maker);
    note_w.append_ifd(note, {note_w.float_entry(0x150A, {-0.05f, 0.0f, 0.0f, 0.0f}),
                             note_w.float_entry(0x150C, {0.001f, 0, 0, -0.001f, 0, 0})});
    // File: IFD0 → Exif IFD → MakerNote at offset M.
    std::vector<uint8_t> file = file_w.header("MMOR");
    std::vector<Entry> ifd0{file_w.longs(tiff::kTagExifIfd, {0})};
    const uint32_t exif_at = uint32_t(8 + TiffWriter::ifd_size(ifd0));
    ifd0[0] = file_w.longs(tiff::kTagExifIfd, {exif_at});
    const std::vector<Entry> exif_probe{file_w.undefined(tiff::kTagMakerNote, {0, 0, 0, 0})};
    const uint32_t m = exif_at + uint32_t(TiffWriter::ifd_size(exif_probe));
    // A maker note of UNDEFINED bytes, its 4-byte field the offset M.
    file_w.append_ifd(file, ifd0);
    file_w.append_ifd(file, {{tiff::kTagMakerNote, 4, 1, file_w.words(std::vector<uint32_t>{m})}});
    ASSERT_EQ(file.size(), m);
    TiffWriter::append(file, note);
    auto reader = testing::reader_over(file);
    LensNotes notes;
    auto c =
        read_olympus_lens_data(reader, testing::opener_over(file), LensPhoto{4000, 3000}, notes);
    ASSERT_TRUE(c) << om;
    EXPECT_EQ(c->name, om ? "OM System built-in" : "Olympus built-in");
    EXPECT_TRUE(c->distortion);
    EXPECT_TRUE(c->has_chromatic_aberration());
    // Unit: the half diagonal, so the model's factor at radius r is 1 − 0.05 r².
    const double r = c->distortion->radii[16];
    EXPECT_NEAR(c->distortion->values[16], 1 - 0.05 * r * r, 1e-6);
    // "OLYMPUS " with a space: no record.
    if (!om) {
      file[m + 7] = ' ';
      auto again = testing::reader_over(file);
      EXPECT_FALSE(
          read_olympus_lens_data(again, testing::opener_over(file), LensPhoto{4000, 3000}, notes));
    }
  }
}

TEST(SamsungLens, KeysWrapAndTheTableInterpolates) {
  SamsungKey key{};
  key[0] = 1;
  EXPECT_EQ(unkey_distortion_words({2147483647}, key)[0], -2147483647 - 1);
  SamsungKey zero{};
  EXPECT_EQ(unkey_distortion_words({5, -7}, zero), (std::vector<int32_t>{5, -7}));
  key[0] = 10;
  EXPECT_EQ(unkey_aberration_words({7, 5}, key), (std::vector<uint16_t>{7, 65531}));
  EXPECT_FALSE(samsung_distortion_coefficients({0, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_TRUE(samsung_distortion_coefficients({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(samsung_model_text(std::string("NX10\0  ", 7)), "NX10");

  TiffWriter w;
  std::vector<uint16_t> ca{7,     100,   200,   300,   400,   500,   600, 0,
                           10000, 10010, 10020, 10030, 10040, 10050, 0,   10000,
                           10000, 10000, 10000, 10000, 10000, 0};
  std::vector<uint8_t> note;
  w.append_ifd(note, {w.longs(0xA020, std::vector<uint32_t>(11, 0)), w.shorts(0xA051, ca),
                      w.shorts(0xA003, {0})});
  tiff::IfdReader reader;
  reader.source = std::make_unique<tiff::BufferSource>(base::ByteView(note.data(), note.size()));
  reader.little_endian = true;
  auto ifd = tiff::read_ifd(reader, 0);
  ASSERT_TRUE(ifd);
  LensNotes notes;
  auto c = read_samsung_maker_note(reader, *ifd, "NX1", LensPhoto{1200, 800}, notes);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->distortion);  // no 0xA050: identity
  ASSERT_TRUE(c->has_chromatic_aberration());
  // Knot radii in pixels: find the grid radius of 250 pixels' neighbourhood by the worked
  // example at r = 250: value 10015, factor 1.00075 with weight 0.5.
  const double h = half_diagonal(1200, 800);
  for (std::size_t j = 0; j < c->ca_red->radii.size(); ++j) {
    const double r = std::max(double(c->ca_red->radii[j]) * h, 1e-4);
    if (r >= 200 && r < 300) {
      EXPECT_NEAR(c->ca_red->values[j], 1 + ((10010 + (r - 200) / 10) / 10000 - 1) * 0.5, 1e-6);
    }
  }
  EXPECT_TRUE(notes.empty());
  // Code 2 in 0xA003: no lens data.
  std::vector<uint8_t> off;
  w.append_ifd(off, {w.longs(0xA020, std::vector<uint32_t>(11, 0)), w.shorts(0xA003, {2})});
  reader.source = std::make_unique<tiff::BufferSource>(base::ByteView(off.data(), off.size()));
  auto off_ifd = tiff::read_ifd(reader, 0);
  EXPECT_FALSE(read_samsung_maker_note(reader, *off_ifd, "NX1", LensPhoto{1200, 800}, notes));
}

TEST(PanasonicLens, NewtonModelAndSwitches) {
  PanasonicDistortion d;
  d.a = 3277.0 / 32768;
  auto e = panasonic_radius_model(d, 1.1);
  ASSERT_TRUE(e);
  EXPECT_NEAR(*e, 0.9999953, 1e-6);
  EXPECT_DOUBLE_EQ(*panasonic_radius_model(PanasonicDistortion{}, 2.5), 2.5);
  d.a = -5;  // the derivative turns negative
  EXPECT_FALSE(panasonic_radius_model(d, 1.0));

  TiffWriter w;
  std::vector<int16_t> words(16, 0);
  words[12] = 2000;
  for (int16_t w7 : {0x0011, 0x0010, 0x0002}) {
    words[7] = w7;
    EXPECT_EQ(panasonic_distortion(w.words(words), w.order()).on, w7 == 0x0011) << w7;
  }
  words[7] = 1, words[12] = 0;
  EXPECT_FALSE(panasonic_distortion(w.words(words), w.order()).on);
  LensNotes notes;
  EXPECT_FALSE(read_panasonic_records(std::nullopt, std::nullopt, w.order(), false,
                                      LensPhoto{4000, 3000}, notes));
}

TEST(PanasonicLens, TheLx3DistortionMatchesExiftoolAndTheModel) {
  const fs::path file = kSamples / "exiftool_Panasonic.rw2";
  if (!fs::exists(file)) GTEST_SKIP() << "the LX3 sample is absent";
  const auto bytes = file_bytes(file);
  auto reader = testing::reader_over(bytes);
  auto ifd0 = read_ifd0(reader);
  ASSERT_TRUE(ifd0);
  const PanasonicDistortion d =
      panasonic_distortion(tag_bytes(reader, *ifd0, 0x119), reader.order());
  ASSERT_TRUE(d.on);
  // exiftool's decoding of the same record (printed with -n); stated here for a machine without
  // exiftool, and read again from exiftool when it is there.
  double p04 = 0.02056884765625, p08 = 0.12359619140625, p11 = -0.02374267578125, n = 2280;
  if (decode::testing::tool_exists("exiftool")) {
    p04 = std::stod(exiftool_value(file, "DistortionParam04").value());
    p08 = std::stod(exiftool_value(file, "DistortionParam08").value());
    p11 = std::stod(exiftool_value(file, "DistortionParam11").value());
    n = std::stod(exiftool_value(file, "DistortionN").value());
    EXPECT_EQ(exiftool_value(file, "DistortionCorrection"), "1");
  }
  EXPECT_DOUBLE_EQ(d.b, p04);
  EXPECT_DOUBLE_EQ(d.a, p08);
  EXPECT_DOUBLE_EQ(d.c, p11);
  EXPECT_DOUBLE_EQ(d.unit, n);
  EXPECT_DOUBLE_EQ(d.m, 1.0);

  LensNotes notes;
  const LensPhoto photo{3648, 2736};  // exiftool's ImageWidth and ImageHeight
  auto c = read_panasonic_lens_data(reader, photo, notes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Panasonic built-in");
  ASSERT_TRUE(c->distortion);
  EXPECT_TRUE(notes.empty());
  // Every knot lies on the camera's model: the sampled radius e = factor × x solves
  // e (1 + a e² + b e⁴ + c e⁶) = m x, within the f32 rounding of the stored factor.
  const double h = half_diagonal(3648, 2736);
  for (std::size_t j = 0; j < c->distortion->radii.size(); ++j) {
    const double x = std::max(double(c->distortion->radii[j]) * h / d.unit, 1e-4);
    const double e = double(c->distortion->values[j]) * x;
    const double e2 = e * e;
    EXPECT_NEAR(e * (1 + d.a * e2 + d.b * e2 * e2 + d.c * e2 * e2 * e2), d.m * x, 2e-6 * x) << j;
  }
}

TEST(CanonLens, DensifiedKnotCountsAndTheLensRecord) {
  const auto knots = [](std::size_t c) {
    std::vector<double> r, v;
    for (std::size_t i = 0; i < c; ++i) r.push_back(double(i) * 10), v.push_back(8192);
    return densify_lens_knots(r, v, 1.0, 1000.0);
  };
  EXPECT_EQ(knots(2)->radii.size(), 4u);
  EXPECT_EQ(knots(11)->radii.size(), 31u);
  EXPECT_EQ(knots(22)->radii.size(), 64u);
  EXPECT_EQ(knots(23)->radii.size(), 45u);
  EXPECT_EQ(knots(40)->radii.size(), 40u);
  EXPECT_FALSE(knots(65));

  // A lens record with k = 6: vignetting 4096 (gain 2) at the centre; aberration at 16384
  // (exactly 1); five distortion knots.
  const std::size_t k = 6;
  std::vector<uint16_t> v(3 + 7 * k, 0);
  v[0] = 3, v[1] = 3, v[2] = 6;
  const auto block = [&](std::size_t b) { return v.begin() + std::ptrdiff_t(3 + b * k); };
  for (std::size_t i = 0; i < 3; ++i) {
    block(0)[i] = uint16_t(4096 + 2048 * i);
    block(1)[i] = uint16_t(i * 1000);
    block(2)[i] = block(3)[i] = 16384;
    block(4)[i] = uint16_t(i * 1000);
  }
  for (std::size_t i = 0; i < 6; ++i) {
    block(5)[i] = uint16_t(16384 - 40 * i * i);
    block(6)[i] = uint16_t(i * 600);
  }
  std::vector<uint8_t> sample(12);
  sample[4] = 3;  // an earlier record of another type
  sample[0] = 12;
  std::vector<uint8_t> rec(12 + 2 * v.size());
  base::store<uint32_t>(rec.data(), uint32_t(rec.size()), base::ByteOrder::kLittle);
  rec[4] = 14;
  for (std::size_t i = 0; i < v.size(); ++i) {
    base::store<uint16_t>(rec.data() + 12 + 2 * i, v[i], base::ByteOrder::kLittle);
  }
  TiffWriter::append(sample, rec);
  LensNotes notes;
  const LensPhoto photo{8192, 5464, 8192, 5464, 0, 0};
  auto c = read_canon_lens_sample(base::ByteView(sample.data(), sample.size()), 8192, photo, notes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Canon built-in");
  EXPECT_FALSE(c->stored_in_file);
  ASSERT_TRUE(c->vignetting);
  EXPECT_FLOAT_EQ(c->vignetting->values[0], 2.0f);
  EXPECT_FALSE(c->ca_red);
  ASSERT_TRUE(c->distortion);
  EXPECT_EQ(c->distortion->radii.size(), 64u);
  // Normalised to 1 at the crop's half diagonal, which is the image's here: the last knot.
  EXPECT_NEAR(c->distortion->values.back(), 1.0f, 1e-6f);
  EXPECT_TRUE(notes.empty());
  // A radius block starting at 1 loses that part, with the reason; four distortion knots are
  // too few to fit.
  block(1)[0] = 1;
  v[2] = 4;
  for (std::size_t i = 0; i < v.size(); ++i) {
    base::store<uint16_t>(sample.data() + 24 + 2 * i, v[i], base::ByteOrder::kLittle);
  }
  auto fewer =
      read_canon_lens_sample(base::ByteView(sample.data(), sample.size()), 8192, photo, notes);
  ASSERT_TRUE(fewer);
  EXPECT_FALSE(fewer->vignetting);
  EXPECT_FALSE(fewer->distortion);
  EXPECT_EQ(notes, (LensNotes{"Canon built-in: the vignetting knots cannot be used",
                              "Canon built-in: too few distortion knots to fit"}));
  EXPECT_EQ(canon_sensor_width(std::string("Canon EOS R5m2")), 8192u);
  EXPECT_FALSE(canon_sensor_width("Canon EOS R5m2 "));
}

TEST(CanonLens, TheM50MovieNamesItsModelAsExiftoolDoes) {
  const fs::path file = kSamples / "exiftool_CanonRaw.cr3";
  if (!fs::exists(file)) GTEST_SKIP() << "the EOS M50 sample is absent";
  const auto bytes = file_bytes(file);
  tiff::BufferSource source(base::ByteView(bytes.data(), bytes.size()));
  auto moov = read_canon_moov(source, bytes.size());
  ASSERT_TRUE(moov);
  const CanonMovie movie = read_canon_movie(base::ByteView(moov->data(), moov->size()));
  std::string expected = "Canon EOS M50";
  if (decode::testing::tool_exists("exiftool"))
    expected = exiftool_value(file, "IFD0:Model").value();
  EXPECT_EQ(movie.model, expected);
  // The M50 is not among the bodies whose lens record is read.
  LensNotes notes;
  EXPECT_FALSE(read_canon_lens_data(source, bytes.size(), LensPhoto{6000, 4000}, notes));
}

}  // namespace
}  // namespace trevanoke::decode::lens
