// The seeded byte mutator and corpus loading of the fuzz driver.
#include "trevanoke/base/fuzz/fuzz_mutator.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

namespace trevanoke::base::fuzz {

namespace fs = std::filesystem;

namespace {

// Replaces out with the whole file, or returns an error. The size is tested before out is resized,
// so an oversized file costs no allocation; a file of exactly max_bytes is accepted.
Status read_file(const fs::path& path, std::size_t max_bytes, Bytes& out) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(ErrorKind::kIo, "Could not read " + path.string() + ": " + ec.message());
  if (size > max_bytes) {
    return fail(ErrorKind::kTooLarge, "Corpus file " + path.string() + " is too large");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::kIo, "Could not open " + path.string());
  out.resize(static_cast<std::size_t>(size));
  // An empty file skips the read and counts as success. A read that delivers fewer bytes than
  // asked sets the stream's fail state, so a file that shrank after it was measured is reported.
  if (size > 0 &&
      !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size))) {
    return fail(ErrorKind::kIo, "Could not read " + path.string());
  }
  return {};
}

// Little-endian store of the low `width` bytes of v at data[pos..].
void store(Bytes& data, std::size_t pos, uint64_t v, std::size_t width) {
  // Bytes that would fall past the end are dropped, so the buffer never grows here: width 4 at pos
  // 6 of 8 bytes writes just the two low bytes.
  for (std::size_t i = 0; i < width && pos + i < data.size(); ++i) {
    data[pos + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Entries are drawn by index, so a value listed in both hex and decimal, such as 0x7F and 127,
// comes up twice as often.
constexpr uint64_t kInteresting[] = {
    0,
    1,
    2,
    0x7F,
    0x80,
    0xFF,
    0x100,
    0x7FFF,
    0x8000,
    0xFFFF,
    0x10000,
    0x7FFFFFFF,
    0x80000000,
    0xFFFFFFFF,
    0x100000000ull,
    0x7FFFFFFFFFFFFFFFull,
    0x8000000000000000ull,
    0xFFFFFFFFFFFFFFFFull,
    16,
    32,
    64,
    127,
    128,
    255,
    256,
    1024,
    4096,
    65535,
};

// Text pieces that matter to text formats (the corpora here are JSON, XMP and the like).
constexpr std::string_view kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u",
    "\\ud800",
    "\\udc00",
    "null",
    "true",
    "false",
    "-0",
    "1e400",
    "1e-400",
    "0.1",
    "18446744073709551616",
    "-9223372036854775809",
    "\n",
    " ",
    "\x00",
    "\xC3",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "{\"a\":",
    "[[[[",
};

}  // namespace

// Entries keep the order of roots, and a file reached through two roots is loaded twice.
Result<std::vector<CorpusEntry>> load_corpus(const std::vector<fs::path>& roots,
                                             std::size_t max_file_bytes) {
  std::vector<CorpusEntry> out;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      std::vector<fs::path> files;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
      // A failed step also ends the loop, so ec tells a broken listing from a finished one.
      if (ec) return fail(ErrorKind::kIo, "Could not list " + root.string() + ": " + ec.message());
      // Directory iteration order is unspecified, and the mutator picks entries by index, so
      // without the sort one seed could give other inputs on another machine.
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        CorpusEntry e{f, {}};
        TREVANOKE_TRY(read_file(f, max_file_bytes, e.data));
        out.push_back(std::move(e));
      }
    } else if (fs::exists(root, ec)) {
      CorpusEntry e{root, {}};
      TREVANOKE_TRY(read_file(root, max_file_bytes, e.data));
      out.push_back(std::move(e));
    } else {
      return fail(ErrorKind::kIo, "No such corpus file or folder: " + root.string());
    }
  }
  return out;
}

uint64_t Rng::next() {
  // The state advances by a fixed odd step and wraps modulo 2^64; the mixing below works on a copy
  // and never feeds back into it.
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t Rng::below(uint64_t n) {
  // For n of 0 or 1 nothing is drawn, so the sequence does not advance and there is no division by
  // zero.
  return n <= 1 ? 0 : next() % n;
}

Mutator::Mutator(uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

Bytes Mutator::next(const std::vector<CorpusEntry>& corpus) {
  Bytes data;
  // This is a copy, so mutations leave the corpus intact and a splice can read another entry, or
  // the same one, while data changes.
  if (!corpus.empty()) data = corpus[rng_.below(corpus.size())].data;
  if (data.size() > max_len_) data.resize(max_len_);
  const uint64_t count = 1 + rng_.below(4);
  for (uint64_t i = 0; i < count; ++i) mutate_once(data, corpus);
  // A splice ignores the limit while it runs, so the result is cut again here.
  if (data.size() > max_len_) data.resize(max_len_);
  return data;
}

void Mutator::mutate_once(Bytes& data, const std::vector<CorpusEntry>& corpus) {
  // An earlier splice may have left data longer than max_len_; the test keeps the unsigned
  // subtraction from wrapping to a huge room.
  const std::size_t room = max_len_ > data.size() ? max_len_ - data.size() : 0;
  switch (rng_.below(9)) {
    case 0:  // flip one bit
      // The right side of an assignment is evaluated first, so the bit is drawn before the byte
      // index. Reordering draws changes what a seed produces.
      if (!data.empty()) data[rng_.below(data.size())] ^= static_cast<uint8_t>(1u << rng_.below(8));
      return;
    case 1:  // set one byte
      if (!data.empty()) data[rng_.below(data.size())] = static_cast<uint8_t>(rng_.next());
      return;
    case 2: {  // insert random bytes
      if (room == 0) return;
      std::size_t n = 1 + rng_.below(std::min<std::size_t>(room, 16));
      std::size_t pos = rng_.below(data.size() + 1);
      Bytes ins(n);
      for (auto& b : ins) b = static_cast<uint8_t>(rng_.next());
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), ins.begin(), ins.end());
      return;
    }
    case 3: {  // delete a range
      if (data.empty()) return;
      std::size_t pos = rng_.below(data.size());
      // With 10 bytes and pos 7, n is 1 to 3, so the range stays inside data.
      std::size_t n = 1 + rng_.below(std::min<std::size_t>(data.size() - pos, 32));
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + n));
      return;
    }
    case 4: {  // splice: replace the tail after a cut with a slice of another entry
      if (corpus.empty()) return;
      const Bytes& other = corpus[rng_.below(corpus.size())].data;
      if (other.empty()) return;
      std::size_t cut = rng_.below(data.size() + 1);
      std::size_t from = rng_.below(other.size());
      std::size_t n = 1 + rng_.below(other.size() - from);
      data.resize(cut);
      data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
      return;
    }
    case 5: {  // an interesting integer, 1, 2, 4 or 8 bytes wide
      if (data.empty()) return;
      uint64_t v = kInteresting[rng_.below(std::size(kInteresting))];
      // Widths are 1, 2, 4 or 8, and a narrow one keeps only the low bytes: 0x100 at width 1
      // stores 0.
      std::size_t width = std::size_t{1} << rng_.below(4);
      store(data, rng_.below(data.size()), v, width);
      return;
    }
    case 6: {  // an interesting integer as decimal text
      if (room == 0) return;
      std::string text = std::to_string(kInteresting[rng_.below(std::size(kInteresting))]);
      if (rng_.below(2) == 0) text.insert(text.begin(), '-');
      // The text is cut to fit: "-65535" with room for 3 becomes "-65".
      text.resize(std::min(text.size(), room));
      std::size_t pos = rng_.below(data.size() + 1);
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), text.begin(), text.end());
      return;
    }
    case 7: {  // a text token
      if (room == 0) return;
      std::string_view t = kTokens[rng_.below(std::size(kTokens))];
      // A view built from the literal "\x00" stops at its first NUL and has length zero, so that
      // token is turned into a single NUL byte here.
      if (t.empty()) t = std::string_view("\0", 1);
      std::size_t n = std::min(t.size(), room);
      std::size_t pos = rng_.below(data.size() + 1);
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), t.begin(), t.begin() + n);
      return;
    }
    default: {  // repeat a slice of the input
      if (data.empty() || room == 0) return;
      std::size_t from = rng_.below(data.size());
      std::size_t n = 1 + rng_.below(std::min<std::size_t>(data.size() - from, 64));
      std::size_t times = 1 + rng_.below(8);
      // The slice is copied out because insert may reallocate data and must not be given iterators
      // into it.
      Bytes slice(data.begin() + static_cast<std::ptrdiff_t>(from),
                  data.begin() + static_cast<std::ptrdiff_t>(from + n));
      std::size_t pos = rng_.below(data.size() + 1);
      // Room was nonzero and each insert fits, so the subtraction cannot wrap. With max_len_ 100,
      // 90 bytes and a slice of 4, two copies go in and the third is refused.
      for (std::size_t k = 0; k < times && slice.size() <= max_len_ - data.size(); ++k) {
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), slice.begin(), slice.end());
      }
      return;
    }
  }
}

}  // namespace trevanoke::base::fuzz
