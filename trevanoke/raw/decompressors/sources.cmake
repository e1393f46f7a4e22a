# The raw decompressors and bit readers, added to trevanoke_raw, with their tests, fuzz targets.
find_package(TBB REQUIRED)
find_package(PkgConfig REQUIRED)
target_sources(trevanoke_raw PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/coded_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/huffman.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ljpeg_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ljpeg_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dct_jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dct_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nef.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hasselblad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_unstuffed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dng_tiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dng_jxl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crx_entropy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crx_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crx_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sony.cpp
  ${CMAKE_CURRENT_LIST_DIR}/llvc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arw6.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nef_he.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuji_compressed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panasonic_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panasonic_strips.cpp
  ${CMAKE_CURRENT_LIST_DIR}/olympus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pentax.cpp
  ${CMAKE_CURRENT_LIST_DIR}/samsung.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kodak.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iiq.cpp
)
target_link_libraries(trevanoke_raw PUBLIC TBB::tbb)
# The DCT inverse transform's vectors (Highway, chosen at run time).
pkg_check_modules(DCT_HWY REQUIRED IMPORTED_TARGET libhwy)
target_link_libraries(trevanoke_raw PRIVATE PkgConfig::DCT_HWY)
# DNG Deflate tiles (libdeflate, zlib for the streams it refuses) and JPEG XL tiles (libjxl).
find_package(ZLIB REQUIRED)
pkg_check_modules(DNG_LIBJXL REQUIRED IMPORTED_TARGET libjxl)
pkg_check_modules(DNG_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
target_link_libraries(trevanoke_raw PRIVATE ZLIB::ZLIB PkgConfig::DNG_LIBJXL
  PkgConfig::DNG_LIBDEFLATE)

set(_decompress_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/decompress)
# libjpeg-turbo reads the DCT tests' streams as a peer.
find_package(JPEG REQUIRED)
pelquora_test(trevanoke_raw_decompress_tests
  SOURCES
    ${_decompress_tests}/bit_reader_test.cpp
    ${_decompress_tests}/huffman_test.cpp
    ${_decompress_tests}/jpeg_unstuffed_test.cpp
    ${_decompress_tests}/jpeg_segments_test.cpp
    ${_decompress_tests}/ljpeg_test.cpp
    ${_decompress_tests}/packed_test.cpp
    ${_decompress_tests}/parallel_test.cpp
    ${_decompress_tests}/dct_jpeg_test.cpp
    ${_decompress_tests}/nef_test.cpp
    ${_decompress_tests}/file_pages_test.cpp
    ${_decompress_tests}/hasselblad_crw_test.cpp
    ${_decompress_tests}/crx_test.cpp
    ${_decompress_tests}/crx_encoder.cpp
    ${_decompress_tests}/sony_test.cpp
    ${_decompress_tests}/arw6_test.cpp
    ${_decompress_tests}/nef_he_test.cpp
    ${_decompress_tests}/kodak_iiq_test.cpp
    ${_decompress_tests}/threads_test.cpp
    ${_decompress_tests}/../makers/fuji_compressed_test.cpp
    ${_decompress_tests}/../makers/fuji_encoder.cpp
  LIBS trevanoke_raw PkgConfig::DCT_HWY JPEG::JPEG
  LABELS sanitize)

# Our samples against LibRaw's for the real CR2 of rawtran-doc (LibRaw is a peer, not a part).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBRAW IMPORTED_TARGET libraw)
if(LIBRAW_FOUND AND TARGET trevanoke_tiff)
  pelquora_test(trevanoke_raw_decompress_libraw_tests
    SOURCES ${_decompress_tests}/cr2_libraw_test.cpp
    LIBS trevanoke_raw trevanoke_tiff PkgConfig::LIBRAW)
  pelquora_test(trevanoke_raw_dng_libraw_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/dng_libraw_test.cpp
    LIBS trevanoke_raw PkgConfig::LIBRAW)
  if(TARGET trevanoke_raw_dng_libraw_tests)
    target_compile_definitions(trevanoke_raw_dng_libraw_tests PRIVATE
      TREVANOKE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endif()

# Fuzz targets (sanitizer build): committed seeds and past crashers, then seeded mutations.
set(_decompress_fuzz ${CMAKE_CURRENT_LIST_DIR}/../fuzz/decompress)
foreach(_target ljpeg dct nef misc sony nef_he)
  pelquora_fuzz(trevanoke_raw_${_target}_fuzz
    SOURCE ${_decompress_fuzz}/${_target}_fuzz.cpp
    CORPUS ${_decompress_fuzz}/corpus/${_target}
    LIBS trevanoke_raw
    RUNS 3000)
endforeach()

# The CR3 container and the CRX decoder (seeds: fuzz/cr3/make_seeds.cpp).
set(_cr3_fuzz ${CMAKE_CURRENT_LIST_DIR}/../fuzz/cr3)
foreach(_target cr3 crx)
  pelquora_fuzz(trevanoke_raw_${_target}_fuzz
    SOURCE ${_cr3_fuzz}/${_target}_fuzz.cpp
    CORPUS ${_cr3_fuzz}/corpus/${_target}
    LIBS trevanoke_raw
    RUNS 3000)
endforeach()

# The DCT decoder's transform loops are worth the vectoriser (results are the same: no
# contraction and no reassociation are allowed).
if(NOT PELQUORA_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/dct_jpeg.cpp PROPERTIES COMPILE_OPTIONS "-O3")
endif()

# Other makers' containers and decoders (seeds: fuzz/makers/make_seeds.cpp).
set(_makers_fuzz ${CMAKE_CURRENT_LIST_DIR}/../fuzz/makers)
foreach(_target raf fuji rw2 panasonic orf olympus pef pentax)
  pelquora_fuzz(trevanoke_raw_${_target}_fuzz
    SOURCE ${_makers_fuzz}/${_target}_fuzz.cpp
    CORPUS ${_makers_fuzz}/corpus/${_target}
    LIBS trevanoke_raw
    RUNS 3000)
endforeach()
