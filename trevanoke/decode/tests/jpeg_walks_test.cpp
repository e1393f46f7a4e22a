// The readers that walk a JPEG's header segments (the raw containers' EXIF block, the metadata
// container's EXIF search and segment walk, a preview's own orientation and frame size, the gain
// map's segment list), all on the one segment iterator, over a real photograph (mate-backgrounds'
// Wood.jpg, given orientation 6 by exiftool) cut short at every place that matters, and with fill
// bytes before its markers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/gain_map.h"
#include "trevanoke/interop/exif_container.h"
#include "trevanoke/raw/containers/shared_readers.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWood = "/usr/share/backgrounds/mate/nature/Wood.jpg";

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Wood.jpg with its orientation set to 6 by exiftool; empty without either.
const std::vector<uint8_t>& turned_wood() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out;
    if (!fs::exists(kWood)) return out;
    const fs::path copy =
        fs::temp_directory_path() / ("pelquora-walks-" + std::to_string(::getpid()) + ".jpg");
    const std::string cmd = "exiftool -q -n -Orientation=6 -o '" + copy.string() + "' '" +
                            std::string(kWood) + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return out;
    std::ifstream in(copy, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(copy);
    return out;
  }();
  return bytes;
}

// Where each header segment of a stream starts and ends, up to its scan.
struct Layout {
  std::size_t exif_end = 0;  // the end of the EXIF APP1 segment
  std::size_t frame_at = 0;  // the SOF marker's offset
  std::size_t scan_at = 0;   // the SOS marker's offset
  std::set<std::size_t> edges;
};

Layout layout_of(base::ByteView jpeg) {
  Layout out;
  base::JpegSegmentReader segments(jpeg);
  for (auto s = segments.next(); s; s = segments.next()) {
    out.edges.insert(s->offset);
    out.edges.insert(s->end);
    if (s->marker == 0xE1 && s->payload.starts_with(std::string_view("Exif\0\0", 6)))
      out.exif_end = s->end;
    if (s->marker == 0xC0) out.frame_at = s->offset;
    if (s->marker == base::kJpegSos) {
      out.scan_at = s->offset;
      break;
    }
  }
  return out;
}

struct Answers {
  std::optional<std::pair<uint64_t, uint64_t>> exif_block;
  std::optional<uint64_t> container_exif;  // the TIFF offset the metadata container finds
  interop::JpegWalk walk = interop::JpegWalk::kDamaged;
  std::optional<uint32_t> orientation;
  std::optional<std::pair<uint32_t, uint32_t>> frame;
  bool gain_map_segments = false;
};

Answers answers_of(base::ByteView jpeg) {
  Answers a;
  a.exif_block = raw::find_jpeg_exif_block(jpeg, 0, jpeg.size());
  tiff::BufferSource source(jpeg);
  if (auto span = interop::find_jpeg_exif(source, 0, jpeg.size())) a.container_exif = span->offset;
  a.walk =
      interop::walk_jpeg_segments(jpeg, [](uint8_t, std::size_t, std::size_t) { return true; });
  a.orientation = jpeg_own_orientation(jpeg);
  a.frame = jpeg_frame_size(jpeg, 0, jpeg.size());
  a.gain_map_segments = list_jpeg_segments(jpeg, 0, jpeg.size()).has_value();
  return a;
}

TEST(JpegWalks, ARealJpegCutShortGivesWhatItsBytesHoldAndNoMore) {
  const std::vector<uint8_t>& jpeg = turned_wood();
  if (jpeg.empty()) GTEST_SKIP() << "mate-backgrounds or exiftool is not installed";
  const Layout layout = layout_of(view_of(jpeg));
  ASSERT_GT(layout.exif_end, 0u);
  ASSERT_GT(layout.scan_at, layout.frame_at);

  const Answers whole = answers_of(view_of(jpeg));
  ASSERT_TRUE(whole.exif_block);
  ASSERT_TRUE(whole.container_exif);
  EXPECT_EQ(whole.exif_block->first, *whole.container_exif);
  EXPECT_EQ(whole.exif_block->second, layout.exif_end);
  EXPECT_EQ(whole.walk, interop::JpegWalk::kEnded);
  EXPECT_EQ(whole.orientation, 6u);
  ASSERT_TRUE(whole.frame);
  EXPECT_EQ(*whole.frame, std::make_pair(2560u, 1920u));
  EXPECT_TRUE(whole.gain_map_segments);

  // Every byte of the first 64, a few bytes either side of each segment's edges, and a stride.
  std::set<std::size_t> cuts;
  for (std::size_t n = 0; n < 64; ++n) cuts.insert(n);
  for (std::size_t e : layout.edges) {
    for (std::size_t n = e > 6 ? e - 6 : 0; n <= e + 6; ++n) cuts.insert(n);
  }
  for (std::size_t n = 0; n < layout.scan_at + 64; n += 97) cuts.insert(n);
  for (std::size_t n : cuts) {
    if (n >= jpeg.size()) continue;
    SCOPED_TRACE(n);
    // Each cut is a copy of its own, so that a read past it is a read past the allocation.
    const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(n));
    const Answers a = answers_of(view_of(cut));
    // The EXIF block's place is known once its segment's head is there; it may run past the cut.
    if (a.exif_block) {
      EXPECT_EQ(*a.exif_block, *whole.exif_block);
    }
    if (a.container_exif) {
      EXPECT_EQ(*a.container_exif, *whole.container_exif);
    }
    // The orientation only from a whole EXIF segment; the frame size from the SOF's first bytes.
    if (n >= layout.exif_end) {
      EXPECT_EQ(a.orientation, 6u);
    } else {
      EXPECT_FALSE(a.orientation);
    }
    if (n >= layout.frame_at + 9) {
      EXPECT_EQ(a.frame, whole.frame);
    } else {
      EXPECT_FALSE(a.frame);
    }
    // A walk cut before its scan marker runs out of data (or, cut inside the SOI, is no JPEG);
    // the gain map's list wants every segment before it whole.
    if (n < layout.scan_at + 2) {
      EXPECT_NE(a.walk, interop::JpegWalk::kEnded);
      EXPECT_FALSE(a.gain_map_segments);
    }
  }
}

// A marker may follow any number of 0xFF fill bytes. The raw containers' EXIF search read the
// first fill byte as the marker and the marker as its length, and lost the block.
TEST(JpegWalks, FillBytesBeforeMarkersAreSkippedByEveryWalk) {
  const std::vector<uint8_t>& jpeg = turned_wood();
  if (jpeg.empty()) GTEST_SKIP() << "mate-backgrounds or exiftool is not installed";
  const Layout layout = layout_of(view_of(jpeg));
  std::vector<uint8_t> filled;
  // Three fill bytes before every header marker after the SOI.
  for (std::size_t i = 0; i < jpeg.size(); ++i) {
    if (i >= 2 && i < layout.scan_at && layout.edges.contains(i) && jpeg[i] == 0xFF) {
      filled.insert(filled.end(), {0xFF, 0xFF, 0xFF});
    }
    filled.push_back(jpeg[i]);
  }
  const Answers whole = answers_of(view_of(jpeg));
  const Answers a = answers_of(view_of(filled));
  ASSERT_TRUE(a.exif_block);
  EXPECT_EQ(a.exif_block->first, whole.exif_block->first + 3);
  EXPECT_EQ(a.container_exif, *whole.container_exif + 3);
  EXPECT_EQ(a.walk, interop::JpegWalk::kEnded);
  EXPECT_EQ(a.orientation, 6u);
  EXPECT_EQ(a.frame, whole.frame);
  EXPECT_TRUE(a.gain_map_segments);
}

}  // namespace
}  // namespace trevanoke::decode
