/*
 * Chooses how far to straighten one photo and which part of it to keep, by rating a few candidate
 * frames against an estimated subject. The image is levelled first, and faces, saliency and crops
 * are then all measured on that same work image as fractions from 0 to 1, so they compare
 * directly. Faces define the subject if there are usable ones, otherwise the saliency grid does.
 * The subject yields the candidates, with the whole frame first, and a crop replaces the whole
 * frame only if its score wins by a clear margin.
 */
#include "trevanoke/cull/ai_crop.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "trevanoke/cull/straighten.h"

namespace trevanoke::cull {
namespace {

// The image is stretched onto this grid whatever its shape, so a cell's place in the grid is also
// its fraction of the image. The count of 3072 cells reappears below as plain numbers (3071, 2396,
// 3072.0f), which must change along with these sizes.
constexpr int kGridW = 64;
constexpr int kGridH = 48;
constexpr float kThird = 0.333f;
constexpr float kTwoThirds = 0.667f;

struct Point {
  float x = 0;
  float y = 0;
};

// The analysis grid's saliency plane and its total.
struct Saliency {
  // Row by row, at index r * kGridW + c; each value lies within 0 … 1.
  std::array<float, kGridW * kGridH> cells{};
  float total = 0;
};

// Rates each cell by local contrast, colour distance from the picture's border and chroma, with a
// mild lean towards the centre.
Saliency saliency_of(const RgbView& work) {
  const RgbImage grid = resize_triangle(work, kGridW, kGridH);
  auto px = [&grid](int c, int r) {
    return grid.bytes.data() +
           (static_cast<std::size_t>(r) * kGridW + static_cast<std::size_t>(c)) * 3;
  };
  // The mean colour of a frame two cells wide (432 cells) stands for the background.
  float border[3] = {0, 0, 0};
  int frame = 0;
  for (int r = 0; r < kGridH; ++r) {
    for (int c = 0; c < kGridW; ++c) {
      const bool edge_row = r < 2 || r >= kGridH - 2;
      const bool edge_column = c < 2 || c >= kGridW - 2;
      if (!edge_row && !edge_column) continue;
      for (int k = 0; k < 3; ++k) border[k] += static_cast<float>(px(c, r)[k]) / 255.0f;
      ++frame;
    }
  }
  for (float& b : border) b /= static_cast<float>(frame);
  std::array<float, kGridW * kGridH> lum{};
  for (int r = 0; r < kGridH; ++r) {
    for (int c = 0; c < kGridW; ++c) {
      const uint8_t* p = px(c, r);
      lum[static_cast<std::size_t>(r * kGridW + c)] =
          (0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]) / 255.0f;
    }
  }
  auto l = [&lum](int c, int r) { return lum[static_cast<std::size_t>(r * kGridW + c)]; };
  Saliency s;
  for (int r = 0; r < kGridH; ++r) {
    for (int c = 0; c < kGridW; ++c) {
      // Neighbours are held to the grid at its borders. With the gain of 2.5, luminance
      // differences adding up to 0.4 already reach the cap of 1 applied below.
      const float edge =
          2.5f * (std::fabs(l(std::min(c + 1, kGridW - 1), r) - l(std::max(c - 1, 0), r)) +
                  std::fabs(l(c, std::min(r + 1, kGridH - 1)) - l(c, std::max(r - 1, 0))));
      const uint8_t* p = px(c, r);
      float distance = 0;
      for (int k = 0; k < 3; ++k) {
        const float d = static_cast<float>(p[k]) / 255.0f - border[k];
        distance += d * d;
      }
      distance = std::sqrt(distance);
      const float chroma = static_cast<float>(std::max({p[0], p[1], p[2]})) / 255.0f -
                           static_cast<float>(std::min({p[0], p[1], p[2]})) / 255.0f;
      const float dx = (static_cast<float>(c) + 0.5f) / kGridW - 0.5f;
      const float dy = (static_cast<float>(r) + 0.5f) / kGridH - 0.5f;
      // 1 in the middle, falling to about 0.73 in the corners.
      const float centre = std::min(1.0f, std::max(0.55f, 1.0f - 0.55f * (dx * dx + dy * dy)));
      // The weights add up to 1 and each part is capped at 1, which keeps the value within 0 … 1.
      const float value =
          centre * (0.36f * std::min(edge, 1.0f) + 0.48f * std::min(distance, 1.0f) +
                    0.16f * std::min(chroma, 1.0f));
      s.cells[static_cast<std::size_t>(r * kGridW + c)] = value;
      s.total += value;
    }
  }
  return s;
}

// The subject: its box, its point, the lead direction, the anchors and what it came from.
struct Subject {
  Point lo;
  Point hi;
  Point point;
  // +1 places the subject on the left third with room to its right, −1 mirrors that, 0 has no
  // preference.
  int lead = 0;
  // Preferred places of the point within a crop, best first: the order decides which of two
  // near-equal crops stays and which one wins a tied score.
  std::vector<Point> anchors;
  bool from_faces = false;
  std::size_t face_count = 0;
  float head_top = 0;
};

// Merges the main faces into one subject. Expects faces that passed the area floor of crop_faces,
// so the largest one always survives the filter and front() stays valid.
std::optional<Subject> subject_from_faces(std::vector<CropFace> faces) {
  if (faces.empty()) return std::nullopt;
  auto area = [](const CropFace& f) { return f.width * f.height; };
  if (faces.size() >= 2) {
    std::stable_sort(faces.begin(), faces.end(),
                     [&area](const CropFace& a, const CropFace& b) { return area(a) > area(b); });
    // Drops bystanders: beside a largest face of area 0.10, a face needs at least 0.022 to count.
    const float floor_area = std::max(0.22f * area(faces.front()), 0.0012f);
    std::vector<CropFace> kept;
    for (const CropFace& f : faces) {
      if (kept.size() < 6 && area(f) >= floor_area) kept.push_back(f);
    }
    faces = std::move(kept);
  }
  Subject s;
  s.from_faces = true;
  s.face_count = faces.size();
  // An inside-out box, so that the first face sets all four sides.
  s.lo = {1, 1};
  s.hi = {0, 0};
  s.head_top = 1;
  float weight = 0;
  Point sum;
  for (const CropFace& f : faces) {
    // The box grows past the face for hair, shoulders and some air: 22 % of its width on both
    // sides, 55 % of its height above and 35 % below.
    s.lo.x = std::min(s.lo.x, std::max(0.0f, f.x - 0.22f * f.width));
    s.lo.y = std::min(s.lo.y, std::max(0.0f, f.y - 0.55f * f.height));
    s.hi.x = std::max(s.hi.x, std::min(1.0f, f.x + 1.22f * f.width));
    s.hi.y = std::max(s.hi.y, std::min(1.0f, f.y + 1.35f * f.height));
    // Larger faces pull the point harder: areas 0.06 and 0.02 with eyes at x 0.3 and 0.7 give
    // (0.018 + 0.014) / 0.08 = 0.4.
    const float w = std::max(area(f), 0.00001f);
    sum.x += f.eyes_x * w;
    sum.y += f.eyes_y * w;
    weight += w;
    s.head_top = std::min(s.head_top, std::max(0.0f, f.y - 0.4f * f.height));
  }
  const float total = std::max(weight, 0.00001f);
  s.point = {std::clamp(sum.x / total, 0.05f, 0.95f), std::clamp(sum.y / total, 0.05f, 0.95f)};
  // The front face is the largest, by the sort above. Without a turn, a point clearly off centre
  // leads towards the wider side.
  const int turn = faces.front().turn;
  s.lead = turn != 0 ? turn : s.point.x < 0.46f ? 1 : s.point.x > 0.54f ? -1 : 0;
  if (faces.size() >= 2) {
    s.anchors = {{0.5f, kThird}, {0.44f, kThird}, {0.56f, kThird}};
  } else if (s.lead == 1) {
    s.anchors = {{kThird, kThird}, {0.5f, kThird}, {kTwoThirds, kThird}};
  } else if (s.lead == -1) {
    s.anchors = {{kTwoThirds, kThird}, {0.5f, kThird}, {kThird, kThird}};
  } else {
    s.anchors = {{0.5f, kThird}, {kThird, kThird}, {kTwoThirds, kThird}};
  }
  return s;
}

// Takes the brightest cells of the grid as the subject; gives nothing for a flat plane, in which
// case the photo is not cropped.
std::optional<Subject> subject_from_saliency(const Saliency& sal) {
  if (sal.total < 1.0f) return std::nullopt;
  std::array<float, kGridW* kGridH> sorted = sal.cells;
  std::sort(sorted.begin(), sorted.end());
  // The highest value and the one with 78 % of the cells sorted below it; a low peak or a small
  // gap between them means that nothing stands out.
  const float m = sorted[3071];
  const float q = sorted[2396];
  if (m < 0.14f || m - q < 0.03f) return std::nullopt;
  float weight = 0;
  Point sum;
  Point box_lo{1, 1};
  Point box_hi{0, 0};
  for (int r = 0; r < kGridH; ++r) {
    for (int c = 0; c < kGridW; ++c) {
      const float v = sal.cells[static_cast<std::size_t>(r * kGridW + c)];
      if (v < q) continue;
      const Point centre{(static_cast<float>(c) + 0.5f) / kGridW,
                         (static_cast<float>(r) + 0.5f) / kGridH};
      // The extra 0.02 gives cells exactly at q some weight too.
      const float w = v - q + 0.02f;
      sum.x += centre.x * w;
      sum.y += centre.y * w;
      weight += w;
      // The box takes only the upper half of the range: with q 0.2 and m 0.6, a cell of 0.3 moves
      // the point but widens the box only from 0.4 on.
      if (v >= (m + q) / 2.0f) {
        box_lo = {std::min(box_lo.x, centre.x), std::min(box_lo.y, centre.y)};
        box_hi = {std::max(box_hi.x, centre.x), std::max(box_hi.y, centre.y)};
      }
    }
  }
  if (!(weight > 0.0f) || !(box_lo.x < box_hi.x) || !(box_lo.y < box_hi.y)) return std::nullopt;
  Subject s;
  s.point = {std::clamp(sum.x / weight, 0.05f, 0.95f), std::clamp(sum.y / weight, 0.05f, 0.95f)};
  // The box is centred anew on the weighted point. Its cap of 0.62 stays below 0.75, the limit at
  // the tightest scale in candidate_crops, so its size rules out no scale.
  const Point half{std::min(box_hi.x - box_lo.x, 0.62f) / 2.0f,
                   std::min(box_hi.y - box_lo.y, 0.62f) / 2.0f};
  s.lo = {std::clamp(s.point.x - half.x, 0.0f, 1.0f), std::clamp(s.point.y - half.y, 0.0f, 1.0f)};
  s.hi = {std::clamp(s.point.x + half.x, 0.0f, 1.0f), std::clamp(s.point.y + half.y, 0.0f, 1.0f)};
  s.anchors = {
      {kThird, kThird}, {kTwoThirds, kThird}, {kThird, kTwoThirds}, {kTwoThirds, kTwoThirds}};
  return s;
}

// Lists the whole frame first, which compute_ai_crop relies on, then crops at three scales that
// hold the subject's box. One fraction serves both width and height, so crops keep the image's
// proportions.
std::vector<CropRect> candidate_crops(const Subject& s) {
  std::vector<CropRect> list = {CropRect{}};
  for (float f : {0.92f, 0.85f, 0.78f}) {
    // Leaves 0.03 of slack around the box: a width of 0.80 passes at 0.92 and 0.85 but not at
    // 0.78.
    if (f - 0.03f < s.hi.x - s.lo.x || f - 0.03f < s.hi.y - s.lo.y) continue;
    for (const Point& a : s.anchors) {
      // Puts the point on the anchor, then shifts the crop to take in the box: point 0.3 on anchor
      // 0.333 at scale 0.78 starts at 0.04. The slack above keeps the second shift from undoing
      // the first.
      auto start = [f](float point, float anchor, float lo, float hi) {
        float v = std::clamp(point - anchor * f, 0.0f, 1.0f - f);
        if (lo < v) v = std::min(1.0f - f, std::max(lo, 0.0f));
        if (v + f < hi) v = std::min(1.0f - f, std::max(hi - f, 0.0f));
        return v;
      };
      const float left = start(s.point.x, a.x, s.lo.x, s.hi.x);
      const float top = start(s.point.y, a.y, s.lo.y, s.hi.y);
      const CropRect rect{left, top, left + f, top + f};
      if (left > s.lo.x + 0.005f || left + f < s.hi.x - 0.005f || top > s.lo.y + 0.005f ||
          top + f < s.hi.y - 0.005f) {
        continue;
      }
      // Anchors of one scale can meet once their crops are pushed against the image's edge or the
      // box. Crops of different scales differ by at least 0.07 in width, too much to match here.
      const bool repeated = std::any_of(list.begin(), list.end(), [&rect](const CropRect& o) {
        return std::fabs(o.left - rect.left) <= 0.025f && std::fabs(o.top - rect.top) <= 0.025f &&
               std::fabs(o.right - rect.right) <= 0.025f &&
               std::fabs(o.bottom - rect.bottom) <= 0.025f;
      });
      if (!repeated) list.push_back(rect);
    }
  }
  if (list.size() > 12) list.resize(12);
  return list;
}

// Up to 0.28 for a crop that keeps much of the total saliency, is denser than the whole image and
// has quiet borders.
float saliency_term(const Saliency& sal, const CropRect& rect) {
  // A blank plane tells nothing, so each crop gets half of the maximum.
  if (sal.total <= 0.00001f) return 0.14f;
  // A half-open range of at least one cell: 0.04 … 0.82 of 64 columns gives 2 … 53.
  auto span = [](float lo, float hi, int cells) {
    const int first =
        std::min(static_cast<int>(std::floor(static_cast<float>(cells) * lo)), cells - 1);
    int last = static_cast<int>(std::ceil(static_cast<float>(cells) * hi));
    if (last <= first) last = first + 1;
    return std::pair{std::max(first, 0), std::min(last, cells)};
  };
  const auto [c0, c1] = span(rect.left, rect.right, kGridW);
  const auto [r0, r1] = span(rect.top, rect.bottom, kGridH);
  float sum = 0, outline = 0;
  int n = 0, nb = 0;
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) {
      const float v = sal.cells[static_cast<std::size_t>(r * kGridW + c)];
      sum += v;
      ++n;
      if (r == r0 || r == r1 - 1 || c == c0 || c == c1 - 1) {
        outline += v;
        ++nb;
      }
    }
  }
  const float mean = sum / static_cast<float>(std::max(n, 1));
  const float edge_mean = outline / static_cast<float>(std::max(nb, 1));
  const float kept = std::max(sum / sal.total, 0.0f);
  const float concentration = std::max(mean / (sal.total / 3072.0f + 0.04f), 0.5f);
  // Falls as the crop's outline gets busy compared with its inside, as when an edge cuts through
  // something salient.
  const float clean = std::clamp(1.0f - 0.55f * edge_mean / (mean + 0.08f), 0.0f, 1.0f);
  return 0.28f * std::clamp(0.22f * std::min(concentration, 1.4f) / 1.4f + 0.36f * clean +
                                0.42f * std::min(kept, 1.0f),
                            0.0f, 1.0f);
}

// Adds up to at most 1: 0.08 for size, 0.16 for headroom, 0.48 for placement and 0.28 for
// saliency.
float crop_score(const Subject& s, const Saliency& sal, const CropRect& rect) {
  const float z = std::max(rect.right - rect.left, 0.01f);
  const Point place{std::clamp((s.point.x - rect.left) / z, 0.0f, 1.0f),
                    std::clamp((s.point.y - rect.top) / z, 0.0f, 1.0f)};
  float g = 0;
  float u = 0;
  if (!s.from_faces) {
    float d = 1.0f;
    for (float tx : {kThird, kTwoThirds}) {
      for (float ty : {kThird, kTwoThirds}) {
        d = std::min(d,
                     std::sqrt((place.x - tx) * (place.x - tx) + (place.y - ty) * (place.y - ty)));
      }
    }
    g = std::clamp(1.0f - d / 0.35f, 0.0f, 1.0f);
    // A constant in place of the headroom, which only faces provide.
    u = 0.12f;
  } else {
    const float a = std::fabs(place.x - 0.5f);
    const float b = std::fabs(place.x - kThird);
    const float c = std::fabs(place.x - kTwoThirds);
    // The horizontal distance to the nearest welcome line; the centre costs 0.05 extra for a
    // single face, so a third wins when both are about as close.
    float miss = 0;
    if (s.face_count >= 2) {
      miss = std::min({a, b, c});
    } else if (s.lead == 1) {
      miss = std::min(b, a + 0.05f);
    } else if (s.lead == -1) {
      miss = std::min(c, a + 0.05f);
    } else {
      miss = std::min({b, c, a + 0.05f});
    }
    const float v = place.y - kThird;
    g = std::clamp(1.0f - std::sqrt(1.35f * v * v + miss * miss) / 0.38f, 0.0f, 1.0f);
    const float head = std::clamp((s.head_top - rect.top) / z, 0.0f, 1.0f);
    // Full marks for a gap of 3 to 24 % of the crop's height above the head, little for a tighter
    // one, and a slow fall beyond: 0.44 gives 0.16 × 0.6 = 0.096.
    u = head < 0.03f    ? 0.024f
        : head <= 0.24f ? 0.16f
                        : 0.16f * std::clamp(1.0f - 2.0f * (head - 0.24f), 0.2f, 1.0f);
  }
  return 0.08f * z + u + 0.48f * g + saliency_term(sal, rect);
}

}  // namespace

std::vector<CropFace> crop_faces(std::span<const Face> faces, uint32_t width, uint32_t height) {
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  std::vector<CropFace> out;
  for (const Face& face : faces) {
    CropFace f;
    f.x = std::clamp(face.x / w, 0.0f, 1.0f);
    f.y = std::clamp(face.y / h, 0.0f, 1.0f);
    // Bounded by what is left beyond f.x, so the box ends inside the image; the area test below
    // sees this bounded size.
    f.width = std::clamp(face.width / w, 0.0f, 1.0f - f.x);
    f.height = std::clamp(face.height / h, 0.0f, 1.0f - f.y);
    if (f.width * f.height < 0.0012f) continue;
    const float eye_x = (face.landmarks[0].x + face.landmarks[1].x) / 2.0f / w;
    const float eye_y = (face.landmarks[0].y + face.landmarks[1].y) / 2.0f / h;
    f.eyes_x = std::clamp(eye_x, f.x, f.x + f.width);
    f.eyes_y = std::min(std::max(eye_y, f.y), f.y + f.height);
    const float nose = std::clamp(face.landmarks[2].x / w, f.x, f.x + f.width);
    // The nose's offset from the eyes' centre as a share of the face's width, so it doesn't depend
    // on face size: 0.015 in a face 0.2 wide is 0.075, a turn of +1.
    const float turn = (nose - f.eyes_x) / std::max(f.width, 0.0001f);
    f.turn = turn > 0.06f ? 1 : turn < -0.06f ? -1 : 0;
    out.push_back(f);
  }
  return out;
}

// Basic mode returns before any face search or saliency work. An empty find_faces is allowed and
// leaves the choice to saliency.
AiCropResult compute_ai_crop(const RgbView& image, const FaceFinder& find_faces, CropMode mode) {
  const AiCropResult unchanged;
  if (mode == CropMode::kOff || !image.valid() || image.width < 32 || image.height < 32) {
    return unchanged;
  }
  const float angle = estimate_straighten_angle(image);
  const bool straighten = std::fabs(angle) >= 0.35f;
  if (mode == CropMode::kBasicStraighten) {
    if (!straighten) return unchanged;
    return {.crop = {}, .straighten = angle, .angle = angle, .changed = true, .cropped = false};
  }
  // Declared out here because work may view its pixels until the end of the function.
  RgbImage rotated;
  RgbView work = image;
  if (straighten) {
    rotated = rotate_to_fill(image, angle);
    work = rotated.view();
  }
  const std::vector<Face> found = find_faces ? find_faces(work) : std::vector<Face>();
  // Needed even when faces are found, since crop_score reads it for each candidate.
  const Saliency sal = saliency_of(work);
  std::optional<Subject> subject = subject_from_faces(crop_faces(found, work.width, work.height));
  if (!subject) subject = subject_from_saliency(sal);

  CropRect chosen;
  if (subject) {
    const std::vector<CropRect> candidates = candidate_crops(*subject);
    if (candidates.size() >= 2) {
      const float whole = crop_score(*subject, sal, candidates.front());
      std::size_t best = 0;
      float best_score = whole;
      for (std::size_t i = 1; i < candidates.size(); ++i) {
        const float score = crop_score(*subject, sal, candidates[i]);
        if (score > best_score) {
          best_score = score;
          best = i;
        }
      }
      // Small gains don't justify losing picture: against 0.60 for the whole frame, 0.63 changes
      // nothing while 0.65 crops.
      if (best != 0 && best_score >= whole + 0.045f) chosen = candidates[best];
    }
  }
  const bool cropped = chosen.left > 0.008f || chosen.top > 0.008f || chosen.right < 0.992f ||
                       chosen.bottom < 0.992f;
  if (!cropped && !straighten) return unchanged;
  return {.crop = chosen, .straighten = angle, .angle = angle, .changed = true, .cropped = cropped};
}

AiCropResult compute_ai_crop(const RgbView& image, const faces::FaceDetector* detector,
                             CropMode mode) {
  // Stays empty without a detector. It holds the bare pointer, so the detector must outlive this
  // call.
  FaceFinder finder;
  if (detector != nullptr) {
    finder = [detector](const RgbView& work) { return faces::detect_faces(*detector, work); };
  }
  return compute_ai_crop(image, finder, mode);
}

}  // namespace trevanoke::cull
