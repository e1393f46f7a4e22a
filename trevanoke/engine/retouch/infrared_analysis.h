// The analysis of a scan's infrared page: the frame (the largest area not joined to the image
// edge through dark samples), its interior far enough from the frame's edge to be repaired, the
// local bright level (a separable 31 × 31 running median) dark marks are judged against, and
// whether the page is usable at all.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::engine {

// Accepted: the interior map, the background and the interior's pixel count. A rejected page
// carries nothing.
struct InfraredAnalysis {
  bool accepted = false;
  std::vector<uint8_t> interior;
  std::vector<uint16_t> background;
  uint64_t interior_count = 0;
  uint64_t width = 0, height = 0;
};

// Pops pixels from the stack until it is empty: each is visited, then its neighbours inside the
// w × h image are offered in the order left, right, up, down; `admit` marks and accepts the ones
// to push (so a pixel is marked when pushed).
template <class Admit, class Visit>
void flood_pixels(std::vector<std::size_t>& stack, std::size_t w, std::size_t h, Admit&& admit,
                  Visit&& visit) {
  while (!stack.empty()) {
    const std::size_t p = stack.back();
    stack.pop_back();
    visit(p);
    const std::size_t x = p % w, y = p / w;
    if (x > 0 && admit(p - 1)) stack.push_back(p - 1);
    if (x + 1 < w && admit(p + 1)) stack.push_back(p + 1);
    if (y > 0 && admit(p - w)) stack.push_back(p - w);
    if (y + 1 < h && admit(p + w)) stack.push_back(p + w);
  }
}

// Analyses the page; a rejection is a normal result. "Render superseded" when cancelled.
base::Result<std::shared_ptr<const InfraredAnalysis>> analyse_infrared_page(
    const base::Plane16& page, const base::CancelFlag* cancel);

// The running median of 31 samples along every row of `row_length` samples, positions mirrored
// at the row's ends (the end sample repeated). "Render superseded" when cancelled.
base::Result<std::vector<uint16_t>> median_filter_rows(const std::vector<uint16_t>& samples,
                                                       std::size_t row_length,
                                                       const base::CancelFlag* cancel);

// Element (row r, column c) becomes element (row c, column r).
std::vector<uint16_t> transpose_samples(const std::vector<uint16_t>& samples,
                                        std::size_t row_length, std::size_t row_count);

}  // namespace trevanoke::engine
