# The Windows libraries: which Debian source versions, and how each is
# built. Sourced by scripts/setup-windows, which hashes this file into its
# cache key: a change here rebuilds the libraries, a change there does not.
# shellcheck shell=bash

# Debian's point release carries these versions; when the mirror no longer
# serves a pinned one, the newest it serves is built instead (and recorded in
# the cache's VERSIONS file).
SOURCES=(
  openssl=3.0.20-1~deb12u2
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

# OpenSSL through its own Configure: static libraries and headers only (no
# programs, tests or manuals). The compilers are named whole, ccache in
# front, instead of through --cross-compile-prefix, which would prefix
# ccache too. No configuration file is read at start: OPENSSLDIR (a folder
# of this machine, which Configure would prefix to a Windows path as well)
# is never looked at; the driver loads the trust it uses itself (Windows'
# ROOT store, or a CA file).
build_openssl() {
  local src=$1 cc=x86_64-w64-mingw32-gcc-posix
  if command -v ccache >/dev/null; then cc="ccache $cc"; fi
  (
    echo "== openssl"
    cd "$src"
    CC="$cc" AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
      RC=x86_64-w64-mingw32-windres ./Configure mingw64 no-shared no-tests no-module \
      no-autoload-config --prefix="$STAGE" --libdir=lib
    make -j"$JOBS" build_libs
    make install_dev
  ) >>"$LOG" 2>&1
}

# Builds every library into $STAGE, working in $WORK and logging to $LOG;
# fetch_source (from setup-windows) fetches and unpacks one source package.
build_libraries() {
  local src
  cross_args

  src=$(fetch_source "${SOURCES[0]}")
  build_openssl "$src"

  # TLS through the OpenSSL above, so that every TLS client of the exe uses
  # one library. CMake's finder is given the files (its MinGW names): the
  # toolchain would look for them under the mingw-w64 tree only.
  src=$(fetch_source "${SOURCES[1]}")
  build "$src" rabbitmq-c -DENABLE_SSL_SUPPORT=ON -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_TESTS=OFF -DBUILD_API_DOCS=OFF -DOPENSSL_USE_STATIC_LIBS=ON \
    -DOPENSSL_INCLUDE_DIR="$STAGE/include" -DSSL_EAY="$STAGE/lib/libssl.a" \
    -DLIB_EAY="$STAGE/lib/libcrypto.a"

  # The same OpenSSL for curl's HTTPS (Consul and the gateway), so that a CA
  # file, a client certificate and key as PEM and the name check mean what
  # they mean for the brokers. No certificate paths baked in (the Linux ones
  # would be): without a CA file the driver asks for Windows' ROOT store
  # (CURLSSLOPT_NATIVE_CA). The files are named as for rabbitmq-c: a root
  # folder alone would be searched under the mingw-w64 tree only.
  src=$(fetch_source "${SOURCES[2]}")
  build "$src" curl -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=OFF -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$STAGE/include" \
    -DSSL_EAY="$STAGE/lib/libssl.a" -DLIB_EAY="$STAGE/lib/libcrypto.a" \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a

  build /usr/src/googletest googletest -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >>"$STAGE/VERSIONS"

  src=$(fetch_source "${SOURCES[3]}")
  build "$src" benchmark -DGIT_VERSION="$(sed -n 's/^benchmark \([0-9.]*\)-.*/\1/p' "$STAGE/VERSIONS")" \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_INSTALL_DOCS=OFF
}
