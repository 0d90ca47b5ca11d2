# How the libraries below the programs are built for windows/amd64, static
# only, from Debian's own source packages. Sourced by scripts/build-windows
# with top (the repository), host (the mingw-w64 triplet), jobs, src (the
# unpacked sources, one folder per package) and prefix (where they go).
# The cache key covers this file, so changing a recipe rebuilds them all.

deps_env() {
    export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
    export CFLAGS="-O2" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
    # Only the prefix's own .pc files, never the build machine's.
    export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=""
    export GTKDOCIZE="echo gtkdocize skipped"
}

# An autotools package: configure for the host, build, install.
deps_autotools() {  # DIR CONFIGURE_ARGS...
    local dir=$1
    shift
    (cd "$dir" && ./configure --host="$host" --prefix="$prefix" --enable-static --disable-shared \
        "$@" >configure.log 2>&1 || { tail -n 40 config.log >&2; exit 1; }
    make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; })
}

# Regenerates the build files as Debian does, since its patches change them.
deps_autoreconf() {  # DIR
    (cd "$1" && autoreconf -f -i >autoreconf.log 2>&1) || { tail -n 40 "$1/autoreconf.log" >&2; return 1; }
}

deps_gmp() {
    deps_autoreconf "$src/gmp"
    deps_autotools "$src/gmp"
}

deps_nettle() {
    deps_autotools "$src/nettle" --disable-documentation --disable-openssl \
        --with-include-path="$prefix/include" --with-lib-path="$prefix/lib"
}

deps_libtasn1() {
    deps_autoreconf "$src/libtasn1-6"
    deps_autotools "$src/libtasn1-6" --disable-doc --disable-gtk-doc --disable-valgrind-tests
}

deps_gnutls() {
    # Debian drops these before regenerating, so that autopoint brings its own.
    rm -f $(grep -rl gettext-0.20 "$src/gnutls28/m4/")
    deps_autoreconf "$src/gnutls28"
    deps_autotools "$src/gnutls28" --with-libgmp-prefix="$prefix" \
        --disable-tools --disable-doc --disable-manpages --disable-gtk-doc --disable-tests \
        --disable-full-test-suite --disable-cxx --disable-guile --disable-libdane --disable-nls \
        --disable-openssl-compatibility --disable-maintainer-mode \
        --without-p11-kit --without-idn --without-tpm --without-tpm2 \
        --without-zlib --without-brotli --without-zstd --with-included-unistring
    # The header marks every symbol as imported from a DLL on Windows unless
    # the library itself is being built; this prefix holds the static library.
    local header=$prefix/include/gnutls/gnutls.h
    grep -q '__declspec(dllimport)' "$header"
    sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' "$header"
    ! grep -q '__declspec(dllimport)' "$header"
}

deps_ngtcp2() {
    cmake -S "$src/ngtcp2" -B "$src/ngtcp2/build-windows" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DCORV_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON \
        >"$src/ngtcp2/configure.log" 2>&1 || { tail -n 40 "$src/ngtcp2/configure.log" >&2; return 1; }
    cmake --build "$src/ngtcp2/build-windows" --target install -- -j"$jobs" \
        >"$src/ngtcp2/make.log" 2>&1 || { tail -n 40 "$src/ngtcp2/make.log" >&2; return 1; }
    # Its CMake names the static libraries apart from shared ones; the .pc
    # files name them as the autotools build does.
    local lib
    for lib in ngtcp2 ngtcp2_crypto_gnutls; do
        mv "$prefix/lib/lib${lib}_static.a" "$prefix/lib/lib$lib.a"
    done
    # Without the define the headers declare every symbol as imported from a
    # DLL; the crypto library also needs GnuTLS after it at link time.
    local pc
    for pc in "$prefix"/lib/pkgconfig/libngtcp2.pc "$prefix"/lib/pkgconfig/libngtcp2_crypto_gnutls.pc; do
        sed -i 's/^Cflags: .*/& -DNGTCP2_STATICLIB/' "$pc"
        grep -q '^Cflags: .*-DNGTCP2_STATICLIB' "$pc"
    done
    echo "Requires.private: libngtcp2 gnutls" >>"$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
}

# Every library, in dependency order.
deps_all() {
    deps_env
    local dep
    for dep in gmp nettle libtasn1 gnutls ngtcp2; do
        echo "building $dep" >&2
        "deps_$dep"
    done
}
