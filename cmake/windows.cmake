# The libraries of a Windows build: static ones that scripts/setup-windows
# built into its cache, and the host's header-only Boost and nlohmann-json
# through a folder of links to them. Defines the same targets the Linux build
# gets from find_package and pkg-config, so the folders below build alike.

set(SD_WIN_DEPS "" CACHE PATH "Libraries built by scripts/setup-windows (default: its cache)")
if(NOT SD_WIN_DEPS)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup-windows --prefix
    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(SD_WIN_DEPS ${deps} CACHE PATH "Libraries built by scripts/setup-windows" FORCE)
endif()
if(NOT EXISTS ${SD_WIN_DEPS}/VERSIONS)
  message(FATAL_ERROR "No Windows libraries in ${SD_WIN_DEPS}: run scripts/setup-windows")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${SD_WIN_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${SD_WIN_DEPS})

# Windows 10 API level; windows.h must not define min and max as macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# Beast's templates overflow the default COFF section count.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)
# One self-contained console exe: no libgcc, libstdc++ or winpthread DLLs
# beside it; only static archives are linked, so no import library of a
# third-party DLL can slip in.
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--subsystem,console)
link_libraries(ws2_32 mswsock iphlpapi)

find_package(Threads REQUIRED)
# curl's package looks zlib up again; unguided, it takes the import library
# of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
# OpenSSL's static libraries name none of the system libraries they call
# (sockets, the GDI's screen entropy, the certificate API). Found before
# curl, whose package looks it up again.
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32)
find_package(CURL REQUIRED CONFIG)

add_library(sd_sysinclude INTERFACE)
target_include_directories(sd_sysinclude SYSTEM INTERFACE ${SD_WIN_DEPS}/sysinclude)
add_library(nlohmann_json::nlohmann_json ALIAS sd_sysinclude)
add_library(Boost::headers ALIAS sd_sysinclude)

# rabbitmq-c's pkg-config file is wrong for a static build, so it does not
# go through pkg-config; the target keeps the Linux name. It is built with
# TLS through the OpenSSL above. An imported library rather than a path, so
# that the linker meets it before OpenSSL: as a bare path it could come
# after libssl, whose symbols only it needs would then stay unresolved.
find_library(SD_RABBITMQ_LIB NAMES liblibrabbitmq.4.a librabbitmq.4.a librabbitmq.a REQUIRED)
add_library(PkgConfig::RABBITMQ STATIC IMPORTED)
set_target_properties(PkgConfig::RABBITMQ PROPERTIES IMPORTED_LOCATION ${SD_RABBITMQ_LIB})
target_link_libraries(PkgConfig::RABBITMQ INTERFACE OpenSSL::SSL ws2_32)
target_compile_definitions(PkgConfig::RABBITMQ INTERFACE AMQP_STATIC)
target_include_directories(PkgConfig::RABBITMQ INTERFACE ${SD_WIN_DEPS}/include)

# Test programs start under wine; listing their tests at build time would
# start each one once more per build, so they are listed when CTest runs.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
