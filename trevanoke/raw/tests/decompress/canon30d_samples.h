// The Canon EOS 30D raw file of rawtran-doc decoded by the raw layer, for tests that feed real
// samples to the writers of formats no real file here carries.
#pragma once

#include <filesystem>
#include <optional>

#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw::testing {

// Its decoded mosaic, or nothing when rawtran-doc is not installed or the decode fails.
inline std::optional<RawImage> canon30d_samples() {
  if (!std::filesystem::exists(kCanon30dCr2)) return std::nullopt;
  const auto bytes = read_file(kCanon30dCr2);
  const base::ByteView file(bytes.data(), bytes.size());
  auto info = read_raw_info(file);
  if (!info) return std::nullopt;
  auto image = decode_raw_pixels(file, *info, nullptr);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace trevanoke::raw::testing
