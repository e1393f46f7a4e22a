// Turns Lightroom's guided-Upright "UprightFourSegments_N" settings into the record's guides.
#pragma once

#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// When the record has no guides, the first four readable "UprightFourSegments_<index>" entries
// by index become its guides; every key starting with "UprightFourSegments" is then removed.
// Mode and corrections are unchanged. Cannot fail: unreadable text is skipped.
StoredUpright decode_upright_four_segments(StoredUpright upright);

}  // namespace trevanoke::model
