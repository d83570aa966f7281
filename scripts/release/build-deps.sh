#!/usr/bin/env bash
# Runs inside the release root: builds the static libraries the release links (zlib, OpenSSL,
# curl, jsoncpp, tinyxml2, libzip) from Debian's source packages in /build/sources into PREFIX,
# each with only what the installer uses.
#   build-deps.sh PREFIX
set -euo pipefail
prefix=$1
src=/build/sources
work=/build/deps
jobs=$(nproc)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
export LC_ALL=C TZ=UTC
# Sections per function and object, so the installer's link keeps only what it calls.
export CFLAGS="-O2 -fPIC -ffunction-sections -fdata-sections -ffile-prefix-map=$work=. -fstack-protector-strong -D_FORTIFY_SOURCE=2"
export CXXFLAGS="$CFLAGS"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig

rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
fail() { tail -n 30 "$work/$1.log" >&2; echo "building $1 failed" >&2; exit 1; }

# Unpacks a source package with Debian's patches applied; prints its folder.
unpack() {
  local dsc
  dsc=$(ls "$src"/"$1"_*.dsc)
  dpkg-source --no-check -x "$dsc" "$work/$1" >/dev/null
  echo "$work/$1"
}

cmake_static() {
  local name=$1 dir=$2; shift 2
  { cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DCMAKE_C_FLAGS_RELEASE="" -DCMAKE_CXX_FLAGS_RELEASE="" "$@" &&
    cmake --build "$dir/_build" -j "$jobs" && cmake --install "$dir/_build"; } > "$work/$name.log" 2>&1 || fail "$name"
}

echo "zlib"
d=$(unpack zlib)
(cd "$d" && ./configure --static --prefix="$prefix" && make -j "$jobs" libz.a && make install) > "$work/zlib.log" 2>&1 ||
  fail zlib

echo "OpenSSL"
d=$(unpack openssl)
# No engines, loadable modules or legacy algorithms; the configuration file of whatever OpenSSL
# the user's system has is never read (its directives may need what this build leaves out).
# TLS 1.2 and 1.3 over TCP, X.509, CMS and PKCS#7 stay; QUIC, DTLS, OCSP, CMP, timestamps,
# certificate transparency and the rarely used ciphers and signature schemes go. Its C code is
# built for size: the work that takes time runs in its assembly.
(cd "$d" && ./Configure linux-x86_64 --prefix="$prefix" --libdir=lib --openssldir=/etc/ssl \
   no-shared no-module no-engine no-dso no-legacy no-tests no-docs no-autoload-config no-ui-console \
   no-comp no-zlib no-ssl3 no-srp no-gost no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 \
   no-whirlpool no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-bf no-cast no-des no-quic no-ct no-ts no-ocsp \
   no-srtp no-dsa no-ec2m no-siphash no-scrypt no-argon2 no-ssl-trace no-ktls no-ml-dsa no-slh-dsa \
   no-sm2-precomp no-cmp no-http no-rfc3779 no-dtls no-nextprotoneg no-ocb \
   ${CFLAGS/-O2/-Os} &&
 make -j "$jobs" build_libs && make install_dev) > "$work/openssl.log" 2>&1 || fail openssl

echo "curl"
d=$(unpack curl)
# HTTP and HTTPS only; the trust store is found by the installer at run time, so none is built in.
(cd "$d" && LIBS="-ldl -lpthread" ./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
   --with-openssl="$prefix" --with-zlib="$prefix" --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
   --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
   --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
   --disable-websockets --disable-manual --disable-docs --disable-ntlm --disable-kerberos-auth \
   --disable-negotiate-auth --disable-unix-sockets --disable-alt-svc --disable-hsts --disable-ech \
   --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-nghttp3 --without-ngtcp2 \
   --without-libidn2 --without-librtmp --without-libssh2 --without-libssh --without-gssapi \
   --without-ca-bundle --without-ca-path --without-ca-fallback --disable-dependency-tracking &&
 make -j "$jobs" -C lib && make -C lib install && make -C include install && make install-pkgconfigDATA) \
  > "$work/curl.log" 2>&1 || fail curl

echo "jsoncpp"
d=$(unpack libjsoncpp)
cmake_static jsoncpp "$d" -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
  -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=OFF

echo "tinyxml2"
d=$(unpack tinyxml2)
cmake_static tinyxml2 "$d" -Dtinyxml2_BUILD_TESTING=OFF -DBUILD_TESTING=OFF

echo "libzip"
d=$(unpack libzip)
cmake_static libzip "$d" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"

rm -rf "$work"
ls "$prefix"/lib/*.a
