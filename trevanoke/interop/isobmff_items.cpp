/*
 * Reads the item tables of HEIF-style ISO base media files and uses them to fetch the bytes of one
 * item, such as the Exif block that describes the primary image. The top-level boxes are listed
 * from the file, the meta box is loaded whole, and its children are parsed into a HeifMeta that
 * owns its data. The lookups then work on that structure alone, and the file is touched again just
 * for item bytes. A box list ends quietly at the first box with a bad size, while a table cut
 * short inside its box gives none for the whole meta. Counts, spans and offsets are bounded before
 * they are used.
 */
#include "trevanoke/interop/isobmff_items.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::interop {

namespace {

using base::ByteCursor;
using base::ByteOrder;
using Limits = IsobmffItemLimits;

// A big-endian cursor whose reads answer none instead of an error.
class BeCursor {
 public:
  explicit BeCursor(ByteView v, std::size_t pos = 0) : view_(v), pos_(pos) {}
  // A start position past the end answers 0 instead of wrapping round to a huge unsigned number.
  std::size_t remaining() const { return pos_ <= view_.size() ? view_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  template <class T>
  std::optional<T> read() {
    // A failed read leaves the position where it was.
    auto v = view_.read_at<T>(pos_, ByteOrder::kBig);
    if (!v) return std::nullopt;
    pos_ += sizeof(T);
    return *v;
  }
  // A value of `size` bytes (0, 4 or 8); none for another size or past the end.
  std::optional<uint64_t> sized(unsigned size) {
    // Size 0 means the field is absent: it reads as 0 and uses no bytes, which is how the location
    // table leaves out offsets, lengths and indexes.
    if (size == 0) return uint64_t{0};
    if (size == 4) return read<uint32_t>();
    if (size == 8) return read<uint64_t>();
    return std::nullopt;
  }
  // Moves fully or not at all.
  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

 private:
  ByteView view_;
  std::size_t pos_ = 0;
};

// The big-endian values at `at` of a view, 0 past its end (callers check the sizes first).
uint32_t be32(ByteView v, std::size_t at) {
  return v.read_at<uint32_t>(at, ByteOrder::kBig).value_or(0);
}
uint16_t be16(ByteView v, std::size_t at) {
  return v.read_at<uint16_t>(at, ByteOrder::kBig).value_or(0);
}

// Text from p up to the first zero byte before end, invalid UTF-8 replaced; none without one.
std::optional<std::string> zero_ended_text(ByteView v, std::size_t from) {
  // A zero byte right at the start gives an empty string, which is different from none.
  for (std::size_t i = from; i < v.size(); ++i) {
    if (v[i] == 0) return tiff::utf8_lossy(ByteView(v.data() + from, i - from));
  }
  return std::nullopt;
}

// Turns one child of the property container into a typed property. A box that is unknown or too
// short still comes back, with its kind left at the default, because associations refer to
// properties by position and dropping one would shift all those after it.
HeifProperty parse_property(const IsoBox& box) {
  HeifProperty p;
  p.box_type = box.box_type;
  const ByteView d = box.payload;
  const auto assign_bytes = [&](ByteView v) { p.bytes.assign(v.data(), v.data() + v.size()); };
  switch (box.box_type) {
    case fourcc("av1C"):
      p.kind = HeifProperty::Kind::kAv1Config;
      assign_bytes(d);
      break;
    case fourcc("hvcC"):
      p.kind = HeifProperty::Kind::kHevcConfig;
      assign_bytes(d);
      break;
    case fourcc("colr"): {
      if (d.size() < 4) break;
      const uint32_t type = be32(d, 0);
      if (type == fourcc("rICC") || type == fourcc("prof")) {
        p.kind = HeifProperty::Kind::kColourIcc;
        assign_bytes(ByteView(d.data() + 4, d.size() - 4));
      } else if (type == fourcc("nclx") && d.size() >= 11) {
        p.kind = HeifProperty::Kind::kColourNclx;
        p.colour_primaries = be16(d, 4);
        p.transfer_characteristics = be16(d, 6);
        p.matrix_coefficients = be16(d, 8);
        p.full_range = (d[10] & 0x80) != 0;
      }
      break;
    }
    case fourcc("ispe"):
      // The first 4 bytes are version and flags, so width starts at 4 and height at 8.
      if (d.size() >= 12) {
        p.kind = HeifProperty::Kind::kImageSize;
        p.width = be32(d, 4);
        p.height = be32(d, 8);
      }
      break;
    case fourcc("pixi"):
      // Byte 4 is the channel count, with one depth byte per channel after it. For three channels
      // the payload needs 8 bytes: 3 <= 8 - 5. The size test comes first so that the subtraction
      // cannot wrap.
      if (d.size() >= 5 && d[4] <= d.size() - 5) {
        p.kind = HeifProperty::Kind::kPixelInfo;
        assign_bytes(ByteView(d.data() + 5, d[4]));
      }
      break;
    case fourcc("irot"):
      if (d.size() >= 1) {
        p.kind = HeifProperty::Kind::kRotation;
        // Just the low two bits carry the rotation, giving 0 to 3.
        p.value = d[0] & 3;
      }
      break;
    case fourcc("imir"):
      if (d.size() >= 1) {
        p.kind = HeifProperty::Kind::kMirror;
        p.value = d[0] & 1;
      }
      break;
    case fourcc("auxC"):
      if (d.size() >= 5) {
        // The text starts after version and flags; without a closing zero byte the property keeps
        // its default kind.
        if (auto text = zero_ended_text(d, 4)) {
          p.kind = HeifProperty::Kind::kAuxType;
          p.aux_type = std::move(*text);
        }
      }
      break;
    case fourcc("clap"):
      if (d.size() >= 32) {
        for (int i = 0; i < 8; ++i) p.clean_aperture[i] = be32(d, 4 * std::size_t(i));
        // The eight values are four fractions, numerator first, so the odd places are
        // denominators. With a zero among them the kind stays unset, though the numbers are
        // already stored; readers must go by the kind.
        if (p.clean_aperture[1] != 0 && p.clean_aperture[3] != 0 && p.clean_aperture[5] != 0 &&
            p.clean_aperture[7] != 0) {
          p.kind = HeifProperty::Kind::kCleanAperture;
        }
      }
      break;
    default:
      break;
  }
  return p;
}

}  // namespace

// Lists the boxes that lie side by side in a block of memory. The payloads are views into that
// block, so it must outlive the list.
std::vector<IsoBox> list_isobmff_boxes(ByteView bytes) {
  std::vector<IsoBox> boxes;
  std::size_t pos = 0;
  // pos never passes the end, because each size is checked against what remains; the subtraction
  // therefore cannot wrap.
  while (bytes.size() - pos >= 8 && boxes.size() < Limits::kMaxBoxes) {
    const uint32_t size = be32(bytes, pos);
    // The size counts the 8 header bytes: a size of 20 gives a 12-byte payload and the next box 20
    // bytes on. The special sizes 0 and 1 are not supported here and end the list, as does a box
    // that runs past the block.
    if (size < 8 || size > bytes.size() - pos) break;
    boxes.push_back({be32(bytes, pos + 4), ByteView(bytes.data() + pos + 8, size - 8)});
    pos += size;
  }
  return boxes;
}

// The same walk over a file, reading just the headers, so a large media payload costs nothing.
// Unlike the walk in memory, it handles 64-bit sizes and a last box that runs to the end of the
// file.
std::vector<FileBox> list_file_boxes(tiff::ByteSource& file, uint64_t file_size) {
  std::vector<FileBox> boxes;
  uint64_t b = 0;
  // file_size >= 8 must be tested first, or file_size - 8 would wrap for a tiny file.
  while (file_size >= 8 && b <= file_size - 8 && boxes.size() < Limits::kMaxBoxes) {
    uint8_t head[8];
    if (!file.read_at(b, head)) break;
    const ByteView h(head, sizeof head);
    const uint32_t size32 = be32(h, 0);
    uint64_t size = size32;
    uint64_t header = 8;
    // Size 1 says the real size follows as 64 bits, which makes the header 16 bytes long.
    if (size32 == 1) {
      uint8_t large[8];
      if (!file.read_at(b + 8, large)) break;
      size = ByteView(large, sizeof large).read_at<uint64_t>(0, ByteOrder::kBig).value_or(0);
      header = 16;
    } else if (size32 == 0) {
      size = file_size - b;
    }
    // A size below its own header would wrap the payload length, and a size of zero would keep the
    // loop in place.
    if (size < header || size > file_size - b) break;
    boxes.push_back({be32(h, 4), b + header, size - header});
    b += size;
  }
  return boxes;
}

std::optional<std::vector<uint8_t>> read_file_span(tiff::ByteSource& file, uint64_t offset,
                                                   uint64_t length) {
  // The length is limited before the buffer is allocated, since it comes straight from the file.
  if (length > Limits::kMaxSpan) return std::nullopt;
  if (offset > std::numeric_limits<uint64_t>::max() - length) return std::nullopt;
  std::vector<uint8_t> out(static_cast<std::size_t>(length));
  if (!file.read_at(offset, out)) return std::nullopt;
  return out;
}

// Reads the item list: the id and type of each item, and the content type for "mime" items.
// Version 0 has a 16-bit count, later ones 32-bit.
std::optional<std::vector<HeifItemInfo>> read_iinf_box(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  BeCursor c(payload, 4);
  uint32_t count = 0;
  if (payload[0] == 0) {
    auto n = c.read<uint16_t>();
    if (!n) return std::nullopt;
    count = *n;
  } else {
    auto n = c.read<uint32_t>();
    if (!n) return std::nullopt;
    count = *n;
  }
  std::vector<HeifItemInfo> items;
  if (count == 0) return items;
  const auto children = list_isobmff_boxes(ByteView(payload.data() + c.position(), c.remaining()));
  uint32_t seen = 0;
  for (const IsoBox& child : children) {
    // The count is an upper bound over all children, whatever their type; fewer children than
    // announced is accepted.
    if (seen++ >= count) break;
    if (child.box_type != fourcc("infe")) continue;
    const ByteView d = child.payload;
    if (d.size() < 4) return std::nullopt;
    const uint8_t version = d[0];
    // Entries before version 2 have another layout without a four-character type, so they are
    // passed over and the rest of the list is still read.
    if (version < 2) continue;
    BeCursor e(d, 4);
    HeifItemInfo info;
    if (version == 2) {
      auto id = e.read<uint16_t>();
      if (!id) return std::nullopt;
      info.item_id = *id;
    } else {
      auto id = e.read<uint32_t>();
      if (!id) return std::nullopt;
      info.item_id = *id;
    }
    // Needs the 2 bytes skipped next, the 4-byte type and at least one byte of name. This is also
    // why the type below can be dereferenced without a check.
    if (e.remaining() <= 6) return std::nullopt;
    e.skip(2);
    info.item_type = *e.read<uint32_t>();
    std::size_t name_end = e.position();
    while (name_end < d.size() && d[name_end] != 0) ++name_end;
    // A name without its closing zero refuses the whole list.
    if (name_end >= d.size()) return std::nullopt;
    // The content type follows the name's zero byte; it stays none if it is not closed itself.
    if (info.item_type == fourcc("mime")) info.content_type = zero_ended_text(d, name_end + 1);
    items.push_back(std::move(info));
  }
  return items;
}

// Reads where each item's bytes lie. The widths of the offset, length, base and index fields are
// set once in the header and hold for all entries, so one wrong width would put every later read
// out of step.
std::optional<std::vector<HeifItemLocation>> read_iloc_box(ByteView payload) {
  if (payload.size() < 6) return std::nullopt;
  const uint8_t version = payload[0];
  // Each width is half a byte: 0x44 means 4-byte offsets and 4-byte lengths. Version 0 has no
  // index field, so its bits are ignored.
  const unsigned offset_size = payload[4] >> 4, length_size = payload[4] & 15;
  const unsigned base_size = payload[5] >> 4, index_size = version == 0 ? 0 : payload[5] & 15;
  BeCursor c(payload, 6);
  uint32_t count = 0;
  if (version < 2) {
    auto n = c.read<uint16_t>();
    if (!n) return std::nullopt;
    count = *n;
  } else {
    auto n = c.read<uint32_t>();
    if (!n) return std::nullopt;
    count = *n;
  }
  // Entries past the limit are left unread, and the limit also keeps the reservation below small.
  count = std::min<uint32_t>(count, Limits::kMaxItems);
  std::vector<HeifItemLocation> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    HeifItemLocation loc;
    if (version < 2) {
      auto id = c.read<uint16_t>();
      if (!id) return std::nullopt;
      loc.item_id = *id;
    } else {
      auto id = c.read<uint32_t>();
      if (!id) return std::nullopt;
      loc.item_id = *id;
    }
    if (version != 0) {
      auto method = c.read<uint16_t>();
      if (!method) return std::nullopt;
      loc.construction_method = static_cast<uint8_t>(*method & 15);
    }
    // Passes over the 16-bit data reference index.
    if (!c.skip(2)) return std::nullopt;
    auto base_offset = c.sized(base_size);
    if (!base_offset) return std::nullopt;
    loc.base_offset = *base_offset;
    auto extent_count = c.read<uint16_t>();
    if (!extent_count) return std::nullopt;
    // With all three widths 0 an extent takes no bytes, so a bare count could ask for 65535 of
    // them out of nothing. A single such extent is allowed and reads as offset 0, length 0.
    if (*extent_count >= 2 && index_size == 0 && offset_size == 0 && length_size == 0) {
      return std::nullopt;
    }
    // Each extent takes at least one byte here, so a count past the payload fails below
    // before the list grows beyond the payload's size.
    for (uint16_t k = 0; k < *extent_count; ++k) {
      // The index is read to stay in step and then discarded. A width other than 0, 4 or 8 also
      // fails here.
      if (!c.sized(index_size)) return std::nullopt;
      auto off = c.sized(offset_size);
      if (!off) return std::nullopt;
      auto len = c.sized(length_size);
      if (!len) return std::nullopt;
      loc.extents.push_back({*off, *len});
    }
    out.push_back(std::move(loc));
  }
  return out;
}

// Flattens the reference boxes into one row per target. A "cdsc" box from item 2 to items 1 and 5
// gives the rows (cdsc, 2, 1) and (cdsc, 2, 5). Ids are 32-bit for any version but 0.
std::optional<std::vector<HeifReference>> read_iref_box(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  const bool wide = payload[0] != 0;
  std::vector<HeifReference> out;
  for (const IsoBox& box : list_isobmff_boxes(ByteView(payload.data() + 4, payload.size() - 4))) {
    BeCursor c(box.payload);
    const auto id = [&]() -> std::optional<uint32_t> {
      if (wide) return c.read<uint32_t>();
      auto v = c.read<uint16_t>();
      if (!v) return std::nullopt;
      return uint32_t{*v};
    };
    auto from = id();
    auto count = c.read<uint16_t>();
    if (!from || !count) return std::nullopt;
    for (uint16_t k = 0; k < *count; ++k) {
      auto to = id();
      if (!to) return std::nullopt;
      out.push_back({box.box_type, *from, *to});
    }
  }
  return out;
}

// Fills the properties and the associations from the property box. A later property container
// replaces the earlier one, while association boxes add up, and false means a cut-off association
// table.
bool read_heif_item_tables(HeifMeta& meta, ByteView iprp) {
  for (const IsoBox& box : list_isobmff_boxes(iprp)) {
    if (box.box_type == fourcc("ipco")) {
      std::vector<HeifProperty> properties;
      for (const IsoBox& p : list_isobmff_boxes(box.payload))
        properties.push_back(parse_property(p));
      meta.properties = std::move(properties);
    } else if (box.box_type == fourcc("ipma")) {
      // Once the list is full, further association boxes are skipped without being parsed, so they
      // cannot fail the read either.
      if (meta.associations.size() >= Limits::kMaxAssociations) continue;
      const ByteView d = box.payload;
      if (d.size() < 8) return false;
      const uint8_t version = d[0];
      // The lowest flag bit selects 16-bit associations.
      const bool wide_index = (d[3] & 1) != 0;
      const uint32_t count =
          std::min<uint32_t>(be32(d, 4), static_cast<uint32_t>(Limits::kMaxAssociations));
      BeCursor c(d, 8);
      for (uint32_t i = 0; i < count; ++i) {
        HeifAssociations entry;
        if (version == 0) {
          auto id = c.read<uint16_t>();
          if (!id) return false;
          entry.item_id = *id;
        } else {
          auto id = c.read<uint32_t>();
          if (!id) return false;
          entry.item_id = *id;
        }
        auto n = c.read<uint8_t>();
        if (!n) return false;
        for (uint8_t k = 0; k < *n; ++k) {
          if (wide_index) {
            auto v = c.read<uint16_t>();
            if (!v) return false;
            // The top bit marks the property as essential and the rest is its index: 0x8003 is
            // essential property 3, as 0x83 is in the narrow form below.
            entry.associations.push_back({static_cast<uint16_t>(*v & 0x7FFF), (*v & 0x8000) != 0});
          } else {
            auto v = c.read<uint8_t>();
            if (!v) return false;
            entry.associations.push_back({static_cast<uint16_t>(*v & 0x7F), (*v & 0x80) != 0});
          }
        }
        meta.associations.push_back(std::move(entry));
      }
      // The limit above holds for one box; a second box can take the sum past it, so the total is
      // cut here.
      if (meta.associations.size() > Limits::kMaxAssociations) {
        meta.associations.resize(Limits::kMaxAssociations);
      }
    }
  }
  return true;
}

// Requires "ftyp" as the very first box and a top-level "meta" box somewhere in the list. Tables
// that are absent stay empty; one that is present but cut short gives none.
std::optional<HeifMeta> read_heif_meta(tiff::ByteSource& file, uint64_t file_size) {
  const std::vector<FileBox> boxes = list_file_boxes(file, file_size);
  if (boxes.empty() || boxes.front().box_type != fourcc("ftyp")) return std::nullopt;
  auto ftyp = read_file_span(file, boxes.front().payload_offset, boxes.front().payload_length);
  if (!ftyp || ftyp->size() < 8) return std::nullopt;
  HeifMeta meta;
  const ByteView brands(ftyp->data(), ftyp->size());
  meta.brands.push_back(be32(brands, 0));
  // The major brand is at 0 and the compatible ones start at 8, after the minor version. A 20-byte
  // payload gives 4 brands: one major and three compatible.
  for (std::size_t i = 8; i + 4 <= brands.size(); i += 4) meta.brands.push_back(be32(brands, i));

  auto meta_box = std::find_if(boxes.begin(), boxes.end(),
                               [](const FileBox& b) { return b.box_type == fourcc("meta"); });
  if (meta_box == boxes.end()) return std::nullopt;
  auto payload = read_file_span(file, meta_box->payload_offset, meta_box->payload_length);
  if (!payload || payload->size() < 4) return std::nullopt;
  // The children are views into payload, which lives until the return; what meta keeps from them
  // is copied.
  for (const IsoBox& child :
       list_isobmff_boxes(ByteView(payload->data() + 4, payload->size() - 4))) {
    const ByteView d = child.payload;
    switch (child.box_type) {
      case fourcc("pitm"):
        if (d.size() < 4) return std::nullopt;
        // Version 0 stores the item id in 16 bits, others in 32.
        if (d[0] == 0) {
          if (d.size() < 6) return std::nullopt;
          meta.primary_item = be16(d, 4);
        } else {
          if (d.size() < 8) return std::nullopt;
          meta.primary_item = be32(d, 4);
        }
        break;
      case fourcc("idat"):
        meta.idat.assign(d.data(), d.data() + d.size());
        break;
      case fourcc("iinf"): {
        auto items = read_iinf_box(d);
        if (!items) return std::nullopt;
        meta.items = std::move(*items);
        break;
      }
      case fourcc("iloc"): {
        auto locations = read_iloc_box(d);
        if (!locations) return std::nullopt;
        meta.locations = std::move(*locations);
        break;
      }
      case fourcc("iprp"):
        if (!read_heif_item_tables(meta, d)) return std::nullopt;
        break;
      case fourcc("iref"): {
        auto references = read_iref_box(d);
        if (!references) return std::nullopt;
        meta.references = std::move(*references);
        break;
      }
      default:
        break;
    }
  }
  return meta;
}

// Follows references backwards: the items that point at item_id, in table order. The function
// after it goes forwards.
std::vector<uint32_t> heif_referring_items(const HeifMeta& meta, uint32_t reference_type,
                                           uint32_t item_id) {
  std::vector<uint32_t> out;
  for (const HeifReference& r : meta.references) {
    if (r.reference_type == reference_type && r.to_item == item_id) out.push_back(r.from_item);
  }
  return out;
}

std::vector<uint32_t> heif_referenced_items(const HeifMeta& meta, uint32_t reference_type,
                                            uint32_t item_id) {
  std::vector<uint32_t> out;
  for (const HeifReference& r : meta.references) {
    if (r.reference_type == reference_type && r.from_item == item_id) out.push_back(r.to_item);
  }
  return out;
}

namespace {

// Resolves an item's associations into pointers into meta.properties, in association order. The
// pointers are valid just as long as meta lives and its property list is not changed.
std::vector<const HeifProperty*> item_properties(const HeifMeta& meta, uint32_t item_id,
                                                 bool essential_only) {
  std::vector<const HeifProperty*> out;
  for (const HeifAssociations& entry : meta.associations) {
    if (entry.item_id != item_id) continue;
    for (const HeifAssociation& a : entry.associations) {
      // Indexes count from 1, and 0 stands for no property. Index 3 of 5 properties is element 2;
      // an index past the list is skipped without failing the others.
      if (a.property_index == 0 || a.property_index > meta.properties.size()) continue;
      if (essential_only && !a.essential) continue;
      out.push_back(&meta.properties[a.property_index - 1]);
    }
  }
  return out;
}

}  // namespace

std::vector<const HeifProperty*> heif_item_properties(const HeifMeta& meta, uint32_t item_id) {
  return item_properties(meta, item_id, false);
}

std::vector<const HeifProperty*> heif_item_essential_properties(const HeifMeta& meta,
                                                                uint32_t item_id) {
  return item_properties(meta, item_id, true);
}

// Uses the first location entry for the item with construction method 0 (offsets in the file) or 1
// (offsets in the idat payload); entries with other methods are passed over. Base and extent
// offset are added, so base 1000 and extent 24 give 1024.
std::optional<HeifItemExtents> heif_item_extents(const std::vector<HeifItemLocation>& locations,
                                                 uint32_t item_id) {
  for (const HeifItemLocation& loc : locations) {
    if (loc.item_id != item_id || loc.construction_method > 1) continue;
    HeifItemExtents out;
    out.construction_method = loc.construction_method;
    for (const HeifExtent& e : loc.extents) {
      if (e.extent_offset > std::numeric_limits<uint64_t>::max() - loc.base_offset) {
        return std::nullopt;
      }
      out.extents.push_back({loc.base_offset + e.extent_offset, e.extent_length});
    }
    return out;
  }
  return std::nullopt;
}

// Joins the item's extents, in order, into one buffer. An item with a location but no extents
// gives an empty buffer, not none.
std::optional<std::vector<uint8_t>> read_heif_item_bytes(const HeifMeta& meta,
                                                         tiff::ByteSource& file, uint64_t file_size,
                                                         uint32_t item_id) {
  auto found = heif_item_extents(meta.locations, item_id);
  if (!found) return std::nullopt;
  // The construction method decides what the offsets are measured against, and so the end they
  // must stay within.
  const uint64_t end_limit = found->construction_method == 1 ? meta.idat.size() : file_size;
  // Every extent is checked before anything is allocated or read.
  uint64_t total = 0;
  for (const HeifExtent& e : found->extents) {
    // Rules out overflow first, so the sum in the next test can be trusted as a number.
    if (e.extent_offset > std::numeric_limits<uint64_t>::max() - e.extent_length) {
      return std::nullopt;
    }
    if (e.extent_offset + e.extent_length > end_limit) return std::nullopt;
    // total never exceeds the limit, so the subtraction cannot wrap, and the sum of all extents is
    // bounded as well as each one.
    if (e.extent_length > Limits::kMaxSpan - total) return std::nullopt;
    total += e.extent_length;
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (const HeifExtent& e : found->extents) {
    if (found->construction_method == 1) {
      const auto* p = meta.idat.data() + e.extent_offset;
      out.insert(out.end(), p, p + e.extent_length);
    } else {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(e.extent_length));
      // For file extents the bytes are read straight into the space just added at the end of the
      // buffer.
      if (!file.read_at(e.extent_offset, std::span<uint8_t>(out.data() + at, e.extent_length))) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// Finds the Exif item through the "cdsc" references that point at the primary item, then returns
// its bytes as stored, with nothing stripped from the front.
std::optional<std::vector<uint8_t>> read_isobmff_metadata(tiff::ByteSource& file,
                                                          uint64_t file_size) {
  auto meta = read_heif_meta(file, file_size);
  if (!meta) return std::nullopt;
  for (uint32_t candidate : heif_referring_items(*meta, fourcc("cdsc"), meta->primary_item)) {
    auto info = std::find_if(meta->items.begin(), meta->items.end(),
                             [&](const HeifItemInfo& i) { return i.item_id == candidate; });
    // Other describing items, such as an XMP one, are passed over. The first Exif item decides: if
    // its bytes cannot be read the answer is none, and no later candidate is tried.
    if (info == meta->items.end() || info->item_type != fourcc("Exif")) continue;
    return read_heif_item_bytes(*meta, file, file_size, candidate);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_isobmff_metadata(const std::string& path) {
  std::error_code ec;
  // The error code form reports a missing file without throwing. The size found here is the bound
  // for every box and file extent.
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto file = tiff::FileSource::open(path);
  if (!file) return std::nullopt;
  return read_isobmff_metadata(*file, size);
}

}  // namespace trevanoke::interop
