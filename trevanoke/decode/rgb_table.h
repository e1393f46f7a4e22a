// The RGB look tables of Camera Raw looks: their table text decoded into an RgbTable (entries as
// differences from the identity grid, primaries, encoding, gamut and amount range), and the
// installation of that decoder where the camera-profile JSON reader asks for one.
#pragma once

#include <memory>
#include <string_view>

#include "trevanoke/base/error.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::decode {

// The largest expanded RGB table: a 64-division cube (262,144 entries of six bytes) and its
// 48-byte frame.
inline constexpr std::size_t kMaxRgbTableBytes = 12'000'048;

base::Result<std::shared_ptr<const model::RgbTable>> decode_rgb_table(std::string_view text);
// The table from its expanded bytes; `text` is kept with it.
base::Result<std::shared_ptr<const model::RgbTable>> rgb_table_from_bytes(
    std::span<const std::uint8_t> bytes, std::string_view text);

// Installs decode_rgb_table as the profile JSON reader's decoder (once; later calls do nothing).
void install_rgb_table_decoder();

}  // namespace trevanoke::decode
