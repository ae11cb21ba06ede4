# Writes stamp.h with the build facts; rewritten only when they change, so
# that an unchanged tree does not relink.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(rev "")
endif()
set(date "${DATE}")
if(date STREQUAL "")
  set(ENV{TZ} UTC)
  execute_process(COMMAND git -C "${SRC}" log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR date STREQUAL "")
    string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
  endif()
endif()
set(content "// Generated at build time.
#pragma once
namespace tav::build {
inline constexpr const char kStampVersion[] = \"${VERSION}\";
inline constexpr const char kStampCommit[] = \"${COMMIT}\";
inline constexpr const char kStampDate[] = \"${date}\";
inline constexpr const char kVcsRevision[] = \"${rev}\";
}  // namespace tav::build
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
