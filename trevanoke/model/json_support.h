// Pieces shared by the model's JSON readers and writers (internal to trevanoke/model): the
// reading names, the field presence shorthands, and writers of float arrays.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/json.h"

namespace trevanoke::model {
namespace json = base::json;
}  // namespace trevanoke::model

namespace trevanoke::model::json_support {

using json::FieldSpec;
using json::JsonResult;
using json::JsonStatus;
using json::Presence;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

inline constexpr Presence kReq = Presence::kRequired;
inline constexpr Presence kDef = Presence::kDefaulted;

// [a, b, ...]
template <std::size_t N>
void write_f32s(json::Writer& w, const std::array<float, N>& values) {
  w.begin_array();
  for (float f : values) w.f32(f);
  w.end_array();
}

// [[a, b, ...], ...]
template <std::size_t N, std::size_t M>
void write_f32_rows(json::Writer& w, const std::array<std::array<float, M>, N>& rows) {
  w.begin_array();
  for (const auto& r : rows) write_f32s(w, r);
  w.end_array();
}

}  // namespace trevanoke::model::json_support
