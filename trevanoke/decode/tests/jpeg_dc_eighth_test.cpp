// The eighth of a progressive JPEG read from its DC scans alone, against djpeg's 1/8 decode of
// the whole stream: cjpeg's progressive streams of every sampling whose 1/8 transforms are 1 × 1
// (4:4:4, 4:2:2, 4:4:0, grey), with restart intervals of rows and of single MCUs, and the real
// progressive photos of mate-backgrounds; streams it must leave to libjpeg; JPEG files read for
// a long edge without the scans its decode does not read.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/decode/jpeg_dc_eighth.h"
#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode {
namespace {

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The frame as its SOF gives it (the tests' streams are JFIF: three components are YCbCr).
DcFrame frame_of(const std::vector<uint8_t>& stream) {
  base::JpegSegmentReader reader(view_of(stream));
  while (auto segment = reader.next()) {
    if (segment->marker != 0xC2 && segment->marker != 0xC0) continue;
    auto header = base::read_jpeg_frame_header(segment->payload).value();
    DcFrame frame{header.width, header.height, header.count == 3, {}};
    for (std::size_t k = 0; k < header.count; ++k) {
      const auto c = header.component(k);
      frame.components.push_back({c.id, c.h, c.v, c.quant_slot});
    }
    return frame;
  }
  return {};
}

// The pixels of the 8-bit PPM djpeg writes.
std::vector<uint8_t> ppm_pixels(const std::vector<uint8_t>& file, uint32_t& width,
                                uint32_t& height) {
  std::size_t at = 2;
  auto number = [&] {
    while (at < file.size() && !std::isdigit(file[at])) ++at;
    uint32_t v = 0;
    while (at < file.size() && std::isdigit(file[at])) v = v * 10 + (file[at++] - '0');
    return v;
  };
  width = number();
  height = number();
  number();
  ++at;
  return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
}

class DcEighthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_exists("cjpeg") || !testing::tool_exists("djpeg")) {
      GTEST_SKIP() << "cjpeg or djpeg missing";
    }
    dir_ = testing::scratch_folder("dc-eighth");
    // 1001 × 603: sides that fill neither whole blocks nor whole MCUs; gradients, an edge and
    // a ripple, so that every block's DC differs from its neighbours'.
    std::string ppm = "P6\n1001 603\n255\n";
    for (int y = 0; y < 603; ++y) {
      for (int x = 0; x < 1001; ++x) {
        ppm += static_cast<char>(x * 255 / 1000);
        ppm += static_cast<char>((y * 255 / 602 + (x * y) % 37) & 255);
        ppm += static_cast<char>(x < 500 ? 30 : 225);
      }
    }
    std::ofstream(dir_ / "in.ppm", std::ios::binary) << ppm;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path encode(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {"cjpeg"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((dir_ / "in.ppm").string());
    const auto file = dir_ / (name + ".jpg");
    EXPECT_EQ(testing::run_tool(args, file.string()), 0);
    return file;
  }

  std::vector<uint8_t> djpeg_eighth(const std::filesystem::path& file, uint32_t& w, uint32_t& h) {
    const auto out = dir_ / "reference.ppm";
    // A corrupt stream ends with status 2 (warnings) and still writes its image.
    const int rc = testing::run_tool(
        {"djpeg", "-scale", "1/8", "-dct", "int", "-rgb", file.string()}, out.string());
    EXPECT_TRUE(rc == 0 || rc == 2);
    return ppm_pixels(testing::read_file(out), w, h);
  }

  std::filesystem::path dir_;
};

TEST_F(DcEighthFixture, GivesDjpegsEighthOfEverySamplingItReads) {
  struct Case {
    std::string name;
    std::vector<std::string> cjpeg;  // empty: the real file as it is
    std::filesystem::path file;
  };
  std::vector<Case> cases = {
      {"444", {"-progressive", "-sample", "1x1"}, {}},
      {"422", {"-progressive", "-sample", "2x1", "-quality", "97"}, {}},
      {"440", {"-progressive", "-sample", "1x2", "-quality", "60"}, {}},
      {"grey", {"-progressive", "-grayscale"}, {}},
      {"restart-rows", {"-progressive", "-sample", "2x1", "-restart", "1"}, {}},
      {"restart-mcus", {"-progressive", "-sample", "1x1", "-restart", "3B"}, {}},
  };
  for (const char* real : {"/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg",
                           "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"}) {
    if (std::filesystem::exists(real)) cases.push_back({real, {}, real});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cjpeg.empty()) c.file = encode(c.name, c.cjpeg);
    const std::vector<uint8_t> stream = testing::read_file(c.file);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> reference = djpeg_eighth(c.file, w, h);
    auto ours = decode_dc_eighth(view_of(stream), frame_of(stream));
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->width, w);
    EXPECT_EQ(ours->height, h);
    EXPECT_TRUE(ours->rgb == reference);
    // The preview decode takes this path and gives the same bytes.
    auto preview = decode_preview_jpeg_interleaved(view_of(stream), 8);
    ASSERT_TRUE(preview.has_value());
    EXPECT_TRUE(preview->rgb == reference);
  }
}

// The AC scans are skipped unread: a stream whose AC data is overwritten gives the same image.
// A DC scan whose data is damaged, cut short or whose restart markers are out of turn is left
// to libjpeg, and the preview decode still gives djpeg's image.
TEST_F(DcEighthFixture, SkipsAcDataAndLeavesDamagedDcScansToLibjpeg) {
  const auto file = encode("restarts", {"-progressive", "-sample", "2x1", "-restart", "2"});
  const std::vector<uint8_t> stream = testing::read_file(file);
  const DcFrame frame = frame_of(stream);
  const auto clean = decode_dc_eighth(view_of(stream), frame).value();
  // The scans' entropy-coded ranges.
  struct Range {
    std::size_t begin, end;
    bool dc;
  };
  std::vector<Range> scans;
  base::JpegSegmentReader reader(view_of(stream));
  while (auto segment = reader.next()) {
    if (segment->marker == base::kJpegEoi) break;
    if (segment->marker != base::kJpegSos) continue;
    const auto header = base::read_jpeg_scan_header(segment->payload).value();
    const std::size_t end = base::jpeg_entropy_data_end(view_of(stream), segment->end);
    scans.push_back({segment->end, end, header.spectral_start() == 0});
    reader.seek(end);
  }
  ASSERT_GE(scans.size(), 4u);

  std::vector<uint8_t> ac_wiped = stream;
  for (const Range& r : scans) {
    if (r.dc) continue;
    for (std::size_t i = r.begin; i < r.end; ++i) {
      if (ac_wiped[i] != 0xFF && (i == 0 || ac_wiped[i - 1] != 0xFF)) ac_wiped[i] = 0x5A;
    }
  }
  auto wiped = decode_dc_eighth(view_of(ac_wiped), frame);
  ASSERT_TRUE(wiped.has_value());
  EXPECT_TRUE(wiped->rgb == clean.rgb);

  const Range first_dc = scans.front();
  ASSERT_TRUE(first_dc.dc);
  const auto write = [&](const std::vector<uint8_t>& bytes) {
    const auto path = dir_ / "damaged.jpg";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  // Restart marker 0 renumbered 5: libjpeg resynchronises with a warning.
  std::vector<uint8_t> renumbered = stream;
  for (std::size_t i = first_dc.begin; i + 1 < first_dc.end; ++i) {
    if (renumbered[i] == 0xFF && renumbered[i + 1] == 0xD0) {
      renumbered[i + 1] = 0xD5;
      break;
    }
  }
  ASSERT_NE(renumbered, stream);
  // Ones from the middle of an interval of the first DC scan to its restart marker: sixteen
  // ones in a row begin no code of any table.
  std::vector<uint8_t> ones = stream;
  std::size_t at = (first_dc.begin + first_dc.end) / 2;
  std::size_t marker = at;
  while (marker + 1 < first_dc.end &&
         !(ones[marker] == 0xFF && ones[marker + 1] >= 0xD0 && ones[marker + 1] <= 0xD7)) {
    ++marker;
  }
  ASSERT_GT(marker, at + 8);
  for (; at + 1 < marker; at += 2) {
    ones[at] = 0xFF;
    ones[at + 1] = 0x00;
  }
  for (const auto* damaged : {&renumbered, &ones}) {
    EXPECT_FALSE(decode_dc_eighth(view_of(*damaged), frame).has_value());
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> reference = djpeg_eighth(write(*damaged), w, h);
    auto preview = decode_preview_jpeg_interleaved(view_of(*damaged), 8);
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    EXPECT_TRUE(preview->rgb == reference);
  }
  // A stream cut inside a scan.
  const std::vector<uint8_t> cut(stream.begin(),
                                 stream.begin() + static_cast<std::ptrdiff_t>(first_dc.end - 40));
  EXPECT_FALSE(decode_dc_eighth(view_of(cut), frame).has_value());
}

// A JPEG file read for a long edge holds only the scans its decode at that reduction reads, and
// decodes as the whole file does: progressive files at 1/8 without the AC scans of their 1 × 1
// components (4:2:0 chroma keeps its own), everything else whole.
TEST_F(DcEighthFixture, FileReadForALongEdgeHoldsOnlyTheScansItsDecodeReads) {
  struct Case {
    std::string name;
    std::vector<std::string> cjpeg;
    std::filesystem::path file;
    bool shrinks;  // at 1/8
  };
  std::vector<Case> cases = {
      {"422", {"-progressive", "-sample", "2x1"}, {}, true},
      {"420", {"-progressive"}, {}, true},
      {"grey-restarts", {"-progressive", "-grayscale", "-restart", "2"}, {}, true},
      {"baseline", {"-quality", "90"}, {}, false},
  };
  for (const char* real : {"/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg",
                           "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"}) {
    if (std::filesystem::exists(real)) cases.push_back({real, {}, real, true});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cjpeg.empty()) c.file = encode(c.name, c.cjpeg);
    const std::vector<uint8_t> whole = testing::read_file(c.file);
    const auto frame = jpeg_frame_size(view_of(whole), 0, whole.size()).value();
    const uint32_t eighth_edge = (std::max(frame.first, frame.second) + 7) / 8;
    // The full size (0) of the real photos only costs time.
    for (const uint32_t long_edge : {eighth_edge - 2, eighth_edge * 3, 0u}) {
      if (long_edge == 0 && c.cjpeg.empty()) continue;
      SCOPED_TRACE(long_edge);
      const uint32_t reduction =
          preview_reduction_for_long_edge(frame.first, frame.second, long_edge);
      auto reference = decode_preview_jpeg_interleaved(view_of(whole), reduction);
      ASSERT_TRUE(reference.has_value());
      // The smallest window puts its ends inside segments and kept and skipped scans alike.
      std::optional<std::vector<uint8_t>> first;
      for (const std::size_t window : {kJpegReadWindowBytes, std::size_t{65539}}) {
        auto read = read_jpeg_for_long_edge(c.file, long_edge, window);
        ASSERT_TRUE(read.has_value());
        const std::vector<uint8_t>& bytes = **read;
        if (reduction == 8 && c.shrinks) {
          EXPECT_LT(bytes.size() * 4, whole.size() * 3);
        } else {
          EXPECT_TRUE(bytes == whole);
        }
        if (first) {
          EXPECT_TRUE(bytes == *first);
          continue;
        }
        first = bytes;
        auto ours = decode_preview_jpeg_interleaved(view_of(bytes), reduction);
        ASSERT_TRUE(ours.has_value());
        EXPECT_TRUE(ours->rgb == reference->rgb);
      }
    }
  }
  // The first window of the smallest size ends on a 0xFF: a comment segment before the frame
  // moves it to the window's last byte. What is read is the stream without AC scans, to the byte.
  const std::vector<uint8_t> file =
      testing::read_file(encode("pad", {"-progressive", "-sample", "2x1", "-quality", "98"}));
  const uint8_t all[] = {1, 2, 3};
  const std::vector<uint8_t> without_ac = progressive_scans_without_ac(view_of(file), all).value();
  // A stuffed byte of the first scan (DC, kept), its end, and the end of the second (AC,
  // skipped), each followed by a table segment.
  std::size_t stuffed = 0, dc_end = 0, ac_end = 0;
  {
    base::JpegSegmentReader reader(view_of(file));
    while (auto segment = reader.next()) {
      if (segment->marker != base::kJpegSos) continue;
      const std::size_t end = base::jpeg_entropy_data_end(view_of(file), segment->end);
      if (dc_end == 0) {
        dc_end = end;
        for (std::size_t i = segment->end; i + 1 < end && stuffed == 0; ++i) {
          if (file[i] == 0xFF && file[i + 1] == 0x00) stuffed = i;
        }
      } else {
        ac_end = end;
        break;
      }
      reader.seek(end);
    }
  }
  ASSERT_GT(stuffed, 0u);
  ASSERT_EQ(file[ac_end + 1], base::kJpegDht);
  constexpr std::size_t kWindow = 65539;
  for (const std::size_t at : {stuffed, dc_end, ac_end}) {
    SCOPED_TRACE(at);
    // A comment segment of `length` moves every byte after the SOI by length + 2.
    const std::size_t length = kWindow - 1 - at - 2;
    ASSERT_TRUE(length >= 2 && length <= 65535);
    std::vector<uint8_t> padded = {0xFF,
                                   0xD8,
                                   0xFF,
                                   0xFE,
                                   static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length & 0xFF)};
    padded.resize(2 + 2 + length, 0x20);
    const std::size_t prefix = padded.size();
    padded.insert(padded.end(), file.begin() + 2, file.end());
    ASSERT_EQ(padded[kWindow - 1], 0xFF);
    const auto path = dir_ / "padded.jpg";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(padded.data()),
               static_cast<std::streamsize>(padded.size()));
    auto read = read_jpeg_for_long_edge(path, 40, kWindow);
    ASSERT_TRUE(read.has_value());
    std::vector<uint8_t> expected(padded.begin(), padded.begin() + prefix);
    expected.insert(expected.end(), without_ac.begin() + 2, without_ac.end());
    EXPECT_TRUE(**read == expected);
  }
  // A progressive file cut inside its scans is read whole, and fails as the whole file fails.
  const std::vector<uint8_t> stream = testing::read_file(encode("cut", {"-progressive"}));
  const auto cut_path = dir_ / "cut-short.jpg";
  std::ofstream(cut_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size() * 2 / 3));
  auto cut = read_jpeg_for_long_edge(cut_path, 40);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ((*cut)->size(), stream.size() * 2 / 3);
  // Not a JPEG, or no file: nothing.
  EXPECT_FALSE(read_jpeg_for_long_edge(dir_ / "in.ppm", 40).has_value());
  EXPECT_FALSE(read_jpeg_for_long_edge(dir_ / "missing.jpg", 40).has_value());
}

}  // namespace
}  // namespace trevanoke::decode
