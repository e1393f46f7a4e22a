/*
 * Turns the box structure of an ISO base media file into an IsobmffMeta and answers lookups over
 * it. read_isobmff_meta walks the top-level boxes, insists on a leading `ftyp`, and passes the
 * children of the first `meta` box to a reader for each kind; an error in one of them ends as an
 * empty result. The tables are stored as found, and item ids and property indexes are matched up
 * only by the lookups, so the children may come in any order. Lookups that return pointers point
 * into the IsobmffMeta, and item data needs the same file bytes again because locations hold
 * offsets, not content.
 */
#include "trevanoke/decode/raster/isobmff.h"

#include <algorithm>

namespace trevanoke::decode {

using base::ByteCursor;
using base::ByteOrder;

// Takes the bytes from the high end down, the reverse of fourcc(): 0x66747970 gives "ftyp". Bytes
// that are not printable go through unchanged.
std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::vector<Box> list_isobmff_boxes(ByteView bytes) {
  std::vector<Box> out;
  std::size_t pos = 0;
  // `pos` never passes the end, because a box is accepted only if it fits in what remains, so the
  // unsigned subtraction cannot wrap.
  while (out.size() < IsobmffLimits::kMaxBoxes && bytes.size() - pos >= 8) {
    const std::uint32_t size = base::load_be<std::uint32_t>(bytes.data() + pos);
    // The size counts its own 8-byte header, so less than 8 would make the payload length wrap and
    // could stop the walk from advancing. The special sizes 0 and 1 therefore end the list here;
    // only the top-level walk understands them. Boxes already found are kept.
    if (size < 8 || size > bytes.size() - pos) break;
    out.push_back({base::load_be<std::uint32_t>(bytes.data() + pos + 4),
                   ByteView(bytes.data() + pos + 8, size - 8)});
    pos += size;
  }
  return out;
}

// Records offsets from the start of the file instead of views, so the payload is fetched, and its
// size limited, only when read_file_range is asked for it.
std::vector<TopLevelBox> list_top_level_boxes(ByteView file) {
  std::vector<TopLevelBox> out;
  std::uint64_t pos = 0;
  const std::uint64_t length = file.size();
  while (length - pos >= 8 && out.size() < IsobmffLimits::kMaxBoxes) {
    std::uint64_t size = base::load_be<std::uint32_t>(file.data() + pos);
    const std::uint32_t type = base::load_be<std::uint32_t>(file.data() + pos + 4);
    std::uint64_t header = 8;
    // Size 1 means that the real size follows the type as 64 bits. For such a box at offset 24
    // with a real size of 100, the header is 16 bytes, the payload starts at 40 and is 84 bytes
    // long.
    if (size == 1) {
      if (length - pos < 16) break;
      size = base::load_be<std::uint64_t>(file.data() + pos + 8);
      header = 16;
    } else if (size == 0) {
      size = length - pos;
    }
    // Comparing with the header length keeps `size - header` from wrapping and makes each step
    // move forward; comparing with the remainder keeps `pos` within the file.
    if (size < header || size > length - pos) break;
    out.push_back({pos + header, size - header, type});
    pos += size;
  }
  return out;
}

std::optional<ByteView> read_file_range(ByteView file, std::uint64_t offset, std::uint64_t length) {
  if (length > IsobmffLimits::kMaxRange) return std::nullopt;
  // The offset is checked first so that the subtraction cannot wrap. Adding offset and length
  // instead could overflow on 64-bit values from a damaged box and pass the test.
  if (offset > file.size() || length > file.size() - offset) return std::nullopt;
  return ByteView(file.data() + offset, static_cast<std::size_t>(length));
}

// If an id occurs twice, the first entry wins. The pointer is into `items` and is good only while
// that vector is unchanged.
const ItemInfo* IsobmffMeta::item(std::uint32_t id) const {
  for (const ItemInfo& i : items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

bool IsobmffMeta::has_brand(std::uint32_t brand) const {
  return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

namespace {

// Reads a field whose width the file itself declares. Width 0 takes no bytes and yields 0, which
// is how `iloc` leaves out a field; widths other than 0, 4 and 8 are an error.
Result<std::uint64_t> read_sized(ByteCursor& c, unsigned size) {
  switch (size) {
    case 0:
      return std::uint64_t{0};
    case 4: {
      TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t v, c.u32());
      return std::uint64_t{v};
    }
    case 8:
      return c.u64();
    default:
      return corrupt("bad field size");
  }
}

// The terminating zero is consumed but not stored. Running out of bytes before it is an error, and
// callers decide whether that matters.
Result<std::string> read_cstring(ByteCursor& c) {
  std::string s;
  while (true) {
    TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t b, c.u8());
    if (b == 0) return s;
    s.push_back(static_cast<char>(b));
  }
}

// The version in the top byte sets the width of the count: 16 bits in version 0, 32 bits
// otherwise.
Result<std::vector<ItemInfo>> read_iinf(ByteView payload) {
  ByteCursor c(payload, ByteOrder::kBig);
  TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t vf, c.u32());
  std::uint32_t count = 0;
  if ((vf >> 24) == 0) {
    TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t n, c.u16());
    count = n;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(count, c.u32());
  }
  if (count > IsobmffLimits::kMaxItems) return corrupt("too many items");
  std::vector<ItemInfo> out;
  // The list starts right after the count, at byte 6 or 8. The entries come from the boxes really
  // present; the declared count is only checked against the limit and need not match.
  for (const Box& b : list_isobmff_boxes(payload.sub_from(c.position()).value())) {
    if (b.type != fourcc("infe")) continue;
    ByteCursor e(b.payload, ByteOrder::kBig);
    TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t evf, e.u32());
    const std::uint8_t version = evf >> 24;
    ItemInfo info;
    // Entries before version 2 carry no item type, so for them only the id is kept and `type`
    // stays 0. Version 2 has a 16-bit id and later ones a 32-bit id.
    if (version >= 2) {
      if (version == 2) {
        TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t id, e.u16());
        info.id = id;
      } else {
        TREVANOKE_ASSIGN_OR_RETURN(info.id, e.u32());
      }
      // The protection index lies between the id and the type and has to be stepped over for the
      // type to be read correctly.
      TREVANOKE_TRY(e.skip(2));
      TREVANOKE_ASSIGN_OR_RETURN(info.type, e.u32());
      // The name is read only to reach the content type that follows it in a `mime` item. A
      // missing terminator in either string is tolerated: the item is kept with an empty content
      // type.
      auto name = read_cstring(e);
      if (name && info.type == fourcc("mime")) {
        if (auto ct = read_cstring(e)) info.content_type = *ct;
      }
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t id, e.u16());
      info.id = id;
    }
    out.push_back(std::move(info));
    if (out.size() > IsobmffLimits::kMaxItems) return corrupt("too many items");
  }
  return out;
}

// Each field's width depends on the version or on the nibbles at the start, so the fields must be
// read in exactly this order; one wrong width shifts everything after it.
Result<std::vector<ItemLocation>> read_iloc(ByteView payload) {
  ByteCursor c(payload, ByteOrder::kBig);
  TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t vf, c.u32());
  const std::uint8_t version = vf >> 24;
  if (version > 2) return corrupt("iloc version");
  TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t s1, c.u8());
  TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t s2, c.u8());
  // One nibble per width, in bytes: s1 = 0x44 and s2 = 0x00 mean 4-byte offsets, 4-byte lengths
  // and no base offset. The low nibble of s2 has a meaning only from version 1 on, so version 0
  // ignores it.
  const unsigned offset_size = s1 >> 4, length_size = s1 & 15, base_size = s2 >> 4;
  const unsigned index_size = version >= 1 ? (s2 & 15) : 0;
  std::uint32_t count = 0;
  if (version < 2) {
    TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t n, c.u16());
    count = n;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(count, c.u32());
  }
  if (count > IsobmffLimits::kMaxItems) return corrupt("too many items");
  std::vector<ItemLocation> out;
  std::size_t total_extents = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    ItemLocation loc;
    if (version < 2) {
      TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t id, c.u16());
      loc.id = id;
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(loc.id, c.u32());
    }
    // Version 0 has no construction method; the default 0 then means offsets into the file.
    if (version >= 1) {
      TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t m, c.u16());
      loc.construction_method = m & 15;
    }
    TREVANOKE_TRY(c.skip(2));
    TREVANOKE_ASSIGN_OR_RETURN(loc.base_offset, read_sized(c, base_size));
    TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t extents, c.u16());
    // Extents of zero-sized fields take no bytes: bound the table as a whole.
    total_extents += extents;
    // The cap is 65,536 extents over all items. Without it, 4,096 items of 65,535 extents with
    // zero-sized fields would ask for some 268 million Extent records from a few dozen kilobytes
    // of input.
    if (total_extents > IsobmffLimits::kMaxItems * 16) return corrupt("too many extents");
    for (std::uint16_t k = 0; k < extents; ++k) {
      // The extent index is read only to keep the cursor in step; its value is not stored.
      if (index_size > 0) TREVANOKE_TRY(read_sized(c, index_size));
      Extent e;
      TREVANOKE_ASSIGN_OR_RETURN(e.offset, read_sized(c, offset_size));
      TREVANOKE_ASSIGN_OR_RETURN(e.length, read_sized(c, length_size));
      loc.extents.push_back(e);
    }
    out.push_back(std::move(loc));
  }
  return out;
}

// A box of an unrecognised type still yields a property, with kind kUnknown and its fourcc set. It
// must not be dropped: associations refer to properties by position, and a gap would shift all
// later indexes.
Result<ItemProperty> read_property(const Box& b) {
  ItemProperty p;
  p.fourcc = b.type;
  ByteCursor c(b.payload, ByteOrder::kBig);
  if (b.type == fourcc("ispe")) {
    // Steps over the version and flags. `colr`, `irot`, `imir`, `clap` and the codec
    // configurations have no such field and are read from their first byte.
    TREVANOKE_TRY(c.skip(4));
    TREVANOKE_ASSIGN_OR_RETURN(p.width, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(p.height, c.u32());
    p.kind = ItemProperty::Kind::kSpatialExtents;
  } else if (b.type == fourcc("pixi")) {
    TREVANOKE_TRY(c.skip(4));
    TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t n, c.u8());
    TREVANOKE_ASSIGN_OR_RETURN(ByteView bits, c.bytes(n));
    p.bits_per_channel.assign(bits.data(), bits.data() + bits.size());
    p.kind = ItemProperty::Kind::kPixelInfo;
  } else if (b.type == fourcc("av1C") || b.type == fourcc("hvcC")) {
    p.bytes.assign(b.payload.data(), b.payload.data() + b.payload.size());
    p.kind =
        b.type == fourcc("av1C") ? ItemProperty::Kind::kAv1Config : ItemProperty::Kind::kHevcConfig;
  } else if (b.type == fourcc("colr")) {
    TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t type, c.u32());
    if (type == fourcc("nclx")) {
      TREVANOKE_ASSIGN_OR_RETURN(p.nclx.primaries, c.u16());
      TREVANOKE_ASSIGN_OR_RETURN(p.nclx.transfer, c.u16());
      TREVANOKE_ASSIGN_OR_RETURN(p.nclx.matrix, c.u16());
      TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t range, c.u8());
      p.nclx.full_range = (range & 0x80) != 0;
      // A colour type other than the ones handled here leaves the kind at kUnknown.
      p.kind = ItemProperty::Kind::kColourNclx;
    } else if (type == fourcc("rICC") || type == fourcc("prof")) {
      const ByteView rest = b.payload.sub_from(4).value();
      p.bytes.assign(rest.data(), rest.data() + rest.size());
      p.kind = ItemProperty::Kind::kColourIcc;
    }
  } else if (b.type == fourcc("auxC")) {
    TREVANOKE_TRY(c.skip(4));
    auto urn = read_cstring(c);
    // An unterminated type string does not fail the property; the bytes are then taken without
    // looking for a terminator.
    p.aux_type = urn ? *urn : std::string(c.view().sub_from(4).value().as_chars());
    p.kind = ItemProperty::Kind::kAuxType;
  } else if (b.type == fourcc("irot") || b.type == fourcc("imir")) {
    TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t v, c.u8());
    // Only the low bits count: two for the rotation (0 to 3 quarter turns), one for the mirror
    // axis.
    p.value = b.type == fourcc("irot") ? (v & 3) : (v & 1);
    p.kind = b.type == fourcc("irot") ? ItemProperty::Kind::kRotation : ItemProperty::Kind::kMirror;
  } else if (b.type == fourcc("clap")) {
    // The fractions are stored as read, so a denominator can be 0 here. The two offset numerators
    // are signed because the aperture's centre can lie on either side of the image's centre.
    auto& a = p.clap;
    TREVANOKE_ASSIGN_OR_RETURN(a.width_n, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(a.width_d, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(a.height_n, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(a.height_d, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(a.horiz_off_n, c.i32());
    TREVANOKE_ASSIGN_OR_RETURN(a.horiz_off_d, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(a.vert_off_n, c.i32());
    TREVANOKE_ASSIGN_OR_RETURN(a.vert_off_d, c.u32());
    p.kind = ItemProperty::Kind::kCleanAperture;
  }
  return p;
}

// Appends to `meta` instead of returning a table, so several `ipma` boxes add up. On an error,
// `meta` is left partly filled; read_isobmff_meta then discards it.
Status read_iprp(ByteView payload, IsobmffMeta* meta) {
  for (const Box& child : list_isobmff_boxes(payload)) {
    if (child.type == fourcc("ipco")) {
      for (const Box& prop : list_isobmff_boxes(child.payload)) {
        TREVANOKE_ASSIGN_OR_RETURN(ItemProperty p, read_property(prop));
        // The push order defines the numbering: the first property is index 1 for the
        // associations.
        meta->properties.push_back(std::move(p));
      }
    } else if (child.type == fourcc("ipma")) {
      ByteCursor c(child.payload, ByteOrder::kBig);
      TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t vf, c.u32());
      const std::uint8_t version = vf >> 24;
      // Flag bit 0 selects 16-bit associations, with a 15-bit index instead of a 7-bit one. The
      // top bit marks the property as essential: 0x83 in the narrow form and 0x8003 in the wide
      // form both mean essential, index 3.
      const bool wide = (vf & 1) != 0;
      TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t entries, c.u32());
      if (entries > IsobmffLimits::kMaxItems) return corrupt("too many associations");
      for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint32_t item = 0;
        if (version < 1) {
          TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t id, c.u16());
          item = id;
        } else {
          TREVANOKE_ASSIGN_OR_RETURN(item, c.u32());
        }
        TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t n, c.u8());
        for (std::uint8_t k = 0; k < n; ++k) {
          PropertyAssociation a;
          a.item = item;
          if (wide) {
            TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t v, c.u16());
            a.essential = (v & 0x8000) != 0;
            a.index = v & 0x7FFF;
          } else {
            TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t v, c.u8());
            a.essential = (v & 0x80) != 0;
            a.index = v & 0x7F;
          }
          // The index is stored unchecked, since the `ipco` box may not have been read yet;
          // item_properties checks it on lookup.
          meta->associations.push_back(a);
        }
      }
    }
  }
  return {};
}

// A nonzero version makes all item ids 32 bits wide instead of 16, for the source as well as the
// targets; the target count is 16 bits in both cases.
Result<std::vector<ItemReference>> read_iref(ByteView payload) {
  ByteCursor c(payload, ByteOrder::kBig);
  TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t vf, c.u32());
  const bool wide = (vf >> 24) != 0;
  std::vector<ItemReference> out;
  for (const Box& b : list_isobmff_boxes(payload.sub_from(4).value())) {
    if (out.size() >= IsobmffLimits::kMaxReferences) break;
    ByteCursor r(b.payload, ByteOrder::kBig);
    ItemReference ref;
    ref.type = b.type;
    auto id = [&]() -> Result<std::uint32_t> {
      if (wide) return r.u32();
      TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t v, r.u16());
      return std::uint32_t{v};
    };
    TREVANOKE_ASSIGN_OR_RETURN(ref.from, id());
    TREVANOKE_ASSIGN_OR_RETURN(std::uint16_t n, r.u16());
    for (std::uint16_t i = 0; i < n; ++i) {
      TREVANOKE_ASSIGN_OR_RETURN(std::uint32_t to, id());
      ref.to.push_back(to);
    }
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

// Gives nothing if `ftyp` is not first, if there is no `meta` box, or if a child fails to parse. A
// missing child is not an error: its table stays empty, and without `pitm` the primary item is 0.
std::optional<IsobmffMeta> read_isobmff_meta(ByteView file) {
  const std::vector<TopLevelBox> boxes = list_top_level_boxes(file);
  if (boxes.empty() || boxes[0].type != fourcc("ftyp")) return std::nullopt;
  auto ftyp = read_file_range(file, boxes[0].payload_offset, boxes[0].payload_length);
  if (!ftyp || ftyp->size() < 4) return std::nullopt;
  IsobmffMeta meta;
  meta.brands.push_back(base::load_be<std::uint32_t>(ftyp->data()));
  // Bytes 4 to 7 are the minor version, not a brand, so the walk resumes at 8. A 16-byte payload
  // gives three brands, from offsets 0, 8 and 12; a tail shorter than 4 bytes is ignored.
  for (std::size_t off = 8; off + 4 <= ftyp->size(); off += 4) {
    meta.brands.push_back(base::load_be<std::uint32_t>(ftyp->data() + off));
  }
  const TopLevelBox* meta_box = nullptr;
  for (const TopLevelBox& b : boxes) {
    if (b.type == fourcc("meta")) {
      meta_box = &b;
      break;
    }
  }
  if (meta_box == nullptr) return std::nullopt;
  auto payload = read_file_range(file, meta_box->payload_offset, meta_box->payload_length);
  if (!payload || payload->size() < 4) return std::nullopt;
  // `meta` begins with 4 bytes of version and flags, and its children come after them.
  for (const Box& child : list_isobmff_boxes(payload->sub_from(4).value())) {
    const std::uint32_t t = child.type;
    if (t == fourcc("idat")) {
      meta.idat.assign(child.payload.data(), child.payload.data() + child.payload.size());
    } else if (t == fourcc("iinf")) {
      auto r = read_iinf(child.payload);
      if (!r) return std::nullopt;
      // A repeated `iinf`, `iloc` or `iref` replaces the earlier table, whereas a repeated `iprp`
      // adds to it.
      meta.items = std::move(*r);
    } else if (t == fourcc("iloc")) {
      auto r = read_iloc(child.payload);
      if (!r) return std::nullopt;
      meta.locations = std::move(*r);
    } else if (t == fourcc("iprp")) {
      if (!read_iprp(child.payload, &meta)) return std::nullopt;
    } else if (t == fourcc("iref")) {
      auto r = read_iref(child.payload);
      if (!r) return std::nullopt;
      meta.references = std::move(*r);
    } else if (t == fourcc("pitm")) {
      const ByteView p = child.payload;
      if (p.size() < 4) return std::nullopt;
      // The first byte is the version: 0 has a 16-bit item id after the flags, other versions a
      // 32-bit one, hence the different minimum sizes.
      if (p[0] == 0) {
        if (p.size() < 6) return std::nullopt;
        meta.primary_item = base::load_be<std::uint16_t>(p.data() + 4);
      } else {
        if (p.size() < 8) return std::nullopt;
        meta.primary_item = base::load_be<std::uint32_t>(p.data() + 4);
      }
    }
  }
  return meta;
}

namespace {
// Keeps the order of the associations, repeats included. The pointers are into `meta.properties`,
// so `meta` must outlive them and the vector must not change.
std::vector<const ItemProperty*> item_properties(const IsobmffMeta& meta, std::uint32_t id,
                                                 bool essential_only) {
  std::vector<const ItemProperty*> out;
  for (const PropertyAssociation& a : meta.associations) {
    // Index 0 means "no property", and it must be excluded before the subtraction below. An index
    // past the table is skipped without an error.
    if (a.item != id || a.index == 0 || a.index > meta.properties.size()) continue;
    if (essential_only && !a.essential) continue;
    out.push_back(&meta.properties[a.index - 1]);
  }
  return out;
}
}  // namespace

std::vector<const ItemProperty*> heif_item_properties(const IsobmffMeta& meta, std::uint32_t id) {
  return item_properties(meta, id, false);
}
// Properties of kind kUnknown are included, so a caller can tell by the fourcc that an essential
// property was not understood.
std::vector<const ItemProperty*> heif_item_essential_properties(const IsobmffMeta& meta,
                                                                std::uint32_t id) {
  return item_properties(meta, id, true);
}

// Follows references backwards, from target to source: with an `auxl` reference from item 2 to
// item 1, asking for item 1 gives 2. One reference adds its source once even if it lists the
// target twice, but two references from the same item add it twice.
std::vector<std::uint32_t> heif_referring_items(const IsobmffMeta& meta, std::uint32_t type,
                                                std::uint32_t id) {
  std::vector<std::uint32_t> out;
  for (const ItemReference& r : meta.references) {
    if (r.type != type) continue;
    if (std::find(r.to.begin(), r.to.end(), id) != r.to.end()) out.push_back(r.from);
  }
  return out;
}

// Follows references forwards, keeping the file's order and repeats. For the `dimg` references of
// a grid that order is the placement of the tiles, so it must not be sorted or made unique.
std::vector<std::uint32_t> heif_referenced_items(const IsobmffMeta& meta, std::uint32_t type,
                                                 std::uint32_t id) {
  std::vector<std::uint32_t> out;
  for (const ItemReference& r : meta.references) {
    if (r.type == type && r.from == id) out.insert(out.end(), r.to.begin(), r.to.end());
  }
  return out;
}

// Method 2, with offsets relative to another item's data, is passed over, so an item located only
// that way gives null.
const ItemLocation* heif_item_extents(const IsobmffMeta& meta, std::uint32_t id) {
  for (const ItemLocation& l : meta.locations) {
    if (l.id == id && (l.construction_method == 0 || l.construction_method == 1)) return &l;
  }
  return nullptr;
}

// Checks all extents before copying any. An item with a location but no extents gives an empty
// vector, which differs from nothing.
std::optional<std::vector<std::uint8_t>> read_heif_item_data(const IsobmffMeta& meta, ByteView file,
                                                             std::uint32_t id,
                                                             std::uint64_t max_bytes) {
  const ItemLocation* loc = heif_item_extents(meta, id);
  if (loc == nullptr) return std::nullopt;
  const std::uint64_t limit = std::min(max_bytes, IsobmffLimits::kMaxItemData);
  // Method 1 counts its offsets from the start of the `idat` payload, method 0 from the start of
  // the file.
  const ByteView source =
      loc->construction_method == 1 ? ByteView(meta.idat.data(), meta.idat.size()) : file;
  std::uint64_t total = 0;
  for (const Extent& e : loc->extents) {
    std::uint64_t start = 0;
    if (__builtin_add_overflow(loc->base_offset, e.offset, &start)) return std::nullopt;
    if (start > source.size() || e.length > source.size() - start) return std::nullopt;
    // The sum is limited as well as each range, because extents may overlap or repeat and so add
    // up to more than the source holds. With base offset 100, extents (0, 50) and (200, 30) cover
    // bytes 100 to 149 and 300 to 329, a total of 80.
    if (__builtin_add_overflow(total, e.length, &total) || total > limit) return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (const Extent& e : loc->extents) {
    // This sum and the range below need no checks of their own, because the first loop has already
    // rejected overflow and ranges past the end.
    const std::uint64_t start = loc->base_offset + e.offset;
    out.insert(out.end(), source.data() + start, source.data() + start + e.length);
  }
  return out;
}

}  // namespace trevanoke::decode
