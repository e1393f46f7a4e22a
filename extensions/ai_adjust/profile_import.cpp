/*
 * Imports a profile document together with the network and sample bank that lie beside it. The
 * document is parsed and given an id that is free in the store, and that id then names the
 * installed network, bank and document. The network is checked and copied first, the bank is
 * staged next to its final place, the profile is saved, and the staged bank is renamed into place
 * last. This order matters: a network or bank that fails its checks stops the import before a
 * profile is listed.
 */
#include "extensions/ai_adjust/profile_import.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "extensions/ai_adjust/sample_bank.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"

namespace pelquora::ai_adjust {

namespace {

namespace fs = std::filesystem;

// Follows symbolic links; a path whose status cannot be read counts as no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares whole path components, not characters: "/p/set2/m.onnx" is not inside "/p/set", because
// "set2" differs from "set". The folder itself does not count as inside. Both paths must come from
// resolve, since links and ".." are not interpreted here.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *f) return false;
  }
  return i != inner.end();
}

std::string model_too_large() {
  return fmt::format("the companion model is larger than {} bytes (512 MiB)",
                     kMaxCompanionModelBytes);
}

// Follows links and removes "." and ".." components. The path has to exist, otherwise this returns
// an error.
std::expected<fs::path, std::string> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec)
    return std::unexpected(fmt::format("could not resolve {}: {}", display_path(p), ec.message()));
  return out;
}

// Copies a regular file of at most `max_bytes`, refused before any byte is read when larger.
TextStatus copy_file_atomically(const fs::path& from, const fs::path& to, std::uint64_t max_bytes) {
  const fs::path temporary = next_atomic_temp_path(to);
  // Every form passed here takes three arguments in the order source, target, cause. The temporary
  // file is removed first; if it was not created yet, that removal does nothing.
  auto fail = [&](std::string_view form, std::string cause) -> TextStatus {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(
        fmt::format(fmt::runtime(form), display_path(from), display_path(to), cause));
  };
  {
    auto in = trevanoke::base::open_regular_file(from, max_bytes);
    if (!in) return fail("could not copy {} to {}: {}", in.error().message);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // One block of 1 MiB (1,048,576 bytes) is reused, so memory use does not grow with the size of
    // the file.
    std::vector<uint8_t> block(1 << 20);
    std::uint64_t copied = 0;
    while (out) {
      auto n = in->read_some(block);
      if (!n) return fail("could not copy {} to {}: {}", n.error().message);
      if (*n == 0) break;
      copied += *n;
      // A file that grows while it is copied stops at the cap too.
      if (copied > max_bytes) return fail("could not copy {} to {}: {}", model_too_large());
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(*n));
    }
    if (out) out.close();
    if (!out) {
      return fail("could not copy {} to {}: {}",
                  std::error_code(errno ? errno : EIO, std::generic_category()).message());
    }
  }
  // The inner scope has closed both files by now, so the rename gives the target name to a
  // finished copy.
  std::error_code ec;
  fs::rename(temporary, to, ec);
  if (ec) return fail("could not install {} to {}: {}", ec.message());
  return {};
}

}  // namespace

// Judges the text alone and does not touch the disk; links are dealt with by resolve and
// lies_inside during the import.
bool is_safe_companion_path(std::string_view relative) {
  const std::string_view trimmed = trevanoke::base::trim(relative);
  if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '\\') return false;
  // A drive prefix ("C:", "C:\x") or a network prefix of another system is refused too, since
  // profiles travel between systems.
  if (trimmed.size() >= 2 && trimmed[1] == ':') return false;
  // Splits at both kinds of slash, so "a\..\b" is refused on a system where the backslash is an
  // ordinary character. For "net/.." the first part ends at 3, the second starts at 4 and equals
  // "..". A name such as "..b" passes because whole parts are compared.
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = trimmed.size();
    if (trimmed.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<ImportedProfile, std::string> import_profile_file(const ProfileStore& store,
                                                                const fs::path& path) {
  auto parsed = parse_profile_json(path);
  if (!parsed) return std::unexpected(parsed.error());
  PelquoraProfile profile = std::move(*parsed);

  const fs::path profiles = store.root / "profiles";
  if (auto ok = create_folder(profiles); !ok) return std::unexpected(ok.error());
  // The id is settled before any file is installed, because the names of the network and the bank
  // are built from it.
  std::string base = slugify_profile_id(profile.id);
  if (base == kReservedProfileId) base = "imported-profile";
  auto id = unique_profile_id(store, base);
  if (!id) return std::unexpected(id.error());
  profile.id = *id;

  // A document given by bare file name has no parent path; its companions are then looked for in
  // the current folder.
  const fs::path source_folder =
      path.has_parent_path() && !path.parent_path().empty() ? path.parent_path() : fs::path(".");
  if (profile.stage3) {
    Stage3Model& stage3 = *profile.stage3;
    const std::string_view relative = trevanoke::base::trim(stage3.onnx_model);
    if (!is_safe_companion_path(relative)) {
      return std::unexpected(fmt::format("unsafe Stage 3 model path `{}` in {}", stage3.onnx_model,
                                         display_path(path)));
    }
    const fs::path source_network = source_folder / fs::path(std::string(relative));
    // A network that is not there is no error: the profile is then saved with its model path and
    // digest as they came.
    if (is_file(source_network)) {
      // The text check cannot see links. Resolving both sides catches a network whose relative
      // path looks harmless but is a link to a file elsewhere.
      auto folder = resolve(source_folder);
      if (!folder) return std::unexpected(folder.error());
      auto network = resolve(source_network);
      if (!network) return std::unexpected(network.error());
      if (!lies_inside(*network, *folder)) {
        return std::unexpected(
            fmt::format("Stage 3 model `{}` escapes the profile directory", stage3.onnx_model));
      }
      // Tested before the digest so that an oversized file is not hashed first. If the size cannot
      // be read, the cap inside copy_file_atomically still applies.
      std::error_code size_ec;
      if (const std::uintmax_t size = fs::file_size(*network, size_ec);
          !size_ec && size > kMaxCompanionModelBytes) {
        return std::unexpected(fmt::format("Stage 3 model {} was not imported: {}",
                                           display_path(source_network), model_too_large()));
      }
      auto digest = file_sha256_hex(*network);
      if (!digest) return std::unexpected(digest.error());
      // Blanks and upper-case letters in the recorded digest do not count as a mismatch. An empty
      // record means there is nothing to compare with.
      const std::string expected = ascii_lower(trevanoke::base::trim(stage3.onnx_sha256));
      if (!expected.empty() && expected != *digest) {
        return std::unexpected(
            fmt::format("SHA-256 mismatch for companion model {}: expected {}, got {}",
                        display_path(source_network), expected, *digest));
      }
      auto installed_folder = resolve(profiles);
      if (!installed_folder) return std::unexpected(installed_folder.error());
      const fs::path destination = *installed_folder / (profile.id + ".onnx");
      // A document imported from the store's own profiles folder may already have its network
      // under this name; then there is nothing to copy. The destination is built on the resolved
      // folder so that both paths have the same form.
      if (*network != destination) {
        if (auto ok = copy_file_atomically(*network, destination, kMaxCompanionModelBytes); !ok) {
          return std::unexpected(ok.error());
        }
      }
      // From here on the profile refers to the installed copy by bare name, beside its own
      // document. The computed digest fills in only an empty record.
      stage3.onnx_model = profile.id + ".onnx";
      if (expected.empty()) stage3.onnx_sha256 = *digest;
    }
  }

  // The bank is checked and copied beside its place in the store before the profile is saved,
  // one sample at a time, and moved into place once the profile is.
  fs::path source_bank = path;
  source_bank.replace_extension("pqbank");
  const fs::path installed_bank = bank_path(store, profile.id);
  std::optional<fs::path> staged_bank;
  std::error_code bank_ec;
  const fs::file_status bank_status = fs::status(source_bank, bank_ec);
  if (fs::exists(bank_status) && !fs::is_directory(bank_status)) {
    auto staged = stage_sample_bank_copy(source_bank, installed_bank);
    if (!staged) return std::unexpected(staged.error());
    staged_bank = std::move(*staged);
  }
  auto drop_staged = [&] {
    std::error_code ignored;
    if (staged_bank) fs::remove(*staged_bank, ignored);
  };
  auto saved = save_user_profile(store, profile);
  if (!saved) {
    drop_staged();
    return std::unexpected(saved.error());
  }
  if (staged_bank) {
    std::error_code ec;
    fs::rename(*staged_bank, installed_bank, ec);
    if (ec) {
      drop_staged();
      return std::unexpected(
          fmt::format("could not replace {}: {}", display_path(installed_bank), ec.message()));
    }
  } else if (is_file(installed_bank)) {
    // unique_profile_id looks at documents and starters, not at banks, so a bank left under this
    // id may still exist. Left in place, its samples would pass for those of the new profile.
    std::error_code ignored;
    fs::remove(installed_bank, ignored);
  }
  return ImportedProfile{std::move(profile), std::string(kImportDigestNote)};
}

}  // namespace pelquora::ai_adjust
