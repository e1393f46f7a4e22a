// Radial tables made from lens models: a model function tabulated within a tolerance with as
// few knots as its curvature needs, and a table continued by one extrapolated point.
#pragma once

#include <functional>
#include <optional>

#include "trevanoke/model/lens_correction.h"

namespace trevanoke::lens {

// Tabulates `model` on radii 0..range so that linear interpolation stays within `tolerance`
// once the error is multiplied by `weight` (a weight of 0 or less, or NaN, counts as 0). None
// when the range is not positive and finite, a sample is not finite, the error stays above
// twice the tolerance or the table breaks the RadialTable rules.
std::optional<model::RadialTable> build_radial_table(const std::function<double(double)>& model,
                                                     const std::function<double(double)>& weight,
                                                     double range, double tolerance);

// A copy of the table with at most one point appended, continuing its last segment to
// `radius` or to where it reaches 0.2 or 5; unchanged when the table or radius don't allow it.
model::RadialTable extend_radial_table(const model::RadialTable& table, float radius);

}  // namespace trevanoke::lens
