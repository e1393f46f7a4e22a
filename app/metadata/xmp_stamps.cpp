#include "app/metadata/xmp_stamps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "app/metadata/photo_packets.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/interop/xmp_document.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace interop = trevanoke::interop;

namespace {

// The presence, length and time of a file; a file whose facts cannot be read is there, with a
// length no file has.
XmpFileStamp stat_stamp(const fs::path& path, bool& regular) {
  regular = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return XmpFileStamp{.present = true, .size = std::numeric_limits<uint64_t>::max()};
  }
  regular = S_ISREG(st.st_mode);
  XmpFileStamp s;
  s.present = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

void digest_sidecar(const fs::path& sidecar, XmpFileStamp& s) {
  if (s.size > interop::kMaxXmpPacketBytes) return;
  auto text = trevanoke::base::read_regular_file_if_present(sidecar, interop::kMaxXmpPacketBytes);
  if (text && *text) {
    s.digest = trevanoke::base::sha256(**text);
    s.digested = true;
  }
}

}  // namespace

XmpFileStamp sidecar_stamp(const fs::path& sidecar) {
  bool regular = false;
  XmpFileStamp s = stat_stamp(sidecar, regular);
  if (regular) digest_sidecar(sidecar, s);
  return s;
}

XmpStamps read_xmp_stamps(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                          const fs::path& sidecar) {
  XmpStamps out;
  out.sidecar = sidecar_stamp(sidecar);
  if (has_dng_extension(path)) {
    bool regular = false;
    out.dng = stat_stamp(path, regular);
    if (regular) {
      if (auto packet = read_dng_embedded_xmp(engine, path, is_raw); packet && *packet) {
        out.dng.digest = trevanoke::base::sha256(**packet);
        out.dng.digested = true;
      }
    }
  }
  return out;
}

bool stamp_agrees(const XmpFileStamp& known, const XmpFileStamp& now) {
  if (now.present != known.present || now.size != known.size) return false;
  if (!now.present) return true;
  // The bytes decide where both were read: a file touched or copied back with the same bytes is
  // the same file. One too large to read is known by its time alone.
  if (known.digested || now.digested)
    return known.digested == now.digested && known.digest == now.digest;
  return known.mtime_ns == now.mtime_ns;
}

bool stamps_agree(const XmpStamps& known, const XmpStamps& now) {
  return stamp_agrees(known.sidecar, now.sidecar) && stamp_agrees(known.dng, now.dng);
}

bool sidecar_unchanged(const XmpFileStamp& known, const fs::path& sidecar) {
  bool regular = false;
  XmpFileStamp now = stat_stamp(sidecar, regular);
  if (now.present != known.present || now.size != known.size) return false;
  if (!now.present) return true;
  if (regular) digest_sidecar(sidecar, now);
  return stamp_agrees(known, now);
}

}  // namespace pelquora::app::metadata
