#include <gtest/gtest.h>

#include <tbb/task_arena.h>
#include <chrono>
#include <thread>

#include <optional>
#include <random>
#include <vector>

#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/segment_parallel.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/decompress/ljpeg_writer.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

using testing::BitWriter;
using testing::ljpeg_stream;
using testing::put_diff;
using testing::WriterComponent;

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The decoders into a plane of the header's output size; `out` receives its samples row after
// row (or is left as it was when the size is refused).
std::expected<LjpegDecodeStats, RawError> decode_with_options(
    const LjpegHeader& h, base::ByteView s, const CancelFlag* cancel, std::vector<uint16_t>& out,
    bool long16, const LjpegDecodeOptions& options) {
  auto size = ljpeg_output_size(h);
  if (!size) return std::unexpected(size.error());
  auto plane = testing::plane_of(size->width, size->height);
  auto r = ljpeg_decode_with_options(h, s, cancel, plane.view(), long16, options);
  out = testing::samples_of(plane.view());
  return r;
}
std::expected<LjpegDecodeStats, RawError> decode(const LjpegHeader& h, base::ByteView s,
                                                 const CancelFlag* cancel,
                                                 std::vector<uint16_t>& out, bool long16) {
  return decode_with_options(h, s, cancel, out, long16, {});
}
std::expected<void, RawError> decode_with_retry(const LjpegHeader& h, base::ByteView s,
                                                const CancelFlag* cancel,
                                                std::vector<uint16_t>& out) {
  auto size = ljpeg_output_size(h);
  if (!size) return std::unexpected(size.error());
  auto plane = testing::plane_of(size->width, size->height);
  auto r = decode_ljpeg_with_retry(h, s, cancel, plane.view());
  out = testing::samples_of(plane.view());
  return r;
}

// ---------------------------------------------------------------------------------------------
// Header

std::vector<uint8_t> simple_stream() {
  BitWriter w;
  for (int i = 0; i < 8; ++i) put_diff(w, 0);
  w.flush();
  return ljpeg_stream(4, 2, 12, 1, 0, 0, {{1, 1, 1}}, w.out);
}

TEST(LjpegHeader, ParsesFrameScanAndTables) {
  auto s = simple_stream();
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->width, 4);
  EXPECT_EQ(h->height, 2);
  EXPECT_EQ(h->precision, 12);
  EXPECT_EQ(h->predictor, 1);
  ASSERT_EQ(h->components.size(), 1u);
  EXPECT_EQ(h->component_tables[0], 0);
  EXPECT_TRUE(h->tables[0]);
  EXPECT_FALSE(h->above_from_first_block_row);
}

TEST(LjpegHeader, FillBytesOtherSlotsAndRedefinedTables) {
  auto s = simple_stream();
  // Fill bytes after SOI, and a DHT for slot 5 plus one overriding slot 0 with a 1-code table.
  std::vector<uint8_t> extra{0xFF, 0xFF, 0xFF, 0xC4, 0x00, 2 + 17 + 1, 0x05, 1, 0, 0, 0, 0,
                             0,    0,    0,    0,    0,    0,          0,    0, 0, 0, 0, 7};
  s.insert(s.begin() + 2, extra.begin(), extra.end());
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_FALSE(h->tables[1]);
}

TEST(LjpegHeader, StreamEndingAfterSosHasScanStartAtTheEnd) {
  auto s = ljpeg_stream(4, 2, 12, 1, 0, 0, {{1, 1, 1}}, {}, false);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->scan_start, s.size());
}

TEST(LjpegHeader, ErrorsNameTheFault) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    RawError error;
  };
  auto base = simple_stream();
  auto with = [&](std::size_t at, uint8_t v) {
    auto b = base;
    b[at] = v;
    return b;
  };
  // Offsets in simple_stream: DHT at 2 (2 + 2 + 2 + 17 + 17 = 40 bytes), SOF3 at 40.
  const std::size_t sof = 2 + 4 + 17 + 17;
  std::vector<Case> cases{
      {"no SOI", {0xFF, 0xD9, 0, 0}, RawError::corrupt("lossless JPEG without SOI")},
      {"short", {0xFF, 0xD8}, RawError::corrupt("lossless JPEG without SOI")},
      {"arithmetic", with(sof + 1, 0xC9), RawError::unsupported("JPEG process 0xc9")},
      {"no marker", with(sof, 0x12), RawError::corrupt("lossless JPEG headers end early")},
      {"predictor 0", with(base.size() - 2 - 2 - 3, 0),
       RawError::corrupt("lossless JPEG predictor, precision or point transform")},
      {"precision 1", with(sof + 4, 1),
       RawError::corrupt("lossless JPEG predictor, precision or point transform")},
      {"five components", with(sof + 9, 5), RawError::corrupt("SOF3 components")},
      {"EOI first", {0xFF, 0xD8, 0xFF, 0xD9, 0, 2}, RawError::corrupt("EOI before a scan")},
      {"segment too long",
       {0xFF, 0xD8, 0xFF, 0xC4, 0x40, 0},
       RawError::corrupt("lossless JPEG segment")},
      {"SOS first", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, RawError::corrupt("SOS before SOF3")},
  };
  for (const auto& c : cases) {
    auto h = parse_ljpeg_header(view_of(c.bytes));
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error(), c.error) << c.what << ": " << h.error().display();
  }
}

TEST(LjpegHeader, ScanSelectorsMatchByIdOrElseByPosition) {
  BitWriter w;
  w.flush();
  auto s = ljpeg_stream(2, 2, 12, 1, 0, 0, {{1, 1, 1}, {2, 1, 1}}, w.out, true, true);
  // Swap the scan's selectors: component ids 2, 1 with tables 1, 0.
  const std::size_t sos = s.size() - 2 - (1 + 4 + 3);
  ASSERT_EQ(s[sos - 4], 0xFF);
  ASSERT_EQ(s[sos - 3], 0xDA);
  s[sos + 1] = 2;
  s[sos + 2] = 0x10;
  s[sos + 3] = 1;
  s[sos + 4] = 0x00;
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->component_tables, (std::vector<uint8_t>{0, 1}));
  s[sos + 1] = 5;
  s[sos + 3] = 6;
  h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->component_tables, (std::vector<uint8_t>{1, 0}));
}

// ---------------------------------------------------------------------------------------------
// Decoding against an independent reference for one-sample blocks

// Encodes an image of `comps` interleaved components (h = v = 1) with the given predictor and
// restart interval, computing predictions from the 2-D picture the standard way.
std::vector<uint8_t> encode_image(const std::vector<uint16_t>& img, int width, int height,
                                  int comps, int precision, int predictor, uint16_t restart,
                                  bool two_tables = false) {
  BitWriter w;
  const int init = 1 << (precision - 1);
  const uint32_t mask = (1u << precision) - 1;
  int mcu = 0;
  int marker = 0;
  int interval_row_start = 0;  // first row of the current interval
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, ++mcu) {
      bool opens = mcu == 0;
      if (restart && mcu > 0 && mcu % restart == 0) {
        w.flush();
        w.out.push_back(0xFF);
        w.out.push_back(static_cast<uint8_t>(0xD0 + (marker++ & 7)));
        opens = true;
      }
      if (opens && x == 0) interval_row_start = y;
      for (int c = 0; c < comps; ++c) {
        auto at = [&](int xx, int yy) {
          return static_cast<int32_t>(img[(yy * width + xx) * comps + c]);
        };
        int32_t px;
        const bool up = y > interval_row_start;
        if (opens) {
          px = init;
        } else if (x > 0 && up) {
          const int32_t ra = at(x - 1, y), rb = at(x, y - 1), rc = at(x - 1, y - 1);
          switch (predictor) {
            case 1:
              px = ra;
              break;
            case 2:
              px = rb;
              break;
            case 3:
              px = rc;
              break;
            case 4:
              px = ra + rb - rc;
              break;
            case 5:
              px = ra + ((rb - rc) >> 1);
              break;
            case 6:
              px = rb + ((ra - rc) >> 1);
              break;
            default:
              px = (ra + rb) >> 1;
              break;
          }
        } else if (x > 0) {
          px = at(x - 1, y);
        } else if (up) {
          px = at(x, y - 1);
        } else {
          px = init;
        }
        int32_t d = static_cast<int32_t>(
            (static_cast<uint32_t>(at(x, y)) - static_cast<uint32_t>(px)) & mask);
        if (d >= (1 << (precision - 1))) d -= 1 << precision;  // smallest magnitude modulo 2^P
        if (precision == 16 && d == -32768) d = 32768;
        put_diff(w, d, false, two_tables ? c % 2 : 0);
      }
    }
  }
  w.flush();
  return w.out;
}

std::vector<uint16_t> random_image(int n, int precision, uint32_t seed, int smooth) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  int32_t cur = 1 << (precision - 1);
  for (auto& s : v) {
    cur += static_cast<int32_t>(rng() % (2 * smooth + 1)) - smooth;
    cur = std::clamp(cur, 0, (1 << precision) - 1);
    s = static_cast<uint16_t>(rng() % 8 == 0 ? rng() & ((1u << precision) - 1) : cur);
  }
  return v;
}

TEST(LjpegDecode, ZeroDifferencesGiveInitAndPointTransform) {
  for (uint8_t pt : {0, 2}) {
    BitWriter w;
    for (int i = 0; i < 8; ++i) put_diff(w, 0);
    w.flush();
    auto s = ljpeg_stream(4, 2, 12, 1, pt, 0, {{1, 1, 1}}, w.out);
    auto h = parse_ljpeg_header(view_of(s));
    ASSERT_TRUE(h);
    std::vector<uint16_t> out;
    auto st = decode(*h, view_of(s), nullptr, out, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(out, std::vector<uint16_t>(8, 2048)) << int(pt);
  }
}

TEST(LjpegDecode, EveryPredictorMatchesTheReference) {
  for (int comps : {1, 2, 3}) {
    for (int predictor = 1; predictor <= 7; ++predictor) {
      for (uint16_t restart : {0, 5, 13}) {
        const int width = 13, height = 7, precision = 14;
        auto img = random_image(width * height * comps, precision, 100 * predictor + comps, 40);
        auto entropy = encode_image(img, width, height, comps, precision, predictor, restart);
        std::vector<WriterComponent> cs;
        for (int c = 0; c < comps; ++c) cs.push_back({static_cast<uint8_t>(c + 1), 1, 1});
        auto s = ljpeg_stream(width, height, precision, predictor, 0, restart, cs, entropy);
        auto h = parse_ljpeg_header(view_of(s));
        ASSERT_TRUE(h);
        std::vector<uint16_t> out;
        auto st = decode(*h, view_of(s), nullptr, out, false);
        ASSERT_TRUE(st) << st.error().display();
        EXPECT_EQ(out, img) << "predictor " << predictor << " comps " << comps << " restart "
                            << restart;
        EXPECT_FALSE(st->overrun);
        EXPECT_LT(st->leftover_bits, 8u);
      }
    }
  }
}

TEST(LjpegDecode, WritesThroughAWindowOfAWiderPlane) {
  // The serial entropy pass with the general prediction (above and left neighbours, restarts),
  // the fast row prediction, and the speculative entropy pass on a stream long enough for it.
  struct Case {
    int comps, predictor, width, height;
    uint16_t restart;
    int smooth;
  };
  for (const Case& c : {Case{2, 4, 13, 7, 5, 40}, Case{3, 7, 9, 6, 0, 40}, Case{1, 1, 21, 5, 0, 40},
                        Case{1, 1, 1024, 600, 0, 3000}}) {
    auto img = random_image(c.width * c.height * c.comps, 14, 7 + c.comps, c.smooth);
    auto entropy = encode_image(img, c.width, c.height, c.comps, 14, c.predictor, c.restart);
    std::vector<WriterComponent> cs;
    for (int k = 0; k < c.comps; ++k) cs.push_back({static_cast<uint8_t>(k + 1), 1, 1});
    auto s = ljpeg_stream(static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height), 14,
                          static_cast<uint8_t>(c.predictor), 0, c.restart, cs, entropy);
    auto h = parse_ljpeg_header(view_of(s));
    ASSERT_TRUE(h);
    const bool long_stream = entropy.size() >= kSpeculativeMinStream;
    EXPECT_EQ(long_stream, c.width == 1024);
    tbb::task_arena arena(4);
    arena.execute([&] {
      testing::expect_same_through_window(
          c.width * c.comps, c.height, [&](base::PlaneView<uint16_t> out) {
            auto st = ljpeg_decode_with_options(*h, view_of(s), nullptr, out, false, {true, 4});
            return st.has_value() && st->speculative == long_stream;
          });
    });
    auto plane = testing::plane_of(c.width * c.comps, c.height);
    ASSERT_TRUE(ljpeg_decode(*h, view_of(s), nullptr, plane.view(), false));
    EXPECT_EQ(testing::samples_of(plane.view()), img);
  }
}

// The samples a decode into column bands of a width × height plane puts, in the order the
// bands take them; `retry`: through decode_ljpeg_with_retry. Columns right of the bands' rows
// (the plane's padding) are checked to stay as they were.
std::expected<std::vector<uint16_t>, RawError> decode_into_bands(
    const LjpegHeader& h, base::ByteView s, uint64_t width, uint64_t height, uint64_t count,
    uint64_t band, uint64_t last, bool retry, const LjpegDecodeOptions& options = {}) {
  auto plane = std::move(base::Plane<uint16_t>::create(width, height).value());
  for (uint64_t y = 0; y < height; ++y) std::fill_n(plane.row(y), plane.pitch(), uint16_t{0xBEEF});
  const SampleTarget target = SampleTarget::column_bands(plane.view(), count, band, last);
  if (retry) {
    auto st = decode_ljpeg_with_retry(h, s, nullptr, target);
    if (!st) return std::unexpected(st.error());
  } else {
    auto st = ljpeg_decode_with_options(h, s, nullptr, target, false, options);
    if (!st) return std::unexpected(st.error());
  }
  std::vector<uint16_t> out;
  for (uint64_t i = 0; i < target.size(); ++i) out.push_back(target.at(i));
  for (uint64_t y = 0; y < height; ++y) {
    const uint16_t* row = plane.row(y);
    EXPECT_TRUE(std::all_of(row + width, row + plane.pitch(), [](uint16_t v) {
      return v == 0xBEEF;
    })) << y;
  }
  return out;
}

TEST(LjpegDecode, ColumnBandsTakeTheSamplesInRasterOrder) {
  // Streams of one to four components, with a point transform, decoded serially and (the long
  // one) speculatively, into bands whose rows end inside MCUs, bands narrower than an MCU and
  // planes of other shapes than the stream's rows: every sample lands where the bands say.
  struct Case {
    int comps, width, height, pt;
    bool speculative;
  };
  struct Cut {
    uint64_t width, height, count, band, last;
  };
  for (const Case& c : {Case{1, 12, 5, 0, false}, Case{2, 9, 8, 2, false}, Case{3, 10, 4, 0, false},
                        Case{4, 6, 6, 1, false}, Case{2, 1024, 700, 0, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.comps << " components, " << c.width << " × " << c.height);
    auto img =
        random_image(c.width * c.height * c.comps, 14, 11 + c.comps, c.speculative ? 3000 : 40);
    auto entropy = encode_image(img, c.width, c.height, c.comps, 14 - c.pt, 1, 0);
    std::vector<WriterComponent> cs;
    for (int k = 0; k < c.comps; ++k) cs.push_back({static_cast<uint8_t>(k + 1), 1, 1});
    auto s = ljpeg_stream(static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height), 14, 1,
                          static_cast<uint8_t>(c.pt), 0, cs, entropy);
    auto h = parse_ljpeg_header(view_of(s));
    ASSERT_TRUE(h);
    ASSERT_TRUE(ljpeg_decodes_into_runs(*h));
    std::vector<uint16_t> want;
    ASSERT_TRUE(decode(*h, view_of(s), nullptr, want, false));
    const uint64_t row = uint64_t(c.width) * c.comps, rows = c.height;
    std::vector<Cut> cuts{{row, rows, 1, row / 2, row - row / 2},
                          {row, rows, 2, 3, row - 6},
                          {row, rows, row - 1, 1, 1},
                          {row / 2, rows * 2, 1, 1, row / 2 - 1},
                          {row * 2, rows / 2, 3, row / 3, row * 2 - 3 * (row / 3)}};
    for (const Cut& cut : cuts) {
      if (cut.width * cut.height != row * rows) continue;
      SCOPED_TRACE(::testing::Message() << cut.count << " × " << cut.band << " + " << cut.last
                                        << " of " << cut.width << " × " << cut.height);
      tbb::task_arena arena(4);
      std::expected<std::vector<uint16_t>, RawError> got;
      arena.execute([&] {
        got = decode_into_bands(*h, view_of(s), cut.width, cut.height, cut.count, cut.band,
                                cut.last, false, {c.speculative, 4});
      });
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(LjpegDecode, ColumnBandsTakeTheRetrysSamplesAndRefuseOtherStreams) {
  // A writer that follows length-16 codes with 16 bits: the retry's samples go into the bands.
  const int width = 64;
  BitWriter w;
  for (int x = 0; x < 2 * width; ++x) {
    put_diff(w, x % 7 == 3 ? 40000 - 65536 * (x % 2) : (x % 5) - 2, true);
  }
  w.flush();
  auto s = ljpeg_stream(width, 2, 16, 1, 0, 0, {{1, 1, 1}}, w.out);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> want, first_try;
  auto first = decode(*h, view_of(s), nullptr, first_try, false);
  ASSERT_TRUE(first && first->length16_count > 0 && first->leftover_bits >= 8);
  ASSERT_TRUE(decode_with_retry(*h, view_of(s), nullptr, want));
  ASSERT_NE(want, first_try);
  auto got = decode_into_bands(*h, view_of(s), 32, 4, 2, 10, 12, true);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, want);

  // Other predictors and restart intervals predict only in the stream's own layout.
  for (const auto& [predictor, restart] : {std::pair{2, 0}, std::pair{1, 3}}) {
    auto img = random_image(8 * 4, 12, 5, 40);
    auto entropy = encode_image(img, 8, 4, 1, 12, predictor, static_cast<uint16_t>(restart));
    auto other = ljpeg_stream(8, 4, 12, static_cast<uint8_t>(predictor), 0,
                              static_cast<uint16_t>(restart), {{1, 1, 1}}, entropy);
    auto oh = parse_ljpeg_header(view_of(other));
    ASSERT_TRUE(oh);
    EXPECT_FALSE(ljpeg_decodes_into_runs(*oh));
    auto refused = decode_into_bands(*oh, view_of(other), 8, 4, 1, 4, 4, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RawError::unsupported("lossless JPEG into runs"));
  }
}

TEST(LjpegDecode, RefusesAnOutputOfAnotherSize) {
  auto s = simple_stream();
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  EXPECT_EQ(ljpeg_output_size(*h), (LjpegOutputSize{4, 2}));
  auto wrong = testing::plane_of(2, 4);
  auto st = ljpeg_decode(*h, view_of(s), nullptr, wrong.view(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), RawError::corrupt("lossless JPEG output size"));
}

TEST(LjpegDecode, RestartIntervalOfOneRowStartsEveryRowFromInit) {
  const int width = 6, height = 4;
  auto img = random_image(width * height, 12, 9, 100);
  auto entropy = encode_image(img, width, height, 1, 12, 4, width);
  auto s = ljpeg_stream(width, height, 12, 4, 0, width, {{1, 1, 1}}, entropy);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  ASSERT_TRUE(decode(*h, view_of(s), nullptr, out, false));
  EXPECT_EQ(out, img);
}

TEST(LjpegDecode, SubsampledComponentsPredictWithinTheirBlocks) {
  // Y with h = 2, v = 1, then Cb, Cr: MCU = Y Y Cb Cr; predictor 1, all differences 1.
  BitWriter w;
  const int mcus = 3 * 2;
  for (int i = 0; i < mcus * 4; ++i) put_diff(w, 1);
  w.flush();
  auto s = ljpeg_stream(6, 2, 8, 1, 0, 0, {{1, 2, 1}, {2, 1, 1}, {3, 1, 1}}, w.out);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  ASSERT_TRUE(decode(*h, view_of(s), nullptr, out, false));
  ASSERT_EQ(out.size(), 24u);
  // Row 0: Y runs 129,130 | 131,132 | 133,134; Cb and Cr 129, 130, 131.
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 12),
            (std::vector<uint16_t>{129, 130, 129, 129, 131, 132, 130, 130, 133, 134, 131, 131}));
  // Row 1: the first Y from the Y above (129 + 1), the rest from the left.
  EXPECT_EQ(std::vector<uint16_t>(out.begin() + 12, out.begin() + 16),
            (std::vector<uint16_t>{130, 131, 130, 130}));
}

TEST(LjpegDecode, BlockAsOneRowAndAboveFromFirstBlockRow) {
  // One component 2 x 2 per MCU, 2 x 2 MCUs (4 x 4 samples), predictor 1, differences 1.
  BitWriter w;
  for (int i = 0; i < 16; ++i) put_diff(w, 1);
  w.flush();
  auto s = ljpeg_stream(4, 4, 8, 1, 0, 0, {{1, 2, 2}}, w.out);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  ASSERT_TRUE(decode(*h, view_of(s), nullptr, out, false));
  // Block rows: MCU (0,0) = [129 130; 130 131], MCU (1,0) left of r0c0 is (0,1) of MCU 0.
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 8),
            (std::vector<uint16_t>{129, 130, 130, 131, 131, 132, 132, 133}));
  // Next MCU row: r0c0 from (b - 1, 0) above = 130 + 1.
  EXPECT_EQ(out[8], 131);
  h->above_from_first_block_row = true;  // from (0, 0) above instead
  ASSERT_TRUE(decode(*h, view_of(s), nullptr, out, false));
  EXPECT_EQ(out[8], 130);
  h->above_from_first_block_row = false;
  h->block_as_one_row = true;  // each MCU is one row of 4
  ASSERT_TRUE(decode(*h, view_of(s), nullptr, out, false));
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 9),
            (std::vector<uint16_t>{129, 130, 131, 132, 133, 134, 135, 136, 130}));
}

TEST(LjpegDecode, ColumnBandsCountTheLength16Differences) {
  // Differences of 32768 at the first MCU of rows (which the walk down the first column
  // predicts), inside rows and last: the bands count as many as a plane does.
  const int width = 8, comps = 2, height = 3;
  const std::vector<int> at = {0, 1, 16, 21, 30, 47};
  BitWriter w;
  for (int i = 0; i < width * comps * height; ++i) {
    put_diff(w, std::find(at.begin(), at.end(), i) != at.end() ? 32768 : i % 3 - 1);
  }
  w.flush();
  auto s = ljpeg_stream(width, height, 16, 1, 0, 0, {{1, 1, 1}, {2, 1, 1}}, w.out);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  auto plane = decode(*h, view_of(s), nullptr, out, false);
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->length16_count, at.size());
  auto bands = std::move(base::Plane<uint16_t>::create(width * comps, height).value());
  auto got = ljpeg_decode(*h, view_of(s), nullptr,
                          SampleTarget::column_bands(bands.view(), 2, 5, 6), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length16_count, at.size());
}

TEST(LjpegDecode, Length16DifferencesAndTheRetry) {
  // Precision 16: a difference of 32768 codes as length 16 without extra bits.
  {
    BitWriter w;
    put_diff(w, 32768);
    for (int i = 0; i < 3; ++i) put_diff(w, 0);
    w.flush();
    auto s = ljpeg_stream(4, 1, 16, 1, 0, 0, {{1, 1, 1}}, w.out);
    auto h = parse_ljpeg_header(view_of(s));
    ASSERT_TRUE(h);
    std::vector<uint16_t> out;
    auto st = decode(*h, view_of(s), nullptr, out, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->length16_count, 1u);  // counted after the entropy pass
    EXPECT_EQ(out[0], 0);               // 32768 + 32768 wraps to 0
    EXPECT_LT(st->leftover_bits, 8u);
  }
  // A writer that follows length-16 codes with 16 bits: the first decode misreads, the retry
  // with long16 decodes cleanly and its samples are kept.
  const int width = 64;
  BitWriter w;
  std::vector<uint16_t> expect;
  int32_t prev = 32768;
  for (int x = 0; x < width; ++x) {
    const int32_t d = x % 7 == 3 ? 40000 - 65536 * (x % 2) : (x % 5) - 2;
    put_diff(w, d, true);
    prev = (prev + d) & 0xFFFF;
    expect.push_back(static_cast<uint16_t>(prev));
  }
  w.flush();
  auto s = ljpeg_stream(width, 1, 16, 1, 0, 0, {{1, 1, 1}}, w.out);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  auto first = decode(*h, view_of(s), nullptr, out, false);
  ASSERT_TRUE(!first || first->length16_count > 0);
  ASSERT_TRUE(decode_with_retry(*h, view_of(s), nullptr, out));
  EXPECT_EQ(out, expect);
}

TEST(LjpegDecode, GarbageAfterTheLastCodeIsCountedNotAnError) {
  BitWriter w;
  for (int i = 0; i < 8; ++i) put_diff(w, 0);
  w.flush();
  w.out.insert(w.out.end(), {0x12, 0x34, 0xFF, 0x00});
  auto s = ljpeg_stream(4, 2, 12, 1, 0, 0, {{1, 1, 1}}, w.out);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  auto st = decode(*h, view_of(s), nullptr, out, false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->leftover_bits, 24u);  // 12 34 and the stuffed FF 00 as one byte
  EXPECT_TRUE(decode_with_retry(*h, view_of(s), nullptr, out));
  EXPECT_EQ(out, std::vector<uint16_t>(8, 2048));
}

TEST(LjpegDecode, TruncatedDataOverrunsAndEmptyImageFails) {
  BitWriter w;
  for (int i = 0; i < 8; ++i) put_diff(w, 1000);
  w.flush();
  auto s = ljpeg_stream(4, 2, 12, 1, 0, 0, {{1, 1, 1}}, w.out, false);
  s.resize(s.size() - 3);
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  std::vector<uint16_t> out;
  auto st = decode(*h, view_of(s), nullptr, out, false);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->overrun);
  h->width = 0;
  auto e = decode(*h, view_of(s), nullptr, out, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("empty image"));
}

TEST(LjpegDecode, CancelledBeforeTheFirstSample) {
  auto s = simple_stream();
  auto h = parse_ljpeg_header(view_of(s));
  ASSERT_TRUE(h);
  CancelFlag flag;
  flag.cancel();
  std::vector<uint16_t> out;
  auto st = decode(*h, view_of(s), &flag, out, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, RawErrorKind::kCancelled);
}

// ---------------------------------------------------------------------------------------------
// Speculative decoding gives the serial result, bit for bit

// The EOS 30D raw strip (rawtran-doc), its header and its serial decode.
struct RealStrip {
  std::vector<uint8_t> file;
  base::ByteView view;
  LjpegHeader header;
  std::vector<uint16_t> serial;
  LjpegDecodeStats stats;
};

// Fails the test when the strip does not decode; nothing when the package is not installed.
std::optional<RealStrip> real_strip() {
  auto file = load_eos30d();
  if (!file) return std::nullopt;
  RealStrip r;
  r.file = std::move(*file);
  auto strip = locate_cr2_strip(r.file);
  EXPECT_TRUE(strip);
  if (!strip) return std::nullopt;
  r.view = base::ByteView(r.file.data() + strip->offset, strip->length);
  auto h = parse_ljpeg_header(r.view);
  EXPECT_TRUE(h);
  if (!h) return std::nullopt;
  r.header = *h;
  auto a = decode_with_options(r.header, r.view, nullptr, r.serial, false, {false, 0});
  EXPECT_TRUE(a);
  if (!a) return std::nullopt;
  r.stats = *a;
  return r;
}

TEST(LjpegSpeculative, PlanKeepsTheDifferencesAheadOfTheJoinUnderTheirBudget) {
  // Stream bytes, samples, phases, threads: a 24-megapixel NEF, an 8-megapixel CR2 of two and of
  // four phases, on many threads and on few, and a stream just long enough.
  struct Case {
    uint64_t bytes, total, period, threads;
  };
  for (const Case& c : {Case{27'000'000, 24'264'720, 1, 15}, Case{7'800'000, 8'486'560, 2, 15},
                        Case{7'800'000, 8'486'560, 4, 15}, Case{27'000'000, 24'264'720, 1, 32},
                        Case{27'000'000, 24'264'720, 4, 2}, Case{600'000, 600'000, 1, 2}}) {
    const SpeculativePlan plan = speculative_plan(c.bytes, c.total, c.period, c.threads);
    SCOPED_TRACE(::testing::Message() << c.bytes << " " << c.period << " " << c.threads);
    EXPECT_GE(plan.chunk_bytes, kSpeculativeMinChunk);
    // At least as many chunks as the threads could want ahead, every thread at work.
    EXPECT_GE(c.bytes / plan.chunk_bytes,
              std::min<uint64_t>(plan.ahead, c.bytes / kSpeculativeMinChunk));
    EXPECT_GE(plan.ahead, c.threads + 1);
    EXPECT_LE(plan.ahead, kSpeculativeChunksAhead * c.threads);
    // Over the budget only with the smallest chunks and the fewest of them ahead.
    if (plan.held > kSpeculativeHeldBytes) {
      EXPECT_EQ(plan.chunk_bytes, kSpeculativeMinChunk);
      EXPECT_EQ(plan.ahead, c.threads + 1);
    }
    // The chunks' runs hold what the plan says: a run's share of the samples, one run a phase.
    EXPECT_GE(plan.held, plan.ahead * 2 * c.period * c.total / c.bytes * plan.chunk_bytes);
  }
  // The many-threaded NEF keeps under the budget.
  EXPECT_LE(speculative_plan(27'000'000, 24'264'720, 1, 15).held, kSpeculativeHeldBytes);
  // A short stream on two threads is cut as before: eight chunks a thread, two a thread ahead.
  const SpeculativePlan small = speculative_plan(1'200'000, 1'200'000, 1, 2);
  EXPECT_EQ(small.chunk_bytes, 75'000u);
  EXPECT_EQ(small.ahead, 4u);
}

TEST(LjpegSpeculative, RealCanonStripEqualsSerial) {
  const auto real = real_strip();
  if (!real) GTEST_SKIP() << "rawtran-doc is not installed";
  const LjpegHeader* h = &real->header;
  const base::ByteView v = real->view;
  const std::vector<uint16_t>& serial = real->serial;
  const LjpegDecodeStats* a = &real->stats;
  std::vector<uint16_t> spec;
  for (int threads : {2, 15}) {
    tbb::task_arena arena(threads);
    std::expected<LjpegDecodeStats, RawError> b;
    arena.execute([&] {
      b = decode_with_options(*h, v, nullptr, spec, false, {true, size_t(threads)});
    });
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->speculative);
    EXPECT_EQ(spec, serial) << threads;
    EXPECT_EQ(b->leftover_bits, a->leftover_bits);
    EXPECT_FALSE(b->overrun);
  }
}

TEST(LjpegSpeculative, CancelledWhileTheChunksAreUnderWay) {
  // Cancelled before the decode and from another thread while its chunks are under way: the
  // decode ends, cancelled or whole.
  const auto real = real_strip();
  if (!real) GTEST_SKIP() << "rawtran-doc is not installed";
  std::vector<uint16_t> spec;
  for (const int delay_us : {-1, 0, 300, 1000, 3000}) {
    tbb::task_arena arena(4);
    CancelFlag flag;
    if (delay_us < 0) flag.cancel();
    std::thread canceller([&] {
      if (delay_us < 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      flag.cancel();
    });
    std::expected<LjpegDecodeStats, RawError> b;
    arena.execute([&] {
      b = decode_with_options(real->header, real->view, &flag, spec, false, {true, 4});
    });
    canceller.join();
    if (b) {
      EXPECT_EQ(spec, real->serial) << delay_us;
    } else {
      EXPECT_EQ(b.error().kind, RawErrorKind::kCancelled) << delay_us;
    }
  }
}

TEST(LjpegSpeculative, EqualsSerialOnManyStreamsAndThreadCounts) {
  struct Stream {
    int comps;
    int smooth;
    bool two_tables;
    int precision;
  };
  const std::vector<Stream> streams{{1, 3, false, 12}, {2, 40, false, 14},  {2, 400, true, 14},
                                    {4, 5, false, 12}, {3, 2000, true, 16}, {1, 0, false, 8}};
  uint32_t seed = 1;
  for (const auto& st : streams) {
    // Enough samples for more than 524,288 bytes of entropy data.
    const int width = 1024 * 4 / st.comps;
    int height = 64;
    std::vector<uint16_t> img;
    std::vector<uint8_t> entropy;
    do {
      height *= 2;
      img = random_image(width * height * st.comps, st.precision, seed, st.smooth);
      entropy = encode_image(img, width, height, st.comps, st.precision, 1, 0, st.two_tables);
    } while (entropy.size() < 600000);
    ++seed;
    std::vector<WriterComponent> cs;
    for (int c = 0; c < st.comps; ++c) cs.push_back({static_cast<uint8_t>(c + 1), 1, 1});
    // Some streams end without EOI, with trailing garbage, or truncated.
    for (int tail = 0; tail < 3; ++tail) {
      auto ent = entropy;
      if (tail == 1) ent.insert(ent.end(), {0x55, 0xAA, 0x12});
      if (tail == 2) ent.resize(ent.size() - 1000);
      auto s = ljpeg_stream(static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                            st.precision, 1, 0, 0, cs, ent, tail != 0, st.two_tables);
      auto h = parse_ljpeg_header(view_of(s));
      ASSERT_TRUE(h);
      std::vector<uint16_t> serial;
      auto ser = decode_with_options(*h, view_of(s), nullptr, serial, false, {false, 0});
      ASSERT_TRUE(ser);
      if (tail == 0) {
        EXPECT_EQ(serial, img);
      }
#if defined(TREVANOKE_DEBUG_CHECKS)
      const std::vector<int> thread_counts{2, 15};  // sanitizer builds: fewer, slower runs
#else
      const std::vector<int> thread_counts{2, 3, 15, 32};
#endif
      for (int threads : thread_counts) {
        tbb::task_arena arena(std::min(threads, 15));
        std::vector<uint16_t> spec;
        std::expected<LjpegDecodeStats, RawError> sp;
        arena.execute([&] {
          sp = decode_with_options(*h, view_of(s), nullptr, spec, false, {true, size_t(threads)});
        });
        ASSERT_TRUE(sp);
        EXPECT_TRUE(sp->speculative);
        ASSERT_EQ(spec, serial) << "stream comps " << st.comps << " tail " << tail << " threads "
                                << threads;
        EXPECT_EQ(sp->leftover_bits, ser->leftover_bits) << tail << " " << threads;
        EXPECT_EQ(sp->overrun, ser->overrun);
        EXPECT_EQ(sp->length16_count, ser->length16_count);
      }
      if (tail == 0 && st.comps == 1) {
        // A cancel flag already set stops the chunk tasks: Cancelled, no join.
        CancelFlag flag;
        flag.cancel();
        tbb::task_arena arena(4);
        std::vector<uint16_t> spec;
        std::expected<LjpegDecodeStats, RawError> sp;
        arena.execute([&] {
          sp = decode_with_options(*h, view_of(s), &flag, spec, false, {true, 4});
        });
        ASSERT_FALSE(sp);
        EXPECT_EQ(sp.error().kind, RawErrorKind::kCancelled);
      }
    }
  }
}

}  // namespace
}  // namespace trevanoke::raw
