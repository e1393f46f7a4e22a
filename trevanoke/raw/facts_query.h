// First-match queries over the [[camera]] rows of the camera facts: one query per fact, each
// matching make and model byte for byte, the DNG flag, the raw size and (for three of them) the
// bit depth, and passing over rows that carry an ISO selector. Also the ISO-speed white lookup,
// the CR2-family white rule, the facts geometry step and cfa_color_at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "trevanoke/raw/facts.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The state of one query: build it, ask one of the next_facts_* once.
struct FactsQuery {
  std::span<const CameraFacts> rows;  // the loaded [[camera]] rows unless a test gives its own
  std::size_t cursor = 0;
  std::string_view make;
  std::string_view model;
  uint32_t width = 0;
  uint32_t height = 0;
  bool dng = false;
  uint32_t bits = 0;

  FactsQuery(std::string_view make_, std::string_view model_, uint32_t width_, uint32_t height_,
             bool dng_ = false, uint32_t bits_ = 0);
  FactsQuery(std::span<const CameraFacts> rows_, std::string_view make_, std::string_view model_,
             uint32_t width_, uint32_t height_, bool dng_ = false, uint32_t bits_ = 0);
};

std::optional<uint32_t> next_facts_white(FactsQuery& q);
std::optional<uint32_t> next_facts_level2(FactsQuery& q);
std::optional<std::array<double, 2>> next_facts_wb_scale(FactsQuery& q);
std::optional<uint32_t> next_facts_white_any(FactsQuery& q);
std::optional<uint32_t> next_facts_black_any(FactsQuery& q);
std::optional<std::array<uint8_t, 4>> next_facts_cfa(FactsQuery& q);
const CameraFacts* next_facts_row_with_cfa(FactsQuery& q);
std::optional<std::array<uint32_t, 4>> next_facts_visible(FactsQuery& q);
std::optional<std::array<uint32_t, 4>> next_facts_frame(FactsQuery& q);
std::optional<int32_t> next_facts_flip(FactsQuery& q);
std::optional<bool> next_facts_nef_builtin_curve(FactsQuery& q);
struct WbScaleSource {
  std::array<double, 2> scale{};
  bool compat_observed = false;
};
std::optional<WbScaleSource> next_facts_wb_scale_source(FactsQuery& q);

// The white of a row whose ISO matches the speed: a single speed within 0.5 first, then a
// range widened by 0.5 (strict bounds); rows with dng absent or false, raw_size absent or equal.
std::optional<uint32_t> facts_level_for_iso(std::string_view make, std::string_view model,
                                            uint32_t width, uint32_t height, float iso);
std::optional<uint32_t> facts_level_for_iso_in(std::span<const CameraFacts> rows,
                                               std::string_view make, std::string_view model,
                                               uint32_t width, uint32_t height, float iso);

// The white level of a CR2-family file (see dispatch for the rule's callers): the ISO white,
// else the white the file records when strictly between floor and ceiling (capped by the row's
// white_max), else the first row's white, else the ceiling.
uint32_t camera_facts_levels(const RawInfo& info, uint32_t ceiling, uint32_t floor);
uint32_t camera_facts_levels_in(std::span<const CameraFacts> rows, const RawInfo& info,
                                uint32_t ceiling, uint32_t floor);

// Applies the rows of the file's camera (DNG flag and raw size matching, no ISO): aspect_crop
// false clears the aspect crop; the first visible area inside the sensor replaces the visible
// area, shifting the filter layout and re-basing the crops; for DNG files the frame gives the
// default crop. Does nothing for header-less files.
void apply_facts_geometry(RawInfo& info);
void apply_facts_geometry_in(std::span<const CameraFacts> rows, RawInfo& info);

// The colour code of the layout's cell (row mod rows, column mod columns); 1 (green) for an
// empty or short layout rather than dividing by zero or reading past it.
uint8_t cfa_color_at(const CfaLayout& layout, uint64_t row, uint64_t column);

// The layout with the greens of every row that holds blue but no red relabelled 3.
CfaLayout label_second_green(std::span<const uint8_t> pattern, uint64_t rows, uint64_t columns);

// The layout shifted so that it describes the cell at (dy, dx) as its corner.
CfaLayout shift_cfa(const CfaLayout& layout, uint64_t dy, uint64_t dx);

}  // namespace trevanoke::raw
