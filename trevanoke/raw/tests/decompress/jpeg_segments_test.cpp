/*
 * Checks how JPEG streams are cut into segments, on a real stream and on short byte sequences
 * whose offsets can be counted by hand. A JpegSegmentReader works on the caller's bytes and keeps
 * a position, which moves on as next() or next_partial() hands out a segment. Entropy data is not
 * made of segments, so after SOS the walk asks jpeg_entropy_data_end() where the data stops and
 * seeks there before reading on. Other tests give bare payloads, without marker or length, to the
 * DHT walk and to the frame and scan header readers. The last test runs whole decoders over
 * streams with extra markers.
 */
#include "trevanoke/raw/decompressors/jpeg_segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trevanoke/raw/decompressors/dct_jpeg.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/tests/decompress/ljpeg_writer.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

// The view points into the vector's own storage, as the payload address check in the first test
// relies on, so the vector must outlive the view and every reader built on it.
base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The path is relative, so the tests must run from the directory that holds trevanoke/. A file
// that can't be opened records a failure but does not stop the test: the caller then gets an empty
// vector.
std::vector<uint8_t> read_fixture(const std::string& name) {
  std::ifstream in("trevanoke/raw/tests/decompress/data/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A cjpeg stream walked end to end: its headers, the scan, the entropy data and the EOI.
TEST(JpegSegments, WalksARealStreamToItsEnd) {
  const auto jpg = read_fixture("restart.jpg");
  // Without a start offset the reader begins behind SOI, which is why the first marker expected
  // below is 0xE0. The hand-made sequences have no SOI and pass 0 instead.
  JpegSegmentReader segments(view_of(jpg));
  std::vector<uint8_t> markers;
  for (;;) {
    auto seg = segments.next();
    ASSERT_TRUE(seg) << "at " << segments.position();
    markers.push_back(seg->marker);
    // The payload is the stream's own bytes, after the marker and its length.
    if (!jpeg_standalone_marker(seg->marker)) {
      // The offset is that of the 0xFF right before the marker code, so two marker bytes and two
      // length bytes come before the payload.
      EXPECT_EQ(seg->payload.data(), jpg.data() + seg->offset + 4);
      EXPECT_EQ(seg->end, seg->offset + 4 + seg->payload.size());
    }
    // The reader stands at the first entropy-coded byte after SOS. Without the seek, the next call
    // would take coded data for a marker.
    if (seg->marker == kJpegSos) segments.seek(jpeg_entropy_data_end(view_of(jpg), seg->end));
    if (seg->marker == kJpegEoi) break;
  }
  ASSERT_GE(markers.size(), 5u);
  EXPECT_EQ(markers.front(), 0xE0);  // JFIF
  EXPECT_NE(std::find(markers.begin(), markers.end(), 0xC0), markers.end());
  EXPECT_NE(std::find(markers.begin(), markers.end(), kJpegDht), markers.end());
  EXPECT_NE(std::find(markers.begin(), markers.end(), kJpegDri), markers.end());
  // SOS directly before EOI also shows that the restart markers inside the scan were passed over
  // as entropy data and not handed out as segments.
  EXPECT_EQ(markers[markers.size() - 2], kJpegSos);
  EXPECT_EQ(segments.position(), jpg.size());
  auto after = segments.next();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), JpegSegmentFault::kEnd);
}

TEST(JpegSegments, MalformedSegmentsAndTheirFaults) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // read from offset 0
    JpegSegmentFault fault;
    std::size_t position;  // where the reader stays
  };
  // The length field counts its own two bytes, so 0 and 1 are too short. In "truncated segment"
  // length 5 puts the end at 2 + 5 = 7, but there are 6 bytes. Fill is consumed even when the read
  // then fails: three 0xFF leave the reader at 2, on the last one, which could still begin a
  // marker.
  const std::vector<Case> cases{
      {"empty", {}, JpegSegmentFault::kEnd, 0},
      {"one byte", {0xFF}, JpegSegmentFault::kEnd, 0},
      {"only fill", {0xFF, 0xFF, 0xFF}, JpegSegmentFault::kEnd, 2},
      {"not a marker", {0x12, 0xC4, 0x00, 0x02}, JpegSegmentFault::kNotMarker, 0},
      {"no length", {0xFF, 0xC4, 0x00}, JpegSegmentFault::kNoLength, 0},
      {"length 0", {0xFF, 0xC4, 0x00, 0x00}, JpegSegmentFault::kShortLength, 0},
      {"length 1", {0xFF, 0xDB, 0x00, 0x01, 0x00}, JpegSegmentFault::kShortLength, 0},
      {"truncated segment", {0xFF, 0xDB, 0x00, 0x05, 0x01, 0x02}, JpegSegmentFault::kPastEnd, 0},
      {"truncated after fill", {0xFF, 0xFF, 0xFE, 0x01, 0x00}, JpegSegmentFault::kPastEnd, 1},
  };
  for (const auto& c : cases) {
    JpegSegmentReader segments(view_of(c.bytes), 0);
    auto seg = segments.next();
    ASSERT_FALSE(seg) << c.what;
    EXPECT_EQ(seg.error(), c.fault) << c.what;
    EXPECT_EQ(segments.position(), c.position) << c.what;
  }
}

// A window of a longer stream: a segment past the window's end is given cut, with the bytes
// there are and the end its length names, and the reader then stands at the window's end. The
// faults of a malformed header stay what next() says.
TEST(JpegSegments, APartialReadGivesTheSegmentTheWindowCuts) {
  // Length 8 gives the end 2 + 8 = 10 and a payload of 6 bytes, but the window holds 7 bytes, so 3
  // of the payload are there. The end may therefore lie outside the window, while the position
  // stops at 7.
  const std::vector<uint8_t> s{0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i'};
  JpegSegmentReader segments(view_of(s), 0);
  auto seg = segments.next_partial();
  ASSERT_TRUE(seg);
  EXPECT_TRUE(seg->cut);
  EXPECT_EQ(seg->marker, 0xE1);
  EXPECT_EQ(seg->end, 10u);
  EXPECT_EQ(std::string(seg->payload.as_chars()), "Exi");
  EXPECT_EQ(segments.position(), s.size());
  auto after = segments.next_partial();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), JpegSegmentFault::kEnd);

  // A whole segment is not cut.
  const std::vector<uint8_t> whole{0xFF, 0xFE, 0x00, 0x03, 'a', 0xFF, 0xD9};
  JpegSegmentReader w(view_of(whole), 0);
  auto comment = w.next_partial();
  ASSERT_TRUE(comment);
  EXPECT_FALSE(comment->cut);
  EXPECT_EQ(comment->end, 5u);

  // One header lacks half of its length and the other has a length below 2. Neither names a usable
  // end, so there is no cut segment to give and the fault comes back.
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{0xFF, 0xC4, 0x00}, std::vector<uint8_t>{0xFF, 0xC4, 0x00, 0x01}}) {
    JpegSegmentReader r(view_of(bad), 0);
    auto fault = r.next_partial();
    ASSERT_FALSE(fault);
    EXPECT_NE(fault.error(), JpegSegmentFault::kPastEnd);
  }
}

// A stream of nothing but empty markers ends at the segment cap with its own fault, not after
// the caller has worked on every one of them.
TEST(JpegSegments, AStreamOfEmptyMarkersStopsAtTheCap) {
  std::vector<uint8_t> s;
  // The ten markers above the cap keep bytes in the stream when the cap is reached; with exactly
  // the cap's number the reader could just as well report kEnd.
  for (std::size_t i = 0; i < JpegLimits::kMaxSegments + 10; ++i) {
    s.push_back(0xFF);
    s.push_back(0x01);
  }
  JpegSegmentReader segments(view_of(s), 0);
  std::size_t given = 0;
  for (;;) {
    auto seg = segments.next();
    if (!seg) {
      EXPECT_EQ(seg.error(), JpegSegmentFault::kTooMany);
      break;
    }
    ++given;
  }
  EXPECT_EQ(given, JpegLimits::kMaxSegments);
}

TEST(JpegSegments, FillBytesAndStandaloneMarkers) {
  // Fill, a comment of length 2 (empty payload), TEM, RST3, fill again, a DRI, EOI.
  const std::vector<uint8_t> s{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x02, 0xFF, 0x01, 0xFF, 0xD3,
                               0xFF, 0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10, 0xFF, 0xD9};
  JpegSegmentReader segments(view_of(s), 0);
  // Offsets count from the last 0xFF of a fill run: the comment has its marker at 2 and 3, and its
  // length 2 ends it at 2 + 2 + 2 = 6. A standalone marker has no length field and ends two bytes
  // after its offset.
  struct Want {
    uint8_t marker;
    std::size_t offset, end, payload;
  };
  for (const Want w : {Want{0xFE, 2, 6, 0}, Want{0x01, 6, 8, 0}, Want{0xD3, 8, 10, 0},
                       Want{kJpegDri, 11, 17, 2}, Want{kJpegEoi, 17, 19, 0}}) {
    auto seg = segments.next();
    ASSERT_TRUE(seg) << int(w.marker);
    EXPECT_EQ(seg->marker, w.marker);
    EXPECT_EQ(seg->offset, w.offset) << int(w.marker);
    EXPECT_EQ(seg->end, w.end) << int(w.marker);
    EXPECT_EQ(seg->payload.size(), w.payload) << int(w.marker);
  }
  EXPECT_FALSE(segments.next());
  // The marker is printed as int because a uint8_t would be streamed as a character.
  for (uint8_t m : {0xD8, 0xD9, 0xD0, 0xD7, 0x01}) EXPECT_TRUE(jpeg_standalone_marker(m)) << int(m);
  for (uint8_t m : {0xC0, 0xC4, 0xDA, 0xE0, 0x00, 0xFE})
    EXPECT_FALSE(jpeg_standalone_marker(m)) << int(m);
}

TEST(JpegSegments, EntropyDataEndsAtTheFirstRealMarker) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::size_t start, end;
  };
  // A stuffed FF 00 and the restart markers D0 to D7 belong to the data. With fill, the end is the
  // first 0xFF of the run (1, not 2), and the segment reader skips the rest. A start past the end
  // is brought back to the size, 2.
  const std::vector<Case> cases{
      {"stuffed bytes and restart markers",
       {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD7, 0xFF, 0xD9},
       0,
       9},
      {"fill before the marker", {0x12, 0xFF, 0xFF, 0xD9}, 0, 1},
      {"a marker straight away", {0xFF, 0xC4, 0x00}, 0, 0},
      {"no marker", {0x12, 0xFF, 0x00, 0x34}, 0, 4},
      {"a lone 0xFF at the end", {0x12, 0x34, 0xFF}, 0, 3},
      {"from an offset", {0xFF, 0xD9, 0x12, 0xFF, 0xDA}, 2, 3},
      {"start at the end", {0x12, 0x34}, 2, 2},
      {"start past the end", {0x12, 0x34}, 5, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpeg_entropy_data_end(view_of(c.bytes), c.start), c.end) << c.what;
  }
}

TEST(JpegSegments, DhtTablesWalkedStoppedAndTruncated) {
  // Two tables: class 0 slot 1 with one code of length 1, class 1 slot 2 with two of length 2.
  std::vector<uint8_t> dht{0x01, 1};
  // A table is one byte of class and slot, sixteen counts and then the symbols. Growing to 17
  // bytes sets the counts for lengths 2 to 16 to zero.
  dht.resize(17, 0);
  dht.push_back(7);
  dht.push_back(0x12);
  dht.push_back(0);
  dht.push_back(2);
  dht.resize(dht.size() + 14, 0);
  dht.push_back(3);
  dht.push_back(4);
  std::vector<std::pair<int, int>> seen;
  auto all = for_each_dht_table(view_of(dht), "DHT",
                                [&](const JpegDhtTable& t) -> std::expected<bool, RawError> {
                                  seen.emplace_back(t.table_class, t.slot);
                                  EXPECT_EQ(t.symbols.size(), t.table_class == 0 ? 1u : 2u);
                                  return true;
                                });
  ASSERT_TRUE(all);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));

  // Cut inside the second table's symbols: the walk fails with the caller's text, unless it
  // stopped after the first table.
  std::vector<uint8_t> cut(dht.begin(), dht.end() - 1);
  // The second table begins at 18 and has 18 bytes left: enough for its 17 fixed bytes, but one
  // short of its two symbols.
  auto truncated =
      for_each_dht_table(view_of(cut), "Hasselblad DHT",
                         [](const JpegDhtTable&) -> std::expected<bool, RawError> { return true; });
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), RawError::corrupt("Hasselblad DHT"));
  int calls = 0;
  // Returning false ends the walk as a success, so the damaged second table is never looked at.
  EXPECT_TRUE(for_each_dht_table(view_of(cut), "DHT",
                                 [&](const JpegDhtTable&) -> std::expected<bool, RawError> {
                                   ++calls;
                                   return false;
                                 }));
  EXPECT_EQ(calls, 1);
  // Sixteen bytes or fewer left are not a table; an error from the callback ends the walk.
  std::vector<uint8_t> short_tail(dht.begin(), dht.begin() + 18);
  // The callback asks to go on, so the single call shows that the 16-byte tail itself ended the
  // walk, without an error.
  short_tail.resize(18 + 16, 0);
  calls = 0;
  EXPECT_TRUE(for_each_dht_table(
      view_of(short_tail), "DHT",
      [&](const JpegDhtTable&) -> std::expected<bool, RawError> { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
  auto failed = for_each_dht_table(view_of(dht), "DHT",
                                   [](const JpegDhtTable&) -> std::expected<bool, RawError> {
                                     return corrupt("Huffman table");
                                   });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RawError::corrupt("Huffman table"));
}

TEST(JpegSegments, FrameAndScanHeaders) {
  // Six fixed bytes (precision, height, width, count) are followed by three per component: id, h
  // and v as two nibbles, and the quantisation slot.
  const std::vector<uint8_t> sof{8, 0x01, 0x02, 0x03, 0x04, 2, 1, 0x22, 0, 2, 0x11, 1};
  auto f = read_jpeg_frame_header(view_of(sof));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->precision, 8);
  EXPECT_EQ(f->height, 0x0102);
  EXPECT_EQ(f->width, 0x0304);
  EXPECT_EQ(f->count, 2);
  ASSERT_TRUE(f->components_present());
  const JpegFrameComponent c1 = f->component(1);
  EXPECT_EQ(c1.id, 2);
  EXPECT_EQ(c1.h, 1);
  EXPECT_EQ(c1.v, 1);
  EXPECT_EQ(c1.quant_slot, 1);
  EXPECT_EQ(f->component(0).h, 2);
  // Eleven of the twelve bytes still give a header, so components_present() has to be asked before
  // component(). Five bytes stop before the count and are refused.
  std::vector<uint8_t> missing(sof.begin(), sof.end() - 1);
  EXPECT_FALSE(read_jpeg_frame_header(view_of(missing))->components_present());
  EXPECT_FALSE(read_jpeg_frame_header(base::ByteView(sof.data(), 5)));

  // The count, two bytes per component, then Ss, Se and Ah/Al. Cut to 6 bytes it ends just after
  // Ss, cut to 5 just before it.
  const std::vector<uint8_t> sos{2, 1, 0x00, 2, 0x11, 0, 63, 0x21};
  auto s = read_jpeg_scan_header(view_of(sos));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->complete());
  EXPECT_EQ(s->count, 2);
  EXPECT_EQ(s->component_id(1), 2);
  EXPECT_EQ(s->table_selectors(1), 0x11);
  EXPECT_EQ(s->spectral_start(), 0);
  EXPECT_EQ(s->spectral_end(), 63);
  EXPECT_EQ(s->approximation(), 0x21);
  // Without Se and Ah/Al the header is incomplete, but Ss (the Hasselblad predictor) is there.
  auto partial = read_jpeg_scan_header(base::ByteView(sos.data(), 6));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->complete());
  EXPECT_TRUE(partial->start_present());
  EXPECT_FALSE(read_jpeg_scan_header(base::ByteView(sos.data(), 5))->start_present());
  EXPECT_FALSE(read_jpeg_scan_header(base::ByteView(sos.data(), 0)));
}

// Standalone markers and fill bytes between header segments are stepped over by the decoders
// that walk segments with the iterator.
TEST(JpegSegments, DecodersStepOverStandaloneMarkersAndFill) {
  const std::vector<uint8_t> extra{0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xD3};  // TEM, fill, RST3
  testing::BitWriter w;
  for (int i = 0; i < 8; ++i) testing::put_diff(w, 0);
  w.flush();
  auto lossless = testing::ljpeg_stream(4, 2, 12, 1, 0, 0, {{1, 1, 1}}, w.out);
  auto with_extra = lossless;
  // The extra bytes go in behind the two bytes of SOI, which must stay first in the stream.
  with_extra.insert(with_extra.begin() + 2, extra.begin(), extra.end());
  auto plain = parse_ljpeg_header(view_of(lossless));
  auto stepped = parse_ljpeg_header(view_of(with_extra));
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_TRUE(stepped) << stepped.error().display();
  // Only the place of the scan may differ, by the six inserted bytes.
  EXPECT_EQ(stepped->scan_start, plain->scan_start + extra.size());
  EXPECT_EQ(stepped->width, plain->width);
  EXPECT_EQ(stepped->components, plain->components);

  auto jpg = read_fixture("s420.jpg");
  auto jpg_extra = jpg;
  jpg_extra.insert(jpg_extra.begin() + 2, extra.begin(), extra.end());
  base::Plane<uint16_t> a, b;
  ASSERT_TRUE(dct_jpeg_decode(view_of(jpg), nullptr, a));
  ASSERT_TRUE(dct_jpeg_decode(view_of(jpg_extra), nullptr, b));
  EXPECT_TRUE(testing::samples_of(a.view()) == testing::samples_of(b.view()));
  EXPECT_EQ(jpeg_frame_info(view_of(jpg_extra)), jpeg_frame_info(view_of(jpg)));
}

}  // namespace
}  // namespace trevanoke::raw
