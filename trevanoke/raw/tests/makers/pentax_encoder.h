// A test-only encoder of Pentax Huffman-coded sensor data, written from the format's
// description: the maker note's code table (word, unused bytes, left-aligned codes, lengths) and
// one code per sample for the size of its difference from the vertical or horizontal predictor.
#pragma once

#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

// The maker-note table bytes of a complete code over the difference sizes 0 to 14.
std::vector<uint8_t> pentax_test_table(bool big_endian);

// The coded stream of a width × height picture with the table above.
std::vector<uint8_t> pentax_encode(const std::vector<uint16_t>& samples, uint32_t width,
                                   uint32_t height);

}  // namespace trevanoke::raw::testing
