/*
 * Stores training samples as a little-endian binary bank and reads them back. BankWriter and
 * BankReader carry the bytes; write_sample, read_sample and sample_bytes each spell out the same
 * field order, so a change to one needs the same change in the others. New banks are written to a
 * temporary file, which write_sample_bank renames over the target, while stage_sample_bank_copy
 * leaves that step to its caller. Errors travel as text in the result. The last functions read
 * just the header count of a bank and hash or verify a whole file.
 */
#include "extensions/ai_adjust/sample_bank.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "extensions/ai_adjust/profile_document.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferBytes = 8192;
constexpr char kShortRead[] = "failed to fill whole buffer";

std::string cause_of(int error) {
  return std::strerror(error);
}

std::string bank_too_large() {
  return fmt::format(
      "the sample bank is larger than {} bytes (1 GiB), more than the samples of a profile take",
      kBankMaxBytes);
}

// Little-endian output through an 8 KiB buffer; the first failure sticks.
class BankWriter {
 public:
  explicit BankWriter(std::FILE* file) : file_(file) { buffer_.reserve(kBufferBytes); }

  // A full buffer is written out only when another byte arrives, so up to 8192 bytes wait here
  // after the last call. There is no flush on destruction: callers flush, then ask error(), then
  // close the file.
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer_.size() == kBufferBytes) flush();
      buffer_.push_back(p[i]);
    }
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void floats(std::span<const float> values) {
    for (float v : values) f32(v);
  }
  void flush() {
    if (!buffer_.empty() && error_ == 0 &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      // 0 means no failure, so a failed write without an errno is kept as EIO. Later flushes skip
      // the write but still clear the buffer, which keeps it from growing past its size.
      error_ = errno != 0 ? errno : EIO;
    }
    buffer_.clear();
  }
  int error() const { return error_; }

 private:
  std::FILE* file_;
  std::vector<uint8_t> buffer_;
  int error_ = 0;
};

TextStatus check_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit) {
    return std::unexpected(fmt::format("string length {} exceeds limit {}", text.size(), limit));
  }
  return {};
}

TextStatus check_vector(std::size_t count) {
  if (count > kBankMaxVector) {
    return std::unexpected(fmt::format("vector length {} exceeds limit {}", count, kBankMaxVector));
  }
  return {};
}

// The count goes in before the samples, so callers must know it beforehand and have held it to
// kBankMaxSamples.
void write_header(BankWriter& out, std::size_t count) {
  out.bytes(kBankMagic.data(), kBankMagic.size());
  out.u32(static_cast<uint32_t>(count));
}

// A broken limit is returned, but a failed disk write only shows in out.error(), which the caller
// has to check. A limit broken midway leaves the fields before it in the output, so the caller
// must drop the file.
TextStatus write_sample(BankWriter& out, const TrainingSample& s) {
  auto text = [&](std::string_view t, std::size_t limit) -> TextStatus {
    if (auto ok = check_text(t, limit); !ok) return ok;
    out.u32(static_cast<uint32_t>(t.size()));
    out.bytes(t.data(), t.size());
    return {};
  };
  auto list = [&](std::span<const float> values) -> TextStatus {
    if (auto ok = check_vector(values.size()); !ok) return ok;
    out.u32(static_cast<uint32_t>(values.size()));
    out.floats(values);
    return {};
  };
  if (auto ok = text(s.key, kBankMaxKeyBytes); !ok) return ok;
  if (auto ok = list(s.features); !ok) return ok;
  if (auto ok = list(s.vision_embedding); !ok) return ok;
  if (auto ok = text(s.vision_encoder_sha256, kBankMaxDigestBytes); !ok) return ok;
  // The byte tells the reader whether values follow. Their number is not written, because the
  // reader takes it from the size of the container.
  out.u8(s.stage3_base ? 1 : 0);
  if (s.stage3_base) out.floats(*s.stage3_base);
  if (auto ok = text(s.stage3_model_sha256, kBankMaxDigestBytes); !ok) return ok;
  out.floats(s.targets);
  out.floats(s.hsl);
  out.u8(s.has_raw_wb ? 1 : 0);
  out.u64(s.trained_unix);
  return {};
}

TextStatus write_samples(BankWriter& out, std::span<const TrainingSample> samples) {
  write_header(out, samples.size());
  for (const TrainingSample& s : samples) {
    if (auto ok = write_sample(out, s); !ok) return ok;
    if (out.error() != 0) break;
  }
  out.flush();
  if (out.error() != 0) return std::unexpected(cause_of(out.error()));
  return {};
}

// Little-endian input through an 8 KiB buffer.
class BankReader {
 public:
  explicit BankReader(std::FILE* file) : file_(file) {}

  // Fills `n` bytes; the error text is the cause alone. The whole read stops at the bank's
  // size cap, also when the file grows while it is read.
  TextStatus bytes(void* data, std::size_t n) {
    // Counts the request before any byte is copied, so a read that would cross the cap fails
    // whole, even if its bytes are buffered already.
    consumed_ += n;
    if (consumed_ > kBankMaxBytes) return std::unexpected(bank_too_large());
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
      // A request may span buffers: with 5 bytes left, one for 12 copies 5, refills and copies 7.
      // A short fread is fine; only one that returns nothing is an error or the end of the file.
      if (pos_ == end_) {
        end_ = std::fread(buffer_, 1, kBufferBytes, file_);
        pos_ = 0;
        if (end_ == 0) {
          if (std::ferror(file_)) return std::unexpected(cause_of(errno != 0 ? errno : EIO));
          return std::unexpected(std::string(kShortRead));
        }
      }
      const std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(p, buffer_ + pos_, take);
      p += take;
      pos_ += take;
      n -= take;
    }
    return {};
  }
  std::expected<uint8_t, std::string> u8() {
    uint8_t v = 0;
    if (auto ok = bytes(&v, 1); !ok) return std::unexpected(ok.error());
    return v;
  }
  std::expected<uint32_t, std::string> u32() {
    uint8_t b[4];
    if (auto ok = bytes(b, 4); !ok) return std::unexpected(ok.error());
    // Each byte is widened first; shifted as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  std::expected<uint64_t, std::string> u64() {
    auto lo = u32();
    if (!lo) return std::unexpected(lo.error());
    auto hi = u32();
    if (!hi) return std::unexpected(hi.error());
    return uint64_t{*lo} | uint64_t{*hi} << 32;
  }
  TextStatus floats(std::span<float> out) {
    for (float& v : out) {
      auto bits = u32();
      if (!bits) return std::unexpected(bits.error());
      v = std::bit_cast<float>(*bits);
    }
    return {};
  }
  TextStatus text(std::string& out, std::size_t limit) {
    auto length = u32();
    if (!length) return std::unexpected(length.error());
    // Checked before the resize, so a damaged length cannot ask for up to 4 GiB of memory.
    if (*length > limit) {
      return std::unexpected(fmt::format("string length {} exceeds limit {}", *length, limit));
    }
    out.resize(*length);
    if (auto ok = bytes(out.data(), out.size()); !ok) return ok;
    if (auto fault = utf8_error(out)) return std::unexpected(*fault);
    return {};
  }
  TextStatus list(std::vector<float>& out) {
    auto count = u32();
    if (!count) return std::unexpected(count.error());
    if (auto ok = check_vector(*count); !ok) return ok;
    out.resize(*count);
    return floats(out);
  }

 private:
  std::FILE* file_;
  uint8_t buffer_[kBufferBytes];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

// Drops the result of fclose, so code that writes releases the pointer and closes the file itself
// to see a late error.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The bank at `path` opened for reading, refused above the size cap before any byte is read.
std::expected<File, std::string> open_bank(const fs::path& path) {
  auto opened = trevanoke::base::open_regular_file(path, kBankMaxBytes);
  if (!opened) {
    if (opened.error().kind == trevanoke::base::ErrorKind::kTooLarge) {
      return std::unexpected(
          fmt::format("could not open bank {}: {}", display_path(path), bank_too_large()));
    }
    return std::unexpected(
        fmt::format("could not open bank {}: {}", display_path(path), opened.error().message));
  }
  // The stream needs a descriptor of its own, since fclose closes it and must not take the one
  // `opened` holds.
  const int fd = ::dup(opened->fd());
  File file(fd < 0 ? nullptr : ::fdopen(fd, "rb"));
  if (!file) {
    // Saved before close, which may overwrite errno. A failed fdopen leaves fd open, so it is
    // closed by hand.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(
        fmt::format("could not open bank {}: {}", display_path(path), cause_of(error)));
  }
  return file;
}

// The magic and the sample count.
std::expected<uint32_t, std::string> read_header(BankReader& in, const fs::path& path) {
  char magic[8];
  if (auto ok = in.bytes(magic, sizeof magic); !ok) {
    return std::unexpected(
        fmt::format("could not read bank header {}: {}", display_path(path), ok.error()));
  }
  if (std::string_view(magic, sizeof magic) != kBankMagic) {
    return std::unexpected(fmt::format("unsupported sample bank header in {}", display_path(path)));
  }
  auto count = in.u32();
  if (!count) return std::unexpected(count.error());
  if (*count > kBankMaxSamples) {
    return std::unexpected(fmt::format("sample bank {} declares invalid sample count ({})",
                                       display_path(path), *count));
  }
  return *count;
}

// Sets each field of s on success, so a caller may pass the same object again and again. After a
// failure s is filled in part and the reader stands mid-sample, so the caller has to give up the
// read.
TextStatus read_sample(BankReader& in, const fs::path& path, TrainingSample& s) {
  if (auto ok = in.text(s.key, kBankMaxKeyBytes); !ok) return ok;
  if (auto ok = in.list(s.features); !ok) return ok;
  if (auto ok = in.list(s.vision_embedding); !ok) return ok;
  if (auto ok = in.text(s.vision_encoder_sha256, kBankMaxDigestBytes); !ok) return ok;
  auto stage3 = in.u8();
  if (!stage3) return std::unexpected(stage3.error());
  if (*stage3 > 1) {
    return std::unexpected(fmt::format("corrupted sample bank {}: invalid stage3 flag {}",
                                       display_path(path), *stage3));
  }
  if (*stage3 == 1) {
    s.stage3_base.emplace();
    if (auto ok = in.floats(*s.stage3_base); !ok) return ok;
  } else {
    // Needed when s is reused: otherwise the values of the sample before would stay.
    s.stage3_base.reset();
  }
  if (auto ok = in.text(s.stage3_model_sha256, kBankMaxDigestBytes); !ok) return ok;
  if (auto ok = in.floats(s.targets); !ok) return ok;
  if (auto ok = in.floats(s.hsl); !ok) return ok;
  auto raw_wb = in.u8();
  if (!raw_wb) return std::unexpected(raw_wb.error());
  if (*raw_wb > 1) {
    return std::unexpected(fmt::format("corrupted sample bank {}: invalid raw_wb flag {}",
                                       display_path(path), *raw_wb));
  }
  s.has_raw_wb = *raw_wb == 1;
  auto trained = in.u64();
  if (!trained) return std::unexpected(trained.error());
  s.trained_unix = *trained;
  return {};
}

// The magic and the count.
constexpr std::uint64_t kBankHeaderBytes = kBankMagic.size() + 4;

// The bytes write_sample writes for the sample.
std::uint64_t sample_bytes(const TrainingSample& s) {
  // Four bytes go before each text and list, one for each flag and eight for the time. A sample
  // with empty texts and lists and no stage3_base takes 30 bytes plus 4 for each value in targets
  // and hsl; a 10-byte key and 100 features add 410.
  return 4 + s.key.size() + 4 + 4 * std::uint64_t{s.features.size()} + 4 +
         4 * std::uint64_t{s.vision_embedding.size()} + 4 + s.vision_encoder_sha256.size() + 1 +
         (s.stage3_base ? 4 * s.stage3_base->size() : 0) + 4 + s.stage3_model_sha256.size() +
         4 * s.targets.size() + 4 * s.hsl.size() + 1 + 8;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const trevanoke::base::Utf8Step step = trevanoke::base::decode_utf8(bytes, pos);
    if (!step.valid) {
      const auto lead = static_cast<uint8_t>(bytes[pos]);
      // A lead byte of 0xC2 to 0xF4 can start a longer sequence, so at the end of the text it
      // counts as cut off. A lone 0x80 there is invalid, since it cannot start one.
      if (pos + step.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
      }
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, pos);
    }
    pos += step.length;
  }
  return std::nullopt;
}

// The checks on count and size come before anything is created, and an old bank at path stays as
// it is until the rename, so a failure on the way does not cost the samples already stored.
TextStatus write_sample_bank(const fs::path& path, std::span<const TrainingSample> samples,
                             std::uint64_t max_bytes) {
  if (samples.size() > kBankMaxSamples) {
    return std::unexpected(fmt::format("refusing to write sample bank with {} samples (max {})",
                                       samples.size(), kBankMaxSamples));
  }
  if (const std::uint64_t bytes = sample_bank_bytes(samples); bytes > max_bytes) {
    return std::unexpected(
        fmt::format("refusing to write sample bank of {} bytes (max {})", bytes, max_bytes));
  }
  if (!path.parent_path().empty()) {
    if (auto ok = create_folder(path.parent_path()); !ok) return ok;
  }
  const fs::path temporary = next_atomic_temp_path(path);
  File file(std::fopen(temporary.c_str(), "wb"));
  if (!file) {
    return std::unexpected(
        fmt::format("could not create {}: {}", display_path(temporary), cause_of(errno)));
  }
  BankWriter out(file.get());
  TextStatus written = write_samples(out, samples);
  // fclose writes out what stdio still holds, so a full disk may show only here. The pointer is
  // released first because the stream is gone even when fclose fails, and the deleter must not
  // close it twice.
  if (written && std::fclose(file.release()) != 0) written = std::unexpected(cause_of(errno));
  if (!written) {
    file.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return written;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(
        fmt::format("could not replace {}: {}", display_path(path), ec.message()));
  }
  return {};
}

std::expected<std::vector<TrainingSample>, std::string> read_sample_bank(const fs::path& path) {
  auto file = open_bank(path);
  if (!file) return std::unexpected(file.error());
  auto in = std::make_unique<BankReader>(file->get());
  auto count = read_header(*in, path);
  if (!count) return std::unexpected(count.error());
  std::vector<TrainingSample> samples;
  // The declared count is not taken at its word: the first reservation stops at 4096, and the
  // vector grows as samples are really read.
  samples.reserve(std::min<std::size_t>(*count, 4096));
  for (uint32_t i = 0; i < *count; ++i) {
    TrainingSample s;
    if (auto ok = read_sample(*in, path, s); !ok) return std::unexpected(ok.error());
    samples.push_back(std::move(s));
  }
  return samples;
}

std::uint64_t sample_bank_bytes(std::span<const TrainingSample> samples) {
  std::uint64_t total = kBankHeaderBytes;
  for (const TrainingSample& s : samples) total += sample_bytes(s);
  return total;
}

// Picks samples by ascending trained_unix until both the size and the count fit, and returns how
// many were left out. Three samples of 100 bytes with times 30, 10 and 20 take 312 bytes with the
// 12-byte header; under a limit of 250 the one at 10 goes, which brings the total to 212.
std::size_t leave_out_oldest_samples(std::vector<TrainingSample>& samples,
                                     std::uint64_t max_bytes) {
  std::uint64_t bytes = sample_bank_bytes(samples);
  if (bytes <= max_bytes && samples.size() <= kBankMaxSamples) return 0;
  std::vector<std::size_t> by_age(samples.size());
  for (std::size_t i = 0; i < by_age.size(); ++i) by_age[i] = i;
  // Stable, so among samples of equal time the one earlier in the list goes first.
  std::stable_sort(by_age.begin(), by_age.end(), [&](std::size_t a, std::size_t b) {
    return samples[a].trained_unix < samples[b].trained_unix;
  });
  std::vector<bool> left_out(samples.size(), false);
  std::size_t kept = samples.size();
  for (std::size_t i : by_age) {
    if (bytes <= max_bytes && kept <= kBankMaxSamples) break;
    bytes -= sample_bytes(samples[i]);
    left_out[i] = true;
    --kept;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!left_out[i]) samples[next++] = std::move(samples[i]);
  }
  samples.resize(next);
  return left_out.size() - next;
}

// Decodes and encodes each sample instead of copying bytes, so a bank that read_sample refuses is
// not staged. One sample is in memory at a time. The returned path is a closed, complete file that
// the caller must move or delete.
std::expected<fs::path, std::string> stage_sample_bank_copy(const fs::path& from,
                                                            const fs::path& to) {
  auto source = open_bank(from);
  if (!source) return std::unexpected(source.error());
  auto in = std::make_unique<BankReader>(source->get());
  auto count = read_header(*in, from);
  if (!count) return std::unexpected(count.error());
  if (!to.parent_path().empty()) {
    if (auto ok = create_folder(to.parent_path()); !ok) return std::unexpected(ok.error());
  }
  const fs::path temporary = next_atomic_temp_path(to);
  File file(std::fopen(temporary.c_str(), "wb"));
  if (!file) {
    return std::unexpected(
        fmt::format("could not create {}: {}", display_path(temporary), cause_of(errno)));
  }
  // The error text is built before this runs, so closing and removing cannot disturb errno. After
  // release() the reset does nothing.
  auto fail = [&](std::string error) -> std::expected<fs::path, std::string> {
    file.reset();
    remove_quietly(temporary);
    return std::unexpected(std::move(error));
  };
  BankWriter out(file.get());
  write_header(out, *count);
  TrainingSample s;
  for (uint32_t i = 0; i < *count && out.error() == 0; ++i) {
    if (auto ok = read_sample(*in, from, s); !ok) return fail(ok.error());
    if (auto ok = write_sample(out, s); !ok) return fail(ok.error());
  }
  out.flush();
  if (out.error() != 0) return fail(cause_of(out.error()));
  if (std::fclose(file.release()) != 0) return fail(cause_of(errno));
  return temporary;
}

// Reads the header alone, so a count says nothing about whether the samples behind it are
// readable. A missing file, a short one, a wrong magic and a count over the maximum all give
// nullopt.
std::optional<uint32_t> read_bank_header_count(const fs::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  // Without a buffer stdio need not fetch a whole block for these 12 bytes. setvbuf has to come
  // before the first read.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  uint8_t header[12];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(header), 8) != kBankMagic) return std::nullopt;
  const uint32_t count = uint32_t{header[8]} | uint32_t{header[9]} << 8 |
                         uint32_t{header[10]} << 16 | uint32_t{header[11]} << 24;
  if (count > kBankMaxSamples) return std::nullopt;
  return count;
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  // Read in blocks: a companion network may be far larger than is worth holding in memory.
  auto opened = trevanoke::base::open_regular_file(path, UINT64_MAX);
  if (!opened) {
    return std::unexpected(
        fmt::format("could not read {}: {}", display_path(path), opened.error().message));
  }
  trevanoke::base::Digester digester(trevanoke::base::DigestAlgorithm::kSha256);
  std::vector<uint8_t> block(1 << 20);
  for (;;) {
    auto n = opened->read_some(block);
    if (!n) {
      return std::unexpected(
          fmt::format("could not read {}: {}", display_path(path), n.error().message));
    }
    if (*n == 0) break;
    // Hashes only the n bytes just read; after a short read the rest of the block is left from the
    // round before.
    digester.update(std::span<const uint8_t>(block.data(), *n));
  }
  return trevanoke::base::to_hex(digester.finish());
}

TextStatus verify_file_sha256(const fs::path& path, std::string_view expected) {
  const std::string wanted = trevanoke::base::ascii_lowercase(trevanoke::base::trim(expected));
  // A blank digest means there is nothing to compare: the file is not even opened, so a missing
  // one passes.
  if (wanted.empty()) return {};
  auto actual = file_sha256_hex(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != wanted) {
    return std::unexpected(fmt::format("SHA-256 mismatch for {}: expected {}, got {}",
                                       display_path(path), wanted, *actual));
  }
  return {};
}

}  // namespace pelquora::ai_adjust
