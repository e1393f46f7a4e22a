// The Lensfun lens database as the model reads it: mounts, cameras and lenses in document
// order, each lens with its calibration rows. The XML reader of the lens-data code fills it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::model {

// A maker or model name: the plain name (used for every match) and the English one.
struct LocalizedName {
  std::string name;
  std::string english;
  friend bool operator==(const LocalizedName&, const LocalizedName&) = default;
};

struct LensfunMountEntry {
  std::string name;
  std::vector<std::string> compat;
  friend bool operator==(const LensfunMountEntry&, const LensfunMountEntry&) = default;
};

struct LensfunCameraEntry {
  LocalizedName maker;
  LocalizedName model;
  std::string variant;
  std::string mount;
  std::optional<float> aspect;
  float crop = 1.0f;
  friend bool operator==(const LensfunCameraEntry&, const LensfunCameraEntry&) = default;
};

struct LensfunLensEntry {
  LocalizedName maker;
  LocalizedName model;
  std::vector<std::string> mounts;
  LensfunCalibration calibration;  // crop, aspect, type (projection), centre, focal, rows
  // Names the calibration models of the lens that the system does not support.
  std::optional<std::string> note;
  friend bool operator==(const LensfunLensEntry&, const LensfunLensEntry&) = default;
};

struct LensfunDatabase {
  std::vector<LensfunMountEntry> mounts;
  std::vector<LensfunCameraEntry> cameras;
  std::vector<LensfunLensEntry> lenses;
  // The installed database's version (its manifest's); 0 for a database not read from an
  // installed copy.
  std::int64_t version = 0;
};

// The lens identity of a database lens as a query or a recipe names it.
LensfunLens lensfun_lens_of(const LensfunLensEntry& entry);

}  // namespace trevanoke::model
