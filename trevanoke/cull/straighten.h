// The tilt of a photo from its dominant near-horizontal and near-vertical edges, and the
// rotation about the centre, enlarged just enough that no empty corner shows, that levels it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/cull/image_measures.h"

namespace trevanoke::cull {

// A point on an edge, in pixels from the image centre, with its weight.
struct EdgePoint {
  float x = 0;
  float y = 0;
  float weight = 0;
};

// Keeps every k-th point of a list of more than 3000 (k = ⌈n / 3000⌉), each weight times k.
void thin_edge_points(std::vector<EdgePoint>& points);

// The histogram settings of the projection search.
struct ProjectionBins {
  std::size_t count = 0;
  float offset = 0;
};

struct ProjectionScore {
  double score = 0;  // the sum of v² over the bins of both histograms with v > 2
  float peak = 0;    // the largest such v, 0 when none
};

// The alignment of the edge points with the axes after a turn by `degrees`.
ProjectionScore projection_score(std::span<const EdgePoint> horizontal,
                                 std::span<const EdgePoint> vertical, const ProjectionBins& bins,
                                 float degrees);

// The angle in degrees to apply as the photo's straighten value: 0 when no reliable one is
// found, otherwise of magnitude 0.4 to 9, with two decimals.
float estimate_straighten_angle(const RgbView& image);

// The image turned by `degrees` about its centre and enlarged just enough that no empty corner
// shows, bilinear; a copy for a turn under 0.001° or an image under 8 pixels on a side.
RgbImage rotate_to_fill(const RgbView& image, float degrees);

}  // namespace trevanoke::cull
