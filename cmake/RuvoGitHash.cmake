# Run as a script (cmake -DSOURCE_DIR=... -DOUTPUT=... -P RuvoGitHash.cmake) at every build: writes
# OUTPUT, a source defining kGitHash as the commit of SOURCE_DIR ("unknown" outside a repository),
# and touches it only when the commit changed.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT hash MATCHES "^[0-9a-f]+$")
  set(hash "unknown")
endif()
set(content "// Generated at build time.\nextern const char* const kGitHash;\nconst char* const kGitHash = \"${hash}\";\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
