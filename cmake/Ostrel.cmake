# Build helpers shared by every folder.
#
# ostrel_library(NAME <target> [SOURCES ...] [DEPS ...])
#   A static library (or an interface library when it has no sources). Headers
#   are included by full path from the repository root.
#
# ostrel_test(NAME <test> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SHARDS n])
#   A GoogleTest executable registered with ctest, linked with gtest_main and
#   the shared test support. LABELS defaults to "unit". With SHARDS above 1 the
#   executable is registered as n tests (<test>_1of<n> …), each running its
#   share of the cases, so a long suite runs side by side with itself.
#
# ostrel_build_strings(<target> <PRIVATE|PUBLIC> NAME value [NAME value ...])
#   Strings the build knows (paths in the build and source trees, the
#   version) as macros of the target: each NAME expands to a const char*
#   constant defined in one small generated source, so no other translation
#   unit carries the value. Values may use generator expressions.
#
# ostrel_subdirs()
#   Adds every direct sub-folder that has a CMakeLists.txt, sorted by name.

function(ostrel_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The first guess of a test's duration in seconds, from its labels. ctest
# starts the costliest tests first and learns real durations after a run, but
# a fresh clone has none: without a guess the browser and process tests,
# declared last, would start last and run on alone at the end.
function(ostrel_test_cost out labels)
  if("browser" IN_LIST labels)
    set(_c 60)
  elseif("process" IN_LIST labels)
    set(_c 25)
  elseif("pg" IN_LIST labels)
    set(_c 15)
  else()
    set(_c 2)
  endif()
  set(${out} ${_c} PARENT_SCOPE)
endfunction()

function(ostrel_test)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} ostrel_testing GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  ostrel_test_cost(_cost "${ARG_LABELS}")
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS_EQUAL 1)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${_cost})
    return()
  endif()
  math(EXPR _last "${ARG_SHARDS} - 1")
  foreach(_index RANGE ${_last})
    math(EXPR _number "${_index} + 1")
    set(_shard ${ARG_NAME}_${_number}of${ARG_SHARDS})
    add_test(NAME ${_shard} COMMAND ${ARG_NAME})
    set_tests_properties(${_shard} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${_cost}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_index}")
  endforeach()
endfunction()

# A compile definition holding an absolute path differs between two clones of
# the repository, and ccache then compiles every file of the target again;
# here only the generated source differs. Its header, force-included, holds
# nothing but declarations and the macros.
function(ostrel_build_strings target scope)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_strings)
  set(_header "#pragma once\n// Generated: the strings the build gave ${target}.\n")
  set(_source "// Generated: the strings the build gave ${target}.\n")
  set(_args ${ARGN})
  list(LENGTH _args _count)
  math(EXPR _odd "${_count} % 2")
  if(_count EQUAL 0 OR _odd)
    message(FATAL_ERROR "ostrel_build_strings(${target}): NAME value pairs expected")
  endif()
  while(_args)
    list(POP_FRONT _args _name _value)
    string(APPEND _header "extern const char ostrel_build_string_${_name}[];\n"
      "#define ${_name} static_cast<const char*>(ostrel_build_string_${_name})\n")
    string(APPEND _source "extern const char ostrel_build_string_${_name}[] = \"${_value}\";\n")
  endwhile()
  # The header is written only when it changes, so its users stay built.
  file(CONFIGURE OUTPUT ${_dir}/${target}_strings.h CONTENT "${_header}")
  file(GENERATE OUTPUT ${_dir}/${target}_strings.cpp CONTENT "${_source}")
  target_sources(${target} PRIVATE ${_dir}/${target}_strings.cpp)
  target_include_directories(${target} ${scope} ${_dir})
  target_compile_options(${target} ${scope} "SHELL:-include ${target}_strings.h")
endfunction()

macro(ostrel_subdirs)
  file(GLOB _ostrel_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _ostrel_children)
  foreach(_child IN LISTS _ostrel_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
