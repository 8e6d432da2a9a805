# Writes a C++ header that holds GLSL files as string constants.
# Usage: cmake -DOUT=<header> -DNAMESPACE=<ns> -DFILES="<a.glsl|b.glsl>" -P embed_glsl.cmake
# Each file becomes `inline constexpr const char* <stem>` where dots and dashes
# in the file name turn into underscores (composite.frag.glsl -> composite_frag).

string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Generated from GLSL sources at build time; do not edit.\n#pragma once\n\nnamespace ${NAMESPACE} {\n")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  string(REGEX REPLACE "\\.glsl$" "" name "${name}")
  string(REGEX REPLACE "[.-]" "_" name "${name}")
  file(READ "${file}" body)
  string(FIND "${body}" ")qm_glsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  string(APPEND text "\ninline constexpr const char* ${name} = R\"qm_glsl(${body})qm_glsl\";\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
