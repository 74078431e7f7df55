# Writes the build's git hash and date into OUTPUT (a C++ file), at build time. Outside a
# git checkout, or without git, the hash is "unknown".
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR git_hash STREQUAL "")
  set(git_hash "unknown")
endif()
string(TIMESTAMP build_date "%Y-%m-%d %H:%M:%S")
file(WRITE ${OUTPUT}.tmp
"// Generated at build time by pkg/version/stamp.cmake.
#include \"pkg/version/version.h\"

namespace halyx::version {
const std::string GitHash = \"${git_hash}\";
const std::string BuildDate = \"${build_date}\";
}  // namespace halyx::version
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
