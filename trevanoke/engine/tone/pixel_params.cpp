/*
 * Flattens a recipe, the results of the tone stage and a camera profile into a header of floats
 * and one run of tables. Tables that depend on the profile are built once, shared through a small
 * cache and placed first; a render's own tables follow, addressed by offsets that count from the
 * start of the profile part. An offset of -1 marks an absent table. The HDR path first assembles
 * the same header as the SDR path and then overwrites the HDR slots, so that order matters. The
 * variant flags are read back from the finished header.
 */
#include "trevanoke/engine/tone/pixel_params.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/pixel/contrast_curves.h"
#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/sdr_rendition.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace trevanoke::engine {
namespace {

// Three floats per entry in the table's own order, so a table of 100 entries takes 300 floats.
void append_table_cells(std::vector<float>& out, const model::Table& t) {
  for (const model::HsvEntry& e : t.data) {
    out.push_back(e.hue_shift);
    out.push_back(e.saturation_scale);
    out.push_back(e.value_scale);
  }
}

TableDescriptor describe(const model::Table& t, std::size_t offset) {
  return {static_cast<float>(offset), static_cast<float>(t.dims[0]), static_cast<float>(t.dims[1]),
          static_cast<float>(t.dims[2]), t.srgb ? 1.0f : 0.0f};
}

// Tests the x of each (x, y) pair for exact equality with k / (n - 1). Five knots must sit at 0,
// 0.25, 0.5, 0.75 and 1; one knot slightly off makes the whole curve non-uniform.
bool knots_uniform(std::span<const float> xy, std::size_t n) {
  if (n < 2) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (xy[2 * k] != static_cast<float>(k) / static_cast<float>(n - 1)) return false;
  }
  return true;
}

// Writes just the values given and does not compare their number with the range's length. A
// shorter list leaves the rest of the slot as it was; a longer one would run into the next slot.
void put(PixelParams& p, const slot::Range& r, std::initializer_list<float> values) {
  std::size_t i = 0;
  for (float v : values) p.header[r.first + i++] = v;
}
void put(PixelParams& p, const slot::Range& r, std::span<const float> values) {
  std::copy(values.begin(), values.end(), p.header.begin() + static_cast<long>(r.first));
}
void put(PixelParams& p, const slot::Range& r, const TableDescriptor& d) {
  put(p, r, {d.offset, d.hue, d.saturation, d.value, d.srgb});
}

// Appends a table to the render's tables; its offset counts from the profile tables' length.
class TableWriter {
 public:
  TableWriter(PixelParams& p, std::size_t profile_len) : p_(p), base_(profile_len) {}
  float append(std::span<const float> values) {
    // Taken before the insert, so it points at the first new value. With 1000 profile floats and
    // an empty render part, a 48-value curve gets offset 1000 and the next table 1048. A float
    // holds such whole numbers exactly up to 16777216.
    const float offset = static_cast<float>(base_ + p_.tables.size());
    p_.tables.insert(p_.tables.end(), values.begin(), values.end());
    return offset;
  }
  float append_optional(const std::shared_ptr<const std::vector<float>>& t) {
    return t ? append(*t) : -1.0f;
  }

 private:
  PixelParams& p_;
  std::size_t base_;
};

// The weak reference lets a profile die while it is cached; the tables are held strongly until the
// entry is pruned or pushed out.
struct CacheEntry {
  std::weak_ptr<const model::CameraProfile> profile;
  std::shared_ptr<const ProfileTables> tables;
};
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Must be touched only while cache_mutex is held, as the vector has no locking of its own.
std::vector<CacheEntry>& cache() {
  static std::vector<CacheEntry> c;
  return c;
}
constexpr std::size_t kCacheSize = 8;

// Same owner: neither orders before the other. A dead entry never matches a live profile.
bool same_owner(const std::weak_ptr<const model::CameraProfile>& a,
                const std::shared_ptr<const model::CameraProfile>& b) {
  // Comparing owners instead of addresses matters because a new profile may be allocated where a
  // freed one was, and would then be handed the wrong tables.
  return !a.owner_before(b) && !b.owner_before(a);
}

void prune(std::vector<CacheEntry>& c) {
  std::erase_if(c, [](const CacheEntry& e) { return e.profile.expired(); });
}

std::shared_ptr<const ProfileTables> find_and_raise(
    std::vector<CacheEntry>& c, const std::shared_ptr<const model::CameraProfile>& profile) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (same_owner(c[i].profile, profile)) {
      // Moves the hit to the front and shifts the ones before it back by one: a hit on C in A, B,
      // C, D gives C, A, B, D. The vector thus stays ordered by latest use.
      std::rotate(c.begin(), c.begin() + static_cast<long>(i),
                  c.begin() + static_cast<long>(i) + 1);
      return c.front().tables;
    }
  }
  return nullptr;
}

// GlobalTone::blacks_is_luma of the scene tone: Blacks as a luminance gain.
float blacks_is_luma(const SceneToneCurve& c) {
  if (c.hdr_whites_gain) return 0.0f;
  // With a black point the threshold is 0.25, otherwise it is 0 and the flag must be clear. Blacks
  // of 0.2 therefore give 0 in the first case and can give 1 in the second.
  if (c.has_black_point != 0) return c.blacks > 0.25f ? 1.0f : 0.0f;
  return c.blacks > 0.0f && c.flag == 0 ? 1.0f : 0.0f;
}

// A level curve: its 48 values appended to the tables, the offset and its log2 range in the
// slot (offset -1 when absent).
void put_curve(PixelParams& p, TableWriter& tables, const slot::Range& r,
               const std::optional<LevelCurve>& c) {
  if (!c) {
    put(p, r, {-1.0f, 0.0f, 1.0f});
    return;
  }
  put(p, r, {tables.append(c->v), c->lo, c->hi});
}

// The local tone map as the develop program reads it: on, the grid's size and scale, the
// offsets of the guided coefficients and the Clarity map inside the flattened grid, the
// negative Clarity plane and the curves in the tables. A map without cells changes no pixel
// (LOCAL 0); false for a plane that is not the grid's size.
bool put_local_tone_map(PixelParams& p, TableWriter& tables, const LocalToneMap& m, float clarity) {
  // The curves and plane offsets are marked absent before any return, so a map without cells
  // leaves no offset behind that points at data.
  for (const slot::Range& r :
       {slot::SHADOWS, slot::HIGHLIGHTS, slot::PIX, slot::CLARITY_BASE, slot::CLARITY_PIX}) {
    put(p, r, {-1.0f, 0.0f, 1.0f});
  }
  put(p, slot::LOCAL_A, {-1.0f, -1.0f, -1.0f});
  put(p, slot::CLARITY_MAP, {-1.0f});
  if (m.grid == nullptr || m.width == 0 || m.height == 0) return true;
  const std::size_t cells = m.width * m.height;
  // Sizes are checked before LOCAL is switched on, because the offsets below are computed from the
  // cell count alone and would point at the wrong cells for a plane of another size.
  if (m.grid->logs.size() != cells || (m.guided && m.guided->slope.size() != cells) ||
      (m.clarity_map && m.clarity_map->size() != cells) ||
      (m.negative_clarity && (m.negative_clarity->planes.empty() ||
                              m.negative_clarity->planes.front().size() != cells))) {
    return false;
  }
  p.local_grid = m.grid;
  p.local_guided = m.guided != nullptr;
  p.local_clarity_map = m.clarity_map != nullptr;
  const float n = static_cast<float>(cells);
  put(p, slot::LOCAL, {1.0f});
  put(p, slot::LOCAL_SIZE, {static_cast<float>(m.width), static_cast<float>(m.height)});
  put(p, slot::LOCAL_SCALE, {m.sx, m.sy});
  // The first two offsets count inside the flattened grid, where the logs take the first n cells
  // and the guided coefficients start at n. The third counts in the tables, like the other
  // appended data.
  put(p, slot::LOCAL_A,
      {0.0f, m.guided ? n : -1.0f,
       m.negative_clarity ? tables.append(m.negative_clarity->planes.front()) : -1.0f});
  // The guided coefficients take four times n cells, so the Clarity map follows at 5n, or at n
  // without them. A grid of 100 by 50 gives 25000 or 5000.
  put(p, slot::CLARITY_MAP, {m.clarity_map ? (m.guided ? 5.0f : 1.0f) * n : -1.0f});
  put_curve(p, tables, slot::SHADOWS, m.shadows);
  put_curve(p, tables, slot::HIGHLIGHTS, m.highlights);
  put_curve(p, tables, slot::PIX, m.pixel);
  // The unscaled rule curves and the Pair table (NaN when absent), which masks that change
  // Shadows or Highlights read.
  for (std::size_t i = 0; i < 4; ++i) {
    // Each curve takes three header floats (offset, low, high), so curve 2 starts 6 floats into
    // its slot.
    const slot::Range base{slot::RULE.first + 3 * i, 3, "RULE"};
    const slot::Range pixel{slot::RULE_PIX.first + 3 * i, 3, "RULE_PIX"};
    put_curve(p, tables, base, m.rule ? m.rule->base[i] : std::nullopt);
    put_curve(p, tables, pixel, m.rule ? m.rule->pixel[i] : std::nullopt);
  }
  // An HDR master's Highlights lift: its ceiling and knee (stops, the ceiling 1.4 above the
  // knee) and the render's Highlights; all 0 when absent.
  if (m.hdr_highlights) {
    put(p, slot::HDR_HIGHLIGHTS,
        {m.hdr_highlights->ceiling, m.hdr_highlights->knee, m.highlights_value});
  }
  if (m.pair) {
    put(p, slot::PAIR, m.pair->fraction);
    put(p, {slot::PAIR.first + 8, 4, "PAIR"}, m.pair->target);
    put(p, {slot::PAIR.first + 12, 4, "PAIR"}, m.pair->shift);
  } else {
    // Only the first float is written; the NaN there is the mark of absence for the whole slot.
    put(p, slot::PAIR, {std::numeric_limits<float>::quiet_NaN()});
  }
  if (m.clarity) {
    put_curve(p, tables, slot::CLARITY_BASE, m.clarity->base_curve);
    put_curve(p, tables, slot::CLARITY_PIX, m.clarity->pixel_curve);
  }
  // What masks that change Clarity read: the unscaled Clarity curves and the responses at -0.5
  // and -1, appended to the tables; their descriptors go behind the mask deltas.
  if (m.raw_clarity || m.mask_clarity) {
    if (m.mask_clarity &&
        (m.mask_clarity->planes.size() < 2 || m.mask_clarity->planes[0].size() != cells ||
         m.mask_clarity->planes[1].size() != cells)) {
      return false;
    }
    // Layout: 0 is the on mark, 1 the render's Clarity, 2 to 4 the pixel curve, 5 to 7 the base
    // curve, 8 and 9 the two response planes. Parts that are absent keep the -1 from the assign.
    std::vector<float>& b = p.mask_clarity;
    b.assign(kMaskClarityLen, -1.0f);
    b[0] = 1.0f;
    b[1] = clarity;
    const auto curve = [&](std::size_t at, const LevelCurve& c) {
      b[at] = tables.append(c.v);
      b[at + 1] = c.lo;
      b[at + 2] = c.hi;
    };
    if (m.raw_clarity) {
      curve(2, m.raw_clarity->pixel_curve);
      curve(5, m.raw_clarity->base_curve);
    }
    if (m.mask_clarity) {
      b[8] = tables.append(m.mask_clarity->planes[0]);
      b[9] = tables.append(m.mask_clarity->planes[1]);
    }
  }
  return true;
}

}  // namespace

ProfileTables build_profile_tables(const model::CameraProfile& profile) {
  ProfileTables t;
  if (profile.hue1) {
    // The descriptor records the current length as the offset, so it must be made before the cells
    // are appended. The same order holds for the tables below.
    t.hue_map = describe(*profile.hue1, t.tables.size());
    append_table_cells(t.tables, *profile.hue1);
    if (profile.hue2) {
      // Only an offset is kept for the second hue table, not its dimensions, so the first table's
      // descriptor is the only shape a reader of the header has for both.
      t.hue2_offset = static_cast<float>(t.tables.size());
      append_table_cells(t.tables, *profile.hue2);
    }
  }
  if (profile.look) {
    t.look = describe(*profile.look, t.tables.size());
    append_table_cells(t.tables, *profile.look);
  }
  if (profile.enhanced && profile.enhanced->table) {
    t.enhanced = describe(*profile.enhanced->table, t.tables.size());
    append_table_cells(t.tables, *profile.enhanced->table);
  }
  if (profile.enhanced) {
    // Stored whenever the profile has an enhanced part, even if that part has no table, so the two
    // can be present independently.
    t.enhanced_curve_offset = static_cast<float>(t.tables.size());
    t.tables.insert(t.tables.end(), profile.enhanced->curve.begin(), profile.enhanced->curve.end());
  }
  t.tone_offset = static_cast<float>(t.tables.size());
  t.tone_count = static_cast<float>(profile.tone.size());
  for (const model::CurvePoint& k : profile.tone) {
    t.tables.push_back(k.x);
    t.tables.push_back(k.y);
  }
  // The tone points must still be the last data in the tables here: the span runs from their
  // offset to the end. The count is in points, so 5 points occupy 10 floats.
  t.uniform_knots = knots_uniform(
      std::span<const float>(t.tables).subspan(static_cast<std::size_t>(t.tone_offset)),
      profile.tone.size());
  // Kept with the shared profile part, so renders that use the same profile do not append it
  // again.
  t.local_contrast_offset = static_cast<float>(t.tables.size());
  const auto local = local_contrast_table();
  t.tables.insert(t.tables.end(), local.begin(), local.end());
  return t;
}

// The profile must not be null, since a miss dereferences it. The returned pointer keeps the
// tables alive even after their entry leaves the cache.
std::shared_ptr<const ProfileTables> profile_tables_for(
    const std::shared_ptr<const model::CameraProfile>& profile) {
  {
    std::lock_guard lock(cache_mutex());
    prune(cache());
    if (auto hit = find_and_raise(cache(), profile)) return hit;
  }
  // Built without the lock, so a slow build does not hold up threads that look up other profiles.
  // The price is that two threads may build the same tables, which the second lookup settles.
  auto built = std::make_shared<const ProfileTables>(build_profile_tables(*profile));
  std::lock_guard lock(cache_mutex());
  auto& c = cache();
  prune(c);
  // Both threads then share one object and the tables built here are dropped.
  if (auto hit = find_and_raise(c, profile)) return hit;  // another thread was first
  c.insert(c.begin(), CacheEntry{profile, built});
  // New entries go in at the front, so the cut removes the least recently used one: a ninth
  // profile pushes out the one that has gone unused longest.
  if (c.size() > kCacheSize) c.resize(kCacheSize);
  return built;
}

std::size_t profile_table_cache_size() {
  std::lock_guard lock(cache_mutex());
  prune(cache());
  return cache().size();
}

float hue_map_weight(const model::CameraProfile& profile, float temperature) {
  if (!profile.hue1) return 0.0f;
  // The weight is linear in 1 / temperature, not in temperature. With profile temperatures of 2850
  // and 6500, a photo at 5000 gives about 0.77; one at 2000 falls outside the pair and clamps to
  // 0.
  const float m1 = 1.0f / profile.kelvin1, m2 = 1.0f / profile.kelvin2;
  // Nearly equal temperatures would divide by almost nothing. 5000 and 5000.1 differ by about 4e-9
  // here, so the weight is 0.
  if (std::fabs(m2 - m1) < 1e-8f) return 0.0f;
  return std::clamp((1.0f / temperature - m1) / (m2 - m1), 0.0f, 1.0f);
}

std::optional<PixelParams> assemble_pixel_params(const model::Recipe& recipe, const PixelStages& st,
                                                 const ProfileRenderSetup& setup) {
  // A negative mode of 1 yields no parameters at all, mode 0 fills the NEGATIVE slot below, and
  // any other value leaves that slot unwritten.
  if (!recipe.profile || setup.negative_mode == 1) return std::nullopt;
  PixelParams p;
  // The parameters share ownership of the profile tables, because their offsets are meaningless
  // without exactly these tables in front.
  p.profile_tables = profile_tables_for(recipe.profile);
  const ProfileTables& pt = *p.profile_tables;
  TableWriter tables(p, pt.tables.size());
  const model::CameraProfile& profile = *recipe.profile;

  put(p, slot::CAMERA, setup.camera);
  put(p, slot::CAMERA_CLIP, setup.camera_clip);
  if (setup.negative_mode == 0) {
    p.header[slot::NEGATIVE.first] = 1.0f;
    p.header[slot::NEGATIVE.first + 1] = setup.negative_average != 0 ? 1.0f : 0.0f;
    // Two flags come first, then five triples in this order, so the white triple (i = 3) lies 11
    // to 13 floats into the slot.
    const Vec3* parts[] = {&setup.negative_log_base, &setup.negative_black, &setup.negative_stretch,
                           &setup.negative_white, &setup.negative_scale};
    for (int i = 0; i < 5; ++i) {
      for (int k = 0; k < 3; ++k) p.header[slot::NEGATIVE.first + 2 + 3 * i + k] = (*parts[i])[k];
    }
  }
  put(p, slot::WB, recipe.wb);
  put(p, slot::HUE, pt.hue_map);
  put(p, slot::HUE2, {pt.hue2_offset});
  put(p, slot::HUE_WEIGHT, {hue_map_weight(profile, recipe.temperature)});
  // The profile's exposure is in stops: 1 becomes a scale of 2, and -1 a scale of 0.5.
  put(p, slot::PROFILE_SCALE, {std::exp2(profile.exposure)});
  put(p, slot::CALIBRATION, st.calibration);
  put(p, slot::SHADOW_TINT, {st.shadow_tint});
  put(p, slot::EXPOSURE, {st.exposure_gain});
  // A named local rather than a temporary, since sc may refer to it until the end of the function.
  const SceneToneTables empty_tables = new_tone_tables();
  const SceneToneTables& sc = st.scene_tables ? *st.scene_tables : empty_tables;
  const SceneToneCurve& curve = sc.curve;
  {
    // Rows and tail share one offset; the tail begins directly after the last row, so the two must
    // be appended as one block.
    std::vector<float> block = curve.white_rows;
    block.insert(block.end(), curve.white_tail.begin(), curve.white_tail.end());
    put(p, slot::SCENE_WHITE, {tables.append(block)});
  }
  put(p, slot::SCENE_NEG_WHITES, {tables.append_optional(curve.negative_whites)});
  put(p, slot::SCENE_DEFAULT_BLACK, {tables.append_optional(curve.default_black)});
  put(p, slot::SCENE_BLACKS, {tables.append_optional(curve.blacks_curve)});
  if (sc.shadow_black) {
    put(p, slot::SCENE_SHADOW_BLACK, {tables.append(*sc.shadow_black), sc.shadow_black_amount});
  } else {
    put(p, slot::SCENE_SHADOW_BLACK, {-1.0f, 0.0f});
  }
  put(p, slot::SCENE_TABLES, {-1.0f});
  put(p, slot::SCENE_KEYS,
      {curve.keys[0], curve.keys[1], curve.has_black_point != 0 ? 1.0f : 0.0f, curve.whites,
       blacks_is_luma(curve), curve.linear_below});
  if (sc.print.present) {
    put(p, slot::SCENE_PRINT,
        {sc.print.black, PrintCurve::kToeEnd, PrintCurve::kPivot, sc.print.lift, PrintCurve::kKnee,
         sc.print.curvature});
  }
  put(p, slot::DEHAZE, {sc.dehaze});
  if (const auto& map = sc.handoff.map) {
    put(p, slot::HAZE,
        {tables.append(map->map), static_cast<float>(map->width), static_cast<float>(map->height),
         sc.handoff.scale_x, sc.handoff.scale_y});
    put(p, slot::HAZE_AIR, sc.handoff.airlight);
    put(p, slot::HAZE_RENDERED, {map->rendered ? 1.0f : 0.0f});
  } else {
    put(p, slot::HAZE, {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  }
  put(p, slot::LOOK, pt.look);
  put(p, slot::ENH, pt.enhanced);
  put(p, slot::ENH_CURVE, {pt.enhanced_curve_offset});
  put(p, slot::RAW_SATURATION, {st.raw_saturation});
  put(p, slot::RAW_VIBRANCE, {st.raw_vibrance ? tables.append(st.raw_vibrance->cells) : -1.0f});
  put(p, slot::ENH_CHANNELS, {-1.0f, -1.0f, -1.0f});
  put(p, slot::TONE, {pt.tone_offset});
  put(p, slot::TONE_COUNT, {pt.tone_count});
  put(p, slot::PROFILE_TONE, {st.no_profile_tone ? 0.0f : 1.0f});
  put(p, slot::RENDERED_TONE, {st.rendered_tone ? 1.0f : 0.0f});
  put(p, slot::BASIC, {tables.append_optional(st.contrast_table)});
  put(p, slot::LEVELS, {recipe.black_point, recipe.white_point, recipe.midtone});
  put(p, slot::PARAMETRIC_LUT, {tables.append_optional(st.parametric)});
  put(p, slot::MASTER, {tables.append_optional(st.master)});
  put(p, slot::REFINE_SATURATION, {std::clamp(recipe.curve_saturation, 0.0f, 1.0f)});
  for (std::size_t k = 0; k < 3; ++k) {
    p.header[slot::CHANNELS.first + k] = tables.append_optional(st.channels[k]);
  }
  if (st.mixer && st.mixer->grid) {
    put(p, slot::MIXER, {tables.append(st.mixer->grid->cells)});
  } else {
    put(p, slot::MIXER, {-1.0f});
  }
  put(p, slot::GRAY_GRID, {st.gray_grid ? tables.append(st.gray_grid->cells) : -1.0f});
  // A gray source counts only together with a mixer grid. The test also guards the dereference two
  // lines below.
  const bool gray_source = st.mixer && st.mixer->grid && st.mixer->gray_source;
  put(p, slot::SATURATION_GRAY, {st.mixer && st.mixer->grid ? st.mixer->saturation_gray : 0.0f});
  put(p, slot::GRAY_SOURCE, {gray_source ? tables.append(st.mixer->gray_source->cells) : -1.0f});
  if (!st.point_swatches.empty()) {
    // One block under one offset: eight leading constants, then for each swatch six values, its
    // three ramps and five closing values. The swatch count goes into the header beside the
    // offset.
    std::vector<float> block = {1.0282f, 1.8348f, 0.9897f, 2.7765f,
                                1.1354f, 0.0578f, 0.7904f, 0.2123f};
    for (const PointSwatch& s : st.point_swatches) {
      block.insert(block.end(), {s.hue, s.saturation, s.luminance, s.hue_scale, s.saturation_blend,
                                 s.luminance_blend});
      for (const auto* r : {&s.hue_ramp, &s.saturation_ramp, &s.luminance_ramp}) {
        block.insert(block.end(), r->begin(), r->end());
      }
      block.insert(block.end(), {s.hue_shift, s.saturation_shift, s.luminance_shift, s.variance,
                                 s.visualize ? 1.0f : 0.0f});
    }
    put(p, slot::POINT, {tables.append(block), static_cast<float>(st.point_swatches.size())});
  } else {
    put(p, slot::POINT, {-1.0f, 0.0f});
  }
  if (st.rgb_table && st.rgb_table->table) {
    const model::RgbTable& t = *st.rgb_table->table;
    std::vector<float> cells;
    cells.reserve(t.data.size() * 3);
    for (const auto& c : t.data) cells.insert(cells.end(), c.begin(), c.end());
    // The order is fixed by its readers: the amount has to be at index 5, where
    // develop_variant_flags tests it. Gamma values above 4 are stored as 4.
    put(p, slot::RGB,
        {tables.append(cells), t.three_d ? 3.0f : 1.0f, static_cast<float>(t.divisions),
         static_cast<float>(std::min<std::uint32_t>(t.gamma, 4)), t.gamut_extend ? 1.0f : 0.0f,
         st.rgb_table->amount});
    put(p, slot::RGB_INTO, t.to_table);
    put(p, slot::RGB_BACK, t.from_table);
  } else {
    put(p, slot::RGB, {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  }
  if (st.grade) {
    put(p, slot::GRADE, {tables.append(*st.grade), 64.0f});
  } else {
    put(p, slot::GRADE, {-1.0f, 0.0f});
  }
  put(p, slot::ADJUST, {st.adjust ? 1.0f : 0.0f});
  const auto& fx = recipe.effects;
  put(p, slot::DEFRINGE, {fx.defringe[0], fx.defringe[1]});
  put(p, slot::DEFRINGE_RANGES,
      {fx.defringe_ranges[0][0], fx.defringe_ranges[0][1], fx.defringe_ranges[1][0],
       fx.defringe_ranges[1][1]});
  put(p, slot::EXPOSURE_EV, {recipe.exposure + recipe.camera_exposure});
  put(p, slot::LOCAL_TONE, {pt.local_contrast_offset});
  put(p, slot::LOCAL_PIVOT, {st.contrast_pivot});
  put(p, slot::GLOBAL_SH, {recipe.shadows, recipe.highlights});
  // These zeros must be written before the local tone map, which replaces them when it has a
  // Highlights lift; written afterwards they would erase it.
  put(p, slot::HDR_HIGHLIGHTS, {0.0f, 0.0f, 0.0f});
  // A map with planes of the wrong size fails the whole assembly instead of being left out.
  if (st.local_tone_map &&
      !put_local_tone_map(p, tables, *st.local_tone_map, recipe.effects.clarity)) {
    return std::nullopt;
  }
  // From here the HDR slots are marked absent, which is the final state of an SDR render.
  // assemble_hdr_pixel_params overwrites them later, and the first of them decides the hdr flag.
  put(p, slot::HDR, {-1.0f, -1.0f});
  put(p, slot::HDR_PROFILE,
      {profile.dynamic_range == model::ProfileDynamicRange::kHigh ? 1.0f : 0.0f});
  put(p, slot::OPEN_GAMUT_CLAMP, {setup.open_gamut != 0 ? 1.0f : 0.0f});
  put(p, slot::HDR_CONTRAST, {-1.0f, 0.0f, 0.0f});
  put(p, slot::HDR_MIXER, {-1.0f, -1.0f, -1.0f, -1.0f});
  return p;
}

std::optional<PixelParams> build_pixel_params(const ToneRequest& request,
                                              const model::Recipe& recipe,
                                              const LocalToneAccelerator* accelerator) {
  // The conditions are tested before the set-up and tone stage run, and the photo must be checked
  // because the set-up dereferences it.
  if (!recipe.profile || recipe.profile->dynamic_range == model::ProfileDynamicRange::kHigh ||
      recipe.hdr.enabled) {
    return std::nullopt;
  }
  if (sdr_rendition_response(recipe.hdr.sdr) || !request.photo) return std::nullopt;
  const ProfileRenderSetup setup = profile_render_setup(*request.photo, recipe);
  const bool mask_flag = tone_mask_flag(recipe);
  const PixelStages st = tone_stage(request, recipe, setup, mask_flag, accelerator);
  return assemble_pixel_params(recipe, st, setup);
}

std::optional<PixelParams> assemble_hdr_pixel_params(const model::Recipe& recipe,
                                                     const PixelStages& st,
                                                     const ProfileRenderSetup& setup,
                                                     const HdrParamInputs& in) {
  // The gain table must have exactly 85 values, as the header stores only its offset and no
  // length.
  if (!st.hdr || in.whites_gain.size() != 85) return std::nullopt;
  std::optional<PixelParams> built = assemble_pixel_params(recipe, st, setup);
  if (!built) return std::nullopt;
  PixelParams& p = *built;
  // The new writer uses the same profile length and counts what is already appended, so offsets
  // carry on: 1000 profile floats and 500 render floats make the next table start at 1500.
  TableWriter tables(p, p.profile_tables ? p.profile_tables->tables.size() : 0);
  const HdrFinish& hdr = *st.hdr;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& grid = st.mixer ? st.mixer->hdr_grids[i] : nullptr;
    p.header[slot::HDR_MIXER.first + i] = tables.append_optional(grid);
  }
  if (hdr.contrast) {
    put(p, slot::HDR_CONTRAST,
        {tables.append(hdr.contrast->table), hdr.contrast->value_at_16, hdr.contrast->slope});
  } else {
    put(p, slot::HDR_CONTRAST, {-1.0f, 0.0f, 0.0f});
  }
  if (hdr.curves) {
    const HdrCurves& cv = *hdr.curves;
    if (cv.master) {
      put(p, slot::HDR_CURVES,
          {1.0f, cv.levels ? 1.0f : 0.0f, cv.master->start, cv.master->value, cv.master->slope,
           cv.master->hold ? 1.0f : 0.0f});
    } else {
      // Curves are present but have no master: the first float stays 1 and a start of -1 marks the
      // gap.
      put(p, slot::HDR_CURVES, {1.0f, cv.levels ? 1.0f : 0.0f, -1.0f, 0.0f, 0.0f, 0.0f});
    }
    for (std::size_t k = 0; k < 3; ++k) {
      if (!cv.channels[k]) continue;
      const HdrChannelCurve& c = *cv.channels[k];
      const float values[4] = {1.0f, c.start, c.value, c.slope};
      std::copy(values, values + 4,
                p.header.begin() + static_cast<long>(slot::HDR_CHANNELS.first + 4 * k));
    }
  }
  p.header[slot::HDR.first] = tables.append(in.whites_gain);
  if (in.tone != nullptr) {
    std::vector<float> tone(897);
    for (int i = 0; i <= 896; ++i) {
      // Samples run from -16 to +12 stops in steps of 1/32 stop, as 896 / 32 = 28. Index 512 is 0
      // stops, where x is 1.
      const float x = std::exp2(static_cast<float>(i) * 0.03125f - 16.0f);
      // The floor is the smallest normal float, so a tone value of 0 or below is stored as -126
      // instead of minus infinity or NaN.
      tone[static_cast<std::size_t>(i)] = std::log2(std::max((*in.tone)(x), 1.1754944e-38f));
    }
    p.header[slot::HDR.first + 1] = tables.append(tone);
  } else {
    p.header[slot::HDR.first + 1] = -1.0f;
  }
  put(p, slot::HDR_LOOK, {static_cast<float>(in.look.kind), in.look.a, in.look.b});
  // Without any look curve, ENH_CHANNELS keeps the -1 values from the shared assembly. With at
  // least one, a channel lacking a curve gets -1 here and its HDR_LOOK_CHANNELS triple is left
  // alone.
  if (hdr.curves && std::any_of(hdr.curves->look_channels.begin(), hdr.curves->look_channels.end(),
                                [](const auto& c) { return c.has_value(); })) {
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& l = hdr.curves->look_channels[k];
      p.header[slot::ENH_CHANNELS.first + k] = l ? tables.append(*l->table) : -1.0f;
      const std::size_t at = slot::HDR_LOOK_CHANNELS.first + 3 * k;
      if (!l) continue;
      // The first float tells how to read the other two: 1 means an end and a lift, 2 means a
      // slope and an unused 0.
      p.header[at] = l->hold_lift ? 1.0f : 2.0f;
      p.header[at + 1] = l->hold_lift ? l->end : l->slope;
      p.header[at + 2] = l->hold_lift ? l->lift : 0.0f;
    }
  }
  return built;
}

std::optional<PixelParams> hdr_pixel_params(const model::Recipe& recipe, const PixelStages& st,
                                            const ProfileRenderSetup& setup) {
  if (!st.hdr || !recipe.profile || !st.scene_tables) return std::nullopt;
  const model::CameraProfile& profile = *recipe.profile;
  const std::shared_ptr<const std::vector<float>>& whites = st.scene_tables->curve.hdr_whites_gain;
  if (!whites) return std::nullopt;
  HdrParamInputs in;
  in.whites_gain = *whites;
  // Declared outside the branch because in.tone points at it, so it has to live until the assembly
  // at the end has sampled it. The lambda holds the fit by value and the profile by reference.
  std::function<float(float)> tone;
  if (profile.dynamic_range != model::ProfileDynamicRange::kHigh) {
    if (!st.hdr->hdr_tone) return std::nullopt;  // a curve the fit refused
    const HdrToneFit fit = st.hdr->hdr_tone->fit;
    tone = [fit, &profile](float x) { return hdr_tone_value(fit, profile.tone, x); };
    in.tone = &tone;
  }
  const LookTone rule = curve_hdr_kind(profile);
  switch (rule.kind) {
    case LookTone::Kind::kLift:
      in.look = {1, rule.at, rule.lift};
      break;
    case LookTone::Kind::kSlope:
      in.look = {2, rule.slope, 0.0f};
      break;
    // No extension is needed, so in.look keeps its default.
    case LookTone::Kind::kIdentity:
      break;
  }
  return assemble_hdr_pixel_params(recipe, st, setup, in);
}

std::optional<PixelParams> build_hdr_pixel_params(const ToneRequest& request,
                                                  const model::Recipe& recipe,
                                                  const LocalToneAccelerator* accelerator) {
  if (!recipe.profile || !recipe.hdr.enabled || !request.photo) return std::nullopt;
  // An early test of the fit, so that the tone stage is not run for a curve that hdr_pixel_params
  // would refuse anyway.
  if (recipe.profile->dynamic_range != model::ProfileDynamicRange::kHigh &&
      !fit_hdr_tone_model(recipe.profile->tone)) {
    return std::nullopt;
  }
  const ProfileRenderSetup setup = profile_render_setup(*request.photo, recipe);
  const PixelStages st = tone_stage(request, recipe, setup, false, accelerator);
  return hdr_pixel_params(recipe, st, setup);
}

// Flags are derived from the header alone where possible, so p must be complete. mask_weights is
// dereferenced and must not be null. Within the function, masks has to be set before dehaze, and
// local before clarity.
void develop_variant_flags(DevelopVariant& v, const PixelParams& p, std::uint8_t output_space) {
  const auto set = [](float x) { return !(x == 0.0f); };   // NaN is set
  const auto present = [](float x) { return x >= 0.0f; };  // NaN is absent
  v.masks = !p.mask_weights->empty();
  // An RGB table counts only when its amount is not 0, whereas the mixer, swatches and grade count
  // as soon as their table exists.
  v.color = present(p.at(slot::MIXER)) || present(p.at(slot::POINT)) ||
            (present(p.at(slot::RGB)) && set(p.at(slot::RGB, 5))) || present(p.at(slot::GRADE)) ||
            set(p.at(slot::ADJUST));
  v.local = set(p.at(slot::LOCAL));
  // Masks switch this on even when the global Dehaze is 0.
  v.dehaze = v.masks || set(p.at(slot::DEHAZE));
  v.hdr = present(p.at(slot::HDR));
  v.judged = false;
  v.kept_read = false;
  v.look = present(p.at(slot::LOOK));
  v.enh = present(p.at(slot::ENH));
  v.enh_curve = present(p.at(slot::ENH_CURVE));
  v.raw_vibrance = present(p.at(slot::RAW_VIBRANCE));
  v.rendered_tone = set(p.at(slot::RENDERED_TONE));
  v.texture_lookups = false;
  if (p.profile_tables) {
    v.tone_uniform = p.profile_tables->uniform_knots;
  } else {
    // Without profile tables the tone points are looked for in the render's own tables, so offset
    // and count are checked before the span is formed. Offset 100 with 5 points needs at least 110
    // floats; the sum is done in double to keep it exact.
    const float off = p.at(slot::TONE), n = p.at(slot::TONE_COUNT);
    v.tone_uniform =
        std::isfinite(off) && off >= 0.0f && std::isfinite(n) && n >= 2.0f &&
        static_cast<double>(off) + 2.0 * n <= static_cast<double>(p.tables.size()) &&
        knots_uniform(std::span<const float>(p.tables).subspan(static_cast<std::size_t>(off)),
                      static_cast<std::size_t>(n));
  }
  // Levels are neutral at exactly 0, 1 and 1. Negating the equality makes a NaN level count as a
  // curve, in line with the rule for set above.
  v.curves = !(p.at(slot::LEVELS, 0) == 0.0f && p.at(slot::LEVELS, 1) == 1.0f &&
               p.at(slot::LEVELS, 2) == 1.0f) ||
             present(p.at(slot::PARAMETRIC_LUT)) || present(p.at(slot::MASTER)) ||
             present(p.at(slot::CHANNELS, 0)) || present(p.at(slot::CHANNELS, 1)) ||
             present(p.at(slot::CHANNELS, 2));
  // Requires the local map, since the Clarity slots are filled only along with it.
  v.clarity = v.local && (present(p.at(slot::LOCAL_A, 2)) || present(p.at(slot::CLARITY_MAP)) ||
                          present(p.at(slot::CLARITY_BASE)) || present(p.at(slot::CLARITY_PIX)));
  v.output_space = output_space;
}

}  // namespace trevanoke::engine
