# Build helpers shared by every folder.
#
# The presets build in unity mode (CMAKE_UNITY_BUILD, batches of 16 sources
# of one target compiled as one): the sanitized objects spend most of their
# time on the same headers and their inline code, which a batch compiles
# once. Batches of 16 rather than 8 take a sixth less processor time for a
# cold sanitized build, mostly in the test programs, which gather many
# sources; batches of 32 take no less, and a smaller batch compiles less again
# after an edit. A file whose file-local names clash with another file's of
# the same target is marked SKIP_UNITY_BUILD_INCLUSION in its folder and
# compiled as itself; `-DCMAKE_UNITY_BUILD=OFF` builds every file as itself.
#
# ostrel_library(NAME <target> [SOURCES ...] [DEPS ...])
#   A static library (or an interface library when it has no sources). Headers
#   are included by full path from the repository root.
#
# ostrel_test(NAME <test> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [SHARDS n]
#             [PROGRAM <executable>])
#   A GoogleTest executable registered with ctest, linked with gtest_main and
#   the shared test support. LABELS defaults to "unit". With SHARDS above 1 the
#   executable is registered as n tests (<test>_1of<n> …), each running its
#   share of the cases, so a long suite runs side by side with itself.
#   With PROGRAM, the sources join that executable (made by the first test
#   naming it) instead of one of their own, and the test runs only their
#   suites (--gtest_filter, read from the TEST and INSTANTIATE lines of the
#   sources): tests
#   of one folder share one link and, in a unity build, their headers'
#   compilation, while ctest still runs each of them on its own. A suite
#   name may then appear in only one of the program's tests.
#   Without PROGRAM, a unit or database test joins the program of the
#   nearest ostrel_test_group() at or above its folder: a test folder of one
#   or two files would otherwise be a unity batch and a link of its own, each
#   compiling GoogleTest, the JSON library and the shared test support again. OWN_PROGRAM keeps a test in
#   an executable of its own (one other CMake code refers to by the test's
#   name, or one with its own main()); process and browser tests always have
#   one.
#
# ostrel_build_strings(<target> <PRIVATE|PUBLIC> NAME value [NAME value ...])
#   Strings the build knows (paths in the build and source trees, the
#   version) as macros of the target: each NAME expands to a const char*
#   constant defined in one small generated source, so no other translation
#   unit carries the value. Values may use generator expressions.
#
# ostrel_test_group(<program>)
#   The unit and database tests of this folder and its sub-folders join
#   <program>, an executable made in this folder (see ostrel_test).
#
# ostrel_subdirs()
#   Adds every direct sub-folder that has a CMakeLists.txt, sorted by name.

# Every test's environment names a model hub on loopback where nothing
# listens: no test fetches the memory embedder's model from the public hub
# (a test that needs a hub starts its own and names it).
set(OSTREL_TEST_NO_HUB "OSTREL_IO_MODEL_HUB_URL=http://127.0.0.1:9")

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
  cmake_parse_arguments(ARG "OWN_PROGRAM" "NAME;TIMEOUT;SHARDS;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  set(_command ${ARG_NAME})
  if(NOT ARG_PROGRAM AND NOT ARG_OWN_PROGRAM AND OSTREL_TEST_GROUP)
    set(_groupable ON)
    foreach(_label IN LISTS ARG_LABELS)
      if(NOT _label MATCHES "^(unit|pg)$")
        set(_groupable OFF)
      endif()
    endforeach()
    if(_groupable)
      set(ARG_PROGRAM ${OSTREL_TEST_GROUP})
    endif()
  endif()
  if(ARG_PROGRAM)
    _ostrel_test_program(${ARG_PROGRAM})
    target_sources(${ARG_PROGRAM} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_DEPS})
    # Source properties belong to a folder: the program made in another
    # folder sees those this folder sets only once they are copied to its
    # own, after this folder's file has been read.
    set(_absolute "")
    foreach(_source IN LISTS ARG_SOURCES)
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND _absolute ${_source})
    endforeach()
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL _ostrel_share_source_properties [[${ARG_PROGRAM}]] [[${_absolute}]])")
    set(_filter "")
    foreach(_source IN LISTS ARG_SOURCES)
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      file(STRINGS ${_source} _lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      foreach(_line IN LISTS _lines)
        string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" _suite "${_line}")
        get_property(_owner GLOBAL PROPERTY OSTREL_SUITE_${ARG_PROGRAM}_${_suite})
        if(_owner AND NOT _owner STREQUAL ARG_NAME)
          message(FATAL_ERROR "ostrel_test(${ARG_NAME}): suite ${_suite} is also in ${_owner} of ${ARG_PROGRAM}")
        endif()
        if(NOT _owner)
          set_property(GLOBAL PROPERTY OSTREL_SUITE_${ARG_PROGRAM}_${_suite} ${ARG_NAME})
          # Value-parameterised and typed suites run as <prefix>/<suite> and <suite>/<n>.
          string(APPEND _filter "${_suite}.*:*/${_suite}.*:${_suite}/*.*:")
        endif()
      endforeach()
      # A parameterised suite of a shared header (a store's contract tests)
      # runs under the prefix this source instantiates it with.
      file(READ ${_source} _text)
      string(REGEX MATCHALL "INSTANTIATE_(TYPED_)?TEST_SUITE_P\\([ \n]*[A-Za-z0-9_]+,[ \n]*[A-Za-z0-9_]+"
        _instances "${_text}")
      foreach(_instance IN LISTS _instances)
        string(REGEX REPLACE ".*\\([ \n]*([A-Za-z0-9_]+),[ \n]*([A-Za-z0-9_]+)" "\\1/\\2" _suite "${_instance}")
        get_property(_owner GLOBAL PROPERTY OSTREL_SUITE_${ARG_PROGRAM}_${_suite})
        if(_owner AND NOT _owner STREQUAL ARG_NAME)
          message(FATAL_ERROR "ostrel_test(${ARG_NAME}): suite ${_suite} is also in ${_owner} of ${ARG_PROGRAM}")
        endif()
        set_property(GLOBAL PROPERTY OSTREL_SUITE_${ARG_PROGRAM}_${_suite} ${ARG_NAME})
        string(APPEND _filter "${_suite}.*:${_suite}/*.*:")
      endforeach()
    endforeach()
    if(NOT _filter)
      message(FATAL_ERROR "ostrel_test(${ARG_NAME}): no TEST lines in its sources")
    endif()
    string(REGEX REPLACE ":$" "" _filter "${_filter}")
    set(_command ${ARG_PROGRAM} "--gtest_filter=${_filter}")
  else()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} ostrel_testing GTest::gmock GTest::gtest GTest::gtest_main)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  ostrel_test_cost(_cost "${ARG_LABELS}")
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS_EQUAL 1)
    add_test(NAME ${ARG_NAME} COMMAND ${_command})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${_cost}
      ENVIRONMENT "${OSTREL_TEST_NO_HUB}")
    return()
  endif()
  math(EXPR _last "${ARG_SHARDS} - 1")
  foreach(_index RANGE ${_last})
    math(EXPR _number "${_index} + 1")
    set(_shard ${ARG_NAME}_${_number}of${ARG_SHARDS})
    add_test(NAME ${_shard} COMMAND ${_command})
    set_tests_properties(${_shard} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${_cost}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${_index};${OSTREL_TEST_NO_HUB}")
  endforeach()
endfunction()

# The executable tests share, made where it is first named.
function(_ostrel_test_program program)
  if(NOT TARGET ${program})
    add_executable(${program})
    target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${program} PRIVATE ostrel_testing GTest::gmock GTest::gtest GTest::gtest_main)
  endif()
endfunction()

# Copies the unity and compile properties this folder gave the sources to
# the folder of the program they joined.
function(_ostrel_share_source_properties program sources)
  get_target_property(_home ${program} SOURCE_DIR)
  if(_home STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    return()
  endif()
  foreach(_source IN LISTS sources)
    foreach(_property SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_source_file_property(_value ${_source} ${_property})
      if(_value)
        set_source_files_properties(${_source} TARGET_DIRECTORY ${program} PROPERTIES ${_property} "${_value}")
      endif()
    endforeach()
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
  # Kept out of unity batches, or the batch that included it would differ
  # between clones too.
  set_source_files_properties(${_dir}/${target}_strings.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${target} ${scope} ${_dir})
  target_compile_options(${target} ${scope} "SHELL:-include ${target}_strings.h")
endfunction()

macro(ostrel_test_group program)
  set(OSTREL_TEST_GROUP ${program})
  if(OSTREL_BUILD_TESTS)
    _ostrel_test_program(${program})
  endif()
endmacro()

macro(ostrel_subdirs)
  file(GLOB _ostrel_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _ostrel_children)
  foreach(_child IN LISTS _ostrel_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
