// The layout of a TIFF file read where its directories point: a file with a chain, a SubIFD of
// tiles, an EXIF IFD, strips and a thumbnail, read through a source that counts what it gives
// (64 KiB where each directory starts and the values, never the whole file); what runs past a cut
// file's end, what an area shares, how a rewrite of one entry differs from one that moved or
// changed anything else; and the caps that keep a hostile file's reads short.
#include "trevanoke/tiff/tiff_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::tiff {
namespace {

using testing::TiffBuilder;

constexpr uint16_t kTagXmp = 700;

// The bytes of a file, counting what is read of them; past the bytes given it reads zeros up to
// `length` (a large file whose image data is never there).
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const std::vector<uint8_t>& bytes, uint64_t length = 0)
      : bytes_(bytes), length_(std::max<uint64_t>(length, bytes.size())) {}
  bool read_at(uint64_t position, std::span<uint8_t> out) override {
    if (position > length_ || out.size() > length_ - position) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = position + i < bytes_.size() ? bytes_[position + i] : 0;
    }
    read_ += out.size();
    return true;
  }
  uint64_t length() const { return length_; }
  uint64_t read() const { return read_; }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t length_;
  uint64_t read_ = 0;
};

TiffResult<TiffLayout> layout_of(const std::vector<uint8_t>& bytes) {
  CountingSource source(bytes);
  return read_tiff_layout(source, bytes.size());
}

// IFD0 (two strips, an XMP packet, a description, a SubIFD and the EXIF IFD), its SubIFD (two
// tiles), IFD1 (a JPEG thumbnail) and the EXIF IFD, then image data of 64 KiB a piece, as
// cameras lay them out: a cut file keeps its directories and loses its images.
struct Fixture {
  std::vector<uint8_t> bytes;
  uint32_t strips = 0;
  uint32_t tiles = 0;
  uint32_t thumbnail = 0;
  uint32_t sub_ifd = 0;
};

Fixture fixture() {
  auto build = [](uint32_t data) {
    Fixture f;
    f.strips = data;
    f.tiles = data + 2 * 65536;
    f.thumbnail = data + 4 * 65536;
    TiffBuilder b;
    const uint32_t exif = b.add_ifd({b.rational(33434, 1, 250)});
    f.sub_ifd = b.add_ifd({b.longs(256, {512}), b.longs(257, {256}), b.longs(322, {256}),
                           b.longs(323, {256}), b.longs(324, {f.tiles, f.tiles + 65536}),
                           b.longs(325, {65536, 65536})});
    const uint32_t ifd1 = b.add_ifd({b.longs(513, {f.thumbnail}), b.longs(514, {65536})});
    const uint32_t ifd0 =
        b.add_ifd({b.longs(257, {2}), b.longs(273, {f.strips, f.strips + 65536}),
                   b.longs(279, {65536, 65536}), b.bytes(kTagXmp, 1, std::vector<uint8_t>(40, ' ')),
                   b.ascii(270, "a description long enough"), b.longs(330, {f.sub_ifd}),
                   b.longs(34665, {exif})},
                  ifd1);
    b.set_first(ifd0);
    f.bytes = b.data();
    if (data >= f.bytes.size()) {
      f.bytes.resize(data, 0);
      f.bytes.resize(data + 5 * 65536, 0x5a);
    }
    return f;
  };
  // The directories take the same bytes whatever the offsets they name.
  const std::size_t directories = build(0).bytes.size();
  return build(static_cast<uint32_t>((directories + 3) & ~std::size_t{3}));
}

TEST(TiffLayout, ListsTheDirectoriesValuesAndImagesReadingOnlyWhereTheyArePointedAt) {
  const Fixture f = fixture();
  CountingSource source(f.bytes);
  auto layout = read_tiff_layout(source, f.bytes.size());
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_LT(source.read(), 4 * 65536u + 2048);
  EXPECT_LT(source.read(), f.bytes.size() - 65536);
  // The walk's order: IFD0, its SubIFD, IFD1, then the EXIF IFD.
  ASSERT_EQ(layout->ifds.size(), 4u);
  EXPECT_EQ(layout->ifds[1].offset, f.sub_ifd);
  EXPECT_EQ(layout->ifds[0].entries.size(), 7u);
  EXPECT_EQ(layout->ifds[3].entries.front().tag, 33434);
  const std::vector<LaidOutImage> images = {
      {0, 273, 0, {f.strips, 65536}},    {0, 273, 1, {f.strips + 65536, 65536}},
      {1, 324, 0, {f.tiles, 65536}},     {1, 324, 1, {f.tiles + 65536, 65536}},
      {2, 513, 0, {f.thumbnail, 65536}},
  };
  EXPECT_EQ(layout->images, images);
  EXPECT_FALSE(tiff_layout_outside(*layout, kTagXmp));
  EXPECT_FALSE(tiff_layout_difference(*layout, *layout, kTagXmp));

  // Cut in the second tile: the tile is named; cut before the data, the first strip.
  const std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + f.tiles + 70000);
  auto short_tile = layout_of(cut);
  ASSERT_TRUE(short_tile);
  EXPECT_EQ(
      tiff_layout_outside(*short_tile, kTagXmp),
      "tile 1 of directory 1 (65536 bytes at offset " + std::to_string(f.tiles + 65536) + ")");
  const std::vector<uint8_t> no_data(f.bytes.begin(), f.bytes.begin() + f.strips + 10);
  auto no_strip = layout_of(no_data);
  ASSERT_TRUE(no_strip);
  EXPECT_EQ(tiff_layout_outside(*no_strip, kTagXmp),
            "strip 0 of directory 0 (65536 bytes at offset " + std::to_string(f.strips) + ")");
}

const LaidOutEntry& entry_of(const LaidOutIfd& ifd, uint16_t tag) {
  return *std::find_if(ifd.entries.begin(), ifd.entries.end(),
                       [tag](const LaidOutEntry& e) { return e.tag == tag; });
}

TEST(TiffLayout, AnAreaSharesWhatTheLayoutPointsAtButTheExceptedValue) {
  const Fixture f = fixture();
  auto layout = layout_of(f.bytes);
  ASSERT_TRUE(layout);
  const LaidOutEntry& xmp = entry_of(layout->ifds[0], kTagXmp);
  const LaidOutEntry& text = entry_of(layout->ifds[0], 270);
  ASSERT_TRUE(xmp.place && text.place);
  const struct {
    const char* name;
    ByteRange area;
    bool shares;
  } cases[] = {
      {"the excepted value", *xmp.place, false},
      {"the excepted value and one byte of the next", {xmp.place->offset, 80}, true},
      {"another value", *text.place, true},
      {"the last byte of a strip", {f.strips + 65535, 1}, true},
      {"a tile", {f.tiles + 100, 10}, true},
      {"a directory", {layout->ifds[1].offset, 1}, true},
      {"the header", {4, 4}, true},
      {"past the end", {f.bytes.size(), 4096}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tiff_layout_shares(*layout, c.area, kTagXmp), c.shares) << c.name;
}

TEST(TiffLayout, ARewriteOfTheExceptedEntryDiffersInNothingElse) {
  const Fixture f = fixture();
  auto before = layout_of(f.bytes);
  ASSERT_TRUE(before);
  const auto order = ByteOrder::kLittle;
  const uint32_t ifd0 = base::load<uint32_t>(f.bytes.data() + 4, order);
  const uint16_t count = base::load<uint16_t>(f.bytes.data() + ifd0, order);
  auto entry_at = [&](const std::vector<uint8_t>& bytes, uint16_t tag) -> std::size_t {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = ifd0 + 2 + 12 * i;
      if (base::load<uint16_t>(bytes.data() + at, order) == tag) return at;
    }
    return 0;
  };
  auto value_of = [&](const std::vector<uint8_t>& bytes, uint16_t tag) {
    return base::load<uint32_t>(bytes.data() + entry_at(bytes, tag) + 8, order);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<std::string> difference;
  };
  std::vector<Case> cases;
  {
    // The packet's bytes rewritten, and its count.
    std::vector<uint8_t> b = f.bytes;
    std::fill_n(b.begin() + value_of(b, kTagXmp), 40, 'x');
    base::store<uint32_t>(b.data() + entry_at(b, kTagXmp) + 4, 39, order);
    cases.push_back({"the packet rewritten", b, std::nullopt});
  }
  {
    // IFD0 copied to the end with its entries, the header pointing at the copy.
    std::vector<uint8_t> b = f.bytes;
    const auto at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), f.bytes.begin() + ifd0, f.bytes.begin() + ifd0 + 2 + 12 * count + 4);
    base::store<uint32_t>(b.data() + 4, at, order);
    cases.push_back({"the first directory moved", b, std::nullopt});
  }
  {
    std::vector<uint8_t> b = f.bytes;
    b[value_of(b, 270) + 3] ^= 1;
    cases.push_back({"a value's byte", b, "tag 270 of directory 0 changed"});
  }
  {
    std::vector<uint8_t> b = f.bytes;
    base::store<uint32_t>(b.data() + entry_at(b, 273) + 8, value_of(b, 273) + 4, order);
    cases.push_back({"the strip list moved", b, "tag 273 of directory 0 changed"});
  }
  {
    std::vector<uint8_t> b = f.bytes;
    base::store<uint16_t>(b.data() + entry_at(b, 270), 271, order);
    cases.push_back({"a tag renumbered", b, "tag 270 of directory 0 was added or removed"});
  }
  {
    std::vector<uint8_t> b = f.bytes;
    base::store<uint32_t>(b.data() + entry_at(b, 34665) + 8, 0, order);
    cases.push_back({"the EXIF IFD dropped", b, "the file has 3 directories, and had 4"});
  }
  for (const Case& c : cases) {
    auto after = layout_of(c.bytes);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(tiff_layout_difference(*before, *after, kTagXmp), c.difference) << c.name;
  }
}

TEST(TiffLayout, AHostileFileIsReadOnlyUpToTheCaps) {
  // 70 values of 1 MiB each in a file of 100 MiB: more than the layout reads in all.
  std::vector<uint8_t> bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
  bytes.resize(8 + 2 + 12 * 70 + 4, 0);
  base::store<uint16_t>(bytes.data() + 8, 70, ByteOrder::kLittle);
  for (std::size_t i = 0; i < 70; ++i) {
    uint8_t* p = bytes.data() + 10 + 12 * i;
    base::store<uint16_t>(p, static_cast<uint16_t>(40000 + i), ByteOrder::kLittle);
    base::store<uint16_t>(p + 2, 7, ByteOrder::kLittle);
    base::store<uint32_t>(p + 4, 1u << 20, ByteOrder::kLittle);
    base::store<uint32_t>(p + 8, static_cast<uint32_t>((i + 1) << 20), ByteOrder::kLittle);
  }
  CountingSource source(bytes, 100u << 20);
  auto layout = read_tiff_layout(source, source.length());
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().kind, base::ErrorKind::kTooLarge);
  EXPECT_LE(source.read(), kLayoutReadBytes);

  // No TIFF header, or fewer than 8 bytes.
  EXPECT_EQ(layout_of({'P', 'K', 3, 4, 0, 0, 0, 0, 0}).error().kind,
            base::ErrorKind::kNotThisFormat);
  EXPECT_EQ(layout_of({'I', 'I', 42}).error().kind, base::ErrorKind::kNotThisFormat);
}

}  // namespace
}  // namespace trevanoke::tiff
