#include "trevanoke/raw/decompressors/dct_jpeg.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <tbb/task_arena.h>

#include <jpeglib.h>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "trevanoke/raw/decompressors/dct_lanes.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/turbo_jpeg.h"

namespace trevanoke::raw {
namespace {

// The decoders, their samples row after row in out (left as it was on failure).
std::expected<DctImageSize, RawError> decode_full(base::ByteView stream, const CancelFlag* cancel,
                                                  std::vector<uint16_t>& out) {
  base::Plane<uint16_t> plane;
  auto r = dct_jpeg_decode(stream, cancel, plane);
  if (r) out = testing::samples_of(plane.view());
  return r;
}
// The full decode's samples row after row, whatever the outcome: an empty list when the decoder
// leaves no image (the band-by-band path empties its output on an error).
std::expected<DctImageSize, RawError> decode_samples(base::ByteView stream,
                                                     const CancelFlag* cancel,
                                                     std::vector<uint16_t>& out) {
  base::Plane<uint16_t> plane;
  auto r = dct_jpeg_decode(stream, cancel, plane);
  out = testing::samples_of(plane.view());
  return r;
}
std::expected<DctImageSize, RawError> decode_dc(base::ByteView stream, const CancelFlag* cancel,
                                                std::vector<uint16_t>& out) {
  base::Plane<uint16_t> plane;
  auto r = dct_jpeg_decode_dc(stream, cancel, plane);
  if (r) out = testing::samples_of(plane.view());
  return r;
}

const std::string kData = "trevanoke/raw/tests/decompress/data/";

std::vector<uint8_t> read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> read_file(const std::string& name) {
  return read_path(kData + name);
}

struct Pnm {
  uint64_t w = 0, h = 0, c = 0;
  std::vector<uint16_t> px;
};

Pnm read_pnm(const std::string& name) {
  auto bytes = read_file(name);
  std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 32));
  std::istringstream is(head);
  std::string magic;
  int maxv;
  Pnm p;
  is >> magic >> p.w >> p.h >> maxv;
  p.c = magic == "P6" ? 3 : 1;
  const std::size_t off = static_cast<std::size_t>(is.tellg()) + 1;
  p.px.assign(bytes.begin() + off, bytes.end());
  return p;
}

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

struct Diff {
  int max = 0;
  double mean = 0;
};
Diff compare(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  Diff d;
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int e = std::abs(int(a[i]) - int(b[i]));
    d.max = std::max(d.max, e);
    sum += e;
  }
  d.mean = a.empty() ? 0 : sum / a.size();
  return d;
}

TEST(DctJpeg, MatchesDjpegWithinASmallTolerance) {
  struct Case {
    const char* name;
    const char* ref;
  };
  for (Case c :
       {Case{"s420", ".ref.ppm"}, Case{"s422", ".ref.ppm"}, Case{"s444", ".ref.ppm"},
        Case{"grey", ".ref.pgm"}, Case{"prog420", ".ref.ppm"}, Case{"proggrey", ".ref.pgm"},
        Case{"restart", ".ref.ppm"}, Case{"restart_row", ".ref.ppm"},
        Case{"restart_grey", ".ref.pgm"}, Case{"optimize", ".ref.ppm"}, Case{"rgb", ".ref.ppm"},
        Case{"tiny422", ".ref.ppm"}}) {
    auto jpg = read_file(std::string(c.name) + ".jpg");
    Pnm ref = read_pnm(std::string(c.name) + c.ref);
    std::vector<uint16_t> out;
    auto r = decode_full(view_of(jpg), nullptr, out);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, (DctImageSize{ref.w, ref.h, ref.c})) << c.name;
    const Diff d = compare(out, ref.px);
    // Our transform is exact in double precision; libjpeg's is a scaled integer one.
    EXPECT_LE(d.max, 3) << c.name;
    EXPECT_LT(d.mean, 0.6) << c.name;
  }
}

TEST(DctJpeg, ReducedDecoderMatchesDjpegEighthScale) {
  for (std::string name : {"s420", "s422", "s444", "grey", "prog420", "proggrey", "restart",
                           "restart_row", "restart_grey", "rgb", "tiny422"}) {
    auto jpg = read_file(name + ".jpg");
    const bool grey = name == "grey" || name == "proggrey" || name == "restart_grey";
    Pnm ref = read_pnm(name + (grey ? ".ref8.pgm" : ".ref8.ppm"));
    std::vector<uint16_t> out;
    auto r = decode_dc(view_of(jpg), nullptr, out);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    EXPECT_EQ(*r, (DctImageSize{ref.w, ref.h, ref.c})) << name;
    // Grey images agree to rounding. libjpeg scales 4:2:0 chroma with its own reduced DCT
    // where we repeat the chroma block's mean, so those are compared by their luma.
    const bool s420 =
        name == "s420" || name == "prog420" || name == "restart" || name == "restart_row";
    if (s420) {
      auto luma = [](const std::vector<uint16_t>& v) {
        std::vector<uint16_t> y;
        for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
          y.push_back(
              static_cast<uint16_t>((299 * v[i] + 587 * v[i + 1] + 114 * v[i + 2] + 500) / 1000));
        }
        return y;
      };
      const Diff d = compare(luma(out), luma(ref.px));
      EXPECT_LE(d.max, 40) << name;
      EXPECT_LT(d.mean, 6.0) << name;
      continue;
    }
    const Diff d = compare(out, ref.px);
    EXPECT_LE(d.max, grey ? 1 : 40) << name;
    EXPECT_LT(d.mean, grey ? 0.5 : 4.0) << name;
  }
}

TEST(DctJpeg, FrameInfoWithoutDecoding) {
  auto jpg = read_file("s420.jpg");
  auto info = jpeg_frame_info(view_of(jpg));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (DctImageSize{61, 43, 3}));
  auto sof = find_sof_segment(view_of(jpg));
  ASSERT_TRUE(sof);
  EXPECT_EQ(sof->marker, 0xC0);
  std::vector<uint8_t> junk{0xFF, 0xD8, 0x12, 0x34, 0, 0};
  EXPECT_FALSE(jpeg_frame_info(view_of(junk)));
}

TEST(DctJpeg, StreamStructureErrors) {
  auto jpg = read_file("s420.jpg");
  auto sof_at = [&](const std::vector<uint8_t>& v) {
    for (std::size_t i = 2; i + 1 < v.size(); ++i) {
      if (v[i] == 0xFF && v[i + 1] == 0xC0) return i;
    }
    return std::size_t{0};
  };
  const std::size_t sof = sof_at(jpg);
  ASSERT_NE(sof, 0u);
  auto with = [&](std::size_t at, uint8_t v) {
    auto b = jpg;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    RawError error;
  };
  std::vector<Case> cases{
      {"SOI only", {0xFF, 0xD8}, RawError::corrupt("DCT JPEG without SOI")},
      {"SOI EOI", {0xFF, 0xD8, 0xFF, 0xD9}, RawError::corrupt("DCT JPEG headers end early")},
      {"lossless", with(sof + 1, 0xC3), RawError::unsupported("JPEG process 0xc3")},
      {"arithmetic", with(sof + 1, 0xC9), RawError::unsupported("JPEG process 0xc9")},
      {"two components", with(sof + 9, 2), RawError::unsupported("DCT JPEG of 2 components")},
      {"four components", with(sof + 9, 4), RawError::unsupported("DCT JPEG of 4 components")},
      {"precision", with(sof + 4, 10), RawError::unsupported("DCT JPEG precision")},
      {"sampling 4:4:0", with(sof + 11, 0x12), RawError::unsupported("DCT JPEG sampling")},
      {"sampling 4:1:1", with(sof + 11, 0x41), RawError::unsupported("DCT JPEG sampling")},
      {"sampling 0", with(sof + 11, 0x02), RawError::corrupt("DCT JPEG sampling factors")},
      {"zero width", with(sof + 7, 0), RawError::corrupt("empty image")},
      {"segment past the end",
       {0xFF, 0xD8, 0xFF, 0xDB, 0x40, 0x00},
       RawError::corrupt("DCT JPEG segment")},
      {"SOS first",
       {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0},
       RawError::corrupt("SOS before SOF")},
  };
  cases[10].bytes[sof + 8] = 0;
  std::vector<uint8_t> dqt{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0x05};
  dqt.resize(dqt.size() + 64, 1);
  cases.push_back({"DQT slot", dqt, RawError::corrupt("DQT id")});
  std::vector<uint8_t> dht{0xFF, 0xD8, 0xFF, 0xC4, 0, 19, 0x00};
  dht.resize(dht.size() + 16, 0);
  cases.push_back({"empty DHT", dht, RawError::corrupt("Huffman table")});
  for (const auto& c : cases) {
    std::vector<uint16_t> out;
    auto r = decode_full(view_of(c.bytes), nullptr, out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().display();
  }
}

TEST(DctJpeg, TruncatedStreamsNeverFailAfterAScan) {
  auto jpg = read_file("prog420.jpg");
  std::vector<uint16_t> out;
  for (std::size_t cut = 0; cut < jpg.size(); cut += 7) {
    std::vector<uint8_t> t(jpg.begin(), jpg.begin() + cut);
    auto r = decode_full(view_of(t), nullptr, out);
    auto r8 = decode_dc(view_of(t), nullptr, out);
    if (r) {
      EXPECT_EQ(r->width, 61u);
    }
    if (r8) {
      EXPECT_EQ(r8->width, 8u);
    }
  }
  // Without its EOI the baseline stream decodes normally.
  auto base = read_file("s420.jpg");
  std::vector<uint16_t> full, cut;
  ASSERT_TRUE(decode_full(view_of(base), nullptr, full));
  base.resize(base.size() - 2);
  ASSERT_TRUE(decode_full(view_of(base), nullptr, cut));
  EXPECT_EQ(full, cut);
}

// The offset of the first marker FF code after the SOI, 0 when there is none.
std::size_t offset_of(const std::vector<uint8_t>& v, uint8_t code) {
  for (std::size_t i = 2; i + 1 < v.size(); ++i) {
    if (v[i] == 0xFF && v[i + 1] == code) return i;
  }
  return 0;
}

// A sequential stream whose scan ends it is written band by band into the output; one with a
// segment after its scan goes through whole planes. A comment before the EOI changes nothing
// else, so the two paths must give the same samples, with any number of threads.
std::vector<uint8_t> with_comment_after_scan(std::vector<uint8_t> jpg) {
  EXPECT_GE(jpg.size(), 2u);
  EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
  EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
  jpg.insert(jpg.end() - 2, {0xFF, 0xFE, 0x00, 0x04, 'o', 'k'});
  return jpg;
}

void expect_banded_equals_whole_planes(const std::vector<uint8_t>& jpg, const std::string& what) {
  std::vector<uint16_t> planes;
  const auto whole = with_comment_after_scan(jpg);
  auto r = decode_samples(view_of(whole), nullptr, planes);
  ASSERT_TRUE(r) << what << ": " << r.error().display();
  for (int threads : {1, 3, 0}) {
    std::vector<uint16_t> banded{1, 2, 3};  // not empty: every sample is overwritten
    auto run = [&] {
      auto b = decode_samples(view_of(jpg), nullptr, banded);
      ASSERT_TRUE(b) << what << ": " << b.error().display();
      EXPECT_EQ(*b, *r) << what;
    };
    if (threads == 0) {
      run();
    } else {
      tbb::task_arena(threads).execute(run);
    }
    ASSERT_EQ(banded.size(), planes.size()) << what;
    EXPECT_TRUE(banded == planes) << what << " with " << threads << " threads";
  }
}

TEST(DctJpeg, BandedOutputEqualsWholePlanes) {
  for (std::string name : {"s420", "s422", "s444", "grey", "restart", "restart_row", "restart_grey",
                           "optimize", "rgb", "tiny422"}) {
    expect_banded_equals_whole_planes(read_file(name + ".jpg"), name);
  }
  // The same codes read as a 12-bit frame: another level offset and clamp.
  auto twelve = read_file("s444.jpg");
  const std::size_t sof = offset_of(twelve, 0xC0);
  ASSERT_NE(sof, 0u);
  twelve[sof + 4] = 12;
  expect_banded_equals_whole_planes(twelve, "s444 as 12 bits");
}

// Where every band begins a restart interval the bands are decoded from their own markers; a
// stream short of markers (or with a code error in one interval) decodes as the serial pass does.
TEST(DctJpeg, RestartIntervalsDecodedApartEqualTheSerialPass) {
  for (std::string name : {"restart_row", "restart_grey"}) {
    auto jpg = read_file(name + ".jpg");
    const std::size_t sos = offset_of(jpg, 0xDA);
    ASSERT_NE(sos, 0u);
    std::vector<std::size_t> rst;
    for (std::size_t i = sos; i + 1 < jpg.size(); ++i) {
      if (jpg[i] == 0xFF && jpg[i + 1] >= 0xD0 && jpg[i + 1] <= 0xD7) rst.push_back(i);
    }
    ASSERT_GE(rst.size(), 2u) << name;
    // One marker fewer: the serial pass resynchronises at the next one.
    auto fewer = jpg;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(rst[0]),
                fewer.begin() + static_cast<std::ptrdiff_t>(rst[0]) + 2);
    // Noise in the second interval: its samples differ, the others do not.
    auto noisy = jpg;
    for (std::size_t i = rst[0] + 2; i < rst[1] && i < rst[0] + 6; ++i)
      noisy[i] = static_cast<uint8_t>(noisy[i] ^ 0x5A);
    for (const auto& [what, bytes] :
         {std::pair{"as made", jpg}, std::pair{"one marker fewer", fewer},
          std::pair{"noise in an interval", noisy}}) {
      std::vector<uint16_t> a, b;
      auto ra = decode_samples(view_of(bytes), nullptr, a);
      auto rb = decode_samples(view_of(with_comment_after_scan(bytes)), nullptr, b);
      ASSERT_EQ(ra.has_value(), rb.has_value()) << name << " " << what;
      if (!ra) {
        EXPECT_EQ(ra.error(), rb.error()) << name << " " << what;
        continue;
      }
      expect_banded_equals_whole_planes(bytes, name + " " + what);
    }
  }
}

// The stream with its entropy data made all one bits (stuffed), which begin no code of the
// standard tables.
std::vector<uint8_t> with_invalid_codes(std::vector<uint8_t> jpg) {
  const std::size_t sos = offset_of(jpg, 0xDA);
  EXPECT_NE(sos, 0u);
  const std::size_t data = sos + 2 + ((jpg[sos + 2] << 8) | jpg[sos + 3]);
  for (std::size_t i = data; i + 3 < jpg.size(); i += 2) {
    jpg[i] = 0xFF;
    jpg[i + 1] = 0x00;
  }
  return jpg;
}

// Entropy data of all one bits begins no code of the standard tables: both paths fail alike,
// and the band-by-band path leaves no partial image behind.
TEST(DctJpeg, InvalidCodesFailAlikeOnBothPaths) {
  const auto jpg = with_invalid_codes(read_file("s420.jpg"));
  std::vector<uint16_t> banded{1, 2, 3}, planes;
  auto b = decode_samples(view_of(jpg), nullptr, banded);
  auto w = decode_samples(view_of(with_comment_after_scan(jpg)), nullptr, planes);
  ASSERT_FALSE(b);
  ASSERT_FALSE(w);
  EXPECT_EQ(b.error(), RawError::corrupt("invalid Huffman code"));
  EXPECT_EQ(w.error(), b.error());
  EXPECT_TRUE(banded.empty());
}

// The rows handed to a sink are the whole decode's, each once, whether they come band by band
// (on any number of threads, with any bound on the bands under way) or all at once (progressive
// and multi-segment streams); a stream that fails hands on its error.
TEST(DctJpeg, RowSinkGetsEveryRowOfTheWholeDecodeOnce) {
  for (std::string name : {"s420", "s444", "grey", "restart_row", "prog420", "proggrey"}) {
    for (const bool planes_path : {false, true}) {
      const auto jpg = planes_path ? with_comment_after_scan(read_file(name + ".jpg"))
                                   : read_file(name + ".jpg");
      std::vector<uint16_t> want;
      auto whole = decode_full(view_of(jpg), nullptr, want);
      ASSERT_TRUE(whole) << name;
      const uint64_t row = whole->width * whole->components;
      for (const auto& [threads, in_flight] :
           {std::pair{1, 0}, std::pair{4, 0}, std::pair{4, 2}, std::pair{4, 3}}) {
        std::vector<uint16_t> got(want.size(), 0);
        std::vector<int> seen(whole->height, 0);
        std::mutex m;
        auto run = [&] {
          auto r = dct_jpeg_decode_rows(
              view_of(jpg), nullptr,
              [&](uint64_t first, base::PlaneView<const uint16_t> rows) {
                std::lock_guard lock(m);
                ASSERT_EQ(rows.width(), row);
                ASSERT_LE(first + rows.height(), whole->height);
                for (uint64_t y = 0; y < rows.height(); ++y) {
                  ++seen[first + y];
                  std::copy_n(rows.row(y), row, got.begin() + (first + y) * row);
                }
              },
              static_cast<std::size_t>(in_flight));
          ASSERT_TRUE(r) << name;
          EXPECT_EQ(*r, *whole) << name;
        };
        tbb::task_arena(threads).execute(run);
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }))
            << name << (planes_path ? " through planes" : "") << " on " << threads << " threads, "
            << in_flight << " bands";
        EXPECT_TRUE(got == want) << name << (planes_path ? " through planes" : "") << " on "
                                 << threads << " threads, " << in_flight << " bands";
      }
    }
  }
  const auto broken = with_invalid_codes(read_file("s420.jpg"));
  auto r = dct_jpeg_decode_rows(view_of(broken), nullptr,
                                [](uint64_t, base::PlaneView<const uint16_t>) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RawError::corrupt("invalid Huffman code"));
}

// Real photographs of mate-backgrounds (baseline 4:2:0 and 4:2:2 from a camera's pipeline).
TEST(DctJpeg, BandedOutputEqualsWholePlanesOnRealPhotographs) {
  const std::filesystem::path dir = "/usr/share/backgrounds/mate/nature";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "mate-backgrounds is not installed";
  int baseline = 0;
  for (const char* name :
       {"Aqua.jpg", "Blinds.jpg", "Dune.jpg", "LadyBird.jpg", "Storm.jpg", "Wood.jpg"}) {
    const auto jpg = read_path((dir / name).string());
    auto sof = find_sof_segment(view_of(jpg));
    ASSERT_TRUE(sof) << name;
    if (sof->marker != 0xC0) continue;
    ++baseline;
    expect_banded_equals_whole_planes(jpg, name);
  }
  EXPECT_GE(baseline, 4);
}

// A picture that makes every kind of code: flat stretches (end-of-block codes and runs of zeros),
// a gradient, and noise strong enough at quality 100 for large coefficients with the longest
// codes and many 0xFF bytes in the coded data.
std::vector<uint8_t> busy_picture(int w, int h, int comps, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * comps);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < comps; ++c) {
        int v = 60 + c * 40;
        if (x >= w / 3) v = (x * 3 + y * 2 + c * 50) % 256;
        if (x >= 2 * w / 3 || (y / 8) % 3 == 1) v = static_cast<int>(rng() % 256);
        px[(static_cast<std::size_t>(y) * w + x) * comps + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return px;
}

// What a decoder must give for a stream without upsampling or colour conversion: libjpeg-turbo's
// own reading of the coefficients (its entropy decoder, not ours), each block through idct_block,
// the components' samples interleaved.
std::vector<uint16_t> samples_from_turbo_coefficients(const std::vector<uint8_t>& jpg) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpg.data(), jpg.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  const uint64_t w = d.image_width, h = d.image_height;
  const int nc = d.num_components;
  std::vector<uint16_t> out(w * h * nc);
  for (int ci = 0; ci < nc; ++ci) {
    const jpeg_component_info& comp = d.comp_info[ci];
    EXPECT_EQ(comp.h_samp_factor, 1);
    EXPECT_EQ(comp.v_samp_factor, 1);
    std::array<uint16_t, 64> q;
    for (int k = 0; k < 64; ++k) q[k] = comp.quant_table->quantval[k];
    const uint64_t per_line = comp.width_in_blocks, rows = comp.height_in_blocks;
    std::vector<uint16_t> plane(per_line * 8 * rows * 8);
    for (uint64_t by = 0; by < rows; ++by) {
      JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[ci],
                                                     static_cast<JDIMENSION>(by), 1, FALSE);
      for (uint64_t bx = 0; bx < per_line; ++bx) {
        std::array<int32_t, 64> coef;
        for (int k = 0; k < 64; ++k) coef[k] = row[0][bx][k];
        idct_block(coef, q, 8, plane.data(), per_line, bx, by);
      }
    }
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) out[(y * w + x) * nc + ci] = plane[y * per_line * 8 + x];
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Our codes read against libjpeg-turbo's, sample for sample: grey and three-component streams,
// with the standard and with fitted tables, restart markers, and progressive scans, decoded in
// bands on one thread and on all, and as whole planes.
TEST(DctJpeg, CoefficientsAsLibjpegTurboReadsThem) {
  struct Case {
    const char* name;
    testing::TurboOptions options;
    int w, h;
  };
  using testing::TurboOptions;
  const TurboOptions grey{.components = 1, .quality = 100};
  const TurboOptions rgb{.components = 3, .rgb_coded = true, .quality = 100};
  auto with = [](TurboOptions o, bool progressive, bool optimize, int restart_rows) {
    o.progressive = progressive;
    o.optimize = optimize;
    o.restart_rows = restart_rows;
    return o;
  };
  const Case cases[] = {
      {"grey", grey, 203, 61},
      {"grey fitted tables", with(grey, false, true, 0), 203, 61},
      {"grey restarts", with(grey, false, false, 1), 203, 61},
      {"grey progressive", with(grey, true, false, 0), 203, 61},
      {"rgb", rgb, 131, 45},
      {"rgb fitted tables restarts", with(rgb, false, true, 2), 131, 45},
      {"rgb progressive", with(rgb, true, false, 0), 131, 45},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto px = busy_picture(c.w, c.h, c.options.components, seed++);
    const auto jpg = testing::turbo_encode(px, c.w, c.h, c.options);
    const auto expected = samples_from_turbo_coefficients(jpg);
    for (const int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      std::vector<uint16_t> out;
      std::expected<DctImageSize, RawError> r;
      arena.execute([&] { r = decode_full(view_of(jpg), nullptr, out); });
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(out, expected) << threads << " threads";
    }
    // A sink takes rows as they come; here the sequential streams' bands.
    std::vector<uint16_t> rows(expected.size());
    const uint64_t row_samples = static_cast<uint64_t>(c.w) * c.options.components;
    auto r = dct_jpeg_decode_rows(
        view_of(jpg), nullptr, [&](uint64_t first, base::PlaneView<const uint16_t> band) {
          for (uint64_t y = 0; y < band.height(); ++y) {
            std::copy_n(band.row(y), row_samples, rows.data() + (first + y) * row_samples);
          }
        });
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(rows, expected);
  }
}

TEST(DctJpeg, Cancelled) {
  auto jpg = read_file("s420.jpg");
  CancelFlag flag;
  flag.cancel();
  std::vector<uint16_t> out;
  auto r = decode_full(view_of(jpg), &flag, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RawErrorKind::kCancelled);
}

TEST(DctIdct, DcBlocksRoundingAndClamping) {
  std::array<uint16_t, 64> q;
  q.fill(1);
  std::array<int32_t, 64> c{};
  std::vector<uint16_t> plane(64);
  c[0] = 8;
  idct_block(c, q, 8, plane.data(), 1, 0, 0);
  EXPECT_EQ(plane, std::vector<uint16_t>(64, 129));
  c[0] = 0;
  idct_block(c, q, 12, plane.data(), 1, 0, 0);
  EXPECT_EQ(plane, std::vector<uint16_t>(64, 2048));
  c[0] = 8 * 128 - 4;  // 255.5 before the clamp
  idct_block(c, q, 8, plane.data(), 1, 0, 0);
  EXPECT_EQ(plane[0], 255);
  c[0] = -8 * 128 - 4;  // -0.5 rounds to -1 and clamps to 0
  idct_block(c, q, 8, plane.data(), 1, 0, 0);
  EXPECT_EQ(plane[5], 0);
  c[0] = 8 * 3;  // 131 exactly
  q.fill(2);
  idct_block(c, q, 8, plane.data(), 1, 0, 0);
  EXPECT_EQ(plane[63], 134);
}

// The transform written out as the plain separable product, for comparison bit for bit.
void reference_idct(const std::array<int32_t, 64>& c, const std::array<uint16_t, 64>& q,
                    int precision, uint16_t* out) {
  double M[8][8];
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u)
      M[x][u] = (u == 0 ? std::sqrt(1.0 / 8.0) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16.0);
  }
  double F[8][8], T[8][8];
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u)
      F[v][u] = static_cast<double>(c[8 * v + u]) * static_cast<double>(q[8 * v + u]);
  }
  for (int v = 0; v < 8; ++v) {
    for (int x = 0; x < 8; ++x) {
      double s = 0.0;
      for (int u = 0; u < 8; ++u) s += F[v][u] * M[x][u];
      T[v][x] = s;
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double s = 0.0;
      for (int v = 0; v < 8; ++v) s += M[y][v] * T[v][x];
      s += 1 << (precision - 1);
      out[8 * y + x] =
          static_cast<uint16_t>(std::clamp(std::round(s), 0.0, double((1 << precision) - 1)));
    }
  }
}

void check_idct_against_reference() {
  std::mt19937 rng(11);
  std::vector<uint16_t> plane(64), ref(64);
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<int32_t, 64> c{};
    std::array<uint16_t, 64> q{};
    const int density = trial % 5;  // from DC-only blocks to dense ones
    for (int k = 0; k < 64; ++k) {
      q[k] = static_cast<uint16_t>(1 + rng() % (trial % 3 == 0 ? 255 : 16));
      const bool on = k == 0 || (density > 0 && rng() % (1 + 16 / density) == 0);
      if (on) c[k] = static_cast<int32_t>(rng() % 2048) - 1024;
    }
    const int precision = trial % 7 == 0 ? 12 : 8;
    idct_block(c, q, static_cast<uint8_t>(precision), plane.data(), 1, 0, 0);
    reference_idct(c, q, precision, ref.data());
    ASSERT_EQ(plane, ref) << "trial " << trial;
  }
}

// On each instruction set of the processor the transform is built for, and on the scalar code.
TEST(DctIdct, EqualsThePlainProductBitForBit) {
  std::vector<int64_t> targets;
  for (const int64_t t : {HWY_AVX3, HWY_AVX2, HWY_SSE4}) {
    if ((hwy::SupportedTargets() & t) != 0) targets.push_back(t);
  }
  targets.push_back(HWY_SCALAR | HWY_EMU128);
  for (const int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(hwy::SupportedTargets() & -hwy::SupportedTargets()));
    check_idct_against_reference();
    if (HasFatalFailure()) break;
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(DctColour, ConversionRuleAndValues) {
  DctFrame f;
  f.components.resize(3);
  std::vector<uint16_t> px{128, 128, 128, 0, 128, 255};
  convert_ycbcr(px, 8, f, false, false, 0);
  EXPECT_EQ(px, (std::vector<uint16_t>{128, 128, 128, 178, 0, 0}));
  f.components[0].id = 0x52;
  f.components[1].id = 0x47;
  f.components[2].id = 0x42;
  std::vector<uint16_t> rgb{10, 20, 30};
  convert_ycbcr(rgb, 8, f, false, false, 0);
  EXPECT_EQ(rgb, (std::vector<uint16_t>{10, 20, 30}));
  convert_ycbcr(rgb, 8, f, false, true, 0);  // Adobe transform 0: stays
  EXPECT_EQ(rgb, (std::vector<uint16_t>{10, 20, 30}));
  convert_ycbcr(rgb, 8, f, true, false, 0);  // JFIF: converted
  EXPECT_NE(rgb, (std::vector<uint16_t>{10, 20, 30}));
}

// The same stream marked as not to be converted (its JFIF segment renamed, an Adobe segment of
// transform 0 added) gives the YCbCr samples; the decoder's vector conversion of them must equal
// the one-pixel rule of convert_ycbcr on each instruction set, the picture's upsampled chroma
// included, over rows of real photographs (mate-backgrounds), the fixtures and libjpeg-turbo's
// 4:2:0 streams of even and odd widths (the last pixel of an even row takes the edge rule, and
// the widths leave tails after whole vectors of every target).
TEST(DctColour, DecoderConversionEqualsThePixelRuleOnEveryTarget) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
  for (const char* name : {"s444", "s420", "s422", "tiny422"}) {
    streams.emplace_back(name, read_file(std::string(name) + ".jpg"));
  }
  uint32_t seed = 7;
  for (const auto& [w, h] : {std::pair{5, 4}, std::pair{6, 7}, std::pair{34, 9}, std::pair{64, 8},
                             std::pair{99, 17}, std::pair{130, 3}}) {
    streams.emplace_back("turbo 420 " + std::to_string(w) + "x" + std::to_string(h),
                         testing::turbo_encode(busy_picture(w, h, 3, seed++), w, h, {}));
  }
  const std::filesystem::path photo = "/usr/share/backgrounds/mate/nature/Dune.jpg";
  if (std::filesystem::exists(photo)) streams.emplace_back("Dune", read_path(photo.string()));
  std::vector<int64_t> targets;
  for (const int64_t t : {HWY_AVX3, HWY_AVX2, HWY_SSE4}) {
    if ((hwy::SupportedTargets() & t) != 0) targets.push_back(t);
  }
  targets.push_back(HWY_SCALAR | HWY_EMU128);
  for (const auto& [name, jpg] : streams) {
    ASSERT_EQ(std::string(jpg.begin() + 6, jpg.begin() + 10), "JFIF") << name;
    std::vector<uint8_t> plain = jpg;
    plain[9] = 'X';
    const uint8_t adobe[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
    plain.insert(plain.begin() + 2, std::begin(adobe), std::end(adobe));
    std::vector<uint16_t> expected;
    ASSERT_TRUE(decode_samples(view_of(plain), nullptr, expected)) << name;
    DctFrame f;
    f.components.resize(3);
    convert_ycbcr(expected, 8, f, true, false, 0);
    for (const int64_t target : targets) {
      hwy::SetSupportedTargetsForTest(target);
      std::vector<uint16_t> converted;
      ASSERT_TRUE(decode_samples(view_of(jpg), nullptr, converted)) << name;
      EXPECT_TRUE(converted == expected)
          << name << " on " << hwy::TargetName(hwy::SupportedTargets() & -hwy::SupportedTargets());
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

// The vector conversion of planar rows equals the one-pixel rule for every (Y, Cb, Cr) of 8-bit
// samples and for 12-bit samples over the whole range in steps, the extremes included, on each
// instruction set (the 16-bit lanes of the x86 targets split the factors above 2^15).
TEST(DctColour, RowConversionEqualsThePixelRuleForEverySample) {
  std::vector<int64_t> targets;
  for (const int64_t t : {HWY_AVX3, HWY_AVX2, HWY_SSE4}) {
    if ((hwy::SupportedTargets() & t) != 0) targets.push_back(t);
  }
  targets.push_back(HWY_SCALAR | HWY_EMU128);
  DctFrame f;
  f.components.resize(3);
  for (const int precision : {8, 12}) {
    const uint32_t top = (1u << precision) - 1;
    const uint32_t step = precision == 8 ? 1 : 13;
    std::vector<uint16_t> y, cb, cr;
    for (uint32_t b = 0; b <= top + step - 1; b += step) {
      for (uint32_t r = 0; r <= top + step - 1; r += step) {
        for (const uint32_t l : {0u, 1u, top / 3, top / 2, top - 1, top}) {
          y.push_back(static_cast<uint16_t>(l));
          cb.push_back(static_cast<uint16_t>(std::min(b, top)));
          cr.push_back(static_cast<uint16_t>(std::min(r, top)));
        }
      }
    }
    std::vector<uint16_t> expected;
    for (std::size_t i = 0; i < y.size(); ++i) {
      expected.insert(expected.end(), {y[i], cb[i], cr[i]});
    }
    convert_ycbcr(expected, static_cast<uint8_t>(precision), f, true, false, 0);
    for (const int64_t target : targets) {
      hwy::SetSupportedTargetsForTest(target);
      std::vector<uint16_t> out(expected.size(), 0);
      const std::size_t done = convert_row_lanes(y.data(), cb.data(), cr.data(), out.data(),
                                                 y.size(), static_cast<uint8_t>(precision));
      ASSERT_LE(y.size() - done, 64u);
      out.resize(3 * done);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()))
          << precision << " bits on "
          << hwy::TargetName(hwy::SupportedTargets() & -hwy::SupportedTargets());
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

}  // namespace
}  // namespace trevanoke::raw
