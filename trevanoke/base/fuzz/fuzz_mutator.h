// The seeded byte mutator and corpus loading of our replay-and-mutate fuzz driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::base::fuzz {

using Bytes = std::vector<uint8_t>;

// A corpus file and its bytes.
struct CorpusEntry {
  std::filesystem::path path;
  Bytes data;
};

// Reads every regular file under the given files and folders (folders recursively), in sorted
// path order within each folder so the corpus is the same on every machine. Files larger than
// max_file_bytes are refused.
Result<std::vector<CorpusEntry>> load_corpus(const std::vector<std::filesystem::path>& roots,
                                             std::size_t max_file_bytes = 64u << 20);

// The deterministic pseudo-random source of the mutator (SplitMix64): the same seed gives the
// same sequence everywhere, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n);

 private:
  uint64_t state_;
};

// Makes the inputs of the mutation phase: each is a corpus entry (or nothing, for an empty
// corpus) changed by one to four mutations (bit flips, byte sets, inserts, deletes, splices of
// other entries, interesting integers, repeated slices), cut to max_len bytes.
class Mutator {
 public:
  Mutator(uint64_t seed, std::size_t max_len);
  Bytes next(const std::vector<CorpusEntry>& corpus);

 private:
  void mutate_once(Bytes& data, const std::vector<CorpusEntry>& corpus);

  Rng rng_;
  std::size_t max_len_;
};

}  // namespace trevanoke::base::fuzz
