# The Windows libraries: which Debian source versions, and how each is
# built. Sourced by scripts/setup-windows, which hashes this file into its
# cache key: a change here rebuilds the libraries, a change there does not.
# shellcheck shell=bash

# Debian's point release carries these versions; when the mirror no longer
# serves a pinned one, the newest it serves is built instead (and recorded in
# the cache's VERSIONS file).
SOURCES=(
  librabbitmq=0.11.0-1+deb12u2
  curl=7.88.1-10+deb12u15
  benchmark=1.7.1-1
)

# The CMake settings every library is built with.
cross_args() {
  CROSS=(-G Ninja --toolchain "$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$STAGE" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
  if command -v ccache >/dev/null; then
    CROSS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}

# Configures, builds and installs one CMake project.
build() {
  local src=$1 name=$2
  shift 2
  {
    echo "== $name"
    cmake -S "$src" -B "$WORK/build-$name" "${CROSS[@]}" "$@"
    cmake --build "$WORK/build-$name" -j"$JOBS"
    cmake --install "$WORK/build-$name"
  } >>"$LOG" 2>&1
}

# Builds every library into $STAGE, working in $WORK and logging to $LOG;
# fetch_source (from setup-windows) fetches and unpacks one source package.
build_libraries() {
  local src
  cross_args

  src=$(fetch_source "${SOURCES[0]}")
  build "$src" rabbitmq-c -DENABLE_SSL_SUPPORT=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_TESTS=OFF -DBUILD_API_DOCS=OFF

  # Schannel for TLS, so the exe needs no OpenSSL; no certificate paths baked
  # in (the Linux ones would be), Windows' own store is used.
  src=$(fetch_source "${SOURCES[1]}")
  build "$src" curl -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a

  build /usr/src/googletest googletest -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >>"$STAGE/VERSIONS"

  src=$(fetch_source "${SOURCES[2]}")
  build "$src" benchmark -DGIT_VERSION="$(sed -n 's/^benchmark \([0-9.]*\)-.*/\1/p' "$STAGE/VERSIONS")" \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_INSTALL_DOCS=OFF
}
