# One precompiled header for every C++ source of a clang build (the dev and
# fuzz presets): cmake/pch/common.h, compiled once with the flags every
# source shares and loaded with -include-pch. Each unity batch otherwise
# parses the standard library and the JSON library again, a quarter to most
# of its compile time.
#
# A precompiled header records the path of the header it was made from, and
# ccache keys every source that loads it by its bytes. So that another clone
# of the repository (CI's) makes the same bytes and finds the objects this
# one compiled, the header is compiled from a copy at a path that names no
# checkout: ~/.cache/ostrel-pch/common-<hash of its text>.h.
#
# Included from the top-level CMakeLists.txt after the global compile
# options and before any target; ostrel_pch_dependencies() at its end makes
# every target that compiles wait for the header.

set(OSTREL_PCH_HEADER ${CMAKE_SOURCE_DIR}/cmake/pch/common.h)
set(OSTREL_PCH_FILE ${CMAKE_BINARY_DIR}/pch/common.pch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OSTREL_PCH_HEADER})
file(MD5 ${OSTREL_PCH_HEADER} _ostrel_pch_hash)
if(DEFINED ENV{HOME} AND IS_DIRECTORY "$ENV{HOME}")
  set(_ostrel_pch_copy "$ENV{HOME}/.cache/ostrel-pch/common-${_ostrel_pch_hash}.h")
else()
  set(_ostrel_pch_copy "${CMAKE_BINARY_DIR}/pch/common.h")
endif()

get_filename_component(_ostrel_pch_copy_dir ${_ostrel_pch_copy} DIRECTORY)
# The copy is written beside its place and renamed into it, so a build in
# another clone never reads it half written.
string(MD5 _ostrel_pch_build "${CMAKE_BINARY_DIR}")

string(TOUPPER "${CMAKE_BUILD_TYPE}" _ostrel_pch_config)
separate_arguments(_ostrel_pch_flags UNIX_COMMAND
  "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_ostrel_pch_config}}")
get_directory_property(_ostrel_pch_options COMPILE_OPTIONS)
# -pthread is a language option a precompiled header must share with its
# users, and only some targets ask for it: every source gets it.
add_compile_options(-pthread)

add_custom_command(OUTPUT ${OSTREL_PCH_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_ostrel_pch_copy_dir} ${CMAKE_BINARY_DIR}/pch
  COMMAND ${CMAKE_COMMAND} -E copy ${OSTREL_PCH_HEADER} ${_ostrel_pch_copy}.${_ostrel_pch_build}
  COMMAND ${CMAKE_COMMAND} -E rename ${_ostrel_pch_copy}.${_ostrel_pch_build} ${_ostrel_pch_copy}
  COMMAND ${CMAKE_CXX_COMPILER} ${_ostrel_pch_flags} ${_ostrel_pch_options} -std=c++${CMAKE_CXX_STANDARD} -pthread
    -Xclang -fno-pch-timestamp -fpch-instantiate-templates
    -x c++-header ${_ostrel_pch_copy} -o ${OSTREL_PCH_FILE} -MD -MT ${OSTREL_PCH_FILE} -MF ${OSTREL_PCH_FILE}.d
  DEPENDS ${OSTREL_PCH_HEADER}
  DEPFILE ${OSTREL_PCH_FILE}.d
  COMMENT "Precompiling cmake/pch/common.h"
  VERBATIM)
add_custom_target(ostrel_pch DEPENDS ${OSTREL_PCH_FILE})
add_compile_options("SHELL:-include-pch ${OSTREL_PCH_FILE}")

# ccache caches a source that loads a precompiled header only when told to
# take the header's macros as they are (the header's bytes are in the key).
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM} sloppiness=pch_defines,time_macros)
endif()

# Every target of `dir` and its sub-folders that compiles C++ builds after
# the precompiled header.
function(ostrel_pch_dependencies dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${_target} ostrel_pch)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    ostrel_pch_dependencies(${_subdir})
  endforeach()
endfunction()
