// The vector forms of the CRX decoder's passes over whole lines (the neighbour terms of a band's
// next line, the samples' clamping into the mosaic's range, the wavelet's lifting steps), compiled
// for each of Highway's x86 targets and chosen at run time. Each gives exactly what its scalar
// form in the comment gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevanoke::raw {

// diff[j] = |line[j + 1] − line[j]| (as an unsigned 32-bit difference) for j < n − 1, and
// diff[n − 1] = 0; n >= 1.
void crx_line_differences(const int32_t* line, std::size_t n, uint32_t* diff);

// any[j] = line[j] | line[j + 1] for j < n − 1, and any[n − 1] = line[n − 1]; n >= 1.
void crx_line_neighbours_or(const int32_t* line, std::size_t n, int32_t* any);

// out[j] = clamp(src[j], low, high) + centre, for results in 0 .. 65535.
void crx_clamp_line(const int32_t* src, std::size_t n, int32_t low, int32_t high, int32_t centre,
                    uint16_t* out);

}  // namespace trevanoke::raw
