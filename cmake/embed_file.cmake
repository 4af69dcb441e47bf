# SPDX-License-Identifier: Apache-2.0
# Turns one file into a C++ source that returns its bytes, so that the program carries it and needs
# nothing from the disk at run time. Run as a script at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<function> -P embed_file.cmake
# The function is orvo::status::assets::NAME(), declared in src/status/assets.h.
foreach(variable INPUT OUTPUT NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed_file.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
# Two hex digits per byte become "0x..,"; a line break every 32 bytes keeps the lines readable to tools.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}" "// Generated at build time from ${INPUT}; not to be edited.
#include <cstddef>
#include <string_view>

namespace orvo::status::assets {
namespace {
// One more byte than the file, so that an empty file is still a valid array.
const unsigned char DATA[] = {
${bytes}0x00};
}  // namespace

std::string_view ${NAME}() { return {reinterpret_cast<const char*>(DATA), ${size}}; }

}  // namespace orvo::status::assets
")
