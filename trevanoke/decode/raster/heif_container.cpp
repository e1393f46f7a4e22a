/*
 * Turns the boxes of a HEIF file into a pixel decoder for its HEVC primary image, either one coded
 * item or a grid of tiles. Opening settles the tile layout, crop, colour, orientation and pixel
 * limit from the container alone, and no picture is decoded until the decoder is read. A read
 * first checks where the tile data lies, then walks that data for its coded sizes, and only then
 * hands the file to libheif; the second check relies on the first. Crop and orientation are worked
 * out here rather than by libheif: the crop is applied while rows are copied, the orientation is
 * only reported. Tiles with the same HEVC configuration share one parsed copy of it.
 */
#include "trevanoke/decode/raster/heif_container.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/colour_management.h"

namespace trevanoke::decode {
namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// An auxiliary item counts as alpha when its type equals either of these strings exactly;
// `find_heif_alpha_items` passes over auxiliary images of other types.
constexpr std::string_view kAlphaUrn1 = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
constexpr std::string_view kAlphaUrn2 = "urn:mpeg:hevc:2015:auxid:1";

std::unexpected<Error> refuse(std::string message) {
  return corrupt(std::move(message));
}

std::string needs_message(std::uint32_t code) {
  return "The HEIF image needs `" + fourcc_text(code) + "`, which Trevanoke can't read";
}

// With several properties of one kind the first in the list wins; null means there is none, so
// each caller has to test the result.
const ItemProperty* first_of(const std::vector<const ItemProperty*>& props, ItemProperty::Kind k) {
  for (const ItemProperty* p : props) {
    if (p->kind == k) return p;
  }
  return nullptr;
}

// What a coded item's properties say of it. The configuration stays as raw bytes so that
// `read_heif_grid` can use them as a map key and parse equal ones once.
struct HevcItem {
  std::vector<std::uint8_t> hvcc;
  std::uint32_t width = 0, height = 0;
};

// Checks that the item exists, is HEVC, and has both a nonzero size and a configuration, so
// callers can use the result without testing again. `is_tile` adds the rule against transforms on
// a tile.
Result<HevcItem> read_heif_hevc_item(const IsobmffMeta& meta, std::uint32_t id, bool is_tile) {
  const ItemInfo* info = meta.item(id);
  if (info == nullptr) return refuse("The HEIF image is missing a tile");
  if (info->type != fourcc("hvc1")) return refuse("The HEIF image is not HEVC");
  // An essential property is one a reader must understand to show the item properly, so an unknown
  // one refuses the image instead of being skipped.
  for (const ItemProperty* p : heif_item_essential_properties(meta, id)) {
    if (p->kind == ItemProperty::Kind::kUnknown) return refuse(needs_message(p->fourcc));
  }
  const auto props = heif_item_properties(meta, id);
  // Only the primary item's crop and orientation are carried to the decoder. A transform on a
  // single tile would be lost and its part of the picture come out wrong, so such a grid is
  // refused.
  if (is_tile) {
    for (const ItemProperty* p : props) {
      if (p->kind == ItemProperty::Kind::kCleanAperture ||
          p->kind == ItemProperty::Kind::kRotation || p->kind == ItemProperty::Kind::kMirror) {
        return refuse("The HEIF image's tiles are cropped or turned, which Trevanoke can't read");
      }
    }
  }
  const ItemProperty* ispe = first_of(props, ItemProperty::Kind::kSpatialExtents);
  if (ispe == nullptr || ispe->width == 0 || ispe->height == 0) {
    return refuse("The HEIF image has no size");
  }
  const ItemProperty* hvcc = first_of(props, ItemProperty::Kind::kHevcConfig);
  if (hvcc == nullptr) return refuse("The HEIF image has no HEVC configuration");
  return HevcItem{hvcc->bytes, ispe->width, ispe->height};
}

}  // namespace

// Reads most significant bit first: from a byte 1010 0000, `bits(3)` gives 101, which is 5. A
// request that is too long returns nothing and leaves the position where it was; a request for 0
// bits gives 0.
std::optional<std::uint32_t> BitReader::bits(unsigned n) {
  if (n > 32) return std::nullopt;
  // The `min` keeps the subtraction from wrapping below zero, should the position ever lie past
  // the end.
  if (n > bytes_.size() * 8 - std::min(pos_, bytes_.size() * 8)) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
  }
  return v;
}

bool BitReader::skip(std::size_t n) {
  if (n > bytes_.size() * 8 - std::min(pos_, bytes_.size() * 8)) return false;
  pos_ += n;
  return true;
}

// Reads an unsigned Exp-Golomb number: a run of zeros, a 1, then as many bits as there were zeros.
// For 00101 there are 2 zeros and the last bits 01 give 1, so the value is (4 - 1) + 1 = 4. A lone
// 1 is 0.
std::optional<std::uint32_t> read_exp_golomb(BitReader& r) {
  unsigned zeros = 0;
  while (true) {
    auto b = r.bits(1);
    if (!b) return std::nullopt;
    if (*b == 1) break;
    // Stops a long run of zeros early, so at most 31 bits are asked for below and the shift stays
    // well inside 64 bits.
    if (++zeros >= 32) return std::nullopt;
  }
  auto v = r.bits(zeros);
  if (!v) return std::nullopt;
  const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + *v;
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Has three outcomes that callers must tell apart: an error for a damaged unit, an empty optional
// for a unit that is not a sequence parameter set, and otherwise the coded width and height. That
// size is taken before any conformance cropping, so it can exceed the size the container declares.
Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> parse_hevc_sps(ByteView unit) {
  if (unit.empty()) return corrupt("empty NAL unit");
  // The unit type is the six bits after the top bit of the first byte, and 33 is the sequence
  // parameter set: 0x42 shifted right by one is 33.
  if (((unit[0] >> 1) & 0x3F) != 33)
    return std::optional<std::pair<std::uint32_t, std::uint32_t>>{};
  if (unit.size() <= 2) return corrupt("short SPS");
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(unit.size());
  // Undoes the byte stuffing of HEVC: a 3 after two zero bytes was inserted by the encoder and is
  // dropped, so 00 00 03 01 becomes 00 00 01. Left in, it would shift each field after it by eight
  // bits.
  int zeros = 0;
  // The first two bytes are the unit header, not part of the payload.
  for (std::size_t i = 2; i < unit.size(); ++i) {
    const std::uint8_t b = unit[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  BitReader r(ByteView(rbsp.data(), rbsp.size()));
  if (!r.skip(4)) return corrupt("short SPS");
  auto m = r.bits(3);
  // The three bits count the sub-layers beyond the first. After one flag bit come 96 bits of
  // general profile, tier and level, whose values aren't needed here.
  if (!m || !r.skip(1) || !r.skip(96)) return corrupt("short SPS");
  if (*m > 0) {
    // `*m` comes from three bits and is at most 7, so it can't run past the eight rows. The flags
    // of all sub-layers come before the data of any, hence the two loops.
    std::uint32_t flags[8][2] = {};
    for (std::uint32_t i = 0; i < *m; ++i) {
      auto p = r.bits(1), l = r.bits(1);
      if (!p || !l) return corrupt("short SPS");
      flags[i][0] = *p;
      flags[i][1] = *l;
    }
    // When there are sub-layers, the flag pairs are padded to eight: with `*m` = 2, six pairs (12
    // bits) are skipped.
    if (!r.skip(2 * (8 - *m))) return corrupt("short SPS");
    for (std::uint32_t i = 0; i < *m; ++i) {
      if (flags[i][0] && !r.skip(88)) return corrupt("short SPS");
      if (flags[i][1] && !r.skip(8)) return corrupt("short SPS");
    }
  }
  auto sps_id = read_exp_golomb(r);
  auto chroma = sps_id ? read_exp_golomb(r) : std::nullopt;
  if (!chroma) return corrupt("bad SPS");
  // Chroma format 3 (4:4:4) carries one extra flag before the width; not skipping it would misread
  // both dimensions.
  if (*chroma == 3 && !r.skip(1)) return corrupt("bad SPS");
  auto width = read_exp_golomb(r);
  auto height = width ? read_exp_golomb(r) : std::nullopt;
  if (!height) return corrupt("bad SPS");
  return std::optional<std::pair<std::uint32_t, std::uint32_t>>{std::pair{*width, *height}};
}

// Reads an HEVC configuration record: 23 fixed bytes, then arrays of parameter-set units, each
// with a 16-bit length before it. One unreadable unit refuses the whole record, because the pixel
// limits checked later depend on the sizes gathered here.
Result<HevcConfig> parse_hevc_config(ByteView b) {
  const auto unreadable = [] {
    return refuse("The HEIF image's HEVC configuration can't be read");
  };
  if (b.size() < 23 || b.size() > 16384 || b[0] != 1) return unreadable();
  HevcConfig config;
  // The low two bits hold the length size minus one, so 3 means 4-byte lengths. Three-byte lengths
  // are not valid in this format.
  const unsigned length_size = (b[21] & 3u) + 1;
  if (length_size == 3) return unreadable();
  config.nal_length_size = static_cast<std::uint8_t>(length_size);
  config.chroma_format = b[16] & 3;
  // Depth is stored as the amount above 8: a stored 2 means 10 bits. The result lies between 8 and
  // 15.
  config.bit_depth = static_cast<std::uint8_t>((b[17] & 7) + 8);
  const unsigned arrays = b[22];
  base::ByteCursor c(b, base::ByteOrder::kBig);
  if (!c.skip(23)) return unreadable();
  for (unsigned a = 0; a < arrays; ++a) {
    // The array's own type byte is passed over, since `parse_hevc_sps` takes the type from each
    // unit's header.
    if (!c.skip(1)) return unreadable();
    auto count = c.u16();
    if (!count) return unreadable();
    for (unsigned k = 0; k < *count; ++k) {
      auto len = c.u16();
      if (!len) return unreadable();
      auto unit = c.bytes(*len);
      if (!unit) return unreadable();
      auto sps = parse_hevc_sps(*unit);
      if (!sps) return unreadable();
      // A record may hold several parameter sets; all sizes are kept so that the largest can be
      // counted.
      if (*sps) config.sps_sizes.push_back(**sps);
    }
  }
  return config;
}

// Gives every image the same shape, a list of tiles with a tile size and a whole size. An item
// that is not a grid becomes a layout of one tile as large as the image, and a missing item takes
// that path too, where `read_heif_hevc_item` refuses it.
Result<HeifLayout> read_heif_grid(const IsobmffMeta& meta, ByteView file, std::uint32_t item) {
  const ItemInfo* info = meta.item(item);
  HeifLayout layout;
  if (info == nullptr || info->type != fourcc("grid")) {
    TREVANOKE_ASSIGN_OR_RETURN(HevcItem single, read_heif_hevc_item(meta, item, false));
    TREVANOKE_ASSIGN_OR_RETURN(HevcConfig config, parse_hevc_config(ByteView(single.hvcc)));
    layout.tiles.push_back({item, std::make_shared<const HevcConfig>(std::move(config))});
    layout.tile_width = layout.width = single.width;
    layout.tile_height = layout.height = single.height;
    return layout;
  }
  const auto grid_unreadable = [] { return refuse("The HEIF image's grid can't be read"); };
  auto data = read_heif_item_data(meta, file, item, 64);
  if (!data || data->size() < 8 || (*data)[0] != 0) return grid_unreadable();
  // Rows and columns are stored minus one: bytes 5 and 7 mean 6 rows of 8 tiles, so 48 references
  // are expected below.
  const std::uint32_t rows = (*data)[2] + 1u, columns = (*data)[3] + 1u;
  std::uint32_t width = 0, height = 0;
  // Bit 0 of the flags selects 16-bit or 32-bit dimensions; the wide form needs 12 bytes in all.
  if (((*data)[1] & 1) == 0) {
    width = base::load_be<std::uint16_t>(data->data() + 4);
    height = base::load_be<std::uint16_t>(data->data() + 6);
  } else {
    if (data->size() < 12) return grid_unreadable();
    width = base::load_be<std::uint32_t>(data->data() + 4);
    height = base::load_be<std::uint32_t>(data->data() + 8);
  }
  const std::vector<std::uint32_t> refs = heif_referenced_items(meta, fourcc("dimg"), item);
  if (refs.size() != std::size_t{rows} * columns) {
    return refuse("The HEIF image's grid has " + std::to_string(refs.size()) + " tiles, not " +
                  std::to_string(rows * columns));
  }
  // Keyed by item, since a grid may refer to the same item more than once; `by_bytes` lets
  // different items with identical configuration bytes share one parsed object.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> extents;
  std::map<std::uint32_t, std::shared_ptr<const HevcConfig>> configs;
  std::map<std::vector<std::uint8_t>, std::shared_ptr<const HevcConfig>> by_bytes;
  for (std::uint32_t id : refs) {
    if (configs.contains(id)) continue;
    TREVANOKE_ASSIGN_OR_RETURN(HevcItem tile, read_heif_hevc_item(meta, id, true));
    auto& shared = by_bytes[tile.hvcc];
    if (!shared) {
      TREVANOKE_ASSIGN_OR_RETURN(HevcConfig config, parse_hevc_config(ByteView(tile.hvcc)));
      shared = std::make_shared<const HevcConfig>(std::move(config));
    }
    configs[id] = shared;
    extents[id] = {tile.width, tile.height};
  }
  const auto first = extents[refs.front()];
  for (std::uint32_t id : refs) {
    if (extents[id] != first) return refuse("The HEIF image's tiles differ in size");
  }
  // Held in 64 bits so that tile size times tile count can't wrap. The last column and row must
  // begin inside the image and reach its edge: 8 columns of 512 fit a width of 4032, because 3584
  // < 4032 <= 4096. A width of 3584 would leave the last column unused and is refused.
  const std::uint64_t tw = first.first, th = first.second;
  if (width == 0 || height == 0 || !(tw * (columns - 1) < width && width <= tw * columns) ||
      !(th * (rows - 1) < height && height <= th * rows)) {
    return refuse("The HEIF image's tiles don't cover it");
  }
  // Goes through `refs` again rather than the maps, so that the tiles keep the grid's order and
  // its repeats.
  for (std::uint32_t id : refs) layout.tiles.push_back({id, configs[id]});
  layout.tile_width = first.first;
  layout.tile_height = first.second;
  layout.width = width;
  layout.height = height;
  return layout;
}

// Turns the clean aperture, whose size and centre offset are fractions, into whole pixels; without
// one the crop is the full image. For a width of 4096, an aperture of 4032/1 and an offset of 0/1,
// the numerator is 4096 - 4032 = 64 over 2, so the crop begins at x = 32.
Result<HeifCrop> read_heif_crop(const std::vector<const ItemProperty*>& props, std::uint32_t W,
                                std::uint32_t H) {
  const ItemProperty* p = first_of(props, ItemProperty::Kind::kCleanAperture);
  if (p == nullptr) return HeifCrop{0, 0, W, H};
  const CleanAperture& a = p->clap;
  const auto outside = [] { return refuse("The HEIF image's crop is outside it"); };
  // A zero denominator describes no rectangle: refused, never divided by.
  if (a.width_d == 0 || a.height_d == 0 || a.horiz_off_d == 0 || a.vert_off_d == 0)
    return outside();
  // The size is rounded to the nearest pixel: 201/2 gives (201 + 1) / 2 = 101.
  const std::uint64_t cw = (std::uint64_t{a.width_n} + a.width_d / 2) / a.width_d;
  const std::uint64_t ch = (std::uint64_t{a.height_n} + a.height_d / 2) / a.height_d;
  // C++ division rounds toward zero, which would turn an origin of -1/2 into 0 and let a crop that
  // starts outside the image pass. Rounding down gives -1, which is refused below.
  const auto floor_div = [](Int128 n, Int128 d) {
    Int128 q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
  };
  // floor(off_n / off_d + size / 2 - n / (2 d)) over the common denominator 2 · off_d · d.
  const auto origin = [&](std::int32_t off_n, std::uint32_t off_d, std::uint32_t size,
                          std::uint32_t n, std::uint32_t d) {
    // The products of three 32-bit values don't fit 64 bits, hence the 128-bit arithmetic.
    const Int128 den = Int128{2} * off_d * d;
    const Int128 num = Int128{2} * off_n * d + Int128{size} * off_d * d - Int128{n} * off_d;
    return floor_div(num, den);
  };
  const Int128 cx = origin(a.horiz_off_n, a.horiz_off_d, W, a.width_n, a.width_d);
  const Int128 cy = origin(a.vert_off_n, a.vert_off_d, H, a.height_n, a.height_d);
  if (cw == 0 || ch == 0 || cx < 0 || cy < 0 || cx + cw > W || cy + ch > H) return outside();
  return HeifCrop{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy),
                  static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

// Folds the rotation and mirror properties, in their listed order, into one code from 0 to 7,
// where 4 and above are mirrored. A later rotation or mirror replaces an earlier one, and no such
// property gives 0.
std::uint8_t heif_orientation(const std::vector<const ItemProperty*>& props) {
  int r = 0;
  bool mirror = false;
  std::uint8_t axis = 0;
  for (const ItemProperty* p : props) {
    if (p->kind == ItemProperty::Kind::kRotation) {
      // Turning after a mirror equals turning the other way before it, so the sign flips and the
      // tables need only the case "turn, then mirror". With axis 1, a turn of 1 then a mirror
      // gives code 7; the mirror first gives r = -1, then 3, and code 6.
      r = mirror ? -static_cast<int>(p->value) : p->value;
    } else if (p->kind == ItemProperty::Kind::kMirror) {
      mirror = true;
      axis = p->value;
    }
  }
  // `%` keeps the sign in C++, so 4 is added to bring -1 to 3 before it indexes a table.
  r = ((r % 4) + 4) % 4;
  static constexpr std::uint8_t kNoMirror[4] = {0, 3, 2, 1};
  static constexpr std::uint8_t kAxis1[4] = {4, 7, 5, 6};
  // Mirroring about the other axis differs by a half turn, so this is the table above moved by two
  // places.
  static constexpr std::uint8_t kAxis0[4] = {5, 6, 4, 7};
  if (!mirror) return kNoMirror[r];
  return axis == 1 ? kAxis1[r] : kAxis0[r];
}

std::vector<std::uint32_t> find_heif_alpha_items(const IsobmffMeta& meta, std::uint32_t primary) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : heif_referring_items(meta, fourcc("auxl"), primary)) {
    for (const ItemProperty* p : heif_item_properties(meta, id)) {
      if (p->kind == ItemProperty::Kind::kAuxType &&
          (p->aux_type == kAlphaUrn1 || p->aux_type == kAlphaUrn2)) {
        out.push_back(id);
        // One matching property is enough; going on could list the same item twice.
        break;
      }
    }
  }
  return out;
}

// Transfer codes 16 (PQ) and 18 (HLG) mark HDR. The ICC profile is consulted even when the nclx
// colour names another transfer, and a profile that can't be parsed counts as not HDR.
bool heif_is_hdr(const std::optional<Cicp>& nclx,
                 const std::optional<std::vector<std::uint8_t>>& icc) {
  if (nclx && (nclx->transfer == 16 || nclx->transfer == 18)) return true;
  if (!icc) return false;
  auto profile = IccProfile::parse(ByteView(icc->data(), icc->size()));
  if (!profile) return false;
  auto cicp = profile->cicp();
  return cicp && (cicp->transfer == 16 || cicp->transfer == 18);
}

namespace {
// Keeps the order of first use, so an item repeated in a grid is checked once.
std::vector<std::uint32_t> distinct_items(const std::vector<HeifTile>& tiles) {
  std::vector<std::uint32_t> out;
  for (const HeifTile& t : tiles) {
    if (std::find(out.begin(), out.end(), t.item) == out.end()) out.push_back(t.item);
  }
  return out;
}
const std::string kCutOff = "The HEIF image data is missing or cut off";
}  // namespace

// Tests only the declared positions and reads no image data. An item without extents is refused
// too.
Status check_heif_tile_locations(const IsobmffMeta& meta, ByteView file,
                                 const std::vector<HeifTile>& tiles) {
  for (std::uint32_t id : distinct_items(tiles)) {
    const ItemLocation* loc = heif_item_extents(meta, id);
    if (loc == nullptr || loc->extents.empty()) return refuse(kCutOff);
    // Construction method 1 counts offsets within the `idat` box, other methods within the file.
    const std::uint64_t length = loc->construction_method == 1 ? meta.idat.size() : file.size();
    for (const Extent& e : loc->extents) {
      std::uint64_t start = 0, end = 0;
      // Both additions are tested for overflow, since a wrapped end could look small enough to
      // pass.
      if (__builtin_add_overflow(loc->base_offset, e.offset, &start) ||
          __builtin_add_overflow(start, e.length, &end) || end > length) {
        return refuse(kCutOff);
      }
    }
  }
  return {};
}

// Limits the pixels the HEVC decoder would have to produce. Parameter sets, in the configuration
// or in the data itself, can state a larger picture than the container does, so the sizes are
// taken from them and not from the layout. Needs `check_heif_tile_locations` to have passed.
Status check_heif_tile_data(const IsobmffMeta& meta, ByteView file,
                            const std::vector<HeifTile>& tiles) {
  const auto too_many = [] {
    return refuse("The HEVC image is coded at more than 150 megapixels");
  };
  const std::vector<std::uint32_t> items = distinct_items(tiles);
  std::map<std::uint32_t, std::uint64_t> uses;
  std::map<std::uint32_t, const HevcConfig*> config_of;
  for (const HeifTile& t : tiles) {
    ++uses[t.item];
    config_of[t.item] = t.config.get();
  }
  const auto largest_sps = [](const HevcConfig& c) {
    std::uint64_t m = 0;
    for (const auto& [w, h] : c.sps_sizes) m = std::max(m, std::uint64_t{w} * h);
    return m;
  };
  // A first count from the configurations alone, which can refuse an oversized image before any
  // tile data is read.
  UInt128 planned = 0;
  for (std::uint32_t id : items) planned += UInt128{uses[id]} * largest_sps(*config_of[id]);
  if (planned > RasterLimits::kMaxPixels) return too_many();
  // Across all items, no more bytes may be read than the file holds. Extents may overlap, so
  // without this budget many items over the same region could cost far more than the file's size.
  std::uint64_t budget = file.size();
  // The first three fields identify a stretch of data and how it is split into units; `coded` is
  // the result found for it.
  struct Checked {
    std::uint8_t method;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    std::uint8_t nal_length;
    std::uint64_t coded;
  };
  std::vector<Checked> checked;
  UInt128 running = 0;
  for (std::uint32_t id : items) {
    const ItemLocation* loc = heif_item_extents(meta, id);
    if (loc == nullptr) return refuse(kCutOff);
    const HevcConfig& config = *config_of[id];
    Checked key{loc->construction_method, {}, config.nal_length_size, 0};
    // These sums can't wrap, because `check_heif_tile_locations` has already tested the same
    // additions.
    for (const Extent& e : loc->extents)
      key.extents.push_back({loc->base_offset + e.offset, e.length});
    std::uint64_t coded = 0;
    bool reused = false;
    // An item over the same bytes with the same length size takes the earlier result, without a
    // second read and without spending budget.
    for (const Checked& c : checked) {
      if (c.method == key.method && c.extents == key.extents && c.nal_length == key.nal_length) {
        coded = c.coded;
        reused = true;
        break;
      }
    }
    if (!reused) {
      std::uint64_t total = 0;
      for (const Extent& e : loc->extents) {
        // On overflow the total sticks at the maximum, which the budget test then refuses.
        if (__builtin_add_overflow(total, e.length, &total)) total = UINT64_MAX;
      }
      if (total > budget) return refuse("The HEIF image data is larger than the file");
      budget -= total;
      auto data = read_heif_item_data(meta, file, id, total);
      if (!data) return refuse(kCutOff);
      std::uint64_t largest = 0;
      std::size_t pos = 0;
      const std::size_t n = config.nal_length_size;
      // Each unit is a big-endian length of `n` bytes followed by its content: with n = 4, the
      // bytes 00 00 00 05 announce 5 more, and `pos` moves on by 9. A length of 0 is refused, as
      // `parse_hevc_sps` takes no empty unit.
      while (pos < data->size()) {
        if (data->size() - pos < n) return refuse("The HEVC image data is corrupt");
        std::uint64_t len = 0;
        for (std::size_t k = 0; k < n; ++k) len = (len << 8) | (*data)[pos + k];
        pos += n;
        // Compared with what is left rather than by adding to `pos`, so a huge length can't
        // overflow.
        if (len > data->size() - pos) return refuse("The HEVC image data is corrupt");
        auto sps = parse_hevc_sps(ByteView(data->data() + pos, static_cast<std::size_t>(len)));
        if (!sps) return refuse("The HEVC image data is corrupt");
        if (*sps) largest = std::max(largest, std::uint64_t{(*sps)->first} * (*sps)->second);
        pos += static_cast<std::size_t>(len);
      }
      coded = std::max(largest, largest_sps(config));
      key.coded = coded;
      checked.push_back(std::move(key));
    }
    // An item placed three times in the grid counts three times.
    running += UInt128{uses[id]} * coded;
    if (running > RasterLimits::kMaxPixels) return too_many();
  }
  return {};
}

// Stretches samples of `bits` bits to the full 16-bit range in place, rounding to nearest. At 10
// bits, 1023 becomes 65535 and 512 becomes (512 * 65535 + 511) / 1023 = 32800. A depth of 0 or of
// 16 and above leaves the samples as they are.
void widen_samples_to_16_bits(std::uint16_t* samples, std::size_t count, unsigned bits) {
  if (bits == 0 || bits >= 16) return;
  const std::uint32_t max = (1u << bits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    // A sample above the range is held at its maximum; otherwise the result could pass 65535 and
    // wrap in the cast.
    const std::uint32_t v = std::min<std::uint32_t>(samples[i], max);
    samples[i] = static_cast<std::uint16_t>((v * 65535u + max / 2) / max);
  }
}

namespace {

// This and the next three deleters let `unique_ptr` release libheif's objects on each early return
// of `HeifDecoder::read`.
struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HeifOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

std::string decode_failure(std::string_view reason) {
  return "Could not decode the HEIF image (" + std::string(reason) +
         "). If no HEIC photo opens, HEIF images need libheif's HEVC decoder (libde265)";
}

// Holds the file and everything settled at opening. Each read checks the tiles and decodes the
// whole image anew, as no pixels are kept between calls.
class HeifDecoder final : public PixelDecoder {
 public:
  HeifDecoder(FileBytes bytes, IsobmffMeta meta, HeifLayout layout, HeifCrop crop,
              std::optional<std::vector<std::uint8_t>> icc, std::optional<Cicp> nclx,
              bool high_depth, std::uint8_t orientation)
      : bytes_(std::move(bytes)),
        meta_(std::move(meta)),
        layout_(std::move(layout)),
        crop_(crop),
        icc_(std::move(icc)),
        nclx_(nclx),
        high_depth_(high_depth),
        orientation_(orientation) {}

  // The size after the crop but before the orientation, which the caller learns separately.
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    return {crop_.width, crop_.height};
  }
  ColourType colour_type() const override { return high_depth_ ? kRgb16 : kRgb8; }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    return heif_icc_profile(icc_, nclx_);
  }
  Result<std::uint8_t> orientation() const override { return orientation_; }

  Result<DecodedImage> read_image() override { return read(1); }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    return read(std::max(factor, 1u));
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    // The library's planes of the whole image (its decoded YCbCr, 4:4:4 at most, and the RGB
    // made of them), beside what is made of its rows.
    const std::uint64_t pixels = std::uint64_t{layout_.width} * layout_.height;
    // Six bytes a pixel are three YCbCr and three RGB samples, doubled at high depth. A 4032 x
    // 3024 image of 8 bits needs 12,192,768 * 6 = 73,156,608 bytes, whatever the factor.
    const std::uint64_t library = pixels * 6 * (high_depth_ ? 2 : 1);
    if (factor <= 1) return library + total_bytes();
    return library + reduced_image_bytes(crop_.width, crop_.height, colour_type(), factor);
  }

 private:
  // The image, or with a factor above 1 its rows reduced by blocks straight from the library's.
  Result<DecodedImage> read(std::uint32_t factor) {
    const ByteView file(*bytes_);
    // The order matters: the data check adds offsets that are known not to overflow only after the
    // location check.
    TREVANOKE_TRY(check_heif_tile_locations(meta_, file, layout_.tiles));
    TREVANOKE_TRY(check_heif_tile_data(meta_, file, layout_.tiles));
    if (!heif_have_decoder_for_format(heif_compression_HEVC)) {
      return unsupported(decode_failure("no HEVC decoder is installed"));
    }
    std::unique_ptr<heif_context, HeifContextFree> ctx(heif_context_alloc());
    if (!ctx) return base::fail(ErrorKind::kOther, "libheif is unavailable: out of memory");
    heif_context_set_max_decoding_threads(ctx.get(),
                                          static_cast<int>(base::default_thread_count()));
    // The context refers to the file's bytes instead of copying them, so they must outlive it;
    // `bytes_` holds them for the whole call.
    heif_error err =
        heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr);
    if (err.code != heif_error_Ok) return corrupt(decode_failure(err.message));
    heif_image_handle* raw_handle = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    if (err.code != heif_error_Ok) return corrupt(decode_failure(err.message));
    std::unique_ptr<heif_image_handle, HeifHandleFree> handle(raw_handle);
    std::unique_ptr<heif_decoding_options, HeifOptionsFree> options(heif_decoding_options_alloc());
    // Crop and orientation come from the container's own reading; libheif must not apply
    // them a second time.
    options->ignore_transformations = 1;
    // At high depth each sample comes as a little-endian 16-bit word, which is copied below
    // straight into `uint16_t` rows.
    const heif_chroma chroma =
        high_depth_ ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
    heif_image* raw_image = nullptr;
    err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, options.get());
    if (err.code != heif_error_Ok) return corrupt(decode_failure(err.message));
    std::unique_ptr<heif_image, HeifImageFree> image(raw_image);
    const std::uint32_t w =
        static_cast<std::uint32_t>(heif_image_get_width(image.get(), heif_channel_interleaved));
    const std::uint32_t h =
        static_cast<std::uint32_t>(heif_image_get_height(image.get(), heif_channel_interleaved));
    std::uint32_t x0 = 0, y0 = 0;
    // Normally the library returns the whole uncropped image and the crop's origin is applied
    // here. An image already of the crop's size is taken from its corner, so that it isn't cropped
    // twice; any other size is refused.
    if (w == layout_.width && h == layout_.height) {
      x0 = static_cast<std::uint32_t>(crop_.x);
      y0 = static_cast<std::uint32_t>(crop_.y);
    } else if (!(w == crop_.width && h == crop_.height)) {
      return corrupt("The HEIF image is not the size it says");
    }
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const std::size_t pixel_bytes = high_depth_ ? 6 : 3;
    // The stride may be longer than a row because of padding, but a shorter one would make the row
    // copies run past the data.
    if (plane == nullptr || stride < 0 || static_cast<std::size_t>(stride) < w * pixel_bytes) {
      return corrupt("The HEIF image is not the size it says");
    }
    // The number of bits a sample really uses, such as 10, not the 16 it is stored in; the
    // widening needs this range.
    const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
    if (factor > 1) {
      TREVANOKE_ASSIGN_OR_RETURN(
          RowReducer reducer, RowReducer::create(crop_.width, crop_.height, colour_type(), factor));
      // Scratch space for one row: the library's plane is read-only and widening works in place.
      // It stays empty at 8 bits, where rows go to the reducer directly.
      std::vector<std::uint16_t> wide(high_depth_ ? std::size_t{crop_.width} * 3 : 0);
      for (std::uint32_t y = 0; y < crop_.height; ++y) {
        const std::uint8_t* in =
            plane + std::size_t{y0 + y} * stride + std::size_t{x0} * pixel_bytes;
        if (high_depth_) {
          std::memcpy(wide.data(), in, std::size_t{crop_.width} * pixel_bytes);
          widen_samples_to_16_bits(wide.data(), wide.size(), static_cast<unsigned>(bits));
          reducer.add_row(wide.data());
        } else {
          reducer.add_row(in);
        }
      }
      return reducer.finish();
    }
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage out,
                               DecodedImage::create(crop_.width, crop_.height, colour_type()));
    // Copies row by row because the plane's stride and the output's row length can differ.
    for (std::uint32_t y = 0; y < crop_.height; ++y) {
      const std::uint8_t* in = plane + std::size_t{y0 + y} * stride + std::size_t{x0} * pixel_bytes;
      if (high_depth_) {
        std::uint16_t* row = out.view<std::uint16_t>().row(y);
        std::memcpy(row, in, std::size_t{crop_.width} * pixel_bytes);
        widen_samples_to_16_bits(row, std::size_t{crop_.width} * 3, static_cast<unsigned>(bits));
      } else {
        std::memcpy(out.view<std::uint8_t>().row(y), in, std::size_t{crop_.width} * pixel_bytes);
      }
    }
    return out;
  }

  // Must live as long as the decoder, since each read passes these bytes to libheif without a
  // copy.
  FileBytes bytes_;
  IsobmffMeta meta_;
  HeifLayout layout_;
  HeifCrop crop_;
  std::optional<std::vector<std::uint8_t>> icc_;
  std::optional<Cicp> nclx_;
  bool high_depth_;
  std::uint8_t orientation_;
};

// The first property of each kind wins, and a value the caller has already set is left alone.
void read_colour(const std::vector<const ItemProperty*>& props,
                 std::optional<std::vector<std::uint8_t>>* icc, std::optional<Cicp>* nclx) {
  for (const ItemProperty* p : props) {
    if (p->kind == ItemProperty::Kind::kColourIcc && !*icc) *icc = p->bytes;
    if (p->kind == ItemProperty::Kind::kColourNclx && !*nclx) *nclx = p->nclx;
  }
}

}  // namespace

// Settles everything that can be known without decoding, so that an unsupported or oversized image
// fails here and not at the first read.
Result<ContainerDecoder> open_heif_container(FileBytes bytes, IsobmffMeta meta) {
  const ByteView file(*bytes);
  const ItemInfo* primary = meta.item(meta.primary_item);
  if (primary == nullptr) return refuse("The HEIF file has no image");
  const std::uint32_t id = primary->id;
  for (const ItemProperty* p : heif_item_essential_properties(meta, id)) {
    if (p->kind == ItemProperty::Kind::kUnknown) return refuse(needs_message(p->fourcc));
  }
  if (primary->type != fourcc("grid") && primary->type != fourcc("hvc1")) {
    return refuse("The HEIF image is not HEVC");
  }
  TREVANOKE_ASSIGN_OR_RETURN(HeifLayout layout, read_heif_grid(meta, file, id));
  std::vector<HeifLayout> alpha;
  // Alpha images only count toward the pixel limit and aren't passed to the decoder, yet one whose
  // layout can't be read refuses the whole file.
  for (std::uint32_t a : find_heif_alpha_items(meta, id)) {
    TREVANOKE_ASSIGN_OR_RETURN(HeifLayout l, read_heif_grid(meta, file, a));
    alpha.push_back(std::move(l));
  }
  // Counts the assembled picture and, for a grid, its tiles as well. An image of 4032 x 3024 from
  // 48 tiles of 512 x 512 counts 12,192,768 + 12,582,912 = 24,775,680 pixels.
  UInt128 total = UInt128{layout.width} * layout.height;
  for (const HeifLayout* l : {&layout}) {
    for (std::size_t i = 0; i < l->tiles.size() && l->tiles.size() > 1; ++i) {
      total += UInt128{l->tile_width} * l->tile_height;
    }
  }
  for (const HeifLayout& l : alpha) {
    total += UInt128{l.width} * l.height;
    if (l.tiles.size() > 1) total += UInt128{l.tile_width} * l.tile_height * l.tiles.size();
  }
  if (total > RasterLimits::kMaxPixels) {
    return base::fail(ErrorKind::kTooLarge, "Image too large to preview");
  }
  const auto props = heif_item_properties(meta, id);
  TREVANOKE_ASSIGN_OR_RETURN(HeifCrop crop, read_heif_crop(props, layout.width, layout.height));
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<Cicp> nclx;
  read_colour(props, &icc, &nclx);
  // Colour may be stored on the tiles instead of the grid. The first tile fills in only what the
  // image lacks, the ICC profile and the nclx values each on its own.
  std::optional<std::vector<std::uint8_t>> tile_icc;
  std::optional<Cicp> tile_nclx;
  read_colour(heif_item_properties(meta, layout.tiles.front().item), &tile_icc, &tile_nclx);
  if (!icc) icc = std::move(tile_icc);
  if (!nclx) nclx = tile_nclx;
  // The decoder reports one colour type for the whole image, taken from the first tile, so all
  // tiles have to agree with it.
  const HevcConfig& first = *layout.tiles.front().config;
  for (const HeifTile& t : layout.tiles) {
    if (t.config->bit_depth != first.bit_depth || t.config->chroma_format != first.chroma_format) {
      return refuse("The HEIF image's tiles differ in depth or chroma");
    }
  }
  ContainerDecoder out;
  // HDR takes precedence: the brands of an image sequence are looked at only when the image isn't
  // HDR.
  if (heif_is_hdr(nclx, icc)) {
    out.note = "HDR";
  } else {
    for (std::uint32_t b :
         {fourcc("msf1"), fourcc("hevc"), fourcc("hevx"), fourcc("hevm"), fourcc("hevs")}) {
      if (meta.has_brand(b)) out.note = "animated";
    }
  }
  // Both values are worked out before `meta` and `layout` are moved into the decoder below.
  const std::uint8_t orientation = heif_orientation(props);
  // Anything deeper than 8 bits is delivered as 16-bit samples.
  const bool high_depth = first.bit_depth >= 9;
  out.decoder = std::make_unique<HeifDecoder>(std::move(bytes), std::move(meta), std::move(layout),
                                              crop, std::move(icc), nclx, high_depth, orientation);
  return out;
}

}  // namespace trevanoke::decode
