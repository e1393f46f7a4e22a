// The ISO base media item tables: box lists, item infos, locations, references, properties and
// their associations on small hand-made boxes, and the EXIF item of HEIF and AVIF files that
// heif-enc and avifenc made, compared with exiftool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trevanoke/interop/exif_facts.h"
#include "trevanoke/interop/isobmff_items.h"
#include "trevanoke/interop/tests/exif_test_support.h"

namespace trevanoke::interop {
namespace {

using namespace testing;

std::vector<uint8_t> full_box(std::string_view type, uint8_t version, uint32_t flags,
                              const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body{version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)};
  append(body, payload);
  return box(type, body);
}

// An infe of version 2: id, protection index, type, name, and for "mime" the content type.
std::vector<uint8_t> infe(uint16_t id, std::string_view type, std::string_view name = "",
                          std::optional<std::string_view> content = std::nullopt) {
  std::vector<uint8_t> p = be16(id);
  append(p, be16(0));
  append(p, type);
  append(p, name);
  p.push_back(0);
  if (content) {
    append(p, *content);
    p.push_back(0);
  }
  return full_box("infe", 2, 0, p);
}

std::vector<uint8_t> iinf(std::initializer_list<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> p = be16(uint16_t(entries.size()));
  for (const auto& e : entries) append(p, e);
  return full_box("iinf", 0, 0, p);
}

// An iloc of version 1 with 4-byte offsets and lengths, no base offset and no index.
struct Loc {
  uint16_t id;
  uint8_t method;
  std::vector<std::pair<uint32_t, uint32_t>> extents;
};
std::vector<uint8_t> iloc(const std::vector<Loc>& items) {
  std::vector<uint8_t> p{0x44, 0x00};
  append(p, be16(uint16_t(items.size())));
  for (const Loc& l : items) {
    append(p, be16(l.id));
    append(p, be16(l.method));
    append(p, be16(0));
    append(p, be16(uint16_t(l.extents.size())));
    for (auto [off, len] : l.extents) {
      append(p, be32(off));
      append(p, be32(len));
    }
  }
  return full_box("iloc", 1, 0, p);
}

std::vector<uint8_t> iref(std::initializer_list<std::vector<uint8_t>> refs) {
  std::vector<uint8_t> p;
  for (const auto& r : refs) append(p, r);
  return full_box("iref", 0, 0, p);
}
std::vector<uint8_t> ref(std::string_view type, uint16_t from, std::vector<uint16_t> to) {
  std::vector<uint8_t> p = be16(from);
  append(p, be16(uint16_t(to.size())));
  for (uint16_t t : to) append(p, be16(t));
  return box(type, p);
}

std::vector<uint8_t> ftyp() {
  return box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
}

std::optional<HeifMeta> meta_of(const std::vector<uint8_t>& file) {
  tiff::BufferSource source(view(file));
  return read_heif_meta(source, file.size());
}

TEST(IsobmffItems, BoxListsStopQuietly) {
  // Inside a payload: a box of size 0 or 1 ends the list.
  const auto two = concat({box("free", {1, 2}), box("skip", {})});
  EXPECT_EQ(list_isobmff_boxes(view(two)).size(), 2u);
  EXPECT_EQ(list_isobmff_boxes(view(concat({box("free", {}), be32(1), be32(0)}))).size(), 1u);
  // At the top level: a 64-bit size and a last box running to the end of the file.
  std::vector<uint8_t> file = ftyp();
  append(file, be32(1));
  append(file, std::string_view("wide"));
  append(file, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 20, 9, 9, 9, 9});
  append(file, be32(0));
  append(file, std::string_view("mdat"));
  append(file, std::vector<uint8_t>(5, 7));
  tiff::BufferSource source(view(file));
  const auto boxes = list_file_boxes(source, file.size());
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].box_type, fourcc("wide"));
  EXPECT_EQ(boxes[1].payload_length, 4u);
  EXPECT_EQ(boxes[2].box_type, fourcc("mdat"));
  EXPECT_EQ(boxes[2].payload_length, 5u);
  // A first box that is not ftyp, or an ftyp of 7 bytes: no meta.
  EXPECT_FALSE(meta_of(concat({box("free", {}), ftyp()})));
  EXPECT_FALSE(meta_of(box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0})));
}

TEST(IsobmffItems, ItemInfos) {
  const auto payload = [](const std::vector<uint8_t>& b) {
    return std::vector<uint8_t>(b.begin() + 8, b.end());
  };
  const auto list =
      payload(iinf({infe(1, "hvc1", "image"), full_box("infe", 1, 0, {0, 2}),
                    infe(3, "mime", "XMP", "application/rdf+xml"), infe(4, "mime", "bare")}));
  auto parsed = read_iinf_box(view(list));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[1].content_type, "application/rdf+xml");
  EXPECT_FALSE((*parsed)[2].content_type);
  // Version 0/1 entries count towards the entry count; a count of 0 gives no items.
  auto counted = payload(iinf({full_box("infe", 0, 0, {0, 1}), infe(2, "Exif")}));
  counted[5] = 1;
  EXPECT_TRUE(read_iinf_box(view(counted))->empty());
  counted[5] = 0;
  EXPECT_TRUE(read_iinf_box(view(counted))->empty());
  // A name without its zero byte spoils the whole table.
  auto unterminated = infe(5, "Exif", "x");
  unterminated.pop_back();
  unterminated[3] -= 1;
  EXPECT_FALSE(read_iinf_box(view(payload(iinf({unterminated})))));
}

TEST(IsobmffItems, ItemLocations) {
  const auto payload = [](const std::vector<uint8_t>& b) {
    return std::vector<uint8_t>(b.begin() + 8, b.end());
  };
  auto locs = read_iloc_box(view(payload(iloc({{1, 0, {{100, 10}, {200, 5}}}, {2, 1, {{0, 3}}}}))));
  ASSERT_TRUE(locs);
  ASSERT_EQ(locs->size(), 2u);
  EXPECT_EQ((*locs)[0].extents.size(), 2u);
  EXPECT_EQ((*locs)[1].construction_method, 1);
  // 5000 items of version 2: the first 4096 are kept.
  std::vector<uint8_t> many{2, 0, 0, 0, 0x00, 0x00};
  append(many, be32(5000));
  for (uint32_t i = 0; i < 5000; ++i) {
    append(many, be32(i + 1));
    append(many, be16(0));
    append(many, be16(0));
    append(many, be16(1));
  }
  EXPECT_EQ(read_iloc_box(view(many))->size(), 4096u);
  // Two extents with every size 0, or a base offset size of 2: refused.
  std::vector<uint8_t> zero_sizes{1, 0, 0, 0, 0x00, 0x00, 0, 1, 0, 1, 0, 0, 0, 0, 0, 2};
  EXPECT_FALSE(read_iloc_box(view(zero_sizes)));
  std::vector<uint8_t> base2{1, 0, 0, 0, 0x44, 0x20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(read_iloc_box(view(base2)));
  // Method 2 is passed over; a later location of the same item may still match.
  auto both = *read_iloc_box(view(payload(iloc({{7, 2, {{0, 1}}}, {7, 0, {{40, 4}}}}))));
  auto extents = heif_item_extents(both, 7);
  ASSERT_TRUE(extents);
  EXPECT_EQ(extents->extents[0].extent_offset, 40u);
  EXPECT_FALSE(heif_item_extents(both, 8));
}

TEST(IsobmffItems, PropertiesAssociationsAndReferences) {
  const auto nclx10 = box("colr", {'n', 'c', 'l', 'x', 0, 1, 0, 13, 0, 6});
  const auto nclx11 = box("colr", {'n', 'c', 'l', 'x', 0, 9, 0, 16, 0, 9, 0x80});
  const auto ispe11 = full_box("ispe", 0, 0, {0, 0, 1, 0, 0, 0, 0});
  const auto ispe12 = full_box("ispe", 0, 0, {0, 0, 1, 0, 0, 0, 0, 200});
  const auto ipco = box("ipco", concat({nclx10, nclx11, ispe11, ispe12, box("irot", {3})}));
  // ipma with 16-bit indices: item 1 has 1 (essential), 2, 0 and 6 (past the end), 4.
  std::vector<uint8_t> ipma_payload = be32(1);
  append(ipma_payload, be16(1));
  ipma_payload.push_back(5);
  for (uint16_t v : {uint16_t(0x8001), uint16_t(2), uint16_t(0), uint16_t(6), uint16_t(4)}) {
    append(ipma_payload, be16(v));
  }
  const auto ipma = full_box("ipma", 0, 1, ipma_payload);
  HeifMeta meta;
  ASSERT_TRUE(read_heif_item_tables(meta, view(concat({ipco, ipma}))));
  ASSERT_EQ(meta.properties.size(), 5u);
  EXPECT_EQ(meta.properties[0].kind, HeifProperty::Kind::kOther);
  EXPECT_EQ(meta.properties[1].kind, HeifProperty::Kind::kColourNclx);
  EXPECT_EQ(meta.properties[1].transfer_characteristics, 16);
  EXPECT_TRUE(meta.properties[1].full_range);
  EXPECT_EQ(meta.properties[2].kind, HeifProperty::Kind::kOther);
  EXPECT_EQ(meta.properties[3].kind, HeifProperty::Kind::kImageSize);
  EXPECT_EQ(meta.properties[3].height, 200u);
  const auto props = heif_item_properties(meta, 1);
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0], &meta.properties[0]);
  EXPECT_EQ(props[2], &meta.properties[3]);
  EXPECT_EQ(heif_item_essential_properties(meta, 1).size(), 1u);
  // A truncated ipma fails the tables.
  auto cut = ipma;
  cut.resize(cut.size() - 1);
  cut[3] -= 1;
  HeifMeta broken;
  EXPECT_FALSE(read_heif_item_tables(broken, view(concat({ipco, cut}))));

  const auto refs_box = iref({ref("auxl", 2, {1}), ref("dimg", 9, {4, 5, 6}), ref("auxl", 3, {1})});
  auto refs = read_iref_box(view(std::vector<uint8_t>(refs_box.begin() + 8, refs_box.end())));
  ASSERT_TRUE(refs);
  meta.references = *refs;
  EXPECT_EQ(heif_referring_items(meta, fourcc("auxl"), 1), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(heif_referenced_items(meta, fourcc("dimg"), 9), (std::vector<uint32_t>{4, 5, 6}));
}

// A HEIF file of these meta children followed by an mdat with the given bytes at `data_at`.
std::vector<uint8_t> heif_file(const std::vector<uint8_t>& children,
                               const std::vector<uint8_t>& mdat) {
  return concat({ftyp(), full_box("meta", 0, 0, children), box("mdat", mdat)});
}

TEST(IsobmffItems, ExifItemChoice) {
  // Two Exif items describe the primary item: the one named first in iref is read.
  const std::vector<uint8_t> first{0, 0, 0, 0, 'F', 'I', 'R', 'S', 'T'};
  const std::vector<uint8_t> second{0, 0, 0, 0, 'S', 'E', 'C', 'O', 'N', 'D'};
  const auto children_for = [&](uint32_t mdat_at, uint8_t method_of_first) {
    return concat({full_box("pitm", 0, 0, be16(1)),
                   iinf({infe(1, "hvc1"), infe(2, "Exif"), infe(3, "Exif")}),
                   iloc({{2, method_of_first, {{mdat_at, uint32_t(first.size())}}},
                         {3, 0, {{uint32_t(mdat_at + first.size()), uint32_t(second.size())}}}}),
                   iref({ref("cdsc", 3, {1}), ref("cdsc", 2, {1})})});
  };
  // The mdat payload starts after ftyp, meta and the mdat header; the size does not depend on
  // the offsets, so lay it out once (with an empty mdat) to learn where.
  const uint32_t mdat_at = uint32_t(heif_file(children_for(0, 0), {}).size());
  const auto file = heif_file(children_for(mdat_at, 0), concat({first, second}));
  tiff::BufferSource source(view(file));
  EXPECT_EQ(read_isobmff_metadata(source, file.size()), second);
  // Method 2 for the first-named item gives none, without trying the other.
  auto method2 =
      heif_file(concat({full_box("pitm", 0, 0, be16(1)), iinf({infe(1, "hvc1"), infe(3, "Exif")}),
                        iloc({{3, 2, {{0, 4}}}}), iref({ref("cdsc", 3, {1})})}),
                {});
  tiff::BufferSource m2(view(method2));
  EXPECT_FALSE(read_isobmff_metadata(m2, method2.size()));
  // An EXIF item of 16,777,217 bytes gives none, though the file holds them.
  auto big = heif_file(
      concat({full_box("pitm", 0, 0, be16(1)), iinf({infe(1, "hvc1"), infe(3, "Exif")}),
              iloc({{3, 0, {{mdat_at, 16 * 1024 * 1024 + 1}}}}), iref({ref("cdsc", 3, {1})})}),
      {});
  const uint32_t big_at = uint32_t(big.size());
  big = heif_file(
      concat({full_box("pitm", 0, 0, be16(1)), iinf({infe(1, "hvc1"), infe(3, "Exif")}),
              iloc({{3, 0, {{big_at, 16 * 1024 * 1024 + 1}}}}), iref({ref("cdsc", 3, {1})})}),
      std::vector<uint8_t>(16 * 1024 * 1024 + 1));
  tiff::BufferSource b(view(big));
  EXPECT_FALSE(read_isobmff_metadata(b, big.size()));
  // An extent past the end of the file gives none.
  const auto past = heif_file(children_for(mdat_at, 0), first);
  tiff::BufferSource p(view(past));
  EXPECT_FALSE(read_isobmff_metadata(p, past.size()));
}

class IsobmffAgainstTools : public ToolFixtures {};

TEST_F(IsobmffAgainstTools, ExifItemsFromIndependentEncoders) {
  // heif-enc copies a JPEG's EXIF into an "Exif" item; avifenc takes one with --exif.
  if (!tool_exists("heif-enc")) GTEST_SKIP() << "no heif-enc";
  ToolFixtures& t = *this;
  const fs::path jpg = t.make_image("jpg");
  ASSERT_TRUE(t.exiftool_write(jpg, {"-Make=Heif", "-Model=Encoder", "-Orientation#=8",
                                     "-DateTimeOriginal=2022:12:31 23:59:58"}));
  const fs::path heic = t.dir_ / "copied.heic";
  ASSERT_EQ(run_tool({"heif-enc", jpg.string(), "-o", heic.string()}), 0);
  auto payload = read_isobmff_metadata(heic.string());
  ASSERT_TRUE(payload);
  EXPECT_EQ(read_raster_exif_make(heic.string()),
            (std::pair<std::string, std::string>{t.exiftool_read(heic, "Make"),
                                                 t.exiftool_read(heic, "Model")}));
  EXPECT_EQ(read_exif_orientation(heic.string()), 8);
  EXPECT_EQ(read_exif_capture_info(heic.string())->capture_time, "2022-12-31T23:59:58.000");
  if (tool_exists("avifenc")) {
    // The same TIFF payload handed to avifenc.
    const fs::path exif = t.dir_ / "payload.exif";
    const auto tiff = t.exiftool_block(jpg, "EXIF");
    ASSERT_FALSE(tiff.empty());
    write_file(exif, tiff);
    const fs::path avif = t.dir_ / "given.avif";
    ASSERT_EQ(run_tool({"avifenc", "-s", "10", "--exif", exif.string(),
                        (t.dir_ / "base.png").string(), avif.string()}),
              0);
    EXPECT_EQ(read_raster_exif_make(avif.string())->first, "Heif");
    EXPECT_EQ(read_exif_orientation(avif.string()), 8);
  }
}

}  // namespace
}  // namespace trevanoke::interop
