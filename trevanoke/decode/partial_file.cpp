#include "trevanoke/decode/partial_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raw_access.h"

namespace trevanoke::decode {

namespace {

constexpr uint64_t kHead = 512 * 1024;
constexpr uint64_t kTail = 64 * 1024;
constexpr uint64_t kMergeGap = 64 * 1024;
constexpr uint64_t kMaxPlannerRange = 1024 * 1024;
constexpr int kMaxPasses = 8;
constexpr std::size_t kMaxPreviews = 16;
constexpr uint64_t kPreviewStep = 64 * 1024;
constexpr uint64_t kMaxPreviewHead = 524'287;

uint64_t saturating_end(uint64_t offset, uint64_t length) {
  return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

}  // namespace

raw::RawError raw_string_error(std::string_view text) {
  return raw::RawError::corrupt(std::string(text));
}

namespace {

// Buffers kept for the next partial read: the thumbnail workers read one file after another,
// and a fresh mapping costs a page fault for every page read, a cleared heap buffer the
// clearing of the whole file. A kept buffer is cleared only where it was written.
constexpr std::size_t kKeptBuffers = 16;
// Mappings are made in steps of 16 MiB so that files of similar sizes share them.
constexpr uint64_t kMappingStep = uint64_t{16} << 20;
// A buffer that held more than this (a DNG's tiles, say) is given back to the system instead.
constexpr uint64_t kMaxKeptWritten = uint64_t{4} << 20;

struct BufferPool {
  std::mutex mutex;
  // (data, capacity) of the kept mappings, all zero.
  std::vector<std::pair<uint8_t*, uint64_t>> kept;
};

BufferPool& buffer_pool() {
  // Never destroyed: buffers may come back while the process exits.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

}  // namespace

std::optional<PartialRawFile> PartialRawFile::create(int fd, uint64_t length) {
  if (length == 0) return PartialRawFile(fd, Mapping{}, 0);
  if (length > static_cast<uint64_t>(PTRDIFF_MAX) - kMappingStep) return std::nullopt;
  BufferPool& pool = buffer_pool();
  {
    std::lock_guard lock(pool.mutex);
    auto best = pool.kept.end();
    for (auto it = pool.kept.begin(); it != pool.kept.end(); ++it) {
      if (it->second >= length && (best == pool.kept.end() || it->second < best->second)) best = it;
    }
    if (best != pool.kept.end()) {
      const Mapping m{best->first, best->second};
      pool.kept.erase(best);
      return PartialRawFile(fd, m, length);
    }
  }
  const uint64_t capacity = (length + kMappingStep - 1) / kMappingStep * kMappingStep;
  // Private anonymous pages read as zero until written; no swap is reserved for the pages a
  // read never fills.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(capacity), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return std::nullopt;
  return PartialRawFile(fd, Mapping{static_cast<uint8_t*>(map), capacity}, length);
}

PartialRawFile::PartialRawFile(PartialRawFile&& other) noexcept
    : fd_(other.fd_),
      buffer_(std::exchange(other.buffer_, Mapping{})),
      length_(std::exchange(other.length_, 0)),
      spoiled_(std::exchange(other.spoiled_, {})),
      loaded_(std::exchange(other.loaded_, {})),
      bytes_read_(other.bytes_read_) {}

PartialRawFile& PartialRawFile::operator=(PartialRawFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    buffer_ = std::exchange(other.buffer_, Mapping{});
    length_ = std::exchange(other.length_, 0);
    spoiled_ = std::exchange(other.spoiled_, {});
    loaded_ = std::exchange(other.loaded_, {});
    bytes_read_ = other.bytes_read_;
  }
  return *this;
}

PartialRawFile::~PartialRawFile() {
  release();
}

void PartialRawFile::release() {
  const Mapping m = std::exchange(buffer_, Mapping{});
  length_ = 0;
  if (m.data == nullptr) return;
  uint64_t written = 0;
  for (const auto& [a, b] : loaded_) written += b - a;
  for (const auto& [a, b] : spoiled_) written += b - a;
  bool keep = written <= kMaxKeptWritten;
  if (keep) {
    // Cleared where it was written, the buffer is all zero again.
    for (const auto& [a, b] : loaded_) std::memset(m.data + a, 0, b - a);
    for (const auto& [a, b] : spoiled_) std::memset(m.data + a, 0, b - a);
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mutex);
    keep = pool.kept.size() < kKeptBuffers;
    if (keep) pool.kept.emplace_back(m.data, m.capacity);
  }
  if (!keep) ::munmap(m.data, static_cast<std::size_t>(m.capacity));
  loaded_.clear();
  spoiled_.clear();
}

std::vector<std::pair<uint64_t, uint64_t>> PartialRawFile::missing_byte_ranges(uint64_t start,
                                                                               uint64_t end) const {
  end = std::min<uint64_t>(end, length());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t at = start;
  for (const auto& [a, b] : loaded_) {
    if (at >= end) break;
    if (b <= at) continue;
    if (a >= end) break;
    if (a > at) out.emplace_back(at, a);
    at = std::max(at, b);
  }
  if (at < end) out.emplace_back(at, end);
  return out;
}

namespace {

// Sorted (start, end) ranges with the ones that touch or overlap merged.
std::vector<std::pair<uint64_t, uint64_t>> merged_spans(
    std::vector<std::pair<uint64_t, uint64_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : spans) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace

bool PartialRawFile::read_span(uint64_t a, uint64_t b) {
  uint64_t done = 0;
  while (done < b - a) {
    const ssize_t n =
        ::pread(fd_, buffer_.data + a + done, b - a - done, static_cast<off_t>(a + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Whatever this read wrote is cleared when the buffer goes back.
      spoiled_.emplace_back(a, b);
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  bytes_read_ += b - a;
  return true;
}

bool PartialRawFile::read_missing_ranges(uint64_t offset, uint64_t count) {
  return read_ranges({{offset, count}});
}

bool PartialRawFile::read_ranges(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> asked;  // (start, end) within the file
  asked.reserve(ranges.size());
  for (const auto& [offset, count] : ranges) {
    const uint64_t end = std::min<uint64_t>(saturating_end(offset, count), length());
    const uint64_t start = std::min(offset, end);
    if (start < end) asked.emplace_back(start, end);
  }
  if (asked.empty()) return true;
  asked = merged_spans(std::move(asked));
  for (const auto& [start, end] : asked) {
    // The loaded ranges that end at or after start, up to the first that starts after end:
    // the gaps between them are read, and they become one range with the asked one.
    auto first = std::lower_bound(loaded_.begin(), loaded_.end(), start,
                                  [](const auto& r, uint64_t at) { return r.second < at; });
    auto last = first;
    uint64_t at = start;
    bool read = true;
    for (; read && last != loaded_.end() && last->first <= end; ++last) {
      if (last->first > at) read = read_span(at, last->first);
      at = std::max(at, last->second);
    }
    if (read && at < end) read = read_span(at, end);
    if (!read) {
      // The gaps read before the failure are not loaded either.
      spoiled_.emplace_back(start, end);
      return false;
    }
    const std::pair<uint64_t, uint64_t> joined{
        first == last ? start : std::min(start, first->first),
        first == last ? end : std::max(end, std::prev(last)->second)};
    first = loaded_.erase(first, last);
    loaded_.insert(first, joined);
  }
  return true;
}

bool PartialRawFile::load_metadata_ranges(const MetadataPlanner& planner) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    auto asked = planner(bytes());
    if (!asked) return false;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& [offset, len] : *asked) {
      if (!missing_byte_ranges(offset, saturating_end(offset, len)).empty())
        kept.emplace_back(offset, len);
    }
    if (kept.empty()) return true;
    for (const auto& r : kept) {
      if (r.second > kMaxPlannerRange) return false;
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;  // (start, end)
    for (const auto& [offset, len] : kept) {
      const uint64_t end = saturating_end(offset, len);
      if (!merged.empty() && offset <= saturating_end(merged.back().second, kMergeGap)) {
        merged.back().second = std::max(merged.back().second, end);
      } else {
        merged.emplace_back(offset, end);
      }
    }
    for (const auto& [a, b] : merged) {
      if (!read_missing_ranges(a, b - a)) return false;
    }
  }
  return false;
}

bool plan_reads_partially(raw::DecodePlan plan) {
  const std::string_view name = raw::decode_plan_name(plan);
  for (std::string_view prefix :
       {"dng-", "rw2-", "arw-", "nef-", "raf-", "cr3-", "orf-", "pef-", "srw-"}) {
    if (name.starts_with(prefix)) return true;
  }
  return plan == raw::DecodePlan::kCr2Ljpeg || plan == raw::DecodePlan::kCr2Sraw ||
         plan == raw::DecodePlan::kCrw;
}

bool load_raw_head(PartialRawFile& file, const MetadataPlanner& planner) {
  const uint64_t len = file.length();
  return file.read_missing_ranges(0, kHead) &&
         file.read_missing_ranges(len > kTail ? len - kTail : 0, kTail) &&
         file.load_metadata_ranges(planner);
}

std::optional<raw::RawInfo> partial_raw_metadata(PartialRawFile& file,
                                                 const MetadataPlanner& planner) {
  const uint64_t len = file.length();
  if (!load_raw_head(file, planner)) return std::nullopt;
  auto first = parse_raw_info(file.bytes());
  if (!first || !plan_reads_partially(first->plan)) return std::nullopt;
  if (first->previews.size() > kMaxPreviews) return std::nullopt;
  for (const raw::EmbeddedPreview& p : first->previews) {
    uint64_t loaded = std::min(p.length, kPreviewStep);
    if (!file.read_missing_ranges(p.offset, loaded)) return std::nullopt;
    if (saturating_end(p.offset, 3) > len) continue;
    const base::ByteView head(file.bytes().data() + p.offset,
                              std::min<uint64_t>(p.length, len - p.offset));
    if (!is_jpeg_stream(head)) continue;
    while (!jpeg_frame_size(file.bytes(), p.offset, loaded)) {
      if (loaded >= p.length) break;
      if (loaded > kMaxPreviewHead) return std::nullopt;
      const uint64_t step = std::min(p.length - loaded, kPreviewStep);
      if (!file.read_missing_ranges(p.offset + loaded, step)) return std::nullopt;
      loaded += step;
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> snapshot;
  for (const auto& p : first->previews) snapshot.emplace_back(p.offset, p.length);
  auto second = parse_raw_info(file.bytes());
  if (!second || !plan_reads_partially(second->plan)) return std::nullopt;
  if (second->previews.size() != snapshot.size()) return std::nullopt;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (second->previews[i].offset != snapshot[i].first ||
        second->previews[i].length != snapshot[i].second) {
      return std::nullopt;
    }
  }
  return std::move(*second);
}

}  // namespace trevanoke::decode
