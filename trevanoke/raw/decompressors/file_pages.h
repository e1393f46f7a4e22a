// Read-only mappings of files whose pages a decoder may give back once it has read them. A
// mapped raw file's pages stay in the process as it reads them, beside the image it decodes;
// the owner of a mapping that is never written says so here, and the decoders then give the
// pages of a stretch of compressed data back once it is decoded (a page given back is read from
// the file again if it is touched later). Memory not registered is never given back: a heap
// buffer would lose its bytes.
#pragma once

#include <cstddef>

namespace trevanoke::raw {

// [data, data + size) is a PROT_READ, MAP_PRIVATE mapping of a file that nobody writes, until
// forget_file_mapping(data). At most a few mappings are held; beyond them, one is not kept.
void register_file_mapping(const void* data, std::size_t size);
void forget_file_mapping(const void* data);

// Gives back the whole pages inside [data, data + size) when they lie in a registered mapping;
// does nothing elsewhere.
void release_read_pages(const void* data, std::size_t size);

}  // namespace trevanoke::raw
