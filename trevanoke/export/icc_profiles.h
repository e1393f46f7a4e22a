// The ICC profiles embedded in SDR exports, one per output space (sRGB "sRGB built-in", Adobe
// RGB (1998) compatible "A98C", ProPhoto RGB "ROMM"), built by data/export_icc/make_profiles.py.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace trevanoke::exports {

// The profile of an output space code (0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB); empty for another.
std::span<const uint8_t> sdr_icc_profile(uint8_t space);

}  // namespace trevanoke::exports
