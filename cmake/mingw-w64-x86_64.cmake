# Cross-builds for Windows on x86-64 with mingw-w64 (GCC, posix thread
# model) and runs what it builds (tests, test discovery) under wine:
#   cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake
# scripts/setup-windows installs the toolchain and builds the libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(SD_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix variants: std::thread and std::mutex need the winpthreads model.
set(CMAKE_C_COMPILER ${SD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SD_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw-w64 tree (and the folders the
# project adds to this list), never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${SD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One wine prefix per build tree, beside what it runs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run --prefix ${CMAKE_BINARY_DIR}/wine)
