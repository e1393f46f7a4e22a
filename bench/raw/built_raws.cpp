#include "bench/raw/built_raws.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/tests/decompress/crx_encoder.h"
#include "trevanoke/raw/tests/decompress/nef_encoder.h"
#include "trevanoke/raw/tests/makers/fuji_encoder.h"
#include "trevanoke/raw/tests/makers/panasonic_encoder.h"
#include "trevanoke/raw/tests/makers/raf_builder.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw::bench {

namespace {

using tiff::testing::TiffBuilder;

// The 12-bit scene raised to `bits`.
std::vector<uint16_t> scene(uint32_t width, uint32_t height, uint32_t bits) {
  std::vector<uint16_t> v = smooth_scene(width, height, 17);
  if (bits > 12) {
    for (uint16_t& s : v) s = static_cast<uint16_t>(s << (bits - 12));
  }
  return v;
}

std::vector<uint8_t> be16s(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values) testing::append_be16(out, v);
  return out;
}

// Directory tag 0x0131: the X-Trans layout the compressed lines are arranged for (0 red, 1 green,
// 2 blue), its 36 cells written last to first, as the cameras write it.
std::vector<uint8_t> xtrans_cells() {
  static const uint8_t kRows[36] = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                    1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
  return std::vector<uint8_t>(std::rbegin(kRows), std::rend(kRows));
}

BuiltRaw fuji(bool xtrans, uint32_t width, uint32_t height) {
  BuiltRaw out;
  out.name = xtrans ? "fuji_xtrans_compressed" : "fuji_bayer_compressed";
  out.extension = "RAF";
  out.width = width;
  out.height = height;
  const std::vector<uint16_t> samples = scene(width, height, 14);
  testing::FujiEncoded enc = testing::fuji_encode(
      samples, {.width = width, .height = height, .bits = 14, .xtrans = xtrans, .version = 1});
  out.samples = std::move(enc.reconstruction);

  testing::RafFile f;
  f.model = xtrans ? "X-T3" : "GFX 50S";
  f.version = "0100";
  f.compression = 3;
  const uint16_t w16 = static_cast<uint16_t>(width), h16 = static_cast<uint16_t>(height);
  // Raw size, frame origin and size (height first), as-shot levels (green, red, green, blue).
  f.directory = {{0x0100, be16s({h16, w16})},
                 {0x0110, be16s({0, 0})},
                 {0x0111, be16s({h16, w16})},
                 {0x2FF0, be16s({302, 604, 302, 453})}};
  if (xtrans) f.directory.push_back({0x0131, xtrans_cells()});
  TiffBuilder t(true);
  f.raw = testing::tiff_part(
      {t.longs(0xF001, {width}), t.longs(0xF002, {height}), t.longs(0xF003, {14})}, enc.block);
  out.file = f.build();
  return out;
}

// An RW2 file: the "IIU" header, IFD0 with Panasonic's sensor tags, the stream after it.
std::vector<uint8_t> rw2_file(const std::string& model, uint32_t width, uint32_t height,
                              uint32_t bits, uint32_t raw_format,
                              const std::vector<uint8_t>& stream) {
  TiffBuilder b(true);
  const uint32_t at = b.append(stream);
  const uint16_t w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height);
  b.set_first(b.add_ifd({b.shorts(0x01, {0x0035, 0x0030, 0x0034, 0x0030}),  // panasonic version
                         b.shorts(0x02, {w}),
                         b.shorts(0x03, {h}),
                         b.shorts(0x04, {0}),
                         b.shorts(0x05, {0}),
                         b.shorts(0x06, {h}),
                         b.shorts(0x07, {w}),
                         b.shorts(0x09, {1}),  // red-green / green-blue
                         b.shorts(0x0A, {static_cast<uint16_t>(bits)}),
                         b.shorts(0x0B, {34316}),
                         b.shorts(0x17, {200}),
                         b.shorts(0x1C, {128}),
                         b.shorts(0x1D, {128}),
                         b.shorts(0x1E, {128}),
                         b.shorts(0x24, {520}),
                         b.shorts(0x25, {256}),
                         b.shorts(0x26, {410}),
                         b.shorts(0x2D, {static_cast<uint16_t>(raw_format)}),
                         b.ascii(271, "Panasonic"),
                         b.ascii(272, model),
                         b.shorts(274, {1}),
                         b.longs(0x118, {at})}));
  std::vector<uint8_t> f = b.data();
  f[2] = 'U';
  f[3] = 0;
  return f;
}

BuiltRaw panasonic(BuiltKind kind, uint32_t width, uint32_t height) {
  struct Form {
    const char *name, *model;
    testing::PanaKind kind;
    uint32_t bits, raw_format;
    bool rotated;
  };
  const Form form = kind == BuiltKind::kPanaDelta
                        ? Form{"rw2_delta", "DMC-LX3", testing::PanaKind::kDelta, 12, 4, true}
                    : kind == BuiltKind::kPanaPacked
                        ? Form{"rw2_packed", "DC-G9", testing::PanaKind::kPacked, 12, 5, true}
                        : Form{"rw2_seeded", "DC-S1", testing::PanaKind::kSeeded, 14, 6, false};
  BuiltRaw out;
  out.name = form.name;
  out.extension = "RW2";
  out.width = width;
  out.height = height;
  const std::vector<uint16_t> samples = scene(width, height, form.bits);
  testing::PanaEncoded enc =
      testing::panasonic_encode_blocks(samples, form.kind, form.bits, form.rotated);
  out.samples = std::move(enc.reconstruction);
  if (form.kind == testing::PanaKind::kSeeded) {
    // The seeded kind's decoding takes its offset of 15 off each sample.
    for (uint16_t& s : out.samples) s = s > 15 ? static_cast<uint16_t>(s - 15) : 0;
  }
  out.file = rw2_file(form.model, width, height, form.bits, form.raw_format, enc.stream);
  return out;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The real file `file_name` of the sample folder's metadata-only files, padded with zeros to
// `strip_at`, where its raw IFD puts the cut sensor data; `missing` set when the file is absent,
// longer, or `expected` (offset, value) pairs of little-endian u32 do not hold.
BuiltRaw from_sample(const std::string& samples_dir, const char* file_name, uint32_t strip_at,
                     std::initializer_list<std::pair<std::size_t, uint32_t>> expected) {
  BuiltRaw out;
  const std::string path = samples_dir + "/metadata-only/" + file_name;
  out.file = read_all(path);
  bool ok = !out.file.empty() && out.file.size() <= strip_at;
  for (const auto& [at, value] : expected) {
    ok = ok && at + 4 <= out.file.size() && le32(out.file.data() + at) == value;
  }
  if (!ok) {
    out.missing = path + " is missing or not the expected file";
    out.file.clear();
    return out;
  }
  out.file.resize(strip_at, 0);
  return out;
}

// The Sony SLT-A55 file's raw IFD puts 4928 × 3280 bytes of curve-coded rows at 1310720, past
// the cut file's end: the file padded to there, then random blocks (every byte string is valid
// curve-coded data).
BuiltRaw sony_a55(const std::string& samples_dir) {
  constexpr uint32_t kStripAt = 1310720, kWidth = 4928, kHeight = 3280;
  BuiltRaw out = from_sample(samples_dir, "imagemeta_Sony-SLT-A55_ARW.exif.arw", kStripAt, {});
  out.name = "sony_a55_curve";
  out.extension = "ARW";
  out.width = kWidth;
  out.height = kHeight;
  if (!out.missing.empty()) return out;
  std::mt19937 rng(23);
  out.file.reserve(out.file.size() + uint64_t{kWidth} * kHeight);
  for (uint64_t i = 0; i < uint64_t{kWidth} * kHeight; i += 16) {
    uint8_t block[16];
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    // The positions of the maximum (bits 22-25) and the minimum (bits 26-29) differ, as the
    // cameras write them.
    const uint32_t head = le32(block);
    const uint32_t imax = head >> 22 & 15, imin = head >> 26 & 15;
    if (imax == imin) block[3] = static_cast<uint8_t>((block[3] & ~0x3Cu) | ((imin + 1) & 15) << 2);
    out.file.insert(out.file.end(), block, block + 16);
  }
  return out;
}

// The Nikon D7100 file's raw IFD (SubIFD1) puts 6036 × 4020 samples of lossless 14-bit Huffman
// data at 3477504, past the cut file's end; its maker note's tag 0x96 (version 0x46 0x30, then
// the bytes 00 08 four times, little-endian like the rest of this file) gives predictors of 2048.
// The file padded to there, the encoded scene, and the strip's byte count set.
BuiltRaw nikon_d7100(const std::string& samples_dir) {
  constexpr uint32_t kStripAt = 3477504, kWidth = 6036, kHeight = 4020;
  constexpr std::size_t kOffsetValueAt = 0x2CECA, kCountValueAt = 0x2CEEE;
  BuiltRaw out = from_sample(samples_dir, "imagemeta_Nikon-D7100_NEF.exif.nef", kStripAt,
                             {{kOffsetValueAt, kStripAt}, {kCountValueAt, 25365397}});
  out.name = "nikon_d7100_lossless";
  out.extension = "NEF";
  out.width = kWidth;
  out.height = kHeight;
  if (!out.missing.empty()) return out;
  out.samples = scene(kWidth, kHeight, 14);
  const std::vector<uint8_t> stream = testing::encode_nef_huffman(
      out.samples, kWidth, kHeight, testing::nef_lossless14_tree(), {2048, 2048, 2048, 2048});
  out.file.insert(out.file.end(), stream.begin(), stream.end());
  const auto count = static_cast<uint32_t>(stream.size());
  for (int i = 0; i < 4; ++i) out.file[kCountValueAt + i] = static_cast<uint8_t>(count >> 8 * i);
  return out;
}

using testing::put_be32;

uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The Canon EOS M50 file's third track describes the full raw image (CMP1 at 10315: version
// 0x100, 6288 × 4056 in tiles of 3144 × 4056, 14 bits, four planes, lossless), but its sample was
// cut: its sample size (stsz at 10505) and chunk offset (co64 at 10540) name bytes the file does
// not hold. The encoded scene goes after the last box, the media data box (mdat at 11421, the
// file's end) grows over it, and the track points at it with the encoder's header size in CMP1.
// `craw` codes it as C-RAW instead: three wavelet levels, every subband with quantisation
// parameter 36 (a step of 40), and CMP1's level count set to 3; lossy, so the decoded samples are
// not the scene and only LibRaw's can be compared with ours.
BuiltRaw canon_m50(const std::string& samples_dir, bool craw) {
  constexpr uint32_t kWidth = 6288, kHeight = 4056, kTileWidth = 3144;
  constexpr std::size_t kCmp1 = 10315, kStsz = 10505, kCo64 = 10540, kMdat = 11421;
  BuiltRaw out = from_sample(samples_dir, "exiftool_CanonRaw.cr3", 52502, {});
  out.name = craw ? "canon_m50_crx_craw" : "canon_m50_crx_lossless";
  out.extension = "CR3";
  out.width = kWidth;
  out.height = kHeight;
  if (!out.missing.empty()) return out;
  std::vector<uint8_t>& f = out.file;
  const auto box_is = [&](std::size_t at, const char* type) {
    return std::equal(type, type + 4, f.begin() + static_cast<std::ptrdiff_t>(at + 4));
  };
  if (f.size() != 52502 || !box_is(kCmp1, "CMP1") || !box_is(kStsz, "stsz") ||
      !box_is(kCo64, "co64") || !box_is(kMdat, "mdat") || be32(f, kCmp1 + 16) != kWidth ||
      be32(f, kCmp1 + 24) != kTileWidth || be32(f, kMdat) != 1 || be32(f, kMdat + 8) != 0 ||
      be32(f, kMdat + 12) != f.size() - kMdat || f[kCmp1 + 34] != 0) {
    out.missing = "the EOS M50 sample is not the expected file";
    f.clear();
    return out;
  }
  const std::vector<uint16_t> samples = scene(kWidth, kHeight, 14);
  std::string why;
  auto enc = testing::crx_encode(samples,
                                 {.width = kWidth,
                                  .height = kHeight,
                                  .tile_width = kTileWidth,
                                  .tile_height = kHeight,
                                  .bits = 14,
                                  .levels = static_cast<uint8_t>(craw ? 3 : 0),
                                  .version = 0x100,
                                  .q = craw ? 36u : 0u},
                                 &why);
  if (!enc) {
    out.missing = "the CRX encoder failed: " + why;
    f.clear();
    return out;
  }
  if (!craw) out.samples = samples;
  f[kCmp1 + 34] = craw ? 3 : 0;  // encoding (high nibble) 0, the level count
  const auto at = static_cast<uint32_t>(f.size());
  f.insert(f.end(), enc->data.begin(), enc->data.end());
  put_be32(f, kMdat + 12, static_cast<uint32_t>(f.size() - kMdat));  // its 64-bit size
  put_be32(f, kCmp1 + 36, enc->header_size);
  put_be32(f, kStsz + 12, static_cast<uint32_t>(enc->data.size()));
  put_be32(f, kCo64 + 16, 0);
  put_be32(f, kCo64 + 20, at);
  return out;
}

}  // namespace

bool built_from_sample(BuiltKind kind) {
  return kind == BuiltKind::kSonyCurve || kind == BuiltKind::kNikonLossless14 ||
         kind == BuiltKind::kCanonCrxLossless || kind == BuiltKind::kCanonCrxCraw;
}

void built_size(BuiltKind kind, bool small, uint32_t& width, uint32_t& height) {
  // Width and height, small then full, in the order of BuiltKind. Small: Fujifilm's one stripe,
  // Panasonic rows of whole units of 10, 11 and 14 samples; the real files keep their size.
  static constexpr uint32_t kSizes[][4] = {
      {768, 96, 8256, 6192},    {768, 96, 6384, 4182},    {770, 96, 3724, 2754},
      {770, 96, 5190, 3888},    {770, 96, 6028, 4020},    {4928, 3280, 4928, 3280},
      {6036, 4020, 6036, 4020}, {6288, 4056, 6288, 4056}, {6288, 4056, 6288, 4056}};
  const uint32_t* s = kSizes[static_cast<int>(kind)];
  width = small ? s[0] : s[2];
  height = small ? s[1] : s[3];
}

BuiltRaw build_raw(BuiltKind kind, uint32_t width, uint32_t height,
                   const std::string& samples_dir) {
  switch (kind) {
    case BuiltKind::kFujiBayer:
      return fuji(false, width, height);
    case BuiltKind::kFujiXtrans:
      return fuji(true, width, height);
    case BuiltKind::kSonyCurve:
      return sony_a55(samples_dir);
    case BuiltKind::kNikonLossless14:
      return nikon_d7100(samples_dir);
    case BuiltKind::kCanonCrxLossless:
      return canon_m50(samples_dir, false);
    case BuiltKind::kCanonCrxCraw:
      return canon_m50(samples_dir, true);
    default:
      return panasonic(kind, width, height);
  }
}

}  // namespace trevanoke::raw::bench
