# The compiler's warnings for the project's own code, target by target.
# Third-party headers come in through imported targets or SYSTEM include
# folders, so these flags do not reach them.
#
# SD_WERROR makes them errors. CI turns it on (the Makefile passes it when
# CI is set in the environment); a user's build shows the same warnings
# without failing, so that a newer compiler's new warning does not stop it.
option(SD_WERROR "Treat the project's compiler warnings as errors" OFF)

# One set for all of it, the tests and benches included. gtest's
# INSTANTIATE_TEST_SUITE_P wraps a name generator in a function whose
# parameter is `info`, so under -Wshadow a generator lambda names its own
# parameter otherwise (the suites say `paramInfo`).
set(SD_WARNINGS
  -Wall -Wextra -Wno-unused-parameter
  -Wshadow -Wconversion -Wsign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>)

# GCC 12 at -O3 (the mingw-w64 Release build) sees an overlapping memcpy in
# libstdc++'s `"text" + std::string&&`, which cannot overlap (GCC bug
# 105651, mended in GCC 13): the one warning left out, for that build. (Not
# on Linux: clang-tidy reads that build's flags and knows no -Wno-restrict.)
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND SD_WARNINGS -Wno-restrict)
endif()

# Under ThreadSanitizer GCC warns in every file that includes Boost.Asio
# that TSan does not model std::atomic_thread_fence, which Asio calls; a
# limit of the tool, not a fault to mend.
if(SD_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND SD_WARNINGS -Wno-tsan)
endif()

# Clang checks the locks: a field GUARDED_BY a mutex touched without it, a
# function that REQUIRES a lock called without it (sdk/core/mutex.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND SD_WARNINGS -Wthread-safety)
endif()

# sd_warnings(<target>): the project's warnings on one target.
function(sd_warnings target)
  if(ARGN)
    message(FATAL_ERROR "sd_warnings(${target}): unexpected arguments: ${ARGN}")
  endif()
  target_compile_options(${target} PRIVATE ${SD_WARNINGS})
  if(SD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
