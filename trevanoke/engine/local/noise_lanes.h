// The per-pixel steps of colour and luminance noise reduction over vector lanes, chosen at run
// time for the widest vector unit the processor has. Every sample is formed by the same
// operations in the same order as the scalar rule each function states, so results are
// bit-identical to it (NaNs and infinities included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trevanoke::engine::color_noise {

// One row of the photo split for colour noise reduction: the chroma a = R − G and b = B − G (0
// and 0 where a channel is not finite), and the level-0 noise guide: `unclipped` 1 where every
// channel over its clip level (`clip`, already floored) is below 0.95, `value` 1 where a channel
// of texture::clip_at_black of the pixel is at or below 0 (else 0). With `value` null the value
// goes into bit 1 of `unclipped` (bit 0 the flag).
void split_chroma_row(const float* r, const float* g, const float* b, std::size_t width,
                      const std::array<float, 3>& clip, float* a_out, float* b_out, float* value,
                      std::uint8_t* unclipped);

// One row of the chroma shrink: with v = t² / (a² + b²) and w = 1 / (v·v·v + 1), the factor w
// (1 − (1 − w)·g when g < 1; 1 when t is not above 0), then a = factor·a + pa, b = factor·b + pb.
void shrink_chroma_row(float* a, float* b, const float* pa, const float* pb, std::size_t width,
                       float threshold, float g);

// One row of the photo rebuilt from its denoised chroma, the luminance Y = wr·R + wg·G + wb·B
// kept: G = (Y − wr·a) − wb·b, R = a + G, B = b + G; a pixel with a channel not finite is
// copied as it is. Source and destination rows may be the same.
void join_chroma_row(const float* r, const float* g, const float* b, const float* da,
                     const float* db, std::size_t width, const std::array<float, 3>& weights,
                     float* r_out, float* g_out, float* b_out);

// Guide values of the next level for outputs x in [first, end) (first at least 1, 2·end + 1
// below the row width): the sum, in row order then column order, of q[dy][2x + dx] for dy and
// dx in −2..2, q the five rows about 2y already divided by 25. Returns the first x not written.
std::size_t guide_sum_span(const float* const* q, std::size_t width, std::size_t first,
                           std::size_t end, float* out);

// a − e, written over a.
void subtract_row(float* a, const float* e, std::size_t width);

// The shares of packed guide cells (bit 1 of each flag byte the value 1, else 0) divided by 25,
// and the flags ANDed into `joint`.
void packed_shares_row(const std::uint8_t* flags, std::size_t width, float* share,
                       std::uint8_t* joint);
// `joint` AND `flags`, written over `joint`.
void and_flags_row(std::uint8_t* joint, const std::uint8_t* flags, std::size_t width);

// Each sample divided by 25.
void divide_by_25(const float* in, std::size_t width, float* out);

// One row of the luminance shrink: s the sum over the 3 × 3 neighbours (rows up, mid, down, in
// row then column order, columns reflected at the ends) of d² / 9, floored at 1e-20; with
// q = t² / s, r = 1 / (q·q + 1) (1 when t is not above 0), factor r (1 − (1 − r)·g when g < 1);
// out = mid·factor + out.
void shrink_luma_row(const float* up, const float* mid, const float* down, std::size_t width,
                     float threshold, float level_weight, float* out);

}  // namespace trevanoke::engine::color_noise
