# The compiler's warnings for the project's own code, target by target.
# Third-party headers come in through imported targets or SYSTEM include
# folders, so these flags do not reach them.
#
# SD_WERROR makes them errors. CI turns it on (the Makefile passes it when
# CI is set in the environment); a user's build shows the same warnings
# without failing, so that a newer compiler's new warning does not stop it.
option(SD_WERROR "Treat the project's compiler warnings as errors" OFF)

set(SD_WARNINGS
  -Wall -Wextra -Wno-unused-parameter
  -Wshadow -Wconversion -Wsign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>)

# The tests and benches leave three out: -Wshadow fires inside gtest's
# INSTANTIATE_TEST_SUITE_P (its own parameter `info` against a name
# generator's), and -Wconversion and -Wsign-conversion flag the int indices
# and counts of test tables (about 35 places today).
set(SD_TEST_WARNINGS
  -Wall -Wextra -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>)

# GCC 12 at -O3 (the mingw-w64 Release build) sees an overlapping memcpy in
# libstdc++'s `"text" + std::string&&`, which cannot overlap (GCC bug
# 105651, mended in GCC 13): the one warning left out, for that build. (Not
# on Linux: clang-tidy reads that build's flags and knows no -Wno-restrict.)
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND SD_WARNINGS -Wno-restrict)
  list(APPEND SD_TEST_WARNINGS -Wno-restrict)
endif()

# Under ThreadSanitizer GCC warns in every file that includes Boost.Asio
# that TSan does not model std::atomic_thread_fence, which Asio calls; a
# limit of the tool, not a fault to mend.
if(SD_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND SD_WARNINGS -Wno-tsan)
  list(APPEND SD_TEST_WARNINGS -Wno-tsan)
endif()

# Clang checks the locks: a field GUARDED_BY a mutex touched without it, a
# function that REQUIRES a lock called without it (sdk/core/mutex.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND SD_WARNINGS -Wthread-safety)
  list(APPEND SD_TEST_WARNINGS -Wthread-safety)
endif()

# sd_warnings(<target> [TESTS]): the project's warnings on one target;
# TESTS takes the tests' set.
function(sd_warnings target)
  cmake_parse_arguments(arg "TESTS" "" "" ${ARGN})
  if(arg_TESTS)
    target_compile_options(${target} PRIVATE ${SD_TEST_WARNINGS})
  else()
    target_compile_options(${target} PRIVATE ${SD_WARNINGS})
  endif()
  if(SD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
