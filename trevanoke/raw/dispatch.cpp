/*
 * Takes a raw file from its bytes to sensor samples, choosing the code for its container family at
 * each step. identify walks the family table and yields a RawInfo, which read_raw_info completes
 * with geometry, color matrix and daylight gains. The decode functions first run check_plan, then
 * switch on the layout's kind, take the matching alternative out of the payload variant and call
 * the family's decoder. Decoding gives either a whole plane or bands passed to a sink;
 * banded_decode_levels and banded_decode_reads_the_file answer in advance what the banded way
 * offers for a given RawInfo.
 */
#include "trevanoke/raw/dispatch.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "trevanoke/raw/containers/arw.h"
#include "trevanoke/raw/containers/brcm.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/cr2.h"
#include "trevanoke/raw/containers/cr3.h"
#include "trevanoke/raw/containers/crw.h"
#include "trevanoke/raw/containers/dcs.h"
#include "trevanoke/raw/containers/dng.h"  // DNG
#include "trevanoke/raw/containers/erf.h"
#include "trevanoke/raw/containers/fff.h"
#include "trevanoke/raw/containers/headerless.h"
#include "trevanoke/raw/containers/iiq.h"
#include "trevanoke/raw/containers/kdc.h"
#include "trevanoke/raw/containers/mos.h"
#include "trevanoke/raw/containers/mrw.h"
#include "trevanoke/raw/containers/orf.h"  // ORF
#include "trevanoke/raw/containers/pef.h"  // PEF
#include "trevanoke/raw/containers/raf.h"  // RAF
#include "trevanoke/raw/containers/rw2.h"  // RW2
#include "trevanoke/raw/containers/srw.h"
#include "trevanoke/raw/containers/sti.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/decompressors/row_bands.h"
#include "trevanoke/raw/facts.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

namespace {

// The checks a family's decoder relies on, made before it runs (and before a family whose
// decoder is not built answers Unsupported, so a damaged file is still named as such).
RawStatus check_layout(base::ByteView file, const RawInfo& info) {
  switch (info.layout.kind()) {
    case ContainerKind::kArw: {
      const auto& l = std::get<ArwLayout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(l.width, l.height));
      if (l.strips.empty()) return corrupt("ARW without strips");
      // This tests just where the first strip starts. An offset equal to the file size passes, and
      // so does a strip whose length runs past the end, so a decoder still has to bound its reads.
      if (l.strips[0].offset > file.size()) {
        return raw_fail(past_end_error(l.strips[0].offset, l.strips[0].length));
      }
      return {};
    }
    case ContainerKind::kRw2: {
      const auto& l = std::get<Rw2Layout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(l.width, l.height));
      // From format 4 on, the data is a set of strips described by six parallel lists; lower
      // formats have one block at data_offset.
      if (l.format >= 4) {
        const std::size_t n = l.strip_offsets.size();
        // Compared before the loop, which indexes strip_y and strip_height by the positions of
        // strip_offsets.
        if (l.strip_x.size() != n || l.strip_y.size() != n || l.strip_bits.size() != n ||
            l.strip_width.size() != n || l.strip_height.size() != n) {
          return corrupt("RW2 strip lists");
        }
        for (std::size_t i = 0; i < n; ++i) {
          // Strips have to stand side by side, each from row 0 over the full height. Another
          // arrangement is reported as unsupported, not as damage.
          if (l.strip_y[i] != 0 || l.strip_height[i] != l.height) {
            return unsupported("RW2 strips in several rows");
          }
        }
      } else if (l.data_offset > file.size()) {
        return raw_fail(past_end_error(l.data_offset, 0));
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

namespace {

// Identification over the families of containers/probe_table.cpp in order. With `probe_only`
// the first family whose probe holds ends the walk with an empty RawInfo, nothing parsed.
RawResult<RawInfo> identify(base::ByteView file, bool probe_only) {
  // The TIFF reader stays null until a family that needs one is reached, so files that an earlier
  // family takes are not opened as TIFF at all.
  ContainerInput input{file, nullptr};
  std::optional<tiff::TiffReader> reader;
  bool tiff_opened = false;
  for (const RawContainer* family : raw_container_table()) {
    if (family->needs_tiff) {
      // The flag records the attempt, not its success: a file that is not TIFF is tried once, and
      // the families that need TIFF are then skipped by the null test below.
      if (!tiff_opened) {
        tiff_opened = true;
        auto opened = tiff::open_tiff_block(file, 0);
        if (opened) {
          reader = std::move(*opened);
          // Points into the local optional, which is set once and lives until this function
          // returns; a family must not keep the pointer beyond its parse.
          input.tiff = &*reader;
        } else if (opened.error().kind != base::ErrorKind::kNotThisFormat) {
          // A TIFF header over a block that cannot be read is a damaged file, not a reason to
          // guess at its kind by its size.
          const base::Error damage = std::move(opened).error();
          return raw_fail(RawError(RawErrorKind::kCorrupt, damage.message, damage.origin));
        }
      }
      if (input.tiff == nullptr) continue;
    }
    if (!family->probe(input)) continue;
    if (probe_only) return RawInfo{};
    auto info = family->parse(input);
    // A probe may hold for a file that the full parse then disowns. That family is passed over and
    // the walk goes on, whereas any other parse error ends it and becomes the answer.
    if (!info && info.error().kind == RawErrorKind::kNotRaw) continue;
    // A container that finds no sensor data it can take, in a file whose directories run past
    // its end, was cut short: the file is damaged, not of an unsupported kind.
    if (!info && info.error().kind == RawErrorKind::kUnsupported && input.tiff != nullptr &&
        input.tiff->damage && input.tiff->damage->kind == base::ErrorKind::kTruncated) {
      const base::Error& damage = *input.tiff->damage;
      return raw_fail(RawError(RawErrorKind::kCorrupt, damage.message, damage.origin));
    }
    if (info) keep_previews_inside(info->previews, file.size());
    return info;
  }
  return raw_fail(RawError::not_raw());
}

// The tiles or strips of a DNG image, its mask's after them. An uncompressed tile is read no
// further than its rows' samples, and compressed tiles together no further than the coded
// data's reach for the tiles' samples, whatever lengths they declare.
std::vector<StripRange> dng_ranges(const DngLayout& layout) {
  // Rows are rounded up to whole bytes one by one, not the tile as a whole: 255 samples of 12 bits
  // are 3060 bits, so 383 bytes, and 64 such rows make 24512 bytes.
  const uint64_t row_bits =
      uint64_t{layout.tile_width} * layout.samples_per_pixel * layout.bits_per_sample;
  const uint64_t tile_bytes = (row_bits + 7) / 8 * layout.tile_height;
  std::vector<StripRange> out;
  out.reserve(layout.tiles.size());
  for (const DngTileRange& t : layout.tiles) out.push_back({t.offset, t.length});
  if (layout.compression == 1) {
    for (StripRange& t : out) t.length = std::min(t.length, tile_bytes);
  } else {
    // The tile count comes from the file, so the product saturates instead of wrapping to a small
    // number that would cut the ranges short.
    const uint64_t samples = base::saturating_mul<uint64_t>(
        uint64_t{layout.tile_width} * layout.tile_height * layout.samples_per_pixel,
        layout.tiles.size());
    out = ranges_within(out, coded_data_reach(samples));
  }
  if (layout.mask != nullptr) {
    // The mask is a DNG layout of its own, with its own tile size and compression, so the same
    // function bounds its ranges separately from the image's.
    const std::vector<StripRange> mask = dng_ranges(*layout.mask);
    out.insert(out.end(), mask.begin(), mask.end());
  }
  return out;
}

// One declared stream of coded data, read no further than its reach for the samples.
std::vector<StripRange> coded_stream(uint64_t offset, uint64_t length, uint64_t samples) {
  return ranges_within({{offset, length}}, coded_data_reach(samples));
}

std::vector<StripRange> crw_ranges(const CrwLayout& l, uint64_t sensor) {
  return coded_stream(l.data_offset, l.data_size, sensor);
}

// A family's function of the ranges in its layout.
template <class T, class... Args>
using LayoutRanges = std::vector<StripRange> (*)(const T&, Args...);

// The ranges `ranges` names in the layout of a family kept behind a pointer, or nothing when the
// parse left none.
template <class T, class... Args>
std::optional<std::vector<StripRange>> ranges_of(const ContainerLayout::Payload& payload,
                                                 LayoutRanges<T, Args...> ranges,
                                                 std::type_identity_t<Args>... args) {
  // std::get throws if the payload holds another family's pointer, so the function passed in has
  // to match the layout's kind. The type_identity_t parameters take no part in deduction: the
  // argument types come from the function's signature and the values convert to them.
  const T* l = std::get<std::shared_ptr<const T>>(payload).get();
  // No value means that the ranges are unknown, which is different from an empty list.
  if (l == nullptr) return std::nullopt;
  return ranges(*l, args...);
}

}  // namespace

RawResult<RawInfo> parse_raw_container(base::ByteView file) {
  // The full walk: the first family whose probe holds and whose parse does not answer "not raw"
  // decides the result, be it a RawInfo or an error.
  return identify(file, false);
}

bool head_names_a_raw(base::ByteView file) {
  // A Raspberry Pi's raw block lies past the end of its JPEG, which a head does not show.
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) return true;
  auto taken = identify(file, true);
  // An error other than "not raw" still counts as a yes: a TIFF block that cannot be read, for
  // one, may be a raw file whose head was cut.
  return taken || taken.error().kind != RawErrorKind::kNotRaw;
}

std::optional<std::vector<StripRange>> sensor_data_ranges(const RawInfo& info) {
  const ContainerLayout::Payload& payload = info.layout.payload;
  // Widened before the product, which can pass 32 bits: 70000 × 70000 is 4900000000.
  const uint64_t sensor = uint64_t{info.sensor_width} * info.sensor_height;
  switch (info.layout.kind()) {
    case ContainerKind::kCr2: {
      const auto& l = std::get<Cr2Layout>(payload);
      // The reach follows the size of the coded frame in the layout, not that of the sensor in
      // info, because the stream codes the frame's samples.
      return coded_stream(l.offset, l.length, uint64_t{l.width} * l.height);
    }
    case ContainerKind::kCr3: {
      const auto& l = std::get<Cr3Layout>(payload);
      return coded_stream(l.offset, l.length, uint64_t{l.width} * l.height);
    }
    case ContainerKind::kDcs: {
      const auto& l = std::get<DcsLayout>(payload);
      return coded_stream(l.offset, l.length, sensor);
    }
    case ContainerKind::kIiq: {
      const auto& l = std::get<IiqLayout>(payload);
      return coded_stream(l.data_offset, l.data_length, sensor);
    }
    case ContainerKind::kArw:
      // Where the size of the data depends on its coding, the family's function is given the plan
      // as well as the layout.
      return arw_sensor_data(std::get<ArwLayout>(payload), info.plan);
    case ContainerKind::kRw2:
      return rw2_sensor_data(std::get<Rw2Layout>(payload));
    case ContainerKind::kCrw:
      return ranges_of(payload, crw_ranges, sensor);
    case ContainerKind::kDng:
      return ranges_of(payload, dng_ranges);
    case ContainerKind::kNef:
      return ranges_of(payload, nef_sensor_data, info.plan);
    case ContainerKind::kRaf:
      return ranges_of(payload, raf_sensor_data);
    case ContainerKind::kOrf:
      return ranges_of(payload, orf_sensor_data);
    case ContainerKind::kPef:
      return ranges_of(payload, pef_sensor_data, info.plan);
    case ContainerKind::kSrw:
      return ranges_of(payload, srw_sensor_data, info.plan);
    case ContainerKind::kErfMef:
      return ranges_of(payload, erf_sensor_data);
    case ContainerKind::k3fr:
      return ranges_of(payload, fff_sensor_data, info.plan);
    case ContainerKind::kKdc:
      return ranges_of(payload, kdc_sensor_data);
    case ContainerKind::kMrw:
      return ranges_of(payload, mrw_sensor_data);
    case ContainerKind::kSti:
      return ranges_of(payload, sti_sensor_data);
    case ContainerKind::kMos:
      return ranges_of(payload, mos_sensor_data, info.plan);
    case ContainerKind::kBrcm:
      return ranges_of(payload, brcm_sensor_data);
    default:
      // Headerless files end up here too, as does a layout of kind kNone: the caller gets no value
      // and cannot tell from this which bytes hold the samples.
      return std::nullopt;
  }
}

RawStatus check_declared_sensor_data(base::ByteView file, const RawInfo& info) {
  // Just DNG files are tested; other kinds pass unexamined, and so does a DNG whose parse left no
  // layout.
  if (info.layout.kind() != ContainerKind::kDng) return {};
  const auto& l = std::get<std::shared_ptr<const DngLayout>>(info.layout.payload);
  if (l == nullptr) return {};
  return check_dng_data_plausible(dng_image_params(*l), file);
}

RawResult<RawInfo> read_raw_info(base::ByteView file) {
  TREVANOKE_ASSIGN_OR_RETURN(RawInfo info, parse_raw_container(file));
  // Placed ahead of the size check, so that the check sees the sensor size as it stands after this
  // step. Headerless files keep the geometry of their parse.
  if (info.plan != DecodePlan::kHeaderlessPacked) apply_facts_geometry(info);
  // Refused from the header, before any reader sizes a buffer by the sensor.
  TREVANOKE_TRY(check_sensor_size(info.sensor_width, info.sensor_height));
  // A matrix from the camera tables replaces the one the parse left in info, and its origin is
  // recorded with it. Without a table entry both keep their parsed values.
  if (auto m = xyz_matrix_for_camera(info.make, info.model)) {
    info.xyz_to_camera = m->matrix;
    info.matrix_origin = m->origin;
  }
  // No container records daylight multipliers: they come from the camera's matrix (the file's
  // own when the tables have none), so a file without an as-shot balance still has gains.
  if (info.daylight_wb == std::array<float, 4>{}) {
    auto daylight = daylight_multipliers(info.xyz_to_camera);
    if (!daylight && info.file_color_matrix)
      daylight = daylight_multipliers(*info.file_color_matrix);
    if (daylight) info.daylight_wb = *daylight;
  }
  return info;
}

bool plan_belongs_to(ContainerKind kind, DecodePlan plan) {
  // kNone is excluded by name, so a layout without a container matches no plan, whatever
  // decode_plan_container answers.
  return kind != ContainerKind::kNone && decode_plan_container(plan) == kind;
}

namespace {

// What any decode of the layout's plan refuses before its decoder runs.
RawStatus check_plan(const RawInfo& info) {
  const ContainerKind kind = info.layout.kind();
  // Tested ahead of the plan, because plan_belongs_to is also false for kNone and would report a
  // missing layout as unsupported instead of corrupt.
  if (kind == ContainerKind::kNone) return corrupt("no sensor data layout");
  // info is a plain value that callers can alter, so the pairing is checked again here. The
  // switches below choose a decoder by kind, and that decoder would otherwise be handed a plan of
  // another family.
  if (!plan_belongs_to(kind, info.plan)) {
    return unsupported(
        fmt::format("{} with another container's plan", decode_plan_name(info.plan)));
  }
  if (info.plan == DecodePlan::kDngVc5) return unsupported("DNG of VC5-coded data (GoPro GPR)");
  return {};
}

void set_visible_area(const RawInfo& info, RawImage& image) {
  // The visible rectangle comes from info. This runs after a decoder has returned, so it overrides
  // any rectangle the decoder left in the image.
  image.visible_left = info.visible_left;
  image.visible_top = info.visible_top;
  image.visible_width = info.visible_width;
  image.visible_height = info.visible_height;
}

// The NEF's parameters beside its layout (checked).
RawResult<NefDecodeParams> nef_params(const RawInfo& info, const NefLayout& layout) {
  // The size is checked ahead of the query and of the decoder, so the whole and the banded NEF
  // decode refuse the same sizes.
  TREVANOKE_TRY(check_image_size(layout.width, layout.height));
  FactsQuery q(info.make, info.model, layout.width, layout.height);
  // A camera without such a fact counts as having no built-in lossy curve.
  return NefDecodeParams{.plan = info.plan,
                         .builtin_lossy_curve = next_facts_nef_builtin_curve(q).value_or(false)};
}

}  // namespace

RawResult<RawImage> decode_raw_pixels(base::ByteView file, const RawInfo& info,
                                      const CancelFlag* cancel) {
  // From here on the kind is not kNone and the plan belongs to it. What is left for the branches
  // is a layout pointer that may be null, reported as corrupt, and the checks of check_layout.
  TREVANOKE_TRY(check_plan(info));
  const ContainerKind kind = info.layout.kind();

  RawImage image;
  switch (kind) {
    case ContainerKind::kHeaderless: {
      const auto& payload = std::get<HeaderlessLayout>(info.layout.payload);
      if (payload.row == nullptr) return corrupt("headerless file without its row");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_headerless(*payload.row, file, info, cancel));
      break;
    }
    case ContainerKind::kBrcm: {
      const auto& layout = std::get<std::shared_ptr<const BrcmLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("BRCM without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_brcm(file, *layout, cancel));
      break;
    }
    case ContainerKind::kDng: {  // DNG
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_dng(file, info, cancel));
      break;
    }
    case ContainerKind::kCr2: {
      const auto& layout = std::get<Cr2Layout>(info.layout.payload);
      // This plan belongs to the CR2 container but has no decoder here, so it is refused inside
      // the branch rather than in check_plan.
      if (info.plan == DecodePlan::kCanonTif) return unsupported("canon-tif sensor data");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_cr2(file, info, layout, cancel));
      break;
    }
    case ContainerKind::kCr3: {
      const auto& layout = std::get<Cr3Layout>(info.layout.payload);
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_cr3(file, info, layout, cancel));
      break;
    }
    case ContainerKind::kNef: {
      const auto& layout = std::get<std::shared_ptr<const NefLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("NEF without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(const NefDecodeParams params, nef_params(info, *layout));
      TREVANOKE_ASSIGN_OR_RETURN(image, nef_decode(params, *layout, file, cancel));
      break;
    }
    case ContainerKind::kArw: {
      // Has to come first: decode_arw relies on there being a first strip that starts within the
      // file.
      TREVANOKE_TRY(check_layout(file, info));
      TREVANOKE_ASSIGN_OR_RETURN(
          image, decode_arw(file, info, std::get<ArwLayout>(info.layout.payload), cancel));
      break;
    }
    case ContainerKind::kRaf: {  // RAF
      const auto& layout = std::get<std::shared_ptr<const RafLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("RAF without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_raf(file, info, *layout, cancel));
      break;
    }
    case ContainerKind::kRw2: {  // RW2
      // Has to come first: it settles that the strip lists have equal lengths before the decoder
      // walks them.
      TREVANOKE_TRY(check_layout(file, info));
      const auto& layout = std::get<Rw2Layout>(info.layout.payload);
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_rw2(file, info, layout, cancel));
      break;
    }
    case ContainerKind::kOrf: {  // ORF
      const auto& layout = std::get<std::shared_ptr<const OrfLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("ORF without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_orf(file, *layout, cancel));
      break;
    }
    case ContainerKind::kPef: {  // PEF
      const auto& layout = std::get<std::shared_ptr<const PefLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("PEF without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_pef(file, info, *layout, cancel));
      break;
    }
    case ContainerKind::kErfMef: {
      const auto& layout = std::get<std::shared_ptr<const ErfLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("ERF without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_erf(file, *layout, cancel));
      break;
    }
    case ContainerKind::k3fr: {
      const auto& layout = std::get<std::shared_ptr<const FffLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("3FR without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_3fr(file, info, *layout, cancel));
      break;
    }
    case ContainerKind::kKdc: {
      const auto& layout = std::get<std::shared_ptr<const KdcLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("KDC without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_kdc(file, *layout, cancel));
      break;
    }
    case ContainerKind::kMrw: {
      const auto& layout = std::get<std::shared_ptr<const MrwLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("MRW without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_mrw(file, *layout, cancel));
      break;
    }
    case ContainerKind::kSti: {
      const auto& layout = std::get<std::shared_ptr<const StiLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("STI without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_sti(file, *layout, cancel));
      break;
    }
    case ContainerKind::kMos: {
      const auto& layout = std::get<std::shared_ptr<const MosLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("MOS without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_mos(file, info, *layout, cancel));
      break;
    }
    case ContainerKind::kSrw: {
      const auto& layout = std::get<std::shared_ptr<const SrwLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("SRW without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_srw(file, info, *layout, cancel));
      break;
    }
    case ContainerKind::kCrw: {
      const auto& layout = std::get<std::shared_ptr<const CrwLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("CRW without its layout");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_crw(file, info, *layout, cancel));
      break;
    }
    case ContainerKind::kDcs: {
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_dcs(file, info, cancel));
      break;
    }
    case ContainerKind::kIiq: {
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_iiq(file, info, cancel));
      break;
    }
    default:
      // Each family's branch arrives with its decoder.
      TREVANOKE_TRY(check_layout(file, info));
      return unsupported(fmt::format("{} sensor data ({})", container_kind_name(kind),
                                     decode_plan_name(info.plan)));
  }
  // Reached after a successful decode; failures have returned from inside the switch.
  set_visible_area(info, image);
  return image;
}

RawResult<RawImage> decode_raw_pixels_in_bands(base::ByteView file, const RawInfo& info,
                                               uint32_t band_rows, const SampleBandSink& sink,
                                               const CancelFlag* cancel,
                                               const SensorDataReader* reader) {
  TREVANOKE_TRY(check_plan(info));
  // With a reader the samples are still in the file and not in the bytes given here. The fallback
  // at the end decodes from those bytes, so plans that would need it, or that read the bytes in
  // place, are refused before any work.
  if (reader != nullptr && !banded_decode_reads_the_file(info)) {
    return unsupported(fmt::format("{} sensor data ({}) left in the file",
                                   container_kind_name(info.layout.kind()),
                                   decode_plan_name(info.plan)));
  }
  // Holds a pointer to the caller's sink, so it must not outlive this call.
  const BandRequest bands{band_rows, &sink, reader};
  // Still empty after the switch means that no banded decoder took the file, and the whole decode
  // below does the work. The branches use break for that, not an error.
  std::optional<RawImage> banded;
  switch (info.layout.kind()) {
    case ContainerKind::kNef: {
      const auto& layout = std::get<std::shared_ptr<const NefLayout>>(info.layout.payload);
      // A missing layout is left to decode_raw_pixels, which reports it as corrupt.
      if (layout == nullptr || info.plan == DecodePlan::kNefHighEfficiency) break;
      TREVANOKE_ASSIGN_OR_RETURN(const NefDecodeParams params, nef_params(info, *layout));
      TREVANOKE_ASSIGN_OR_RETURN(banded, nef_decode_in_bands(params, *layout, file, bands, cancel));
      break;
    }
    case ContainerKind::kArw: {
      // The plans named here decode whole. banded_decode_levels lists the opposite set, the plans
      // that do stream, so a new ARW plan has to be considered in both places: by default it
      // streams here and has no levels there.
      if (info.plan == DecodePlan::kArwV1 || info.plan == DecodePlan::kArwV6 ||
          info.plan == DecodePlan::kArwYcbcr) {
        break;
      }
      // Repeated from decode_raw_pixels, since this path does not pass through it.
      TREVANOKE_TRY(check_layout(file, info));
      TREVANOKE_ASSIGN_OR_RETURN(
          banded,
          decode_arw_in_bands(file, info, std::get<ArwLayout>(info.layout.payload), bands, cancel));
      break;
    }
    case ContainerKind::kDng: {
      // Integer tiles and strips stream; float samples decode whole below.
      if (!dng_banded_levels(info)) break;
      TREVANOKE_ASSIGN_OR_RETURN(banded,
                                 decode_dng_in_bands(file, info, band_rows, sink, cancel, reader));
      break;
    }
    default:
      break;
  }
  if (banded) {
    set_visible_area(info, *banded);
    // Moves the image out of the optional into the result instead of copying it.
    return std::move(*banded);
  }
  // The kinds whose decoders run whole: their plane handed in bands, then let go.
  TREVANOKE_ASSIGN_OR_RETURN(RawImage image, decode_raw_pixels(file, info, cancel));
  // Float samples are not handed to the sink: the image comes back with its plane still in it, so
  // a caller has to look at sample_kind to know where the samples are.
  if (image.sample_kind == SampleKind::kF32) return image;
  TREVANOKE_TRY(hand_in_bands(image.samples.const_view(), band_rows, sink, cancel));
  // The sink has had the samples by now. Dropping the plane leaves the same kind of result as a
  // banded decode: size and levels without samples.
  image.samples = {};
  return image;
}

bool banded_decode_reads_the_file(const RawInfo& info) {
  // Sony's lossless JPEG tiles are decoded from the file's bytes in place.
  return banded_decode_levels(info) && info.plan != DecodePlan::kArwLjpeg;
}

std::optional<RawImage> banded_decode_levels(const RawInfo& info) {
  // What the banded decoders of decode_raw_pixels_in_bands give beside their bands.
  std::optional<RawImage> image;
  switch (info.layout.kind()) {
    // Left without a value for a DNG that does not stream, such as one of float samples.
    case ContainerKind::kDng:
      image = dng_banded_levels(info);
      break;
    case ContainerKind::kNef: {
      const auto& layout = std::get<std::shared_ptr<const NefLayout>>(info.layout.payload);
      // The same two exceptions as in decode_raw_pixels_in_bands; they have to stay in step, or
      // levels would be promised for a file that decodes whole.
      if (layout == nullptr || info.plan == DecodePlan::kNefHighEfficiency) break;
      image.emplace();
      image->width = layout->width;
      image->height = layout->height;
      // NEF levels come from the layout, while the ARW branch below takes them from info.
      image->black = layout->black;
      image->white = layout->white;
      // Small raw files carry four samples to a pixel; other NEF plans keep the default of
      // RawImage.
      if (info.plan == DecodePlan::kNefSmallRaw) image->samples_per_pixel = 4;
      break;
    }
    case ContainerKind::kArw: {
      if (info.plan != DecodePlan::kArwCurve && info.plan != DecodePlan::kArwLjpeg &&
          info.plan != DecodePlan::kArwUncompressed && info.plan != DecodePlan::kArwPacked) {
        break;
      }
      const auto& layout = std::get<ArwLayout>(info.layout.payload);
      image.emplace();
      image->width = layout.width;
      image->height = layout.height;
      image->black = info.black;
      // Without a recorded white level, the full 16-bit range stands in.
      image->white = info.white.value_or(65535);
      break;
    }
    default:
      break;
  }
  if (image) set_visible_area(info, *image);
  return image;
}

}  // namespace trevanoke::raw
