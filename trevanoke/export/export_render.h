// The export render entry points: an SDR image in the sample format a file needs, an HDR master,
// or both for a gain-map file, each tried on the export GPU when the state allows it and the
// recipe is eligible, and otherwise (or when the pass gives up) rendered by the full-quality CPU
// render, the fallback counted under its reason; the eligibility rule and the long-edge size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/export/export_gpu.h"
#include "trevanoke/export/export_gpu_pass.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::exports {

// None when the GPU develop can render the recipe, else the reason's text.
std::optional<std::string_view> gpu_export_eligible(const model::Recipe& recipe);

// The size fitted to a long edge (0: unchanged); never enlarged, each side at least 1.
std::pair<uint32_t, uint32_t> fit_long_edge(uint32_t width, uint32_t height, uint32_t long_edge);

base::Result<engine::Rendered> render_export_sdr(
    ExportGpu& gpu, const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    engine::OutputSpace space, engine::ExportFormat format, const base::CancelFlag* cancel,
    const engine::RenderServices& services);

base::Result<ExportHdrMaster> render_export_hdr(
    ExportGpu& gpu, const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    const base::CancelFlag* cancel, const engine::RenderServices& services);

// A gain-map export's two renditions (the HDR master and the SDR base in sRGB floats): through the
// gain-map pass when the GPU is tried and gain_map_pass_possible (counted once either way),
// otherwise rendered apart, each deciding and counting on its own.
base::Result<ExportSdrAndHdr> render_export_sdr_and_hdr(
    ExportGpu& gpu, const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    const base::CancelFlag* cancel, const engine::RenderServices& services);

}  // namespace trevanoke::exports
