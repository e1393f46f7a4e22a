/*
 * Runs AI auto-adjust and AI crop from command to saved metadata. A command copies the chosen
 * photos and the folder generation out of the session, and the job works on those copies without
 * holding the session. Auto-adjust renders previews in parallel, predicts and smooths sliders,
 * then refines and crops photo by photo; AI crop only renders and crops. Both then reopen the
 * session, lay their changes over what each photo holds by then, save, and keep undo snapshots.
 * The generation is compared again at each stage, because the user may open another folder while a
 * job runs.
 */
#include "app/ai_adjust/auto_adjust.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/ai_adjust/ai_sliders.h"
#include "app/ai_adjust/neutral_preview.h"
#include "app/ai_adjust/profile_commands.h"
#include "app/library/collection_status.h"
#include "app/library/library_services.h"
#include "app/library/photo_cache.h"
#include "app/memory.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/vision/local_vlm_state.h"
#include "app/vision/vision_commands.h"
#include "app/vision/vlm_request.h"
#include "extensions/ai_adjust/prediction_smoothing.h"
#include "trevanoke/base/text.h"
#include "trevanoke/cull/ai_crop.h"
#include "trevanoke/inference/runtime_search.h"

namespace pelquora::app::ai_adjust {

namespace tc = trevanoke::cull;
using trevanoke::faces::RgbView;

namespace {

// Equals 1,000,000 / 5500, the mired value of the 5500 K that stands in for an unusable as-shot
// temperature. Relative predictions are measured from this point, so a prediction equal to it
// means no shift.
constexpr float kNeutralMired = 181.81818f;

float round_to_int(float v) {
  return std::round(v);
}  // halves away from zero

std::string message(std::string_view text) {
  return std::string(text);
}

// Translates between two enums of the same shape, the command's and the crop library's. A value
// outside the named cases ends up as kOff.
tc::CropMode cull_mode(CropMode mode) {
  switch (mode) {
    case CropMode::kBasicStraighten:
      return tc::CropMode::kBasicStraighten;
    case CropMode::kRuleOfThirds:
      return tc::CropMode::kRuleOfThirds;
    case CropMode::kOff:
      break;
  }
  return tc::CropMode::kOff;
}

// The photos a job works on: the named ones, else the picked or rated ones that are not
// rejected, else all; in folder order.
std::vector<PhotoEntry> select_photos(const std::vector<PhotoEntry>& photos,
                                      const std::vector<std::string>& ids) {
  std::vector<PhotoEntry> out;
  if (!ids.empty()) {
    // The set ignores repeated ids, and walking the shoot instead of the ids gives folder order.
    // Ids that are not in the shoot drop out silently.
    const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
    for (const PhotoEntry& p : photos) {
      if (wanted.contains(p.id)) out.push_back(p);
    }
    // Returned even when nothing matched: named ids never widen to the whole shoot, and the job
    // then refuses the empty selection.
    return out;
  }
  for (const PhotoEntry& p : photos) {
    // An unflagged photo with two stars is taken, while a rejected one with five stars is not.
    if (p.flag != -1 && (p.flag == 1 || p.rating > 0)) out.push_back(p);
  }
  if (out.empty()) out = photos;
  return out;
}

// Uses up to eight threads, four when the hardware count is unknown, and no more than there are
// photos. With 16 hardware threads, 200 photos get 8 workers and 3 photos get 3; an empty list
// still yields 1.
unsigned analysis_worker_count(std::size_t photos) {
  unsigned p = std::thread::hardware_concurrency();
  unsigned w = p == 0 ? 4 : std::min(p, 8u);
  return static_cast<unsigned>(std::min<std::size_t>(w, std::max<std::size_t>(photos, 1)));
}

// Where a DNG's metadata goes: the command's mode, else the application's setting (the page
// names none inside the application).
bool dng_sidecar(const AppState& state, const std::optional<DngMode>& mode) {
  return mode.value_or(metadata::read_dng_mode_setting(state.data_dir)) == DngMode::kSidecar;
}

void drop_thumbnails(AppState& state, const std::vector<std::string>& ids) {
  std::lock_guard lock(state.thumbnails.mutex);
  for (const std::string& id : ids) state.thumbnails.cache.remove_photo(id);
}

// What an auto-adjust sets on a photo, over what the photo holds when it sets it: the sliders
// and colour mix the profile predicts, and the white balance and crop where the run changed them
// from the photo's edits at its start (`start`). A setting the run left, which another program
// may have changed since, stays.
std::shared_ptr<const metadata::PhotoChange> adjusted_edits(const EditSliders& start,
                                                            const EditSliders& edits) {
  // The lambda owns copies of both edits because it outlives the job's local data: it is applied
  // to the photo and also travels with the pending write.
  return std::make_shared<const metadata::PhotoChange>([start, edits](PhotoEntry& p) {
    metadata::set_changed_edits(start, edits, p.edits);
    // The predicted sliders are set even where the prediction equals the starting value. If
    // exposure was 0.5 at the start, another program made it 1.0 and the profile predicts 0.5, the
    // photo ends at 0.5. A crop the run did not touch would have kept the other program's value.
    for (float EditSliders::*field : kAiToneSliderFields) p.edits.*field = edits.*field;
    p.edits.hsl = edits.hsl;
    // Worked out last, from the merged edits, since the flag depends on everything the photo now
    // holds.
    p.edited = metadata::edits_have_settings(p.edits, p.is_raw);
  });
}

// What an AI crop sets on a photo: its crop and straightening only.
std::shared_ptr<const metadata::PhotoChange> cropped_edits(const EditSliders& edits) {
  return std::make_shared<const metadata::PhotoChange>(
      [edits](PhotoEntry& p) { metadata::copy_crop(edits, p.edits); });
}

// Luminance of 8-bit values.
float luma(float r, float g, float b) {
  // The callers divide the channels by 255 first, and the weights add up to 1, so the result lies
  // in 0 to 1, the scale of the brightness thresholds below.
  return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

}  // namespace

// Converts mired to kelvin, rounded to tens: 200 gives 5000 and 153 gives 6540. The input clamp
// also keeps zero and negative values away from the division.
float kelvin_of_mired(float mired) {
  const float m = std::clamp(mired, 20.0f, 500.0f);
  const float k = std::clamp(1'000'000.0f / m, 2000.0f, 50000.0f);
  return std::max(std::round(k / 10.0f) * 10.0f, 2000.0f);
}

// Turns one prediction into slider values on top of the current edits, so fields the profile does
// not predict, such as the crop, pass through. The tone sliders and colour mix are always
// replaced; white balance depends on the mode and on whether the photo is raw, as raw files take
// kelvin and others a relative slider.
EditSliders map_targets_to_sliders(const aa::SliderValues& t, aa::WhiteBalanceMode mode,
                                   const EditSliders& current, bool is_raw,
                                   std::span<const float> baseline_hsl) {
  EditSliders e = current;
  // Exposure keeps two decimals, the others are whole numbers.
  for (std::size_t i = 0; i < kAiToneSliderCount; ++i) {
    e.*kAiToneSliderFields[i] = i == 0 ? round_to_int(t[0] * 100.0f) / 100.0f : round_to_int(t[i]);
  }
  // The colour mix is reset to 24 zeros before the profile's baseline is copied in. A shorter
  // baseline leaves the rest at zero, a longer one is cut off, and the photo's earlier mix does
  // not survive.
  e.hsl.assign(24, 0.0f);
  for (std::size_t i = 0; i < 24 && i < baseline_hsl.size(); ++i) {
    e.hsl[i] = round_to_int(baseline_hsl[i]);
  }
  const float t11 = t[11], t12 = t[12];
  // Leaves the photo's own temperature and tint in place.
  if (mode == aa::WhiteBalanceMode::kNotPredicted) return e;
  if (is_raw) {
    if (mode == aa::WhiteBalanceMode::kAbsolute) {
      e.temperature = std::min(kelvin_of_mired(t11), 50000.0f);
      e.tint = std::clamp(round_to_int(t12), -150.0f, 150.0f);
    } else {
      float base = current.as_shot_temperature;
      // Written as a negated range test so that NaN, which fails both comparisons, also falls back
      // to 5500.
      if (!(base >= 1500.0f && base <= 55000.0f)) base = 5500.0f;
      base = std::clamp(base, 2000.0f, 50000.0f);
      // The prediction is an offset from neutral, added to the as-shot value in mired. With t11 at
      // 200 and a base of 5000 K (200 mired), the sum is 218.18 mired, which becomes 4580 K. The
      // clamp keeps the result between about 2200 K and 14990 K.
      const float m = std::clamp(t11 - kNeutralMired + 1'000'000.0f / base, 66.7f, 454.5f);
      e.temperature = std::min(kelvin_of_mired(m), 50000.0f);
      e.tint = std::clamp(round_to_int(t12 + current.as_shot_tint), -150.0f, 150.0f);
    }
  } else {
    // Lower mired means a higher slider: a target 30 mired below neutral gives 30 / 1.2 = 25, and
    // one 12 above gives -10.
    e.temperature = round_to_int(std::clamp((kNeutralMired - t11) / 1.2f, -50.0f, 50.0f));
    e.tint = round_to_int(std::clamp(t12, -50.0f, 50.0f));
  }
  return e;
}

// Converts pixel boxes to fractions of the image. Width and height are limited to what is left
// beside the clamped corner, so a box never reaches past the right or bottom edge: x 80 and width
// 30 in a 100 pixel wide image become 0.8 and 0.2. Zero image sizes count as 1 to avoid dividing
// by zero.
std::vector<FaceBox> face_boxes_of(std::span<const trevanoke::faces::Face> faces, uint32_t width,
                                   uint32_t height) {
  const float w = static_cast<float>(std::max<uint32_t>(width, 1));
  const float h = static_cast<float>(std::max<uint32_t>(height, 1));
  std::vector<FaceBox> out;
  out.reserve(faces.size());
  for (const auto& f : faces) {
    FaceBox b;
    b.x = std::clamp(f.x / w, 0.0f, 1.0f);
    b.y = std::clamp(f.y / h, 0.0f, 1.0f);
    b.w = std::clamp(f.width / w, 0.0f, 1.0f - b.x);
    b.h = std::clamp(f.height / h, 0.0f, 1.0f - b.y);
    out.push_back(b);
  }
  return out;
}

// Nudges already mapped sliders using brightness and skin colour measured on the preview, plus the
// vision model's advice if there is one. Corrections first add up in local variables for exposure,
// highlights, shadows, warmth and tint; they are limited and written to the sliders only at the
// end. Exposure is judged by its value on entry throughout. With white balance fixed, temperature
// and tint stay untouched.
void refine_lighting_and_skin(const RgbView& image, std::span<const FaceBox> faces, EditSliders& s,
                              bool is_raw, bool wb_fixed,
                              const std::optional<vision::VlmLightingAdvice>& advice) {
  const uint32_t W = image.width, H = image.height;
  // Below 16 pixels a side, or with an invalid view, the sliders stay as mapped. Past this point
  // at least one sample exists, so the divisions and index lookups below are defined.
  if (W < 16 || H < 16 || !image.valid()) return;
  const uint8_t* px = image.bytes.data();
  const uint64_t pixels = uint64_t{W} * H;

  // Scene samples.
  const uint64_t step = std::max<uint64_t>(pixels / 16000, 1);
  std::vector<float> lum;
  lum.reserve(pixels / step + 1);
  uint64_t clipped = 0;
  for (uint64_t i = 0; i < pixels; i += step) {
    const float r = px[i * 3] / 255.0f, g = px[i * 3 + 1] / 255.0f, b = px[i * 3 + 2] / 255.0f;
    lum.push_back(luma(r, g, b));
    if (r > 0.96f && g > 0.96f && b > 0.96f) ++clipped;
  }
  // Sorting lets the median and the 70th percentile be read by index; with 1000 samples they are
  // entries 500 and 700.
  std::sort(lum.begin(), lum.end());
  const std::size_t k = lum.size();
  const float median = lum[k / 2];
  const float upper = lum[(7 * k) / 10];
  const float clipped_share = static_cast<float>(clipped) / static_cast<float>(k);

  // Faces.
  float largest = 0;
  for (const FaceBox& f : faces) largest = std::max(largest, f.w * f.h);
  // Faces under a quarter of the largest one's area are left out, so people in the background do
  // not steer the light. If the largest covers 0.04 of the image, the cut-off is 0.01; it never
  // falls below 0.0015.
  const float threshold = faces.empty() ? 0.0015f : std::max(0.25f * largest, 0.0015f);
  uint64_t n = 0, j = 0;
  double lum_sum = 0, sr = 0, sg = 0, sb = 0;
  for (const FaceBox& f : faces) {
    if (f.w * f.h < threshold) continue;
    // Turns a pair of fractions into a pixel range inside the image. The end is raised to at least
    // the start, so an empty box gives an empty loop instead of a reversed range.
    const auto range = [](float a, float b, uint32_t size) {
      const double lo =
          std::max(0.0, static_cast<double>(std::round(a * static_cast<float>(size))));
      const double hi = std::min(static_cast<double>(size),
                                 static_cast<double>(std::round(b * static_cast<float>(size))));
      return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(lo),
                                           static_cast<uint64_t>(std::max(lo, hi)));
    };
    // Reads the middle 56 percent of the box in each direction, leaving out its border, where hair
    // and background tend to be. A box at x 0.5 with width 0.2 in a 1000 pixel wide image is read
    // from column 544 up to 656.
    const auto [x0, x1] = range(f.x + 0.22f * f.w, f.x + 0.78f * f.w, W);
    const auto [y0, y1] = range(f.y + 0.22f * f.h, f.y + 0.78f * f.h, H);
    for (uint64_t y = y0; y < y1; ++y) {
      for (uint64_t x = x0; x < x1; ++x) {
        const uint8_t* p = px + (y * W + x) * 3;
        const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
        const float l = luma(r, g, b);
        ++n;
        lum_sum += l;
        // Brightness averages over all the pixels read, but colour uses just those of middling
        // brightness, because very dark or nearly clipped pixels say little about skin tone. Hence
        // the two counters.
        if (l >= 0.14f && l <= 0.9f) {
          ++j;
          sr += r;
          sg += g;
          sb += b;
        }
      }
    }
  }

  const float c = s.exposure;
  float F = 0, Eh = 0, Es = 0, Sw = 0, St = 0;
  // Fewer than 32 face pixels count as no face at all. The scene median then decides, and only a
  // dark scene that has not already been brightened gets a lift.
  if (n < 32) {
    if (median < 0.16f && c < 0.35f) {
      F = 0.18f;
      Es = 6;
    }
  } else {
    const float Y = static_cast<float>(lum_sum / static_cast<double>(n));
    // A backlit face: darker than the scene's 70th percentile by a clear margin. The lift grows
    // with that gap. For a face at 0.30 and an upper level of 0.57, d is 0.5, giving exposure
    // +0.24, shadows +12 and highlights -11.
    if (Y < 0.44f && upper - Y > 0.14f && c < 0.75f) {
      const float d = std::clamp((upper - Y - 0.14f) / 0.26f, 0.0f, 1.0f);
      F = 0.28f * d + 0.1f;
      Es = 12 * d + 6;
      Eh = -(10 * d + 6);
    } else if (Y < 0.26f && c < 0.5f) {
      F = 0.16f;
      Es = 8;
    } else if (Y > 0.8f && c > 0.15f) {
      F = -0.14f;
      Eh = -8;
    }
  }
  // Colour needs its own minimum of 32 usable pixels, since a face can be large enough and still
  // have almost none of middling brightness. This also keeps the divisions by j defined.
  if (n >= 32 && j >= 32 && !wb_fixed) {
    const float mr = static_cast<float>(sr / static_cast<double>(j));
    const float mg = static_cast<float>(sg / static_cast<double>(j));
    const float mb = static_cast<float>(sb / static_cast<double>(j));
    // Green against the mean of red and blue. An excess of 0.095 gives (0.095 - 0.045) * 90 = +4.5
    // tint. Between -0.085 and 0.045 nothing is corrected.
    const float g = mg - (mr + mb) / 2.0f;
    if (g > 0.045f) {
      St = std::clamp((g - 0.045f) * 90.0f, 2.0f, 9.0f);
    } else if (g < -0.085f) {
      St = -std::clamp((-0.085f - g) * 70.0f, 2.0f, 7.0f);
    }
    // Skin normally has clearly less blue than red. Equal red and blue give 0.06 * 140 = +8.4,
    // which raises the temperature; a red to blue ratio of 2.65 gives -14, provided green is also
    // well above blue. The lower limits on red and blue keep near-zero channels out of the ratios.
    if (mr > 0.15f && mb > 0.94f * mr) {
      Sw = std::clamp((mb / mr - 0.94f) * 140.0f, 8.0f, 26.0f);
    } else if (mr > 2.25f * mb && mb > 0.06f && mg > 1.48f * mb) {
      Sw = -std::clamp((mr / mb - 2.25f) * 35.0f, 8.0f, 24.0f);
    }
  }
  // Adds to the face correction instead of replacing it. With 15 percent of the samples clipped
  // and exposure above 0.15, highlights drop by a further 9.
  if (clipped_share > 0.09f && c > 0.15f) {
    Eh -= std::clamp(60.0f * clipped_share, 5.0f, 16.0f);
    if (c > 0.45f) F -= 0.1f;
  }
  if (advice) {
    // When the slider is already far out in the direction the advice points, the advice counts for
    // 0.2 instead of 0.55. At exposure 0.8, advice of +0.5 adds 0.1 instead of 0.275.
    const bool same_way_large =
        (advice->exposure > 0 && c > 0.7f) || (advice->exposure < 0 && c < -0.7f);
    F += advice->exposure * (same_way_large ? 0.2f : 0.55f);
    Eh += 0.55f * advice->highlights;
    Es += 0.55f * advice->shadows;
    if (!wb_fixed) {
      Sw += 22.0f * advice->warmth;
      St += 7.5f * advice->tint;
    }
  }
  if (!wb_fixed) {
    // How far the mapped white balance already moved from the as-shot value, in mired for raw
    // files and on a matching scale for the others. Positive means a higher temperature, the same
    // sign convention as the warmth correction, so the two can be compared.
    float v = 0;
    if (is_raw) {
      v = 1'000'000.0f / std::clamp(s.as_shot_temperature, 2000.0f, 50000.0f) -
          1'000'000.0f / std::clamp(s.temperature, 2000.0f, 50000.0f);
    } else {
      v = 1.2f * (s.temperature - s.as_shot_temperature);
    }
    // Weakens a correction that pushes further the way the prediction already went. From 5000 K as
    // shot to 6250 K is 40 mired, which leaves 1 - 26 / 40 = 0.35 of it. Opposing corrections keep
    // full strength, and at least 0.2 always remains.
    if ((Sw >= 0) == (v >= 0) && std::fabs(v) > 14.0f) {
      Sw *= std::clamp(1.0f - (std::fabs(v) - 14.0f) / 40.0f, 0.2f, 1.0f);
    }
    // The same damping for tint, with its own limits: a move of 18 in the same direction halves
    // the correction.
    const float u = s.tint - s.as_shot_tint;
    if ((St >= 0) == (u >= 0) && std::fabs(u) > 8.0f) {
      St *= std::clamp(1.0f - (std::fabs(u) - 8.0f) / 20.0f, 0.25f, 1.0f);
    }
  }
  // The total correction is limited before it is added, so stacked causes cannot move exposure by
  // more than +0.55 or -0.45. The slider's own range and two decimals apply afterwards.
  s.exposure =
      std::round(std::clamp(c + std::clamp(F, -0.45f, 0.55f), -5.0f, 5.0f) * 100.0f) / 100.0f;
  s.highlights =
      std::round(std::clamp(s.highlights + std::clamp(Eh, -24.0f, 10.0f), -100.0f, 100.0f));
  s.shadows = std::round(std::clamp(s.shadows + std::clamp(Es, -14.0f, 22.0f), -100.0f, 100.0f));
  if (wb_fixed) return;
  const float P = std::clamp(Sw, -32.0f, 34.0f);
  // Shifts smaller than 3 are ignored, so a slight cast does not move the temperature at all.
  if (std::fabs(P) >= 3.0f) {
    if (is_raw) {
      // The shift is subtracted in mired, where equal steps look about equally strong at any
      // temperature. From 5000 K (200 mired) a shift of +20 gives 180 mired, 5560 K after the
      // first rounding and 5550 K after the second, to steps of 50.
      float m = std::clamp(1'000'000.0f / std::clamp(s.temperature, 2000.0f, 50000.0f) - P, 25.0f,
                           480.0f);
      m = std::clamp(m, 20.0f, 500.0f);
      float t = std::clamp(1'000'000.0f / m, 2000.0f, 50000.0f);
      t = std::round(t / 10.0f) * 10.0f;
      s.temperature = std::round(t / 50.0f) * 50.0f;
    } else {
      s.temperature = std::round(
          std::clamp(s.temperature + std::clamp(0.3f * P, -12.0f, 12.0f), -100.0f, 100.0f));
    }
  }
  const float Q = std::clamp(St, -10.0f, 12.0f);
  // Tint has a smaller dead zone than temperature, and the slider's range is wider for raw files.
  if (std::fabs(Q) >= 1.5f) {
    const float lim = is_raw ? 150.0f : 100.0f;
    s.tint = std::round(std::clamp(s.tint + Q, -lim, lim));
  }
}

// Decides whether the vision model keeps being asked. A failure before any answer switches it off
// at once; after an answer it takes two failures in a row, as each success resets the count.
// Nothing here switches it back on.
void VlmAssistState::record(bool success) {
  if (success) {
    answered = true;
    failures = 0;
    return;
  }
  ++failures;
  in_use = in_use && failures < 2 && answered;
}

// ---- The batch ----

namespace {

// One analysed photo. The position is its index in the batch's input list; it has to be stored
// because failed photos are left out of the record list and shift the later indexes.
struct AnalysisRecord {
  AnalysisPreview preview;
  std::size_t position = 0;
  aa::FeatureVector features{};
};

// A photo the batch could not analyse, named as the shoot names it, with the preview's error as
// the reason (the photo's path in it shortened to that name).
SkippedFile skipped_for_analysis(const PhotoEntry& photo, std::string error) {
  std::string name = photo.filename;
  if (name.empty()) name = std::filesystem::path(photo.path).filename().string();
  if (error.empty()) error = "no analysis preview";
  if (!photo.path.empty() && !name.empty()) {
    // The search resumes after the inserted name. If the path is the bare file name, each
    // replacement puts the same text back, and a search from the start would never end.
    for (std::size_t at = error.find(photo.path); at != std::string::npos;
         at = error.find(photo.path, at + name.size())) {
      error.replace(at, photo.path.size(), name);
    }
  }
  return {std::move(name), std::move(error)};
}

// "None of the …", then the photos named with why, the first few of them: "Skipped 7 photos:
// a.dng (reason), b.dng (reason), …, and 2 more".
constexpr std::size_t kNamedInRefusal = 5;
std::string none_analysed(const std::vector<SkippedFile>& skipped) {
  std::string text = "None of the selected photos could be decoded for AI analysis.";
  if (skipped.empty()) return text;
  text += fmt::format(" Skipped {} {}:", skipped.size(), skipped.size() == 1 ? "photo" : "photos");
  for (std::size_t i = 0; i < skipped.size() && i < kNamedInRefusal; ++i) {
    text += fmt::format("{} {} ({})", i == 0 ? "" : ",", skipped[i].name, skipped[i].reason);
  }
  // With exactly five skipped photos all are named and no tail is added.
  if (skipped.size() > kNamedInRefusal) {
    text += fmt::format(", and {} more", skipped.size() - kNamedInRefusal);
  }
  return text;
}

// Sends progress events for the batch. Several analysis threads report at once, so the lock lets
// one event through at a time; without a sink nothing is sent.
class Progress {
 public:
  explicit Progress(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  void send(uint64_t done, uint64_t total, const std::string& label) {
    std::lock_guard lock(mutex_);
    if (events_) emit_job_progress(*events_, kAdjustJobName, done, total, label);
  }

 private:
  std::shared_ptr<EventSink> events_;
  std::mutex mutex_;
};

}  // namespace

// Produces new edits for each photo without touching the session or a file; the caller applies and
// saves them. It runs in passes because smoothing needs the predictions of all photos before any
// of them can be finished. A cancel between or during passes discards the whole batch.
std::expected<AdjustBatchOutput, std::string> run_auto_adjust_batch(AppState& state,
                                                                    const AdjustBatchInput& in) {
  const aa::ProfileStore store = open_profile_store(state);
  std::optional<aa::PelquoraProfile> profile;
  const std::string trimmed(in.profile_id ? trevanoke::base::trim(*in.profile_id) : "");
  // A missing id and one made of spaces both select the active profile.
  if (!trimmed.empty()) {
    profile = aa::load_profile(store, *in.profile_id);
    if (!profile)
      return std::unexpected(fmt::format("AI profile `{}` was not found.", *in.profile_id));
  } else {
    profile = aa::load_active_profile(store);
    if (!profile) {
      return std::unexpected(message(
          "No AI profile is active. Select Natural & Clean (Starter) or create your own personal "
          "profile."));
    }
  }
  // One trained stage is enough to go on; a profile with none has nothing to predict from.
  if (!profile->stage1 && !profile->stage2 && !profile->stage3) {
    return std::unexpected(fmt::format(
        "\"{}\" has not been trained yet. Train it on a folder of your edited photos first, or "
        "choose the Natural & Clean starter profile.",
        profile->name));
  }
  const std::vector<std::filesystem::path> model_dirs =
      aa::model_dirs_for_profile(store, profile->id);
  Progress progress(in.events);
  const uint64_t total = in.photos.size();
  progress.send(0, total, fmt::format("Analyzing photos for {}\u2026", profile->name));

  // Analysis, in parallel; a photo without a preview keeps why in its slot.
  std::vector<std::optional<AnalysisRecord>> slots(in.photos.size());
  std::vector<std::string> failures(in.photos.size());
  {
    std::atomic<std::size_t> next{0};
    std::atomic<uint64_t> done{0};
    const unsigned workers = analysis_worker_count(in.photos.size());
    // Declared after the counters so that it is destroyed first: the jthreads join at the end of
    // this block while the counters still exist, and the slots are complete once it closes.
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        while (!in.cancel.is_cancelled()) {
          const std::size_t i = next.fetch_add(1);
          if (i >= in.photos.size()) break;
          // An exception that left the thread function would end the whole process, so it is
          // turned into this photo's reason for being skipped.
          try {
            auto preview = render_neutral_preview(state, in.photos[i].path, &in.cancel, true);
            if (preview) {
              AnalysisRecord r;
              // The features are computed before the preview is moved into the record.
              r.features = aa::extract_features(preview->preview);
              r.preview = std::move(*preview);
              r.position = i;
              slots[i] = std::move(r);
            } else {
              failures[i] = std::move(preview.error());
            }
          } catch (const std::exception& e) {
            // One photo's failure leaves it unanalysed.
            failures[i] = e.what();
          }
          // Counts failed photos too, so the progress reaches the total even when some cannot be
          // decoded.
          const uint64_t d = done.fetch_add(1) + 1;
          progress.send(d, total, fmt::format("Analyzing photos ({}/{})\u2026", d, total));
        }
      });
    }
  }
  std::vector<AnalysisRecord> records;
  std::vector<SkippedFile> skipped;
  // Walking the slots in order puts the records in input order, whichever worker finished first.
  // Predictions, smoothing entries and smoothed values below all share the record index.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) {
      records.push_back(std::move(*slots[i]));
    } else {
      skipped.push_back(skipped_for_analysis(in.photos[i], failures[i]));
    }
  }
  slots.clear();
  // Must come before the empty check: a cancel leaves unvisited slots empty, and the run would
  // otherwise claim that the photos could not be decoded.
  if (in.cancel.is_cancelled()) return std::unexpected(message(kAdjustCanceled));
  if (records.empty()) {
    return std::unexpected(none_analysed(skipped));
  }

  // Predictions, on this thread.
  const aa::NeuralStages neural = neural_stages_over(in.sessions, in.cancel);
  const uint64_t n = records.size();
  std::vector<aa::SliderPrediction> predictions;
  predictions.reserve(n);
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (in.cancel.is_cancelled()) return std::unexpected(message(kAdjustCanceled));
    progress.send(k + 1, n, fmt::format("Applying {} ({}/{})\u2026", profile->name, k + 1, n));
    auto p = aa::predict_sliders(neural, *profile, records[k].preview.preview, records[k].features,
                                 model_dirs, &in.cancel);
    // No prediction is treated as a cancel, so the run ends here instead of going on with a gap in
    // the list.
    if (!p) return std::unexpected(message(kAdjustCanceled));
    predictions.push_back(std::move(*p));
  }

  // Smoothing across bursts.
  std::vector<aa::SmoothingEntry> entries;
  entries.reserve(n);
  // Capture time and flash go along with the features and sliders, so neighbouring photos can be
  // compared. The smoothed sliders replace the raw ones, while each photo keeps the white balance
  // mode of its own prediction.
  for (std::size_t k = 0; k < records.size(); ++k) {
    entries.push_back({records[k].features, records[k].preview.capture_unix,
                       records[k].preview.preview.flash, predictions[k].sliders});
  }
  const std::vector<aa::SliderValues> smoothed =
      aa::smooth_predictions(entries, aa::kDefaultSmoothingStrength);

  // Per-photo tools.
  std::shared_ptr<vision::LocalVlmState> vlm;
  VlmAssistState assist;
  if (in.vision_assist) {
    vlm = vision::local_vlm_state(state.services);
    // False when there is no model state or no installed model, which also guards the dereference
    // in the request below. Vision assist still runs then, from measured brightness and faces
    // alone.
    assist.in_use = vlm && vision::local_vlm_is_installed(*vlm);
  }
  std::optional<trevanoke::faces::FaceDetector> detector;
  // One detector serves both the skin refinement and the rule-of-thirds crop. If none could be
  // loaded, the refinement sees no faces and the crop gets a null pointer.
  if (in.vision_assist || in.crop_mode == CropMode::kRuleOfThirds) {
    const auto dirs = trevanoke::inference::resource_search_dirs(state.engine.resource_dir());
    detector = trevanoke::faces::load_face_detector(dirs);
  }
  const std::string crop_label =
      in.crop_mode == CropMode::kRuleOfThirds ? "Rule-of-Thirds Crop" : "Straighten";

  AdjustBatchOutput out;
  AdjustRunSummary& summary = out.summary;
  summary.profile_name = profile->name;
  // Adjusted counts the photos that were analysed: of 10 photos with 3 failures, 7 are adjusted
  // and 3 skipped.
  summary.adjusted = n;
  summary.skipped = total - n;
  summary.skipped_photos = std::move(skipped);
  summary.vision_assist_used = in.vision_assist;
  for (std::size_t m = 0; m < records.size(); ++m) {
    if (in.cancel.is_cancelled()) return std::unexpected(message(kAdjustCanceled));
    const AnalysisRecord& r = records[m];
    const PhotoEntry& photo = in.photos[r.position];
    const bool wb_fixed = r.preview.white_balance_fixed;
    // A preview whose white balance is fixed overrides the prediction, and the photo's own
    // temperature and tint stay.
    const aa::WhiteBalanceMode mode =
        wb_fixed ? aa::WhiteBalanceMode::kNotPredicted : predictions[m].white_balance;
    // Starts from the edits copied when the job began. The job later compares the result with that
    // same copy to find what the run changed.
    EditSliders e =
        map_targets_to_sliders(smoothed[m], mode, photo.edits, photo.is_raw, profile->baseline_hsl);
    // Looks into the record's pixel buffer, so the records must stay unchanged during this loop.
    // Refinement and crop both read this same preview, and slider changes do not alter it.
    const RgbView view{r.preview.preview.width, r.preview.preview.height, r.preview.preview.image};
    if (in.vision_assist) {
      progress.send(
          m + 1, n,
          assist.in_use
              ? fmt::format("Vision AI refining lighting & white balance ({}/{})\u2026", m + 1, n)
              : fmt::format("Vision Assist refining lighting & skin tones ({}/{})\u2026", m + 1,
                            n));
      std::optional<vision::VlmLightingAdvice> advice;
      if (assist.in_use) {
        vision::RgbImage image{view.width, view.height, r.preview.preview.image};
        auto answer = vision::run_local_vlm_request(*vlm, image, kLightingPrompt,
                                                    kLightingTokenLimit, in.cancel);
        if (answer) {
          if (auto parsed = vision::parse_vlm_lighting_advice(*answer)) advice = *parsed;
        }
        // Checked before the result is recorded, so a request stopped by the user does not count
        // as a failure of the model.
        if (!advice && in.cancel.is_cancelled()) return std::unexpected(message(kAdjustCanceled));
        // An answer that cannot be parsed leaves no advice and counts as a failure, just like no
        // answer.
        assist.record(advice.has_value());
        if (advice) summary.vlm_assist_used = true;
      }
      std::vector<FaceBox> boxes;
      if (detector) {
        const auto faces = trevanoke::faces::detect_faces(*detector, view);
        boxes = face_boxes_of(faces, view.width, view.height);
      }
      refine_lighting_and_skin(view, boxes, e, photo.is_raw, wb_fixed, advice);
    }
    if (in.crop_mode != CropMode::kOff) {
      progress.send(m + 1, n, fmt::format("Applying AI {} ({}/{})\u2026", crop_label, m + 1, n));
      const tc::AiCropResult crop =
          tc::compute_ai_crop(view, detector ? &*detector : nullptr, cull_mode(in.crop_mode));
      if (crop.changed) {
        e.has_crop = true;
        e.crop_touched = true;
        e.crop_left = crop.crop.left;
        e.crop_top = crop.crop.top;
        e.crop_right = crop.crop.right;
        e.crop_bottom = crop.crop.bottom;
        e.straighten = crop.straighten;
        // Only angles of at least 0.35 are counted as straightened, though the crop result is
        // taken over either way: a changed photo with an angle of 0.2 is adjusted but not counted.
        if (std::fabs(crop.angle) >= 0.35f) ++summary.straightened_count;
        if (crop.cropped) ++summary.cropped_count;
      }
    }
    if (in.cancel.is_cancelled()) return std::unexpected(message(kAdjustCanceled));
    out.edits.emplace_back(photo.id, std::move(e));
  }
  return out;
}

// ---- The jobs ----

namespace {

// Everything an auto-adjust run needs, copied or shared when the command starts, so the work does
// not depend on the session staying as it was. The generation identifies the folder the photos
// came from; the shoot size and the optional flag decide whether the run enters the folder's
// history.
struct AdjustJob {
  std::shared_ptr<EventSink> events;
  BackgroundJob job;
  std::vector<PhotoEntry> photos;
  std::optional<std::string> profile_id;
  std::optional<std::string> folder;
  std::size_t shoot_size = 0;
  uint64_t generation = 0;
  bool vision_assist = true;
  CropMode crop_mode = CropMode::kOff;
  bool dng_sidecar = false;
  std::optional<bool> record_folder_run;
  std::shared_ptr<metadata::MetadataWriteOrder> order;
  std::shared_ptr<OnnxSessionCache> sessions;
};

std::string folder_changed_after_save(uint64_t saved) {
  return fmt::format(
      "Shoot folder changed while finishing AI Auto-Adjust, so your {} AI edits finished saving "
      "directly to the previous folder's metadata.",
      saved);
}

// The session's photos of the writes as their marking left them: a write that took up what
// another program wrote gave its photo a new revision, which the snapshots of the batch are kept
// for.
std::vector<PhotoEntry> session_photos_of(AppState& state,
                                          const std::vector<metadata::PendingWrite>& writes) {
  // Looks the photos up again by id, because the copies inside the writes date from before the
  // save.
  std::set<std::string> ids;
  for (const auto& w : writes) ids.insert(w.photo.id);
  return metadata::session_photos(state, ids);
}

// Applies and saves the batch's result. Until the edits are applied, a cancel or a folder change
// throws the result away. After that the save is carried through, and if the folder changed in the
// meantime the files of the previous folder are still written.
std::expected<AutoAdjustReply, std::string> run_adjust_job(AdjustJob in) {
  AppState& state = *in.job.state();
  if (in.photos.empty())
    return std::unexpected(message("Select at least one photo to AI Auto-Adjust."));
  AdjustBatchInput batch{in.photos,       in.profile_id, in.vision_assist, in.crop_mode,
                         in.job.cancel(), in.events,     in.sessions};
  auto output = run_auto_adjust_batch(state, batch);
  if (!output) return std::unexpected(output.error());
  if (in.job.cancel().is_cancelled()) return std::unexpected(message(kAdjustCanceled));
  // The last point where a folder change discards the run, as nothing has been applied yet.
  if (state.library.folder_generation.load() != in.generation) {
    return std::unexpected(message("Shoot folder changed while AI Auto-Adjust was running."));
  }
  AutoAdjustReply reply;
  reply.summary = std::move(output->summary);
  // The change of each photo the run adjusted, made from its copy taken at the start.
  std::map<std::string, std::shared_ptr<const metadata::PhotoChange>> new_edits;
  {
    // Holds pointers into the job's photo list, and ends with this block, before that list can be
    // modified further down.
    std::map<std::string, const EditSliders*> start;
    for (const PhotoEntry& p : in.photos) start[p.id] = &p.edits;
    for (const auto& [id, e] : output->edits) {
      if (const auto it = start.find(id); it != start.end())
        new_edits[id] = adjusted_edits(*it->second, e);
    }
  }

  // The edits of the photos it changes as they were, for the run's undo, which asks for those
  // of its start and puts back what the run's writes found in the files, or sets back over the
  // files those the session's photos had just before the change; then apply.
  std::map<std::string, EditSliders> before;
  std::map<std::string, EditSliders> just_before;
  for (const PhotoEntry& p : in.photos) {
    if (new_edits.contains(p.id)) before[p.id] = p.edits;
  }
  std::vector<metadata::PendingWrite> writes;
  bool session_matches = false;
  {
    auto session = state.library.edit_session();
    // Compared again with the edit session open, because the folder may have changed since the
    // check above. The result picks one of the two ways to build the writes.
    session_matches = state.library.folder_generation.load() == in.generation;
    if (session_matches) {
      for (PhotoEntry& p : session->photos) {
        auto it = new_edits.find(p.id);
        if (it == new_edits.end()) continue;
        // Over what the photo holds now: another program's change the watch took up while the
        // run went on stays where the run set nothing.
        just_before[p.id] = p.edits;
        (*it->second)(p);
        // Marked as unsaved and given a new revision before the copy is pushed, so the pending
        // write carries the same revision as the session's photo.
        p.xmp_synced = false;
        p.rev = state.library.edit_revision.fetch_add(1);
        writes.push_back({p, in.order->next_sequence(p.id), it->second});
      }
    }
  }
  // The session now shows another folder, so the changes go onto the job's own copies. No undo is
  // kept and no session photo is marked as saved on this path.
  if (!session_matches) {
    for (PhotoEntry& p : in.photos) {
      auto it = new_edits.find(p.id);
      if (it == new_edits.end()) continue;
      // The copy is from the start of the run: what was saved of the photo since is kept.
      take_in_own_xmp_writes(state, p);
      (*it->second)(p);
      p.xmp_synced = false;
      writes.push_back({p, in.order->next_sequence(), it->second});
    }
  }
  // The cached thumbnails still show the old edits. When the folder changed, the session's photos
  // were not touched and the cache is left alone.
  if (session_matches) {
    std::vector<std::string> ids;
    for (const auto& w : writes) ids.push_back(w.photo.id);
    drop_thumbnails(state, ids);
  }

  // Save; not cancellable once the edits are applied.
  metadata::BatchSnapshots::Taken taken;
  if (!writes.empty()) {
    metadata::SaveOptions save;
    save.dng_sidecar = in.dng_sidecar;
    save.develop_settings = true;
    save.keep_undo = session_matches;
    std::shared_ptr<EventSink> events = in.events;
    save.progress = [events](uint64_t done, uint64_t total, bool embedded) {
      if (!events) return;
      emit_job_progress(
          *events, kAdjustJobName, done, total,
          embedded ? fmt::format("Saving AI edits to DNG metadata ({}/{})\u2026", done, total)
                   : fmt::format("Saving AI edits to .xmp metadata ({}/{})\u2026", done, total));
    };
    auto saved = metadata::save_photo_metadata(state, metadata::metadata_engine_of(state),
                                               *in.order, writes, save);
    // The session's photos already carry the new edits at this point, still marked as not synced.
    if (!saved) return std::unexpected("AI Auto-Adjust failed: " + saved.error());
    taken = metadata::with_edits_before(std::move(saved->undo), before, &just_before);
    if (session_matches) {
      (void)metadata::mark_saved(state, metadata::metadata_engine_of(state), in.generation, *saved,
                                 save.dng_sidecar);
    }
    reply.summary.saved_metadata = saved->files_written.size();
    reply.summary.embedded_dng = saved->embedded;
    reply.summary.sidecars = saved->sidecars;
    reply.summary.save_failed = saved->failed;
  }

  // Run history.
  const uint64_t adjusted = reply.summary.adjusted;
  // Without an explicit choice, a run counts for the history if it adjusted at least two photos or
  // the whole shoot. One photo out of 50 is not recorded; the single photo of a one-photo shoot
  // is.
  const bool recorded = in.record_folder_run.value_or(adjusted >= 2 || adjusted >= in.shoot_size);
  if (in.folder && state.services.library) {
    if (recorded && adjusted > 0) {
      reply.folder_run_history = library::record_edit_run(*state.services.library, *in.folder,
                                                          reply.summary.profile_name, adjusted);
    } else {
      reply.folder_run_history =
          library::read_folder_run_history(*state.services.library, *in.folder);
    }
  }
  // Saving can take long, so the generation is compared once more. The photos are fetched after
  // mark_saved because the snapshots must be kept against the revisions it left.
  if (session_matches && state.library.folder_generation.load() == in.generation) {
    const std::vector<PhotoEntry> changed = session_photos_of(state, writes);
    in.order->snapshots().keep(std::move(taken), changed);
    library::sync_collection_after_change(state, in.generation, true, changed);
  }
  {
    // The check and the copy share one lock, so the reply cannot mix this run's summary with
    // another folder's photos. The error here still reports how many files were saved, since those
    // writes stand.
    std::lock_guard lock(state.library.session_mutex);
    if (!session_matches || state.library.folder_generation.load() != in.generation) {
      return std::unexpected(folder_changed_after_save(reply.summary.saved_metadata));
    }
    reply.photos = state.library.session.photos;
  }
  return reply;
}

// The crop job's counterpart to AdjustJob, without a profile, model sessions or folder history.
struct CropJob {
  std::shared_ptr<EventSink> events;
  BackgroundJob job;
  std::vector<PhotoEntry> photos;
  uint64_t generation = 0;
  CropMode mode = CropMode::kOff;
  bool dng_sidecar = false;
  std::shared_ptr<metadata::MetadataWriteOrder> order;
};

// Computes the crops first, then applies and saves them in one go. Unlike auto-adjust it gives up
// when the folder changes before the edits are applied, and its save can be cancelled.
std::expected<AiCropReply, std::string> run_crop_job(CropJob in) {
  AppState& state = *in.job.state();
  if (in.mode == CropMode::kOff) {
    return std::unexpected(message("Choose Basic Straighten or Rule-of-Thirds Crop first."));
  }
  if (in.photos.empty()) return std::unexpected(message("No photos selected for AI Cropping."));
  std::optional<trevanoke::faces::FaceDetector> detector;
  if (in.mode == CropMode::kRuleOfThirds) {
    detector = trevanoke::faces::load_face_detector(
        trevanoke::inference::resource_search_dirs(state.engine.resource_dir()));
  }
  const std::string word =
      in.mode == CropMode::kRuleOfThirds ? "Rule-of-Thirds Cropping" : "Straightening";
  const auto& cancel = in.job.cancel();
  // A named object, so it lasts until the job returns; a temporary would be gone before the first
  // image is rendered.
  const ImageWorkCancel stop(cancel);
  AiCropReply reply;
  std::map<std::string, EditSliders> edits;
  const uint64_t n = in.photos.size();
  for (std::size_t i = 0; i < in.photos.size(); ++i) {
    if (cancel.is_cancelled()) return std::unexpected(message("AI Cropping canceled."));
    if (in.events) {
      emit_job_progress(*in.events, kCropJobName, i + 1, n,
                        fmt::format("AI {} ({}/{})\u2026", word, i + 1, n));
    }
    const PhotoEntry& photo = in.photos[i];
    auto image = library::photo_engine(state.services).render_analysis_image(photo, kCropLongEdge);
    // A photo that cannot be rendered is passed over: it is not changed, counted or reported.
    if (!image || !image->view().valid()) continue;
    const tc::AiCropResult r =
        tc::compute_ai_crop(image->view(), detector ? &*detector : nullptr, cull_mode(in.mode));
    // A photo whose crop would not change gets no entry in the edits, so it is not written either.
    if (!r.changed) continue;
    if (std::fabs(r.angle) >= 0.35f) ++reply.straightened;
    if (r.cropped) ++reply.cropped;
    EditSliders e = photo.edits;
    e.crop_left = r.crop.left;
    e.crop_top = r.crop.top;
    e.crop_right = r.crop.right;
    e.crop_bottom = r.crop.bottom;
    e.straighten = r.straighten;
    e.has_crop = true;
    e.crop_touched = true;
    edits[photo.id] = e;
  }
  // The detector is no longer needed and is released before the saving starts.
  detector.reset();
  const auto changed_folder = [] {
    return std::unexpected(message("Shoot folder changed while AI Cropping was running."));
  };
  if (state.library.folder_generation.load() != in.generation) return changed_folder();
  // The photos' edits as they were, for the job's undo, which asks for those of its start and
  // puts back what the job's writes found in the files, or sets back over the files those the
  // session's photos had just before the change.
  std::map<std::string, EditSliders> before;
  std::map<std::string, EditSliders> just_before;
  for (const PhotoEntry& p : in.photos) before[p.id] = p.edits;
  std::vector<metadata::PendingWrite> writes;
  {
    auto session = state.library.edit_session();
    // Returning here leaves every photo as it was, because the first change comes after this
    // check.
    if (state.library.folder_generation.load() != in.generation) return changed_folder();
    for (PhotoEntry& p : session->photos) {
      auto it = edits.find(p.id);
      if (it == edits.end()) continue;
      // The crop over what the photo holds now: another program's change the watch took up
      // while the job ran stays.
      just_before[p.id] = p.edits;
      metadata::copy_crop(it->second, p.edits);
      // Worked out again after the crop is copied in, as a crop may be the first setting the photo
      // has.
      p.edited = metadata::edits_have_settings(p.edits, p.is_raw);
      p.xmp_synced = false;
      p.rev = state.library.edit_revision.fetch_add(1);
      // The write carries the crop change by itself besides the photo's copy, so it can be laid
      // over other settings without replacing them.
      writes.push_back({p, in.order->next_sequence(p.id), cropped_edits(it->second)});
    }
  }
  {
    std::vector<std::string> ids;
    for (const auto& [id, e] : edits) ids.push_back(id);
    drop_thumbnails(state, ids);
  }
  std::vector<PhotoEntry> changed;
  if (!writes.empty()) {
    metadata::SaveOptions save;
    save.dng_sidecar = in.dng_sidecar;
    save.develop_settings = true;
    save.keep_undo = true;
    save.cancel = cancel;
    std::shared_ptr<EventSink> events = in.events;
    save.progress = [events](uint64_t done, uint64_t total, bool) {
      if (!events) return;
      emit_job_progress(*events, kCropJobName, done, total,
                        fmt::format("Saving AI crop to metadata ({}/{})\u2026", done, total));
    };
    auto saved = metadata::save_photo_metadata(state, metadata::metadata_engine_of(state),
                                               *in.order, writes, save);
    if (!saved) return std::unexpected("AI Cropping failed: " + saved.error());
    (void)metadata::mark_saved(state, metadata::metadata_engine_of(state), in.generation, *saved,
                               save.dng_sidecar);
    // Tested after mark_saved, so the files written before the cancel are already marked as saved.
    // Stopping after 12 of 40 reports both numbers.
    if (saved->stopped) {
      return std::unexpected(
          fmt::format("AI Cropping canceled while saving metadata ({} of {} files saved).",
                      saved->files_written.size(), writes.size()));
    }
    reply.saved_metadata = saved->files_written.size();
    reply.save_failed = saved->failed;
    changed = session_photos_of(state, writes);
    in.order->snapshots().keep(
        metadata::with_edits_before(std::move(saved->undo), before, &just_before), changed);
  }
  library::sync_collection_after_change(state, in.generation, true, changed);
  std::lock_guard lock(state.library.session_mutex);
  // As in auto-adjust, checked under the lock that also covers copying the photos into the reply.
  if (state.library.folder_generation.load() != in.generation) {
    return std::unexpected(message("AI Cropping aborted because the active shoot folder changed."));
  }
  reply.photos = state.library.session.photos;
  return reply;
}

}  // namespace

// Registers both commands. The handlers capture the shared pointers by value, so the write order
// and model cache outlive this call, and both commands draw their sequence numbers from the same
// order. A null argument is replaced with a new object, so the handlers can dereference them
// without a test.
void register_auto_adjust_commands(Dispatcher& d,
                                   std::shared_ptr<metadata::MetadataWriteOrder> order,
                                   std::shared_ptr<LoadedModels> models) {
  if (!order) order = std::make_shared<metadata::MetadataWriteOrder>();
  if (!models) models = std::make_shared<LoadedModels>();
  d.add<commands::RunAiAutoAdjust>(
      [order, models](CommandContext& ctx,
                      const RunAiAutoAdjustArgs& args) -> TypedReply<commands::RunAiAutoAdjust> {
        // Started before the session is read, so a refused job returns without copying any photos.
        auto job = begin_background_job(ctx.state, kAdjustJobLabel);
        if (!job) return std::unexpected(job.error());
        AppState& state = *ctx.state;
        AdjustJob in{ctx.events, std::move(*job)};
        in.profile_id = args.profile_id;
        // Read before the photos are copied. If the folder changes in between, the job holds an
        // outdated number and the later comparisons refuse it, instead of pairing old photos with
        // the new folder.
        in.generation = state.library.folder_generation.load();
        {
          std::lock_guard lock(state.library.session_mutex);
          in.folder = state.library.session.folder;
          // The size of the whole shoot, not of the selection, as the history rule compares the
          // two.
          in.shoot_size = state.library.session.photos.size();
          in.photos = select_photos(state.library.session.photos, args.photo_ids);
        }
        // Missing options mean the defaults of AutoAdjustOptions.
        const AutoAdjustOptions options = args.options.value_or(AutoAdjustOptions{});
        in.vision_assist = options.vision_assist;
        in.crop_mode = options.crop_mode;
        in.dng_sidecar = dng_sidecar(state, args.dng_mode);
        in.record_folder_run = args.record_folder_run;
        in.order = order;
        in.sessions = models->cache(state);
        // The job is moved into the run, so the callable can be run only once. Its own errors come
        // back as results, and the prefix is for failures the guard catches.
        return guarded_task<AutoAdjustReply>("AI Auto-Adjust failed: ",
                                             [&] { return run_adjust_job(std::move(in)); });
      });
  d.add<commands::RunAiCrop>(
      [order](CommandContext& ctx, const RunAiCropArgs& args) -> TypedReply<commands::RunAiCrop> {
        auto job = begin_background_job(ctx.state, kCropJobLabel);
        if (!job) return std::unexpected(job.error());
        AppState& state = *ctx.state;
        CropJob in{ctx.events, std::move(*job)};
        // Read before the photos for the same reason as in auto-adjust.
        in.generation = state.library.folder_generation.load();
        {
          std::lock_guard lock(state.library.session_mutex);
          in.photos = select_photos(state.library.session.photos, args.photo_ids);
        }
        in.mode = args.crop_mode;
        in.dng_sidecar = dng_sidecar(state, args.dng_mode);
        in.order = order;
        return guarded_task<AiCropReply>("AI Cropping failed: ",
                                         [&] { return run_crop_job(std::move(in)); });
      });
}

}  // namespace pelquora::app::ai_adjust
