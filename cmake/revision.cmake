# Run at every build (cmake -P): writes OUTPUT, a source that defines the
# server's build revision, the short git revision of SOURCE_DIR's HEAD ("" when
# GIT is empty or SOURCE_DIR is no checkout). OUTPUT is replaced only when its
# text changes, so an unchanged revision rebuilds nothing, and its text holds
# no path, so every clone at one commit compiles the same source.
set(_revision "")
if(GIT)
  execute_process(COMMAND "${GIT}" rev-parse --short=12 HEAD
    WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _result ERROR_QUIET)
  if(_result EQUAL 0)
    set(_revision "${_out}")
  endif()
endif()
string(CONCAT _text "// Generated at build time by cmake/revision.cmake.\n"
  "namespace ostrel::app {\nextern const char kBuildRevision[] = \"${_revision}\";\n}  // namespace ostrel::app\n")
file(WRITE "${OUTPUT}.new" "${_text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
