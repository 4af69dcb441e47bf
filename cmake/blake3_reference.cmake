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
