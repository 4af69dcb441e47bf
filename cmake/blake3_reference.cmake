# SPDX-License-Identifier: Apache-2.0
# The official BLAKE3 C implementation, as Debian ships its sources, built as the oracle that tests
# and benchmarks compare our kernels with. It is never linked into the miner itself.
file(GLOB BLAKE3_REFERENCE_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_REFERENCE_DIRS)
list(POP_BACK BLAKE3_REFERENCE_DIRS BLAKE3_REFERENCE_DIR)
if(NOT BLAKE3_REFERENCE_DIR OR NOT EXISTS "${BLAKE3_REFERENCE_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 reference sources not found: install librust-blake3-dev (scripts/install-deps)")
endif()

add_library(blake3_reference STATIC
  ${BLAKE3_REFERENCE_DIR}/blake3.c
  ${BLAKE3_REFERENCE_DIR}/blake3_dispatch.c
  ${BLAKE3_REFERENCE_DIR}/blake3_portable.c
  ${BLAKE3_REFERENCE_DIR}/blake3_sse2.c
  ${BLAKE3_REFERENCE_DIR}/blake3_sse41.c
  ${BLAKE3_REFERENCE_DIR}/blake3_avx2.c
  ${BLAKE3_REFERENCE_DIR}/blake3_avx512.c)
set_source_files_properties(${BLAKE3_REFERENCE_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
set_source_files_properties(${BLAKE3_REFERENCE_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(${BLAKE3_REFERENCE_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${BLAKE3_REFERENCE_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
target_include_directories(blake3_reference SYSTEM PUBLIC ${BLAKE3_REFERENCE_DIR})

# The same library once per instruction set, for the benchmark's bar, as it builds itself on x86-64 Linux:
# its C files and its hand-written Unix assembly for that instruction set (not its intrinsics files, which
# GCC compiles to slower code), its own build switches turning the wider code off. Every exported name,
# with and without the leading underscore the assembly also defines, gets the variant's prefix (a
# force-included header of defines, read by the C files and the assembly alike), so that the copies link
# into one program. blake3_<variant>_* are their functions.
set(BLAKE3_EXPORTED_NAMES
  blake3_compress_in_place blake3_compress_in_place_avx512 blake3_compress_in_place_portable
  blake3_compress_in_place_sse2 blake3_compress_in_place_sse41 blake3_compress_xof blake3_compress_xof_avx512
  blake3_compress_xof_portable blake3_compress_xof_sse2 blake3_compress_xof_sse41 blake3_hash_many
  blake3_hash_many_avx2 blake3_hash_many_avx512 blake3_hash_many_portable blake3_hash_many_sse2
  blake3_hash_many_sse41 blake3_hasher_finalize blake3_hasher_finalize_seek blake3_hasher_init
  blake3_hasher_init_derive_key blake3_hasher_init_derive_key_raw blake3_hasher_init_keyed
  blake3_hasher_reset blake3_hasher_update blake3_simd_degree blake3_version)

function(blake3_variant variant)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "DISABLE;ASSEMBLY")
  set(rename "${CMAKE_CURRENT_BINARY_DIR}/blake3_${variant}_names.h")
  set(defines "")
  foreach(name IN LISTS BLAKE3_EXPORTED_NAMES)
    string(REPLACE "blake3_" "blake3_${variant}_" renamed "${name}")
    string(APPEND defines "#define ${name} ${renamed}\n#define _${name} _${renamed}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${rename}" CONTENT "${defines}")
  set(sources ${BLAKE3_REFERENCE_DIR}/blake3.c ${BLAKE3_REFERENCE_DIR}/blake3_dispatch.c
              ${BLAKE3_REFERENCE_DIR}/blake3_portable.c)
  foreach(isa IN LISTS ARG_ASSEMBLY)
    list(APPEND sources ${BLAKE3_REFERENCE_DIR}/blake3_${isa}_x86-64_unix.S)
  endforeach()
  add_library(blake3_${variant} STATIC EXCLUDE_FROM_ALL ${sources})
  target_compile_options(blake3_${variant} PRIVATE -include "${rename}")
  foreach(isa IN LISTS ARG_DISABLE)
    target_compile_definitions(blake3_${variant} PRIVATE BLAKE3_NO_${isa})
  endforeach()
  target_include_directories(blake3_${variant} SYSTEM PUBLIC ${BLAKE3_REFERENCE_DIR})
endfunction()
