#include "trevanoke/raw/dispatch.h"

#include <fmt/format.h>

#include <cstring>

#include "trevanoke/raw/containers/dng.h"  // DNG
#include "trevanoke/raw/cr2.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/facts.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/headerless.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

namespace {

bool begins(base::ByteView file, std::string_view magic) {
  return file.size() >= magic.size() && std::memcmp(file.data(), magic.data(), magic.size()) == 0;
}

// Files of other kinds that happen to have a listed header-less size.
bool looks_like_other_format(base::ByteView file) {
  using namespace std::string_view_literals;
  return begins(file, "\xFF\xD8\xFF"sv) || begins(file, "\x89PNG\r\n\x1A\n"sv) ||
         begins(file, "GIF87a"sv) || begins(file, "GIF89a"sv) || begins(file, "RIFF"sv) ||
         begins(file, "%PDF-"sv) || begins(file, "PK\x03\x04"sv);
}

RawResult<RawInfo> headerless_step(base::ByteView file) {
  if (file.size() < 3 || looks_like_other_format(file)) return raw_fail(RawError::not_raw());
  auto info = identify_headerless_raw(file.size());
  if (!info) return raw_fail(RawError::not_raw());
  // A file known only by its size must still hold what its row describes.
  const auto& payload = std::get<HeaderlessLayout>(info->layout.payload);
  TREVANOKE_TRY(check_headerless_content(*payload.row, file));
  return std::move(*info);
}

std::unexpected<RawError> not_built(std::string_view what) {
  return unsupported(fmt::format("{} files are not read by this version", what));
}

RawResult<RawInfo> parse_tiff_based(base::ByteView file, const tiff::TiffReader& reader) {
  if (is_dng_file(reader)) return parse_dng(file, reader);  // DNG
  if (is_cr2_file(file, reader)) return parse_cr2(file, reader);
  if (is_erf_file(reader)) return not_built("Epson ERF and Mamiya MEF");
  if (is_fff_file(reader)) return not_built("Hasselblad 3FR and FFF");
  if (is_kdc_file(reader)) return not_built("Kodak KDC");
  if (is_mos_file(reader)) return not_built("Leaf MOS");
  if (is_nikon_make(reader)) return not_built("Nikon NEF");
  if (is_olympus_make(reader, file)) return not_built("Olympus ORF");
  if (is_pentax_family_make(reader) && find_raw_ifd(reader) != nullptr)
    return not_built("Pentax PEF");
  if (is_samsung_make(reader) && find_raw_ifd(reader) != nullptr) return not_built("Samsung SRW");
  if (is_sinar_make(reader)) return not_built("Sinar STI");
  return headerless_step(file);
}

RawStatus check_range(base::ByteView file, uint64_t offset, uint64_t length) {
  if (offset > file.size() || length > file.size() - offset) {
    return raw_fail(past_end_error(offset, length));
  }
  return {};
}

// The checks a family's decoder relies on, made before it runs (and before a family whose
// decoder is not built answers Unsupported, so a damaged file is still named as such).
RawStatus check_layout(base::ByteView file, const RawInfo& info) {
  switch (info.layout.kind()) {
    case ContainerKind::kArw: {
      const auto& l = std::get<ArwLayout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(l.width, l.height));
      if (l.strips.empty()) return corrupt("ARW without strips");
      if (l.strips[0].offset > file.size()) {
        return raw_fail(past_end_error(l.strips[0].offset, l.strips[0].length));
      }
      return {};
    }
    case ContainerKind::kDcs: {
      const auto& l = std::get<DcsLayout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(info.sensor_width, info.sensor_height));
      return check_range(file, l.offset, l.length);
    }
    case ContainerKind::kCr3: {
      const auto& l = std::get<Cr3Layout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(l.width, l.height));
      return check_range(file, l.offset, l.length);
    }
    case ContainerKind::kIiq: {
      const auto& l = std::get<IiqLayout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(info.sensor_width, info.sensor_height));
      return check_range(file, l.data_offset, l.data_length);
    }
    case ContainerKind::kRw2: {
      const auto& l = std::get<Rw2Layout>(info.layout.payload);
      TREVANOKE_TRY(check_image_size(l.width, l.height));
      if (l.format >= 4) {
        const std::size_t n = l.strip_offsets.size();
        if (l.strip_x.size() != n || l.strip_y.size() != n || l.strip_bits.size() != n ||
            l.strip_width.size() != n || l.strip_height.size() != n) {
          return corrupt("RW2 strip lists");
        }
        for (std::size_t i = 0; i < n; ++i) {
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

RawResult<RawInfo> parse_raw_container(base::ByteView file) {
  using namespace std::string_view_literals;
  if (begins(file, "FUJIFILMCCD-RAW"sv)) return not_built("Fujifilm RAF");
  if (begins(file, "\0MRM"sv)) return not_built("Minolta MRW");
  if (file.size() >= 14 && std::memcmp(file.data() + 6, "HEAPCCDR", 8) == 0) {
    return not_built("Canon CRW");
  }
  if (file.size() >= 12 && std::memcmp(file.data() + 4, "ftypcrx ", 8) == 0) {
    return not_built("Canon CR3");
  }
  if (auto reader = tiff::open_tiff_block(file, 0)) return parse_tiff_based(file, *reader);
  return headerless_step(file);
}

RawResult<RawInfo> read_raw_info(base::ByteView file) {
  TREVANOKE_ASSIGN_OR_RETURN(RawInfo info, parse_raw_container(file));
  if (info.plan != DecodePlan::kHeaderlessPacked) apply_facts_geometry(info);
  if (auto m = xyz_matrix_for_camera(info.make, info.model)) {
    info.xyz_to_camera = m->matrix;
    info.matrix_origin = m->origin;
  }
  return info;
}

bool plan_belongs_to(ContainerKind kind, DecodePlan plan) {
  const std::string_view name = decode_plan_name(plan);
  switch (kind) {
    case ContainerKind::kNone:
      return false;
    case ContainerKind::kDng:
      return name.starts_with("dng-");
    case ContainerKind::kRw2:
      return name.starts_with("rw2-");
    case ContainerKind::kArw:
      return name.starts_with("arw-");
    case ContainerKind::kNef:
      return name.starts_with("nef-");
    case ContainerKind::kRaf:
      return name.starts_with("raf-");
    case ContainerKind::kCr3:
      return name.starts_with("cr3-");
    case ContainerKind::kOrf:
      return name.starts_with("orf-");
    case ContainerKind::kPef:
      return name.starts_with("pef-");
    case ContainerKind::kSrw:
      return name.starts_with("srw-");
    case ContainerKind::kErfMef:
      return plan == DecodePlan::kErfPacked || plan == DecodePlan::kMefPacked;
    case ContainerKind::kCr2:
      return plan == DecodePlan::kCr2Ljpeg || plan == DecodePlan::kCr2Sraw ||
             plan == DecodePlan::kCanonTif;
    case ContainerKind::kHeaderless:
      return plan == DecodePlan::kHeaderlessPacked;
    case ContainerKind::kCrw:
      return plan == DecodePlan::kCrw;
    case ContainerKind::kIiq:
      return name.starts_with("iiq-");
    case ContainerKind::k3fr:
      return name.starts_with("3fr-");
    case ContainerKind::kMos:
      return name.starts_with("mos-");
    case ContainerKind::kSti:
      return name.starts_with("sti-");
    case ContainerKind::kBrcm:
      return plan == DecodePlan::kBrcmPacked;
    case ContainerKind::kMrw:
      return name.starts_with("mrw-");
    case ContainerKind::kDcs:
      return name.starts_with("dcs-");
    case ContainerKind::kKdc:
      return plan == DecodePlan::kKdcPacked;
  }
  return false;
}

RawResult<RawImage> decode_raw_pixels(base::ByteView file, const RawInfo& info,
                                      const CancelFlag* cancel) {
  const ContainerKind kind = info.layout.kind();
  if (kind == ContainerKind::kNone) return corrupt("no sensor data layout");
  if (!plan_belongs_to(kind, info.plan)) {
    return unsupported(
        fmt::format("{} with another container's plan", decode_plan_name(info.plan)));
  }
  if (info.plan == DecodePlan::kDngVc5) return unsupported("DNG of VC5-coded data (GoPro GPR)");

  RawImage image;
  switch (kind) {
    case ContainerKind::kHeaderless: {
      const auto& payload = std::get<HeaderlessLayout>(info.layout.payload);
      if (payload.row == nullptr) return corrupt("headerless file without its row");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_headerless(*payload.row, file, info, cancel));
      break;
    }
    case ContainerKind::kDng: {  // DNG
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_dng(file, info, cancel));
      break;
    }
    case ContainerKind::kCr2: {
      const auto& layout = std::get<Cr2Layout>(info.layout.payload);
      if (info.plan == DecodePlan::kCanonTif) return unsupported("canon-tif sensor data");
      TREVANOKE_ASSIGN_OR_RETURN(image, decode_cr2(file, info, layout, cancel));
      break;
    }
    case ContainerKind::kNef: {
      const auto& layout = std::get<std::shared_ptr<const NefLayout>>(info.layout.payload);
      if (layout == nullptr) return corrupt("NEF without its layout");
      TREVANOKE_TRY(check_image_size(layout->width, layout->height));
      FactsQuery q(info.make, info.model, layout->width, layout->height);
      const NefDecodeParams params{
          .plan = info.plan,
          .builtin_lossy_curve = next_facts_nef_builtin_curve(q).value_or(false)};
      TREVANOKE_ASSIGN_OR_RETURN(image, nef_decode(params, *layout, file, cancel));
      break;
    }
    default:
      // Each family's branch arrives with its decoder.
      TREVANOKE_TRY(check_layout(file, info));
      return unsupported(fmt::format("{} sensor data ({})", container_kind_name(kind),
                                     decode_plan_name(info.plan)));
  }
  image.visible_left = info.visible_left;
  image.visible_top = info.visible_top;
  image.visible_width = info.visible_width;
  image.visible_height = info.visible_height;
  return image;
}

}  // namespace trevanoke::raw
