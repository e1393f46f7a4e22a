// A recipe's Lensfun choice: built from an installed database lens or an imported edit, and
// resolved for a photo into messages and a correction through a small process-wide cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trevanoke/lens/lensfun_correction.h"
#include "trevanoke/model/lens_services.h"
#include "trevanoke/model/lensfun_database.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::lens {

model::Provenance lensfun_provenance(std::int64_t database_version);

// A choice named by an imported edit: not yet resolved (no camera, no calibration).
model::LensfunChoice lensfun_choice_with_provenance(model::LensfunLens lens, std::string label,
                                                    std::int64_t database_version);

// A resolved choice made from a database lens for a photo's camera (none when unknown).
model::LensfunChoice lensfun_calibration_for_recipe(const model::LensfunLensEntry& lens,
                                                    std::int64_t database_version,
                                                    std::optional<model::LensfunCamera> camera);

// The part of the photo the correction applies to and its crop factor; none when the photo's
// crop factor is unknown.
std::optional<LensfunFrame> lensfun_photo_frame(const model::LensfunChoice& choice,
                                                const model::PhotoDetails& photo);

// The messages and correction of the choice for the photo (built once per calibration, frame
// and shooting values; the last 8 are kept).
model::LensfunResolution resolve_lensfun_choice(const model::LensfunChoice& choice,
                                                const model::PhotoDetails& photo);

}  // namespace trevanoke::lens
