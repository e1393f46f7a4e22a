// Partial raw reads: the loaded-range bookkeeping, the planner passes (merging, the pass and
// size limits), the planner's ranges for lossless JPEG headers, and the EOS 30D read partly, its
// preview compared with exiftool's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>

#include "trevanoke/decode/metadata_ranges.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/raw/containers/orf.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/tests/makers/orf_builder.h"

namespace trevanoke::decode {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// A file of n bytes, byte i holding i mod 251, open for reading for the test's life.
class PartialFixture : public ::testing::Test {
 protected:
  void make(std::size_t n) {
    dir_ = testing::scratch_folder("partial");
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    std::ofstream(dir_ / "f.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    fd_ = ::open((dir_ / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    file_ = PartialRawFile::create(fd_, n);
    ASSERT_TRUE(file_.has_value());
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool holds_file_bytes(uint64_t a, uint64_t b) const {
    for (uint64_t i = a; i < b; ++i) {
      if (file_->bytes()[i] != i % 251) return false;
    }
    return true;
  }
  std::filesystem::path dir_;
  int fd_ = -1;
  std::optional<PartialRawFile> file_;
};

TEST_F(PartialFixture, LoadedRangesMergeWhenTheyTouchAndClampAtTheEnd) {
  make(1000);
  ASSERT_TRUE(file_->read_missing_ranges(100, 100));
  ASSERT_TRUE(file_->read_missing_ranges(200, 100));
  EXPECT_EQ(file_->loaded(), (Ranges{{100, 300}}));
  ASSERT_TRUE(file_->read_missing_ranges(0, 50));
  EXPECT_EQ(file_->loaded(), (Ranges{{0, 50}, {100, 300}}));
  EXPECT_EQ(file_->missing_byte_ranges(0, 400), (Ranges{{50, 100}, {300, 400}}));
  // Past the end: clamped; starting past the end: nothing loaded, success.
  ASSERT_TRUE(file_->read_missing_ranges(900, UINT64_MAX));
  ASSERT_TRUE(file_->read_missing_ranges(5000, 10));
  EXPECT_EQ(file_->loaded(), (Ranges{{0, 50}, {100, 300}, {900, 1000}}));
  EXPECT_EQ(file_->bytes_read(), 50u + 200u + 100u);
  EXPECT_TRUE(holds_file_bytes(0, 50) && holds_file_bytes(100, 300) && holds_file_bytes(900, 1000));
  EXPECT_EQ(file_->bytes()[60], 0);  // never read
}

TEST_F(PartialFixture, PlannerPassesMergeNearRangesAndStopAtTheirLimits) {
  make(400'000);
  // Ranges 59 KB apart are read as one; 70 KiB apart, separately.
  ASSERT_TRUE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return Ranges{{60000, 10}, {1000, 10}, {200'000, 10}, {200'000 + 70 * 1024 + 10, 10}};
  }));
  EXPECT_EQ(file_->loaded(), (Ranges{{1000, 60010}, {200'000, 200'010}, {271'690, 271'700}}));
  EXPECT_TRUE(holds_file_bytes(1000, 60010));

  // A planner that always asks for something new gives up after 8 passes.
  int passes = 0;
  EXPECT_FALSE(file_->load_metadata_ranges([&](base::ByteView) -> DecodeResult<Ranges> {
    ++passes;
    return Ranges{{300'000 + 1000 * uint64_t(passes), 1}};
  }));
  EXPECT_EQ(passes, 8);
  // A range above 1 MiB, or a failing planner, ends the loads.
  make(3 << 20);
  EXPECT_FALSE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return Ranges{{0, (1 << 20) + 1}};
  }));
  EXPECT_TRUE(file_->loaded().empty());
  EXPECT_FALSE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return decode_fail(DecodeErrorKind::kCorrupt, "Corrupt RAW data: planner");
  }));
  // Asked ranges that are all loaded already satisfy the planner.
  ASSERT_TRUE(file_->read_missing_ranges(0, 100));
  EXPECT_TRUE(file_->load_metadata_ranges([](base::ByteView) -> DecodeResult<Ranges> {
    return Ranges{{10, 20}, {0, 100}};
  }));
}

// Buffers are kept for the next read once cleared where they were written: the next file sees
// zero everywhere it did not read, also where a read failed part-way (the file shorter than the
// length given, as when it shrinks between the size and the reads).
TEST_F(PartialFixture, AKeptBufferIsZeroAgainForTheNextFile) {
  make(200'000);
  auto first = PartialRawFile::create(fd_, 300'000);
  ASSERT_TRUE(first.has_value());
  const uint8_t* const mapping = first->bytes().data();
  ASSERT_TRUE(first->read_missing_ranges(0, 70'000));
  ASSERT_TRUE(first->read_missing_ranges(150'000, 1000));
  EXPECT_FALSE(first->read_missing_ranges(190'000, 20'000));
  EXPECT_EQ(first->bytes()[195'000], 195'000 % 251) << "the short read wrote its bytes";
  // Moved, the buffer stays where it was and is still returned once.
  std::optional<PartialRawFile> moved = std::move(first);
  first.reset();
  EXPECT_EQ(moved->bytes().data(), mapping);
  moved.reset();

  auto next = PartialRawFile::create(fd_, 250'000);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->bytes().data(), mapping) << "the kept buffer serves the next file";
  EXPECT_TRUE(next->loaded().empty());
  EXPECT_EQ(next->bytes_read(), 0u);
  const base::ByteView b = next->bytes();
  EXPECT_EQ(std::count(b.data(), b.data() + b.size(), 0), static_cast<std::ptrdiff_t>(b.size()));
  ASSERT_TRUE(next->read_missing_ranges(100, 50));
  EXPECT_EQ(next->bytes()[120], 120);
  EXPECT_EQ(next->bytes()[99], 0);
}

// A lossless JPEG header: SOI, a table segment, the frame and the scan.
std::vector<uint8_t> ljpeg_header() {
  std::vector<uint8_t> h = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x14, 0x00, 0, 1, 0, 0, 0,
                            0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
  h.insert(h.end(), {0xFF, 0xC3, 0x00, 0x0B, 12, 0x00, 0x10, 0x00, 0x20, 1, 1, 0x11, 0});
  h.insert(h.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 0, 0});
  return h;
}

TEST(MetadataRanges, LjpegHeaderRangesFollowTheSegmentsThatAreThere) {
  const auto header = ljpeg_header();
  // Nothing loaded at the stream: a first step there.
  std::vector<uint8_t> file(20000, 0);
  EXPECT_EQ(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000),
            (Ranges{{10000, kPlanStep}}));
  // SOI and the table segment loaded, the rest not: the table with the next marker's head, then
  // a step where the next marker should be.
  std::copy(header.begin(), header.begin() + 24, file.begin() + 10000);
  EXPECT_EQ(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000),
            (Ranges{{10002, 26}, {10024, kPlanStep}}));
  // The whole header loaded: it parses, and nothing more is needed.
  std::copy(header.begin(), header.end(), file.begin() + 10000);
  ASSERT_TRUE(raw::parse_ljpeg_header(base::ByteView(header.data(), header.size())).has_value());
  EXPECT_TRUE(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000).empty());
  // A damaged header that is all there: its segments, all loaded already, so the reader stops
  // asking and the parse reports the damage.
  file[10000 + 37 + 4] = 0;  // a scan of no components
  EXPECT_EQ(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 10000),
            (Ranges{{10002, 26}, {10024, 17}, {10037, 14}}));
  // Beyond the file: nothing.
  EXPECT_TRUE(ljpeg_header_ranges(base::ByteView(file.data(), file.size()), 30000).empty());
}

TEST(MetadataRanges, FilesWithoutATiffHeaderAskForNothing) {
  std::vector<uint8_t> file(4096, 0x55);
  auto r = metadata_byte_ranges(base::ByteView(file.data(), file.size()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(PartialRead, TheEos30dPreviewComesFromAPartOfTheFileAndMatchesExiftool) {
  const char* path = testing::kCanon30dCr2;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "the EOS 30D raw (rawtran-doc) is absent";
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint64_t length = std::filesystem::file_size(path);
  auto file = PartialRawFile::create(fd, length);
  ASSERT_TRUE(file.has_value());
  auto info = partial_raw_metadata(*file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->plan, raw::DecodePlan::kCr2Ljpeg);
  EXPECT_EQ(info->model, "EOS 30D");
  // The same facts as the parse of the whole file.
  auto whole = open_raw_photo(path);
  ASSERT_TRUE(whole.has_value());
  const raw::RawInfo& full = whole->sensor.file.info;
  EXPECT_EQ(info->visible_width, full.visible_width);
  EXPECT_EQ(info->visible_left, full.visible_left);
  EXPECT_EQ(info->iso, full.iso);
  ASSERT_EQ(info->previews.size(), full.previews.size());
  // The head, the tail, the raw stream's header and the previews' heads: far below the whole file
  // (the sensor data alone is 6.7 MB).
  EXPECT_LT(file->bytes_read(), uint64_t{1} << 20);

  auto span = pick_largest_preview(info->previews, file->bytes());
  ASSERT_TRUE(span.has_value());
  ASSERT_TRUE(file->read_missing_ranges(span->offset, span->length));
  auto ours = embedded_preview_bytes(file->bytes(), span->offset, span->length);
  ASSERT_TRUE(ours.has_value());
  ::close(fd);
  if (!testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const auto dir = testing::scratch_folder("partial-30d");
  const auto out = dir / "preview.jpg";
  ASSERT_EQ(testing::run_tool({"exiftool", "-b", "-PreviewImage", path}, out.string()), 0);
  EXPECT_EQ(*ours, testing::read_file(out));
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// The planner's families: a file of which only the first bytes are loaded, the rest planned

// The file written to a scratch folder, its first `head` bytes loaded, then the planner's passes
// run: the parse of that buffer, the buffer and how much was read; nothing when the passes fail.
struct PlannedRead {
  raw::RawInfo info;
  std::vector<uint8_t> buffer;
  uint64_t bytes_read = 0;
};
std::optional<PlannedRead> planned_read(const std::vector<uint8_t>& bytes, uint64_t head) {
  const auto dir = testing::scratch_folder("planned");
  const auto path = dir / "f.raw";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<PlannedRead> out;
  if (fd >= 0) {
    auto file = PartialRawFile::create(fd, bytes.size());
    if (file && file->read_missing_ranges(0, head) && file->load_metadata_ranges()) {
      if (auto info = parse_raw_info(file->bytes())) {
        out = PlannedRead{std::move(*info), {}, file->bytes_read()};
        out->buffer.assign(file->bytes().data(), file->bytes().data() + file->bytes().size());
      }
    }
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
  return out;
}

// The facts a metadata read gives, equal between a planned read and the whole file's parse.
void expect_same_facts(const raw::RawInfo& a, const raw::RawInfo& b) {
  EXPECT_EQ(a.make, b.make);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.plan, b.plan);
  EXPECT_EQ(a.sensor_width, b.sensor_width);
  EXPECT_EQ(a.sensor_height, b.sensor_height);
  EXPECT_EQ(a.visible_width, b.visible_width);
  EXPECT_EQ(a.iso, b.iso);
  EXPECT_EQ(a.exposure_time, b.exposure_time);
  EXPECT_EQ(a.look_name, b.look_name);
  EXPECT_EQ(a.lens_code, b.lens_code);
  EXPECT_EQ(a.as_shot_wb, b.as_shot_wb);
  EXPECT_EQ(a.wb_presets, b.wb_presets);
  EXPECT_EQ(a.black, b.black);
  EXPECT_EQ(a.white, b.white);
  EXPECT_EQ(a.default_crop, b.default_crop);
  EXPECT_EQ(a.cfa.has_value(), b.cfa.has_value());
  if (a.cfa && b.cfa) {
    EXPECT_EQ(a.cfa->pattern, b.cfa->pattern);
  }
  ASSERT_EQ(a.previews.size(), b.previews.size());
  for (std::size_t i = 0; i < a.previews.size(); ++i) {
    EXPECT_EQ(a.previews[i].offset, b.previews[i].offset);
    EXPECT_EQ(a.previews[i].length, b.previews[i].length);
  }
}

// The real RAF (a Fujifilm S5Pro's header, JPEG, directory and raw TIFF block) with `pad` zero
// bytes inserted after its JPEG, the header's directory and raw data offsets moved with them,
// and `tail` zero bytes after the end: its metadata then lies beyond a partial read's head.
std::optional<std::vector<uint8_t>> padded_raf(uint32_t pad, uint32_t tail) {
  const std::filesystem::path raf = "../shared/rawsamples/metadata-only/exiftool_FujiFilm.raf";
  if (!std::filesystem::exists(raf)) return std::nullopt;
  std::vector<uint8_t> b = testing::read_file(raf);
  auto be32 = [&](std::size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  auto put = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const uint32_t cut = be32(84) + be32(88);  // the JPEG's end
  for (std::size_t field : {92u, 100u}) {
    if (be32(field) >= cut) put(field, be32(field) + pad);
  }
  b.insert(b.begin() + cut, pad, 0);
  b.insert(b.end(), tail, 0);
  return b;
}

TEST(MetadataRanges, RafHeaderDirectoryJpegAndRawBlockArePlanned) {
  const std::filesystem::path raf = "../shared/rawsamples/metadata-only/exiftool_FujiFilm.raf";
  if (!std::filesystem::exists(raf)) GTEST_SKIP() << "rawsamples absent";
  // As found, and with its directory and raw block 1 MiB on; only the 160-byte header loaded.
  for (uint32_t pad : {0u, 1u << 20}) {
    SCOPED_TRACE(pad);
    auto bytes = padded_raf(pad, 0);
    ASSERT_TRUE(bytes.has_value());
    auto whole = parse_raw_info(base::ByteView(bytes->data(), bytes->size()));
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    auto planned = planned_read(*bytes, 160);
    ASSERT_TRUE(planned.has_value());
    expect_same_facts(planned->info, *whole);
    EXPECT_EQ(planned->info.model, "S5Pro");
    EXPECT_LE(planned->bytes_read, bytes->size() - pad);  // never the padding
  }
}

TEST(PartialRead, ThePaddedRafPreviewComesFromAPartOfTheFileAndMatchesExiftool) {
  auto bytes = padded_raf(1u << 20, 1u << 17);
  if (!bytes) GTEST_SKIP() << "rawsamples absent";
  const auto dir = testing::scratch_folder("partial-raf");
  const auto path = dir / "padded.raf";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()),
             static_cast<std::streamsize>(bytes->size()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = PartialRawFile::create(fd, bytes->size());
  ASSERT_TRUE(file.has_value());
  auto info = partial_raw_metadata(*file);
  ASSERT_TRUE(info.has_value());
  auto whole = parse_raw_info(base::ByteView(bytes->data(), bytes->size()));
  ASSERT_TRUE(whole.has_value());
  expect_same_facts(*info, *whole);
  // The head, the tail and the planned ranges: not the rest of the padding.
  EXPECT_LT(file->bytes_read(), bytes->size() - (1u << 19));

  auto span = pick_largest_preview(info->previews, file->bytes());
  ASSERT_TRUE(span.has_value());
  ASSERT_TRUE(file->read_missing_ranges(span->offset, span->length));
  auto ours = embedded_preview_bytes(file->bytes(), span->offset, span->length);
  ASSERT_TRUE(ours.has_value());
  ::close(fd);
  if (!testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const auto out = dir / "preview.jpg";
  ASSERT_EQ(testing::run_tool({"exiftool", "-b", "-PreviewImage", path.string()}, out.string()), 0);
  EXPECT_EQ(*ours, testing::read_file(out));
  std::filesystem::remove_all(dir);
}

// ORF and PEF files whose 2 MB of sensor data come first, their IFDs and maker notes after it:
// from the 8-byte header alone the planner finds everything the parse reads.
TEST(MetadataRanges, OrfAndPefMakerNotesArePlanned) {
  using raw::testing::Entry;
  using raw::testing::TiffBuilder;
  TiffBuilder t(true);
  raw::testing::OrfFile orf;
  orf.width = 1024;
  orf.height = 1024;
  orf.data.assign(2u << 20, 0x11);
  orf.note = raw::testing::olympus_note(
      {t.shorts(0x1017, {480}), t.shorts(0x1018, {400}), t.shorts(0x102C, {12})},
      {t.shorts(0x010A, {300, 500}), t.longs(0x0612, {9}), t.longs(0x0613, {7}),
       t.longs(0x0614, {1000}), t.longs(0x0615, {1000})},
      {t.shorts(0x0507, {1}), t.shorts(0x0520, {2})});

  // A "PENTAX " note (offsets from its start): white balance, image tone, lens record, and a
  // white-balance value long enough to lie outside its entry.
  TiffBuilder note(true);
  note.append({0, 0});
  note.add_ifd({t.shorts(0x0014, {9}), t.shorts(0x003F, {3, 44}), t.shorts(0x004F, {3}),
                t.shorts(0x0200, {64, 65, 66, 67}), t.shorts(0x0201, {500, 256, 256, 400})});
  std::vector<uint8_t> pentax = note.data();
  const char head[10] = {'P', 'E', 'N', 'T', 'A', 'X', ' ', 0, 'I', 'I'};
  std::copy(head, head + 10, pentax.begin());
  TiffBuilder b(true);
  const uint32_t data_at = b.append(std::vector<uint8_t>(2u << 20, 0x22));
  const uint32_t exif = b.add_ifd({b.shorts(34855, {400}), b.bytes(37500, 7, pentax)});
  std::vector<Entry> e{
      b.longs(256, {1024}),    b.longs(257, {1024}),     b.shorts(258, {16}),
      b.shorts(259, {1}),      b.ascii(271, "PENTAX"),   b.ascii(272, "PENTAX K-5"),
      b.longs(273, {data_at}), b.longs(279, {2u << 20}), b.longs(34665, {exif})};
  b.set_first(b.add_ifd(e));

  for (const auto& [name, bytes] :
       {std::pair{"ORF", orf.build()}, std::pair{"PEF", std::vector<uint8_t>(b.data())}}) {
    SCOPED_TRACE(name);
    auto whole = parse_raw_info(base::ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    auto planned = planned_read(bytes, 8);
    ASSERT_TRUE(planned.has_value());
    expect_same_facts(planned->info, *whole);
    EXPECT_LT(planned->bytes_read, uint64_t{1} << 20);
  }
}

// An ORF whose maker note has not been read yet: the planner asks for 64 KiB at the note's
// value offset, and once the note is there, for the picture style's value in its
// camera-settings sub-IFD when that lies outside its entry.
TEST(MetadataRanges, OrfMakerNoteNotReadYet) {
  using raw::testing::TiffBuilder;
  TiffBuilder t(true);
  raw::testing::OrfFile orf;
  orf.data.assign(40 * 30 * 2, 0);
  orf.note = raw::testing::olympus_note({t.shorts(0x102C, {12})}, {},
                                        {t.shorts(0x0507, {1}), t.shorts(0x0520, {2, 3, 4})});
  std::vector<uint8_t> bytes = orf.build();
  auto reader = tiff::open_tiff_block(base::ByteView(bytes.data(), bytes.size()), 0);
  ASSERT_TRUE(reader.has_value() && reader->exif.has_value());
  const tiff::TiffEntry* note = reader->exif->find(tiff::kTagMakerNote);
  ASSERT_NE(note, nullptr);
  const uint64_t at = note->offset(reader->order);
  auto planned = [&](const std::vector<uint8_t>& b) {
    auto r = metadata_byte_ranges(base::ByteView(b.data(), b.size()));
    EXPECT_TRUE(r.has_value());
    return r.value_or(ByteRanges{});
  };
  auto holds = [](const ByteRanges& r, std::pair<uint64_t, uint64_t> want) {
    return std::find(r.begin(), r.end(), want) != r.end();
  };
  std::vector<uint8_t> unread = bytes;
  std::fill_n(unread.begin() + static_cast<std::ptrdiff_t>(at), note->count, 0);
  EXPECT_TRUE(holds(planned(unread), {at, 65536}));
  // Read: the style's three SHORTs (6 bytes) lie outside their entry; the note's offsets count
  // from its start.
  auto olympus = raw::olympus_maker_note(*reader);
  ASSERT_TRUE(olympus.has_value() && olympus->camera_settings.has_value());
  const tiff::TiffEntry* style = olympus->camera_settings->find(0x0520);
  ASSERT_NE(style, nullptr);
  EXPECT_TRUE(
      holds(planned(bytes), {olympus->reader.base + style->offset(olympus->reader.order), 4}));
}

// The other families of the partial read, as found: a CRW (its heap's directory at the end, read
// with the tail) through partial_raw_metadata, and the families the read refuses by their plan.
TEST(PartialRead, RealFilesOfTheOtherFamilies) {
  struct Case {
    const char* name;
    bool partial;
  };
  for (const Case& c :
       {Case{"Canon_EOS-D30.CRW", true}, Case{"Kodak_DC120_P003908_uncompressed.KDC", false},
        Case{"metadata-only/exiftool_Minolta.mrw", false},
        Case{"metadata-only/exiftool_PhaseOne.iiq", false}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = std::filesystem::path("../shared/rawsamples") / c.name;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "rawsamples absent";
    const std::vector<uint8_t> bytes = testing::read_file(path);
    auto whole = parse_raw_info(base::ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(whole.has_value() || !c.partial) << whole.error().message;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto file = PartialRawFile::create(fd, bytes.size());
    ASSERT_TRUE(file.has_value());
    auto info = partial_raw_metadata(*file);
    ::close(fd);
    ASSERT_EQ(info.has_value(), c.partial);
    if (info && whole) {
      expect_same_facts(*info, *whole);
      EXPECT_LT(file->bytes_read(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace trevanoke::decode
