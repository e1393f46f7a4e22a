// The preview renderer's steps joined to the engine's render code: the quality render and the
// renders from reduced copies, the GPU develop tests, the retouch layer, and the HDR master code
// (its possibility rule, the baseline gain and light of HDR files, the CPU master).
#pragma once

#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/engine/render/preview_renderer.h"

namespace trevanoke::engine {

// The steps over the render services; without the HDR master's render services the HDR file
// copies and the CPU HDR master are not connected (their renders answer that error) and the
// rules still hold.
// The retouch layer of every render reduces noise (the photo-level noise reduction stands in
// where the services bring none). What the services refer to must outlive the steps.
PreviewSteps engine_preview_steps(const RenderServices& render,
                                  const RenderServices* hdr = nullptr);

}  // namespace trevanoke::engine
