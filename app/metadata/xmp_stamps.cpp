/*
 * Fingerprints the files that hold a photo's XMP, so that a later look can tell whether they
 * changed. A stamp starts with the size and time from stat and gains a SHA-256 digest when the
 * content can be read. For a sidecar the digest covers the whole file; for a DNG it covers the
 * embedded packet, while the size remains that of the file. Comparisons check presence and size
 * before digests.
 */
#include "app/metadata/xmp_stamps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>

#include "app/metadata/photo_packets.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/interop/xmp_document.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace interop = trevanoke::interop;

namespace {

// file_stamp, with whether the file is a regular one.
XmpFileStamp stat_stamp(const fs::path& path, bool& regular) {
  regular = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Just a missing file or folder counts as absent. Any other failure, such as a denied
    // permission, gives a present file of impossible size, so it cannot pass for one that is not
    // there.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return XmpFileStamp{.present = true, .size = std::numeric_limits<uint64_t>::max()};
  }
  regular = S_ISREG(st.st_mode);
  return file_stamp(st);
}

// The sidecar's stamp with its digest, when its bytes can be read; `s` as it is otherwise.
XmpFileStamp digest_sidecar(const fs::path& sidecar, const XmpFileStamp& s) {
  if (s.size > interop::kMaxXmpPacketBytes) return s;
  auto text = trevanoke::base::read_regular_file_if_present(sidecar, interop::kMaxXmpPacketBytes);
  // A failed read keeps the stamp without a digest; a file that vanished since the stat becomes
  // absent.
  if (!text) return s;
  if (!*text) return {};
  return bytes_stamp(s, **text);
}

// The DNG's stamp with the digest of its stored packet, when it has one that can be read.
XmpFileStamp digest_dng(const MetadataEngine& engine, const fs::path& dng, bool is_raw,
                        XmpFileStamp s) {
  if (auto packet = read_dng_embedded_xmp(engine, dng, is_raw); packet && *packet) {
    return packet_stamp(s, **packet);
  }
  return s;
}

}  // namespace

XmpFileStamp file_stamp(const fs::path& file) {
  bool regular = false;
  return stat_stamp(file, regular);
}

XmpFileStamp file_stamp(const struct stat& st) {
  return XmpFileStamp{
      .present = true,
      .size = static_cast<uint64_t>(st.st_size),
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The size comes from the bytes, not from `before`, so size and digest describe the same content
// even if the file changed after its stat.
XmpFileStamp bytes_stamp(const XmpFileStamp& before, std::string_view bytes) {
  XmpFileStamp s;
  s.present = true;
  s.size = bytes.size();
  s.mtime_ns = before.mtime_ns;
  return packet_stamp(s, bytes);
}

XmpFileStamp packet_stamp(XmpFileStamp file, std::string_view packet) {
  file.digest = trevanoke::base::sha256(packet);
  file.digested = true;
  return file;
}

XmpFileStamp sidecar_stamp(const fs::path& sidecar) {
  bool regular = false;
  const XmpFileStamp s = stat_stamp(sidecar, regular);
  // Anything but a regular file, such as a folder or a pipe, is stamped without being opened.
  return regular ? digest_sidecar(sidecar, s) : s;
}

XmpFileStamp dng_stamp(const MetadataEngine& engine, const fs::path& dng, bool is_raw) {
  bool regular = false;
  const XmpFileStamp s = stat_stamp(dng, regular);
  return regular ? digest_dng(engine, dng, is_raw, s) : s;
}

XmpStamps read_xmp_stamps(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                          const fs::path& sidecar) {
  XmpStamps out;
  out.sidecar = sidecar_stamp(sidecar);
  // For other photos `dng` stays at its default on both sides of a comparison, and so agrees.
  if (has_dng_extension(path)) out.dng = dng_stamp(engine, path, is_raw);
  return out;
}

// A digest on one side only is a disagreement, even with equal times: a file that could be read
// before and cannot be now counts as changed.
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

namespace {
std::function<void(const fs::path&)>& check_hook() {
  // One instance serves the setter and the check. No lock guards it, so set it while no check is
  // running on another thread.
  static std::function<void(const fs::path&)> hook;
  return hook;
}
}  // namespace

void set_sidecar_check_hook(std::function<void(const fs::path&)> hook) {
  check_hook() = std::move(hook);
}

bool sidecar_unchanged(const XmpFileStamp& known, const fs::path& sidecar) {
  // Runs before the stat, so a change the hook makes to the file is seen by this very check.
  if (check_hook()) check_hook()(sidecar);
  bool regular = false;
  XmpFileStamp now = stat_stamp(sidecar, regular);
  // Settles the cheap cases before any reading: a sidecar grown from 1200 to 1250 bytes is
  // rejected on size alone.
  if (now.present != known.present || now.size != known.size) return false;
  if (!now.present) return true;
  if (regular) now = digest_sidecar(sidecar, now);
  return stamp_agrees(known, now);
}

// Leaves the time out, as a copy may carry its own. Size and packet digest must match; where
// neither side has a digest, size alone decides.
bool dng_copy_agrees(const XmpFileStamp& known, const MetadataEngine& engine, const fs::path& copy,
                     bool is_raw) {
  bool regular = false;
  XmpFileStamp now = stat_stamp(copy, regular);
  if (!known.present || !regular || now.size != known.size) return false;
  now = digest_dng(engine, copy, is_raw, now);
  return now.digested == known.digested && (!now.digested || now.digest == known.digest);
}

}  // namespace pelquora::app::metadata
