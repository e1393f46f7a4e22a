#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "app/memory.h"
#include "app/raw_engine/engine_metadata.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/core/export_checks.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/upright_resolution.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/export/export_render.h"
#include "trevanoke/export/export_source.h"
#include "trevanoke/export/export_writer.h"
#include "trevanoke/export/export_xmp.h"
#include "trevanoke/export/watermark_layer.h"
#include "trevanoke/interop/xmp_text.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/model/effective_recipe.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;

namespace {

// "{what} {path}: {cause with its chain}".
std::string failed(std::string_view what, const fs::path& path, const core::Error& cause) {
  return std::string(what) + " " + path.string() + ": " + cause.alternate();
}

// "{what} {path}: {reason}".
std::string what_failed(std::string_view what, const fs::path& path, std::string_view reason) {
  return std::string(what) + " " + path.string() + ": " + std::string(reason);
}

// "{what} {source}: Export extension must be …".
std::string extension_refusal(std::string_view what, const fs::path& source) {
  return std::string(what) + " " + source.string() + ": Export extension must be " +
         core::export_extension_list();
}

// The destination's checks, in their order: its file type, the destination itself, then the
// settings against the recipe and the destination.
std::expected<void, std::string> check_destination(const fs::path& source, const fs::path& dest,
                                                   std::string_view what,
                                                   const trevanoke::model::Recipe& recipe,
                                                   const core::ExportSettings& settings) {
  if (core::export_file_type_from_path(dest) == core::ExportFileType::kNone) {
    return std::unexpected(extension_refusal(what, source));
  }
  if (auto r = core::check_export_destination(dest, source, true); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  if (auto r = core::check_export_settings(recipe, settings, dest); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  return {};
}

}  // namespace

uint64_t export_work_bytes(const EngineDecodeCost& decode, uint32_t long_edge) {
  const uint64_t w = decode.width, h = decode.height;
  const uint64_t longest = std::max<uint64_t>(1, std::max(w, h));
  const double scale = long_edge != 0 && long_edge < longest
                           ? static_cast<double>(long_edge) / static_cast<double>(longest)
                           : 1.0;
  const auto out =
      static_cast<uint64_t>(static_cast<double>(w) * scale * static_cast<double>(h) * scale);
  return decode.bytes + out * (2 * 12 + 3);
}

namespace {

// Both exports' first step, after their options are made: the checks in their order, nothing
// decoded until every one has passed, then the decode and the recipe on the decoded photo.
std::expected<PreparedPhotoExport, std::string> prepare_one(
    const RawEngine& engine, const fs::path& source, const EditSliders& sliders,
    const fs::path& dest, std::string_view what, const core::ExportOptions& options,
    const ExportServices& services) {
  // The room of the decode and of the export's render, held until the photo is written, waited
  // for before the file is read (a rendered file's pixels are decoded at its opening): the decode
  // at full size, or for a photo exported at most at half its size, its reduced decode at the
  // size the export needs (a raw's reduced development; a rendered file's reduced read, as its
  // previews make it: a DCT-scaled JPEG, the reduced rows of a TIFF, PNG or WebP, a gain map at
  // its reduced size).
  MemoryBudget& budget = image_work_budget();
  const bool is_raw = !trevanoke::decode::opens_as_rendered(source);
  const uint32_t edge = options.long_edge.value_or(0);
  // A raw's frame (its default crop, crop, straighten, transform) read from its description
  // first (its head alone): the long side of the whole image that gives the frame the export's
  // long edge, and the part of the image its decode develops alone (a default crop that leaves
  // out a part of the sensor), so that it is weighed as what its output needs.
  // A user crop is developed alone where it is a small part of the image (core::crop_region),
  // at the scale it needs, beside the whole image developed reduced for its measurements.
  std::optional<trevanoke::raw::Rect> area, region;
  uint64_t needed = edge;
  if (is_raw) {
    if (auto described = core::open_photo_metadata(engine.context, source)) {
      if (auto described_recipe = build_photo_recipe(engine, **described, sliders)) {
        area = core::frame_area(**described, *described_recipe);
        needed = core::decode_long_side_for_frame(**described, *described_recipe, edge);
        region = core::crop_region(**described, *described_recipe);
      }
    }
  }
  const auto whole_cost = engine_decode_cost(source, is_raw, 0, true);
  const uint64_t long_side =
      whole_cost ? std::max<uint64_t>(whole_cost->width, whole_cost->height) : 0;
  const auto reduced_at = [&](uint64_t at) { return edge != 0 && at != 0 && at * 2 <= long_side; };
  const auto clamped = [](uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  };
  // An export cannot be made at a smaller scale than asked: above the budget (a photo decoded
  // at its full size, a reduced develop whose decoder holds the sensor's samples whole or whose
  // image the export's size enlarges, a rendered file's reduced read that needs more) it runs
  // alone when the machine's free memory holds it, and is refused before it starts otherwise.
  const auto reserve_for = [&](std::optional<EngineDecodeCost> cost) {
    const uint64_t bytes = cost ? export_work_bytes(*cost, edge) : budget.limit();
    // A large export first gives back what is kept for later (the previews' decodes and
    // workspaces), so that the process does not hold them beside it.
    if (bytes > budget.limit() / 4) budget.let_kept_go();
    return budget.reserve_alone(bytes, image_work_priority());
  };
  // The long side of the whole image a region is developed at for a decode at `at`: `at` where
  // that is reduced; else full size (0), but for a region whose image at full size would take
  // more than half the budget, which is developed at half size and enlarged to `at` (by less
  // than 1.1 at the 4096 pixels of a 150-megapixel photo).
  const auto region_at = [&](uint64_t at) -> uint64_t {
    if (!region || reduced_at(at)) return at;
    const uint64_t image_bytes = uint64_t{region->width} * region->height * 12;
    return image_bytes > budget.limit() / 2 && edge != 0 ? at : 0;
  };
  // The room of the decode at `at` (reduced when at most half the photo's size, else whole), of
  // the area alone where there is one; of a region with the whole image reduced.
  const auto reserve_at = [&](uint64_t at, const std::optional<trevanoke::raw::Rect>& part) {
    if (region) {
      const uint64_t scale_at = region_at(at);
      const auto part_cost =
          scale_at != 0 ? engine_decode_cost(source, true, clamped(scale_at), false, region)
                        : engine_decode_cost(source, true, 0, true, region);
      const auto whole_reduced = engine_decode_cost(source, true, core::kRegionWholeLongSide);
      if (part_cost && whole_reduced) {
        EngineDecodeCost both = *part_cost;
        both.bytes += export_work_bytes(*whole_reduced, core::kRegionWholeLongSide);
        return reserve_for(both);
      }
    }
    return reduced_at(at)
               ? reserve_for(engine_decode_cost(source, is_raw, clamped(at), false, part))
               : reserve_for(part ? engine_decode_cost(source, is_raw, 0, true, part) : whole_cost);
  };
  // A rendered file's pixels are decoded as it opens: the crop its recipe gives is read from its
  // description first (its header alone), so that it is decoded once, at the size the crop needs.
  uint64_t open_at = edge;
  if (!is_raw && reduced_at(edge)) {
    if (auto described = core::open_photo_for_settings(engine.context, source)) {
      if (auto described_recipe = build_photo_recipe(engine, **described, sliders)) {
        open_at = core::decode_long_side_for_frame(**described, *described_recipe, edge);
      }
    }
  }
  MemoryBudget::Reserved memory = reserve_at(is_raw ? needed : open_at, area);
  if (!memory) return std::unexpected(what_failed(what, source, memory.error().message()));
  const auto open = [&](uint64_t at) {
    return !is_raw && reduced_at(at)
               ? core::open_photo_for_long_side(engine.context, source, clamped(at))
               : core::open_photo(engine.context, source);
  };
  auto opened = open(open_at);
  if (!opened) return std::unexpected(failed("open", source, opened.error()));
  auto recipe = build_photo_recipe(engine, **opened, sliders);
  if (!recipe) return std::unexpected(recipe.error());
  if (is_raw) {
    // The frame again on the opened photo (its lens profiles matched): where it asks for more
    // than its description did, the room of that first.
    const auto opened_area = core::frame_area(**opened, *recipe);
    const uint64_t opened_needed = core::decode_long_side_for_frame(**opened, *recipe, edge);
    const auto opened_region = core::crop_region(**opened, *recipe);
    if (opened_area != area || opened_region != region ||
        reduced_at(opened_needed) != reduced_at(needed) ||
        (reduced_at(needed) && opened_needed > needed)) {
      area = opened_area;
      region = opened_region;
      needed = opened_needed;
      memory->release();
      memory = reserve_at(needed, area);
      if (!memory) return std::unexpected(what_failed(what, source, memory.error().message()));
    }
  }

  const core::ExportFileType type = core::export_file_type_from_path(dest);
  if (type == core::ExportFileType::kNone) {
    return std::unexpected(extension_refusal(what, source));
  }
  if (auto r = core::validate_export_options(options); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  const core::ExportSettings settings = core::export_settings_from_options(options, type);
  if (auto r = core::check_export_destination(dest, source, true); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  auto ai_denoise = core::check_ai_denoise(*recipe);
  if (!ai_denoise) return std::unexpected(failed(what, source, ai_denoise.error()));
  if (auto r = core::check_export_settings(*recipe, settings, dest); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }

  const auto decode = [&](const core::OpenedPhoto& photo) {
    if (is_raw && region) {
      return core::decode_region(photo, *region, clamped(region_at(needed)),
                                 core::kRegionWholeLongSide);
    }
    if (is_raw && reduced_at(needed)) {
      return core::decode_photo(photo, false, true, nullptr, clamped(needed), area);
    }
    return is_raw && area ? core::decode_photo(photo, true, true, nullptr, 0, area)
                          : services.decode_photo(photo);
  };
  auto decoded = decode(**opened);
  if (!decoded) return std::unexpected(failed(what, source, decoded.error()));
  // The recipe again on the decoded photo: the XMP's Auto settings are measured on it (on the
  // whole image, for a region developed alone), so the file shows the Auto look the previews
  // show.
  const auto measured_on = [&] {
    return (*decoded)->whole ? (*decoded)->whole.get() : decoded->get();
  };
  auto measured = build_photo_recipe(engine, **opened, sliders, measured_on());
  if (!measured) return std::unexpected(measured.error());
  // A rendered file's reduced read that gives the crop fewer pixels than the export asks for (a
  // crop its description did not tell) is read again at the size that gives them, as a preview
  // is: what it held goes back first.
  if (!is_raw && edge != 0 && (*decoded)->photo &&
      (*decoded)->photo->image.width < (*opened)->info.image_size.width) {
    if (const uint32_t again = core::reduced_decode_long_side_for(
            **decoded, *measured, core::ViewLongEdge{edge}, clamped(long_side))) {
      decoded->reset();
      opened->reset();
      memory->release();
      memory = reserve_at(again, std::nullopt);
      if (!memory) return std::unexpected(what_failed(what, source, memory.error().message()));
      opened = open(again);
      if (!opened) return std::unexpected(failed("open", source, opened.error()));
      decoded = decode(**opened);
      if (!decoded) return std::unexpected(failed(what, source, decoded.error()));
      measured = build_photo_recipe(engine, **opened, sliders, measured_on());
      if (!measured) return std::unexpected(measured.error());
    }
  }
  if (services.resolve_upright) services.resolve_upright(*measured, **decoded);
  return PreparedPhotoExport{std::string(what),
                             source,
                             std::move(*opened),
                             std::move(*recipe),
                             settings,
                             std::move(*ai_denoise),
                             std::move(*decoded),
                             std::move(*measured),
                             std::make_shared<const MemoryBudget::Reservation>(std::move(*memory))};
}

// Both exports' second step: the writer, for the destination that passed its checks.
std::expected<void, std::string> write_one(const RawEngine& engine,
                                           const PreparedPhotoExport& prepared,
                                           const fs::path& dest, const ExportServices& services) {
  const core::ExportGpu& gpu = core::export_gpu_state(*engine.context);
  const ExportedPhotoRequest request{prepared.written,
                                     *prepared.decoded,
                                     *prepared.opened,
                                     prepared.source,
                                     prepared.ai_denoise,
                                     prepared.settings,
                                     dest,
                                     *engine.context,
                                     gpu};
  if (auto r = services.write_exported_photo(request); !r) {
    return std::unexpected(failed(prepared.what, prepared.source, r.error()));
  }
  return {};
}

std::expected<void, std::string> export_one(const RawEngine& engine, const fs::path& source,
                                            const EditSliders& sliders, const fs::path& dest,
                                            std::string_view what,
                                            const core::ExportOptions& options,
                                            const ExportServices& services) {
  auto prepared = prepare_one(engine, source, sliders, dest, what, options, services);
  if (!prepared) return std::unexpected(prepared.error());
  return write_one(engine, *prepared, dest, services);
}

// The JPEG export's options: the export defaults at the long edge (with resize on and a length
// above 0) and the quality held to 50..100.
core::ExportOptions jpeg_export_options(bool resize, uint32_t long_edge, uint8_t quality) {
  core::ExportOptions options = core::export_options_from_settings(core::default_export_settings());
  options.long_edge.reset();
  if (resize && long_edge != 0) options.long_edge = long_edge;
  options.quality = std::clamp<uint8_t>(quality, 50, 100);
  return options;
}

core::Error from_writer(const trevanoke::base::Error& error) {
  return core::facade_error_from_chain(core::chain_of(error));
}

// The process's export GPU state as the engine's set-up decided it: CPU-only with its reason, or
// allowed, the export device then opened on first use with the engine's GPU options. It lives
// until the process ends and is never destroyed: a device released at exit would be dropped on
// its own thread while the process tears down what the device layer uses.
trevanoke::exports::ExportGpu& export_gpu(const core::ExportGpu& setup) {
  static trevanoke::exports::ExportGpu* const state = [&] {
    auto* made = new trevanoke::exports::ExportGpu(trevanoke::exports::ExportGpuMode{
        !setup.cpu_only,
        setup.reason.empty() ? std::string(trevanoke::exports::kCpuOnlyExportText) : setup.reason});
    made->with_device_slot([&](trevanoke::exports::ExportDeviceSlot& slot) {
      slot.device_options = [options = setup.options] { return options; };
    });
    return made;
  }();
  return *state;
}

}  // namespace

// The writer of one exported photo: the settings' checks, the metadata selection, the render
// through the export render entry points (on the export device when the state allows it, else
// the full-quality CPU render), the EXIF and XMP built for the selection, the destination's
// folder, then the file written beside the destination and moved onto it (a gain-map file from
// the SDR base and the HDR master). A watermark the request names is blended into the rendered
// pixels before they are written.
core::Status write_export_file(const ExportedPhotoRequest& request) {
  namespace ex = trevanoke::exports;
  namespace engine = trevanoke::engine;
  const ex::ExportSettings& settings = request.settings;
  const fs::path& dest = request.destination;
  auto writer_failed = [](const trevanoke::base::Error& e) {
    return std::unexpected(from_writer(e));
  };
  if (auto r = ex::check_export_settings(request.recipe, settings, dest); !r) {
    return writer_failed(r.error());
  }
  ex::ExportSettings effective = settings;
  if (const ex::ExportFileType type = ex::export_file_type_from_path(dest);
      type != ex::ExportFileType::kNone) {
    effective.format = type;
  }
  if (auto r = ex::check_export_settings_values(effective); !r) return writer_failed(r.error());
  const ex::HdrMode mode = effective.hdr_export.mode;

  // The metadata selection and the EXIF the file carries.
  const ex::MetadataSelection selection = ex::metadata_selection_from_settings(effective);
  const trevanoke::decode::DevelopedPhoto& developed = *request.decoded.photo;  // its facts
  const ex::CameraFacts camera = ex::camera_facts_of(developed.description);
  std::optional<ex::ExportExif> own;
  if (!(selection.custom && !selection.camera)) {
    if (auto entries = trevanoke::interop::read_exif_entries(request.source.string())) {
      own = ex::export_exif_of(*entries);
    }
  }
  std::optional<ex::ExportExif> substitute;
  if (!own) substitute = ex::substitute_export_exif(request.source, camera);
  const ex::ExportDescriptive descriptive;  // the photo's own metadata throughout
  ex::BuiltExportExif built = ex::build_export_exif(selection, own, substitute, descriptive);

  const ex::ExportLimits limits = ex::export_limits_from_settings(effective);
  if (auto r = ex::check_export_limits(limits); !r) return writer_failed(r.error());

  // The watermark, chosen and prepared once: the copyright key takes the photo's notice.
  auto note = [&](std::string_view text) {
    if (request.notes) request.notes->emplace_back(text);
  };
  const ex::ChosenWatermark chosen = ex::choose_watermark(
      request.watermark, ex::lang_alt_default_text(descriptive.fields.rights, own));
  if (chosen.note) note(*chosen.note);
  std::optional<ex::PreparedWatermark> watermark;
  if (chosen.settings) {
    auto prepared = ex::prepare_watermark(*chosen.settings, request.watermark_context);
    if (!prepared) return writer_failed(prepared.error());
    watermark = std::move(*prepared);
  }
  auto drawn = [&](bool layer) {
    if (!layer) note(ex::kNothingDrawableNote);
  };

  // The source in full, or reduced to the export's size (the bridge decodes at full quality, or
  // reduced to the size a small export needs, so the decode is taken as it is) and
  // the AI Denoise light (the facade refuses AI Denoise before an export starts: no denoiser).
  // A reduced decode reaching here was made for this export, at its scale or at the larger
  // factor that keeps it within the image budget: it is kept as it is, never developed again in
  // full outside the budget.
  core::DecodedPhoto source = request.decoded;
  const bool made_reduced = source.photo && source.photo->image.fast;
  auto full = ex::reload_full_source_for_export(
      source.photo, request.source, core::photo_decode_services(request.opened),
      request.context.store.decoded, nullptr, made_reduced ? 1 : limits.long_edge);
  if (!full) return writer_failed(full.error());
  source.photo = std::move(*full);
  auto denoised = ex::ai_denoise_for_export(request.recipe, request.source, source.fingerprint,
                                            nullptr, source.photo, nullptr);
  if (!denoised) return writer_failed(denoised.error());
  const ex::SharedDevelopment denoise_light = denoised->value_or(nullptr);

  // The render.
  auto render_photo = core::render_photo_of(source);
  if (!render_photo) return std::unexpected(render_photo.error());
  const trevanoke::model::Recipe recipe = core::recipe_for_render(source, request.recipe);
  core::RenderWorkspace workspace(request.context.lens_setup.get());
  const engine::RenderServices& services = workspace.services;
  const engine::HdrMasterPhoto photo = engine::hdr_master_photo(*render_photo);
  ex::ExportGpu& gpu = export_gpu(request.gpu);
  ex::ExportPayload payload;
  uint32_t width = 0, height = 0;
  if (mode == ex::HdrMode::kOff) {
    auto space = ex::check_export_color_space_value(effective);
    if (!space) return writer_failed(space.error());
    // Float samples when a watermark is blended into them.
    const engine::ExportFormat format = watermark ? engine::ExportFormat::kF32
                                        : effective.format == ex::ExportFileType::kTiff
                                            ? engine::ExportFormat::kU16
                                            : engine::ExportFormat::kU8;
    auto rendered =
        ex::render_export_sdr(gpu, photo, recipe, denoise_light, limits.long_edge,
                              static_cast<engine::OutputSpace>(*space), format, nullptr, services);
    if (!rendered) return writer_failed(rendered.error());
    if (watermark) {
      auto layer = ex::apply_watermark_to_export_image(*watermark, *rendered);
      if (!layer) return writer_failed(layer.error());
      drawn(*layer);
    }
    width = rendered->width;
    height = rendered->height;
    payload = std::move(*rendered);
  } else if (mode == ex::HdrMode::kGainMap) {
    // The SDR base in sRGB floats and the HDR master of the same size, then the gain between
    // them: the file's base is the SDR rendition, its gain map lifts it to the master.
    auto both = ex::render_export_sdr_and_hdr(gpu, photo, recipe, denoise_light, limits.long_edge,
                                              nullptr, services);
    if (!both) return writer_failed(both.error());
    if (watermark) {
      engine::FloatRgbImage& master = both->hdr.image;
      (void)ex::apply_watermark_to_pixels(*watermark, master.pixels, master.width, master.height);
      auto layer = ex::apply_watermark_to_export_image(*watermark, both->sdr);
      if (!layer) return writer_failed(layer.error());
      drawn(*layer);
    }
    const ex::GainMapMaster master{both->hdr.image.pixels, both->hdr.image.width,
                                   both->hdr.image.height, both->hdr.headroom};
    auto gain_map = ex::gain_map_base_pixels(std::move(both->sdr), master);
    if (!gain_map) return writer_failed(gain_map.error());
    width = gain_map->base.width;
    height = gain_map->base.height;
    payload = std::move(*gain_map);
  } else {
    auto master =
        ex::render_export_hdr(gpu, photo, recipe, nullptr, limits.long_edge, nullptr, services);
    if (!master) return writer_failed(master.error());
    if (watermark) {
      drawn(ex::apply_watermark_to_pixels(*watermark, master->image.pixels, master->image.width,
                                          master->image.height));
    }
    width = master->image.width;
    height = master->image.height;
    payload = ex::hdr_export_image(master->image.pixels, width, height, master->headroom,
                                   effective.hdr_export);
  }

  // The XMP packet, with the export's crop and the develop settings when they are selected.
  ex::ExportMetadata metadata;
  metadata.exif = std::move(built.exif);
  metadata.resolution = effective.resolution;
  metadata.camera = selection.camera;
  metadata.location = selection.location;
  metadata.develop = selection.develop;
  if (built.xmp) {
    // The whole photo's facts, for a region of it developed alone.
    const trevanoke::model::PhotoDetails facts =
        request.decoded.whole && request.decoded.whole->photo
            ? core::render_facts_of(request.decoded.whole->photo->description,
                                    {request.decoded.whole->photo->description.image_size.width,
                                     request.decoded.whole->photo->description.image_size.height})
            : core::render_facts_of(developed);
    ex::ExportXmpInputs inputs;
    inputs.source = request.source;
    inputs.format = effective.format;
    inputs.width = width;
    inputs.height = height;
    inputs.crop = engine::effective_crop_rect(recipe, facts);
    inputs.lens = request.opened.summary.lens;
    inputs.metadata_date = trevanoke::interop::xmp_date_now();
    if (built.xmp->develop) {
      trevanoke::interop::XmpPacketFields fields;
      fields.crop_override = inputs.crop;
      metadata::OpenedPhotoFacts opened{request.opened.summary.width, request.opened.summary.height,
                                        request.opened.is_rendered(), request.opened.summary.lens};
      const trevanoke::model::DefaultCropGeometry crop =
          trevanoke::model::default_crop_geometry_export(facts);
      inputs.develop = develop_parts_of_recipe(
          request.recipe, opened, false,
          metadata::ShownFrame{static_cast<float>(opened.width), static_cast<float>(opened.height),
                               crop.quarter_turns},
          fields, &request.opened);
    }
    const trevanoke::model::DefaultCropGeometry crop =
        trevanoke::model::default_crop_geometry_export(facts);
    const trevanoke::model::DerivedRecipe shown = trevanoke::model::effective_recipe(recipe);
    const engine::Geometry geometry = engine::render_geometry_for(*render_photo, *shown, 0);
    const ex::FaceRegionContext regions{geometry, nullptr, crop, ex::export_crop_aspect(crop)};
    metadata.xmp = ex::build_export_xmp(*built.xmp, inputs, regions);
  }

  std::error_code ec;
  if (const fs::path folder = dest.parent_path(); !folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(core::facade_error("Could not create the folder " + folder.string() +
                                                ": " + ec.message()));
    }
  }
  auto written = ex::export_photo(dest, request.source, payload, camera, limits, metadata, true);
  if (!written) return writer_failed(written.error());
  return {};
}

const ExportServices& default_export_services() {
  static const ExportServices services{
      .decode_photo =
          [](const core::OpenedPhoto& photo) { return core::decode_photo(photo, true, true); },
      .resolve_upright =
          [](trevanoke::model::Recipe& recipe, const core::DecodedPhoto& decoded) {
            (void)core::resolve_upright(recipe, decoded);
          },
      .write_exported_photo = write_export_file,
  };
  return services;
}

std::expected<void, std::string> export_photo_with_engine(const RawEngine& engine,
                                                          const fs::path& source,
                                                          const EditSliders& sliders,
                                                          const fs::path& dest, bool resize,
                                                          uint32_t long_edge, uint8_t quality,
                                                          const ExportServices& services) {
  return export_one(engine, source, sliders, dest, "export",
                    jpeg_export_options(resize, long_edge, quality), services);
}

std::expected<PreparedPhotoExport, std::string> prepare_photo_export(
    const RawEngine& engine, const fs::path& source, const EditSliders& sliders,
    const fs::path& dest, bool resize, uint32_t long_edge, uint8_t quality,
    const ExportServices& services) {
  return prepare_one(engine, source, sliders, dest, "export",
                     jpeg_export_options(resize, long_edge, quality), services);
}

std::expected<void, std::string> write_prepared_export(const RawEngine& engine,
                                                       const PreparedPhotoExport& prepared,
                                                       const fs::path& dest,
                                                       const ExportServices& services) {
  TREVANOKE_TRY(
      check_destination(prepared.source, dest, prepared.what, prepared.recipe, prepared.settings));
  return write_one(engine, prepared, dest, services);
}

std::expected<void, std::string> export_editor_tiff(const RawEngine& engine, const fs::path& source,
                                                    const EditSliders& sliders,
                                                    const fs::path& dest, uint8_t color_space,
                                                    const ExportServices& services) {
  core::ExportOptions options = core::export_options_from_settings(core::default_export_settings());
  options.long_edge.reset();
  options.color_space = color_space;
  options.custom_develop_settings = false;
  return export_one(engine, source, sliders, dest, "export 16-bit TIFF", options, services);
}

}  // namespace pelquora::app::raw_engine
