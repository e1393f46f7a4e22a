// The GPU export passes: the export device made on first use, the render's preparation done as
// the CPU export does it (the render recipe and geometry, the retouch layer with its noise
// reduction run on the export device, the measurement copy), then every band of the finish plan
// sampled on the export device (from the whole photo there, or from strips of the rows the band
// reaches; masks weighed on the CPU band by band), developed by the develop program, finished and
// read back, under the device's three error scopes; one retry with bands of half the height
// after the device ran out of memory. Bands whose masks change the samples (local Texture) or
// need the CPU's samples (range masks) are sampled on the CPU.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "trevanoke/base/cancel.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/export/export_gpu.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::exports {

// What a GPU export pass is handed by the export renderer.
struct ExportPassRequest {
  const engine::HdrMasterPhoto& photo;
  const model::Recipe& recipe;
  const std::shared_ptr<const decode::DevelopedPhoto>& denoised;
  uint32_t long_edge = 0;
  engine::OutputSpace space = engine::OutputSpace::kSrgb;
  engine::ExportFormat format = engine::ExportFormat::kF32;
  float headroom_gain = 1.0f;  // HDR: 2^limit
  const base::CancelFlag* cancel = nullptr;
  const engine::RenderServices& services;
};

struct ExportHdrMaster {
  engine::FloatRgbImage image;  // linear ProPhoto, 1.0 graphics white
  float headroom = 1.0f;
};

// A gain-map export's two renditions: the HDR master and the SDR base in sRGB floats.
struct ExportSdrAndHdr {
  ExportHdrMaster hdr;
  engine::Rendered sdr;
};

template <class Image>
using PassResult = std::variant<Image, ExportGpuFailure>;

// The SDR pass (the caller holds the device-slot lock for the whole call).
PassResult<engine::Rendered> export_gpu_sdr(ExportDeviceSlot& slot, ExportGpu& gpu,
                                            const ExportPassRequest& request);
// The HDR master pass; an HDR file's own light, defringe, vignette and grain are refused
// (reason 2) and render on the CPU.
PassResult<ExportHdrMaster> export_gpu_hdr(ExportDeviceSlot& slot, ExportGpu& gpu,
                                           const ExportPassRequest& request);

// The gain-map pass: the HDR master and the SDR base of one export from one preparation of the
// photo on the device (its noise reduction run once for both), the master's bands rendered
// first; a failure of either drops both. The HDR request's photo and recipe are the SDR's.
PassResult<ExportSdrAndHdr> export_gpu_sdr_and_hdr(ExportDeviceSlot& slot, ExportGpu& gpu,
                                                   const ExportPassRequest& hdr_request,
                                                   const ExportPassRequest& sdr_request);

// Whether the gain-map pass can render both renditions of the recipe: an HDR master is possible,
// GPU develop takes the SDR render recipe (gpu_export_eligible), and the two render recipes share
// geometry, noise reduction, retouching, red-eye corrections and lens correction.
bool gain_map_pass_possible(const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
                            const engine::RenderServices& services);

// The errors the three scopes caught (out of memory, internal, validation): out of memory first,
// then validation, then internal (reason 5); none when none caught one.
std::optional<ExportGpuFailure> classify_scope_errors(std::optional<base::Error> oom,
                                                      std::optional<base::Error> internal,
                                                      std::optional<base::Error> validation);

}  // namespace trevanoke::exports
