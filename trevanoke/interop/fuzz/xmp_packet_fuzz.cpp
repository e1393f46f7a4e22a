// Fuzz target of the packet check, which every sidecar and every container's packet goes
// through before its marks and settings are read: any bytes give a verdict, and a packet the
// check takes reads as a record and takes a photo's marks (a packet without a description has one
// made for it), giving a packet the check takes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trevanoke/interop/embedded_xmp.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::interop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The bytes as a stored packet: the finders judge them whole, and the text of one they take
  // is a packet the check takes.
  if (auto found = find_embedded_xmp(ByteView(data, size), false)) {
    if (found->refused.empty() && !check_xmp_packet(found->text)) std::abort();
  }
  if (!check_xmp_packet(text) || size >= kMaxXmpPacketBytes) return 0;
  auto record = read_descriptive_metadata(text);
  if (!record) std::abort();
  DescriptiveUpdate u;
  u.rating = 1 + static_cast<int32_t>(size % 5);
  u.pick = 1;
  u.label = "Green";
  u.metadata_date = "2024-01-01T00:00:00+00:00";
  auto out = update_descriptive_xmp(text, u, kUpdateRating | kUpdatePick | kUpdateLabel);
  if (!out) {
    // A result that does not read back as asked (a prefix clash) is refused; a packet the check
    // takes always has a description to write into.
    if (out.error().message == "No XMP description") std::abort();
    return 0;
  }
  if (*out && (!check_xmp_packet(**out) || read_descriptive_metadata(**out)->label != "Green")) {
    std::abort();
  }
  return 0;
}
