// toml++ is built with exceptions everywhere in the program (one definition of its inline code).
#define TOML_EXCEPTIONS 1
#include "trevanoke/model/camera_table.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "trevanoke/base/text.h"

namespace trevanoke::model {

namespace {

// The included file supplies the initializer, so the table text is compiled into the program and
// no data file is opened at run time.
constexpr std::string_view kBuiltinText =
#include "cameras_toml.inc"
    ;

base::Error invalid(std::string message) {
  return base::make_error(base::ErrorKind::kInvalid, std::move(message));
}

base::Result<float> number_of(const toml::node& n, std::string_view key) {
  // TOML keeps integers and floats as separate types, so both are tried: `1` and `1.0` give the
  // same float.
  if (const auto* i = n.as_integer()) return static_cast<float>(i->get());
  if (const auto* f = n.as_floating_point()) return static_cast<float>(f->get());
  return std::unexpected(invalid(fmt::format("invalid type: expected a number for `{}`", key)));
}

base::Result<std::string> string_of(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string()) return s->get();
  return std::unexpected(invalid(fmt::format("invalid type: expected a string for `{}`", key)));
}

base::Result<std::array<float, 3>> three_numbers(const toml::node& n, std::string_view key) {
  const auto* a = n.as_array();
  if (!a)
    return std::unexpected(invalid(fmt::format("invalid type: expected an array for `{}`", key)));
  // The exact length is required, which also guarantees that get(i) below returns a node for each
  // index.
  if (a->size() != 3) {
    return std::unexpected(
        invalid(fmt::format("invalid length {}, expected 3 numbers for `{}`", a->size(), key)));
  }
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    TREVANOKE_ASSIGN_OR_RETURN(out[i], number_of(*a->get(i), key));
  }
  return out;
}

base::Result<UnitCalibration> read_unit_calibration(const toml::node& n) {
  const auto* t = n.as_table();
  if (!t) return std::unexpected(invalid("invalid type: expected a table for `unit_calibration`"));
  UnitCalibration u;
  // A TOML table cannot hold a key twice, so these flags just record presence; they let a missing
  // field be told apart from a default value.
  bool preset = false, reference = false;
  for (const auto& [key, value] : *t) {
    if (key.str() == "preset") {
      TREVANOKE_ASSIGN_OR_RETURN(const std::string word, string_of(value, "preset"));
      TREVANOKE_ASSIGN_OR_RETURN(u.preset, visit_unit_calibration_preset(word));
      preset = true;
    } else if (key.str() == "reference") {
      TREVANOKE_ASSIGN_OR_RETURN(u.reference, three_numbers(value, "reference"));
      reference = true;
    } else {
      return std::unexpected(
          invalid(fmt::format("unknown field `{}`, expected `preset` or `reference`", key.str())));
    }
  }
  if (!preset) return std::unexpected(invalid("missing field `preset`"));
  if (!reference) return std::unexpected(invalid("missing field `reference`"));
  return u;
}

// Turns one table into an entry. visit_camera_field maps the key to a number that indexes `seen`,
// picks the switch case and is listed in kRequired, so a change to that numbering has to be made
// in all of these places, and each number must stay below 14.
base::Result<CameraTableEntry> read_row(const toml::table& t) {
  CameraTableEntry e;
  std::array<bool, 14> seen{};
  for (const auto& [key, value] : t) {
    TREVANOKE_ASSIGN_OR_RETURN(const std::uint8_t field, visit_camera_field(key.str()));
    // Marked before the value is parsed, which is harmless because a bad value returns from the
    // function at once.
    seen[field] = true;
    const std::string_view k = key.str();
    switch (field) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(e.make, string_of(value, k));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(e.model, string_of(value, k));
        break;
      }
      case 2: {
        const auto* a = value.as_array();
        if (!a) return std::unexpected(invalid("invalid type: expected an array for `aliases`"));
        // An empty list is accepted and leaves no aliases; a single item that is not a string
        // fails the row.
        for (const toml::node& item : *a) {
          TREVANOKE_ASSIGN_OR_RETURN(std::string alias, string_of(item, k));
          e.aliases.push_back(std::move(alias));
        }
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(e.baseline_exposure, number_of(value, k));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(e.unit_calibration, read_unit_calibration(value));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(const std::string word, string_of(value, k));
        if (word == "followed") {
          e.fujifilm_exposure_shift = ExposureShiftRule::kFollowed;
        } else if (word == "ignored") {
          e.fujifilm_exposure_shift = ExposureShiftRule::kIgnored;
        } else {
          return std::unexpected(
              invalid(fmt::format("unknown variant `{}`, expected `followed` or `ignored`", word)));
        }
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(e.fujifilm_dr100_shift, number_of(value, k));
        break;
      }
      case 7: {
        TREVANOKE_ASSIGN_OR_RETURN(e.lowest_iso, number_of(value, k));
        break;
      }
      case 8: {
        TREVANOKE_ASSIGN_OR_RETURN(e.sraw_baseline_exposure, number_of(value, k));
        break;
      }
      case 9: {
        TREVANOKE_ASSIGN_OR_RETURN(e.levels, three_numbers(value, k));
        break;
      }
      case 10: {
        TREVANOKE_ASSIGN_OR_RETURN(const std::string word, string_of(value, k));
        TREVANOKE_ASSIGN_OR_RETURN(e.source, visit_camera_value_source(word));
        break;
      }
      case 11: {
        TREVANOKE_ASSIGN_OR_RETURN(e.checked, string_of(value, k));
        break;
      }
      case 12: {
        TREVANOKE_ASSIGN_OR_RETURN(e.sample, string_of(value, k));
        break;
      }
      // Takes the one number without a case of its own, 13, which holds `how`.
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(e.how, string_of(value, k));
        break;
      }
    }
  }
  // Checked after the loop because keys can come in any order. The first gap in this list is the
  // one reported: a row lacking both `make` and `sample` names `make`. Fields not listed are
  // optional and keep the entry's defaults.
  static constexpr std::pair<std::uint8_t, const char*> kRequired[] = {
      {0, "make"},    {1, "model"},    {3, "baseline_exposure"},
      {10, "source"}, {11, "checked"}, {12, "sample"}};
  for (const auto& [field, name] : kRequired) {
    if (!seen[field]) return std::unexpected(invalid(fmt::format("missing field `{}`", name)));
  }
  return e;
}

// Takes the vector by value because it sorts it. An odd count gives the middle value, so 0.5, 0.1,
// 0.3 gives 0.3; an even count gives the mean of the middle two, so 0.2, 0.4 gives 0.3. Empty
// input gives 0.
float median(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

// Rounds to four decimals in double and narrows last: 1.23456 becomes 1.2346.
float round4(double v) {
  return static_cast<float>(std::round(v * 10000.0) / 10000.0);
}

}  // namespace

base::Result<std::vector<CameraTableEntry>> parse_camera_table(std::string_view text) {
  toml::table doc;
  // toml++ reports syntax errors by throwing; they are turned into a kInvalid result here so that
  // callers deal with one kind of failure.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(invalid(std::string(e.description())));
  }
  std::vector<CameraTableEntry> rows;
  // An empty document skips the loop and gives an empty table, not an error. Any top-level key
  // other than `camera` fails the whole parse.
  for (const auto& [key, value] : doc) {
    if (key.str() != "camera") {
      return std::unexpected(
          invalid(fmt::format("unknown field `{}`, expected `camera`", key.str())));
    }
    const auto* list = value.as_array();
    if (!list) return std::unexpected(invalid("invalid type: expected an array for `camera`"));
    for (const toml::node& item : *list) {
      const auto* t = item.as_table();
      if (!t) return std::unexpected(invalid("invalid type: expected a table in `camera`"));
      TREVANOKE_ASSIGN_OR_RETURN(CameraTableEntry e, read_row(*t));
      // Rows keep their order in the text, which matters because find_camera_row returns the first
      // match.
      rows.push_back(std::move(e));
    }
  }
  return rows;
}

const std::vector<CameraTableEntry>& camera_table() {
  // Parsed on the first call; C++ makes this initialization thread-safe. The vector is not changed
  // afterwards, so row pointers and spans into it stay valid while the program runs.
  static const std::vector<CameraTableEntry> rows = [] {
    auto parsed = parse_camera_table(kBuiltinText);
    // The text is part of the program, so a parse failure cannot be recovered from at run time:
    // the message is printed and the process stops.
    if (!parsed) {
      std::fprintf(stderr, "data/cameras.toml: %s\n", parsed.error().message.c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return rows;
}

// Returns a pointer into the caller's rows, or null, so it lives no longer than they do. The make
// must match as well as the model or an alias, ignoring ASCII case. Rows are tried in order, so an
// alias in an earlier row wins over the model name of a later one.
const CameraTableEntry* find_camera_row(std::span<const CameraTableEntry> rows,
                                        std::string_view make, std::string_view model) {
  for (const CameraTableEntry& row : rows) {
    if (!base::equals_ignore_ascii_case(row.make, make)) continue;
    if (base::equals_ignore_ascii_case(row.model, model)) return &row;
    for (const std::string& alias : row.aliases)
      if (base::equals_ignore_ascii_case(alias, model)) return &row;
  }
  return nullptr;
}

// Falls back in three steps: the camera's own row, then the median over its make, then the median
// over the whole table. An unknown camera therefore still gets a baseline exposure.
CameraTableValues camera_table_values(std::span<const CameraTableEntry> rows, std::string_view make,
                                      std::string_view model) {
  // Gathered before the row lookup because the make's small-raw median also fills in for a found
  // row that has no small-raw value.
  std::vector<float> sraw;
  for (const CameraTableEntry& r : rows)
    if (base::equals_ignore_ascii_case(r.make, make) && r.sraw_baseline_exposure)
      sraw.push_back(*r.sraw_baseline_exposure);
  const bool has_make_sraw = !sraw.empty();
  const float make_sraw = has_make_sraw ? median(std::move(sraw)) : 0.0f;
  CameraTableValues v;
  if (const CameraTableEntry* row = find_camera_row(rows, make, model)) {
    v.fujifilm_dr100_shift = row->fujifilm_dr100_shift;
    v.lowest_iso = row->lowest_iso;
    v.levels = row->levels;
    v.baseline_exposure = row->baseline_exposure;
    v.fujifilm_exposure_shift = row->fujifilm_exposure_shift;
    // Order of choice: the row's own value, the make's median, the row's normal baseline. With 0.2
    // and 0.6 known for the make, a row without a value gets 0.4.
    v.sraw_baseline_exposure =
        row->sraw_baseline_exposure.value_or(has_make_sraw ? make_sraw : row->baseline_exposure);
    return v;
  }
  std::vector<float> of_make;
  for (const CameraTableEntry& r : rows)
    if (base::equals_ignore_ascii_case(r.make, make)) of_make.push_back(r.baseline_exposure);
  // From here on no row matched, so the row-specific values (levels, lowest ISO, the Fujifilm
  // settings) keep their defaults and just the two exposures are filled in.
  if (!of_make.empty()) {
    v.baseline_exposure = median(std::move(of_make));
    v.sraw_baseline_exposure = has_make_sraw ? make_sraw : v.baseline_exposure;
    return v;
  }
  std::vector<float> all;
  for (const CameraTableEntry& r : rows) all.push_back(r.baseline_exposure);
  // With no rows at all, median returns 0 and both exposures become 0.
  v.baseline_exposure = median(std::move(all));
  v.sraw_baseline_exposure = v.baseline_exposure;
  return v;
}

CameraTableValues camera_table_values(std::string_view make, std::string_view model) {
  return camera_table_values(camera_table(), make, model);
}

// Gives three factors that relate the photo's preset white balance to the row's reference. Any
// missing or unusable input yields 1, 1, 1, which changes nothing when multiplied in.
std::array<float, 3> camera_unit_calibration(std::span<const CameraTableEntry> rows,
                                             std::string_view make, std::string_view model,
                                             const PresetWhiteBalances& presets) {
  constexpr std::array<float, 3> kNone{1.0f, 1.0f, 1.0f};
  const CameraTableEntry* row = find_camera_row(rows, make, model);
  if (!row || !row->unit_calibration) return kNone;
  // The preset's enum value is the index into presets, so the order of the enum and of that array
  // must agree.
  const auto& preset = presets[static_cast<std::size_t>(row->unit_calibration->preset)];
  if (!preset) return kNone;
  // Done before dividing by these values. Writing the test as !(m > 0) rejects NaN as well as zero
  // and negatives.
  for (float m : *preset)
    if (!std::isfinite(m) || !(m > 0.0f)) return kNone;
  const auto& r = row->unit_calibration->reference;
  const auto& p = *preset;
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Both triples are first scaled by their middle value, so overall brightness drops out and
    // out[1] is 1 for valid input. Reference 2.0, 1.0, 1.5 with preset 1.6, 1.0, 1.5 gives 1.25,
    // 1, 1.
    const double ratio = (double{r[c]} / double{r[1]}) / (double{p[c]} / double{p[1]});
    out[c] = round4(ratio);
  }
  // Also catches a bad reference, such as a zero middle value, which gives infinity or NaN above.
  // Each factor must lie strictly between 0 and 4; one outside discards all three rather than
  // leaving a partial correction.
  for (float f : out)
    if (!std::isfinite(f) || !(f > 0.0f) || !(f < 4.0f)) return kNone;
  return out;
}

std::array<float, 3> camera_unit_calibration(std::string_view make, std::string_view model,
                                             const PresetWhiteBalances& presets) {
  return camera_unit_calibration(camera_table(), make, model, presets);
}

// Returns the exposure in stops. A rendered photo gets 0, and a value stored in the file is
// returned as it stands; both skip the table and every adjustment below.
float camera_baseline_exposure(std::span<const CameraTableEntry> rows, const PhotoDetails& photo) {
  if (photo.rendered) return 0.0f;
  const CameraExposureFacts& x = photo.exposure;
  if (x.file_baseline_exposure) return *x.file_baseline_exposure;
  const CameraTableValues v = camera_table_values(rows, photo.make, photo.model);
  float e = 0.0f;
  if (x.small_raw) {
    // Small raws take their own baseline, and the levels correction is left out for them.
    e = v.sraw_baseline_exposure;
  } else {
    float levels = 0.0f;
    if (x.levels && v.levels) {
      // The photo's levels become floats before subtracting, so a reversed pair gives a negative
      // difference that the test below rejects.
      const float pb = static_cast<float>((*x.levels)[0]), pw = static_cast<float>((*x.levels)[1]),
                  pm = static_cast<float>((*x.levels)[2]);
      const auto& t = *v.levels;
      const float d1 = pw - pb, d2 = pm - pb, d3 = t[1] - t[0], d4 = t[2] - t[0];
      // All four spans must be positive for the divisions and logarithms to be defined; otherwise
      // the correction stays 0.
      if (d1 > 0.0f && d2 > 0.0f && d3 > 0.0f && d4 > 0.0f) {
        // Compares how far the third level lies below the second, measured from the first, in the
        // photo and in the table row. Photo levels 0, 4000, 2000 give log2(2) = 1 and row levels
        // 0, 4000, 1000 give log2(4) = 2, so the correction is -1 stop. Equal proportions give 0.
        levels = std::log2(d1 / d2) - std::log2(d3 / d4);
      }
    }
    e = v.baseline_exposure + levels;
  }
  if (x.fujifilm_exposure_shift && base::equals_ignore_ascii_case(photo.make, "fujifilm") &&
      v.fujifilm_exposure_shift == ExposureShiftRule::kFollowed) {
    // The row's value comes first, then a default that depends on the sensor type. An X-Trans
    // photo with no row value and a shift of -1.72 gains -0.72 - (-1.72) = 1 stop.
    const float d = v.fujifilm_dr100_shift.value_or(x.xtrans ? -0.72f : 0.0f);
    e = e + (d - *x.fujifilm_exposure_shift);
  }
  // Applies strictly below the lowest ISO minus 1: with a lowest ISO of 200, 100 loses a stop and
  // 199 does not. An ISO of 0 or less is ignored.
  if (v.lowest_iso && x.iso > 0.0f && x.iso < *v.lowest_iso - 1.0f) e = e - 1.0f;
  // Any nonzero setting adds one stop. It stacks with the steps above, so together with the
  // low-ISO step the two cancel out.
  if (x.highlight_tone_priority != 0) e = e + 1.0f;
  return e;
}

float camera_baseline_exposure(const PhotoDetails& photo) {
  return camera_baseline_exposure(camera_table(), photo);
}

}  // namespace trevanoke::model
