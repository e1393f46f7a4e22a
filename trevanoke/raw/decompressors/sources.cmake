# The raw decompressors and bit readers, added to trevanoke_raw, with their tests, fuzz targets.
find_package(TBB REQUIRED)
target_sources(trevanoke_raw PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/huffman.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ljpeg_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ljpeg_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dct_jpeg.cpp
)
target_link_libraries(trevanoke_raw PUBLIC TBB::tbb)

set(_decompress_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/decompress)
pelquora_test(trevanoke_raw_decompress_tests
  SOURCES
    ${_decompress_tests}/bit_reader_test.cpp
    ${_decompress_tests}/huffman_test.cpp
    ${_decompress_tests}/ljpeg_test.cpp
    ${_decompress_tests}/packed_test.cpp
    ${_decompress_tests}/dct_jpeg_test.cpp
  LIBS trevanoke_raw
  LABELS sanitize)

# Our samples against LibRaw's for the real CR2 of rawtran-doc (LibRaw is a peer, not a part).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBRAW IMPORTED_TARGET libraw)
if(LIBRAW_FOUND AND TARGET trevanoke_tiff)
  pelquora_test(trevanoke_raw_decompress_libraw_tests
    SOURCES ${_decompress_tests}/cr2_libraw_test.cpp
    LIBS trevanoke_raw trevanoke_tiff PkgConfig::LIBRAW)
endif()
