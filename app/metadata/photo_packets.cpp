#include "app/metadata/photo_packets.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <expected>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "app/library/library_services.h"
#include "app/metadata/dng_xmp.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/embedded_xmp.h"
#include "trevanoke/interop/xmp_document.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace interop = trevanoke::interop;

namespace {

// The sidecar's bytes; none when there is no file; the reason when there is one that cannot be
// read.
std::expected<std::optional<std::string>, std::string> read_sidecar_bytes(const fs::path& p) {
  // Opened once and checked there: a FIFO put in its place is refused without waiting on it.
  auto read = trevanoke::base::read_regular_file_if_present(p, interop::kMaxXmpPacketBytes);
  if (read) return std::move(*read);
  const std::string name = path_text(p);
  switch (read.error().kind) {
    case trevanoke::base::ErrorKind::kInvalid:
      return std::unexpected("XMP sidecar " + name + " is not a file");
    case trevanoke::base::ErrorKind::kTooLarge:
      return std::unexpected("XMP sidecar " + name + " is larger than the " +
                             std::to_string(interop::kMaxXmpPacketBytes) +
                             "-byte limit of XMP this application reads");
    default:
      return std::unexpected("could not read XMP sidecar " + name + ": " + read.error().message);
  }
}

// The sidecar is newer than the embedded packet.
bool sidecar_is_newer(const fs::path& photo, const fs::path& sidecar, const std::string& embedded,
                      const std::string& side) {
  const auto embedded_date = xmp_metadata_date(embedded);
  const auto sidecar_date = xmp_metadata_date(side);
  if (embedded_date && sidecar_date) return *embedded_date < *sidecar_date;
  if (sidecar_date) return true;
  if (embedded_date) return false;
  std::error_code a, b;
  const auto photo_time = fs::last_write_time(photo, a);
  const auto sidecar_time = fs::last_write_time(sidecar, b);
  return !a && !b && photo_time < sidecar_time;
}

// The XMP files of a folder by their lower-case names (the first in byte order of names that
// differ only in letter case), listed once and kept while the folder's modification time stays
// the same: a scan of thousands of photos without sidecars lists the folder once, not once a
// photo. A few folders are kept, the last used. (The exact name is looked for first, so the
// index only decides between spellings of another letter case.)
using NameIndex = std::map<std::string, std::string>;
std::shared_ptr<const NameIndex> sidecar_name_index(const fs::path& folder) {
  struct Entry {
    fs::path folder;
    struct timespec mtime {};
    std::shared_ptr<const NameIndex> names;
  };
  static std::mutex mutex;
  static std::deque<Entry> kept;
  constexpr std::size_t kFoldersKept = 8;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  {
    std::lock_guard lock(mutex);
    for (const Entry& e : kept) {
      if (e.folder == folder && e.mtime.tv_sec == st.st_mtim.tv_sec &&
          e.mtime.tv_nsec == st.st_mtim.tv_nsec) {
        return e.names;
      }
    }
  }
  struct timespec listed {};
  ::clock_gettime(CLOCK_REALTIME, &listed);
  auto names = std::make_shared<NameIndex>();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return nullptr;
  note_metadata_folder_listing();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().native();
    if (!trevanoke::base::is_valid_utf8(entry) || entry.size() < 4) continue;
    const std::string lower = trevanoke::base::ascii_lowercase(entry);
    if (!lower.ends_with(".xmp")) continue;
    auto [at, inserted] = names->emplace(lower, entry);
    if (!inserted && entry < at->second) at->second = entry;
  }
  // File systems stamp times from a coarse clock (a few milliseconds a tick): a change made in
  // the tick of the last one leaves the folder's time as it was. A listing begun well after the
  // folder's time holds every change of that time; a listing begun sooner is not kept.
  const int64_t after_ns =
      (static_cast<int64_t>(listed.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
      (listed.tv_nsec - st.st_mtim.tv_nsec);
  if (after_ns < 50'000'000) return names;
  std::lock_guard lock(mutex);
  std::erase_if(kept, [&](const Entry& e) { return e.folder == folder; });
  kept.push_front(Entry{folder, st.st_mtim, names});
  if (kept.size() > kFoldersKept) kept.pop_back();
  return names;
}

// The file name a sidecar's crs:RawFileName gives, without any folder; none when it names none.
std::optional<std::string> raw_file_name(std::string_view packet) {
  auto doc = interop::parse_xmp_packet(packet);
  if (!doc) return std::nullopt;
  const auto hit = interop::find_property(interop::top_level_descriptions(doc->root),
                                          interop::kNsCrs, "RawFileName");
  if (!hit) return std::nullopt;
  std::string name = interop::simple_value(*hit);
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

// Whether the folder of `dng` holds a raw photo of the DNG's name in another format (IMG_1.CR2
// beside IMG_1.DNG), whose sidecar the raw name IMG_1.xmp is.
bool raw_beside(const fs::path& dng) {
  const std::string stem = trevanoke::base::ascii_lowercase(dng.stem().native());
  std::error_code ec;
  fs::directory_iterator it(dng.parent_path().empty() ? fs::path(".") : dng.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (has_dng_extension(entry) ||
        trevanoke::base::ascii_lowercase(entry.stem().native()) != stem) {
      continue;
    }
    if (library::is_raw_photo_path(entry)) return true;
  }
  return false;
}

}  // namespace

bool sidecar_of_another_photo(const fs::path& dng, std::string_view sidecar) {
  if (auto named = raw_file_name(sidecar)) {
    return !trevanoke::base::equals_ignore_ascii_case(*named, dng.filename().native());
  }
  return raw_beside(dng);
}

bool has_dng_extension(const fs::path& path) {
  return trevanoke::base::equals_ignore_ascii_case(path.extension().native(), ".dng");
}

namespace {

std::atomic<uint64_t> g_folder_listings{0};

// The sidecar of one photo, with `index_of` giving the XMP names of the photo's folder.
template <typename IndexOf>
fs::path find_photo_sidecar_with(const fs::path& path, bool is_raw, IndexOf&& index_of) {
  fs::path fallback = path;
  if (is_raw) {
    fallback.replace_extension("xmp");
  } else {
    fallback += ".xmp";
  }
  const std::string name = path.filename().native();
  const fs::path parent = path.parent_path();
  if (parent.empty() || !trevanoke::base::is_valid_utf8(name)) return fallback;
  // The name itself, in its own letter case, is the first choice: it spares listing a folder of
  // thousands of photos for each one.
  std::error_code exact_ec;
  if (fs::is_regular_file(fallback, exact_ec)) return fallback;
  std::string stem = path.stem().native();
  if (!trevanoke::base::is_valid_utf8(stem)) stem = name;
  const std::shared_ptr<const NameIndex> index = index_of(parent);
  if (!index) return fallback;
  auto find = [&](const std::string& candidate) -> std::optional<fs::path> {
    auto it = index->find(trevanoke::base::ascii_lowercase(candidate));
    if (it == index->end()) return std::nullopt;
    std::error_code type_ec;
    if (!fs::is_regular_file(parent / it->second, type_ec)) return std::nullopt;
    return parent / it->second;
  };
  if (is_raw) {
    if (auto hit = find(stem + ".xmp")) return *hit;
  }
  if (auto hit = find(name + ".xmp")) return *hit;
  return fallback;
}

}  // namespace

void note_metadata_folder_listing() {
  g_folder_listings.fetch_add(1, std::memory_order_relaxed);
}

uint64_t metadata_folder_listings() {
  return g_folder_listings.load(std::memory_order_relaxed);
}

namespace {
thread_local const FoundSidecarScope* t_found_sidecar = nullptr;
}  // namespace

FoundSidecarScope::FoundSidecarScope(const fs::path& photo, bool is_raw, const fs::path& sidecar,
                                     DngMode dng_mode)
    : outer_(t_found_sidecar),
      photo_(photo),
      is_raw_(is_raw),
      sidecar_(sidecar),
      dng_mode_(dng_mode) {
  t_found_sidecar = this;
}

FoundSidecarScope::~FoundSidecarScope() {
  t_found_sidecar = outer_;
}

fs::path find_photo_sidecar(const fs::path& path, bool is_raw) {
  for (const FoundSidecarScope* s = t_found_sidecar; s != nullptr; s = s->outer_) {
    if (s->is_raw_ == is_raw && s->photo_ == path) return s->sidecar_;
  }
  return find_photo_sidecar_with(path, is_raw, sidecar_name_index);
}

constexpr std::string_view kDngModeFile = "dng-metadata-mode";

DngMode read_dng_mode_setting(const fs::path& data_dir) {
  if (data_dir.empty()) return DngMode::kEmbed;
  std::ifstream in(data_dir / kDngModeFile, std::ios::binary);
  std::string text(16, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return trevanoke::base::trim(text) == "sidecar" ? DngMode::kSidecar : DngMode::kEmbed;
}

std::expected<void, std::string> write_dng_mode_setting(const fs::path& data_dir, DngMode mode) {
  if (data_dir.empty()) return std::unexpected(std::string("The data folder is not set up."));
  const std::string_view text = mode == DngMode::kSidecar ? "sidecar\n" : "embed\n";
  if (auto s = trevanoke::base::write_file_atomic(data_dir / kDngModeFile, text); !s) {
    return std::unexpected("Could not save the DNG metadata setting: " + s.error().message);
  }
  return {};
}

DngMode reading_dng_mode(const fs::path& data_dir, const fs::path& photo, bool is_raw) {
  for (const FoundSidecarScope* s = t_found_sidecar; s != nullptr; s = s->outer_) {
    if (s->is_raw_ == is_raw && s->photo_ == photo) return s->dng_mode_;
  }
  return read_dng_mode_setting(data_dir);
}

bool photo_sidecar_present(const fs::path& path) {
  for (const bool is_raw : {false, true}) {
    std::error_code ec;
    // A link, a folder or a file that cannot be read counts: the name is not free for a sidecar.
    const auto type = fs::symlink_status(find_photo_sidecar(path, is_raw), ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::none) return true;
  }
  return false;
}

std::vector<fs::path> find_photo_sidecars(std::span<const SidecarQuery> photos) {
  std::map<fs::path, std::shared_ptr<const NameIndex>> listed;
  auto index_of = [&](const fs::path& folder) {
    auto [it, inserted] = listed.try_emplace(folder);
    if (inserted) it->second = sidecar_name_index(folder);
    return it->second;
  };
  std::vector<fs::path> out;
  out.reserve(photos.size());
  for (const SidecarQuery& q : photos)
    out.push_back(find_photo_sidecar_with(q.path, q.is_raw, index_of));
  return out;
}

LoadedXmp load_photo_xmp(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                         DngMode dng_mode) {
  return read_photo_xmp(engine, path, is_raw, find_photo_sidecar(path, is_raw), dng_mode).loaded;
}

PhotoXmpRead read_photo_xmp(const MetadataEngine& engine, const fs::path& path, bool is_raw,
                            const fs::path& sidecar_path, DngMode dng_mode) {
  PhotoXmpRead read;
  LoadedXmp& out = read.loaded;
  const bool dng = has_dng_extension(path);
  const bool dng_marks_in_file = dng && dng_mode == DngMode::kEmbed;
  std::optional<std::string> sidecar;
  XmpFileStamp& sidecar_stamp = read.stamps.sidecar;
  sidecar_stamp = file_stamp(sidecar_path);
  if (auto bytes = read_sidecar_bytes(sidecar_path); !bytes) {
    out.sidecar_unreadable = std::move(bytes.error());
  } else if (!*bytes) {
    sidecar_stamp = {};
  } else if ((*bytes)->empty()) {
    // An empty file holds nothing to keep: a sidecar without a packet, which a write fills.
    sidecar_stamp = bytes_stamp(sidecar_stamp, **bytes);
  } else {
    sidecar_stamp = bytes_stamp(sidecar_stamp, **bytes);
    // A file caught while another program rewrites it in place (cut short, half written) is
    // refused here, as any sidecar that is not well-formed XMP.
    if (auto readable = interop::check_xmp_packet(**bytes); !readable) {
      out.sidecar_unreadable =
          "XMP sidecar " + path_text(sidecar_path) + " cannot be read: " + readable.error().message;
    } else if (dng_marks_in_file && sidecar_of_another_photo(path, **bytes)) {
      // Another photo's sidecar is none of this DNG's: neither read nor watched for it.
      sidecar_stamp = {};
    } else {
      sidecar = std::move(**bytes);
    }
  }
  if (dng) read.stamps.dng = file_stamp(path);
  std::optional<std::string> embedded;
  std::string embedded_fault;
  if (auto packet = read_dng_embedded_xmp(engine, path, is_raw)) {
    embedded = std::move(*packet);
  } else {
    embedded_fault = std::move(packet.error());
  }
  out.embedded_read = embedded.has_value();
  if (dng && embedded) read.stamps.dng = packet_stamp(read.stamps.dng, *embedded);
  // Only a DNG's own packet is replaced by a write; another file's stays as it is.
  if (!embedded_fault.empty() && dng) {
    out.embedded_unreadable =
        "the XMP embedded in " + path_text(path) + " cannot be read: " + embedded_fault;
  }
  if (!dng) {
    out.primary = std::move(sidecar);
    out.secondary = std::move(embedded);
    out.sidecar_read = out.primary.has_value();
    return read;
  }
  if (sidecar && embedded) {
    out.sidecar_read = true;
    if (sidecar_is_newer(path, sidecar_path, *embedded, *sidecar)) {
      out.primary = std::move(sidecar);
      out.secondary = std::move(embedded);
    } else {
      out.primary = std::move(embedded);
      out.secondary = std::move(sidecar);
      out.sidecar_first = false;
    }
    return read;
  }
  out.sidecar_read = sidecar.has_value();
  out.sidecar_first = sidecar.has_value();
  out.primary = sidecar ? std::move(sidecar) : std::move(embedded);
  return read;
}

std::optional<std::string> extract_xmp_text(std::span<const uint8_t> bytes) {
  // A packet between its x:xmpmeta tags is there whatever its bytes: one that is not UTF-8 (a
  // stray Latin-1 byte) is refused by the XMP reader with the reason, not taken for no packet.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const std::size_t open = text.find("<x:xmpmeta"); open != std::string_view::npos) {
    constexpr std::string_view kClose = "</x:xmpmeta>";
    const std::size_t close = text.find(kClose, open);
    if (close != std::string_view::npos) {
      return std::string(text.substr(open, close + kClose.size() - open));
    }
  }
  return interop::extract_xmp_text(trevanoke::base::ByteView(bytes.data(), bytes.size()));
}

std::expected<std::optional<std::string>, std::string> read_dng_embedded_xmp(
    const MetadataEngine& engine, const fs::path& path, bool is_raw) {
  auto tiff = read_tiff_embedded_xmp(path);
  if (!tiff || *tiff) return tiff;
  return engine.find_embedded_xmp(path, is_raw);
}

std::optional<std::string> xmp_metadata_date(std::string_view packet) {
  auto doc = interop::parse_xmp_packet(packet);
  if (!doc) return std::nullopt;
  std::vector<const interop::XmlElement*> stack{&doc->root};
  // Pre-order over the tree: each Description in document order.
  while (!stack.empty()) {
    const interop::XmlElement* e = stack.back();
    stack.pop_back();
    if (e->local == "Description") {
      if (const auto* a = e->attribute(interop::kNsXmp, "MetadataDate")) {
        const std::string_view v = interop::trim_xmp_space(a->value);
        if (!v.empty()) return std::string(v);
      }
      if (const auto* d = interop::find_first_element(*e, interop::kNsXmp, "MetadataDate")) {
        if (!d->children.empty() && d->children.front().kind == interop::XmlNode::Kind::kText) {
          const std::string_view v = interop::trim_xmp_space(d->children.front().text);
          if (!v.empty()) return std::string(v);
        }
      }
    }
    for (auto it = e->elements.rbegin(); it != e->elements.rend(); ++it) stack.push_back(&*it);
  }
  return std::nullopt;
}

ShownFrame read_photo_size(const MetadataEngine& engine, const fs::path& path, bool is_raw) {
  ShownFrame frame;
  uint8_t turns = engine.read_exif_quarter_turns(path);
  auto shown = [&](uint32_t w, uint32_t h, uint8_t q) {
    frame.quarter_turns = q;
    frame.width = static_cast<float>((q & 1) ? h : w);
    frame.height = static_cast<float>((q & 1) ? w : h);
  };
  if (is_raw) {
    if (auto header = engine.read_raw_header(path); header && header->width && header->height) {
      uint8_t q = turns;
      if (header->orientation == 3) q = 2;
      if (header->orientation == 5) q = 3;
      if (header->orientation == 6) q = 1;
      shown(header->width, header->height, q);
      return frame;
    }
  }
  if (auto size = engine.read_image_size(path); size && size->first && size->second) {
    shown(size->first, size->second, turns);
    return frame;
  }
  frame.quarter_turns = turns;
  return frame;
}

}  // namespace pelquora::app::metadata
