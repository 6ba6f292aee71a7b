# The TLS and QUIC stack linked into the module: GMP 6.3.0, Nettle 3.10.1 (nettle and hogweed),
# GnuTLS 3.8.13 and ngtcp2 1.11.0 with its GnuTLS glue, from the upstream tarballs of Debian's
# source packages (GnuTLS from testing: stable's 3.8.9 lacks the fixes of 3.8.10 to 3.8.13), each
# built once (see native_build.cmake) as position-independent static archives with hidden symbols.
# GnuTLS is built with its own copies of libtasn1 and libunistring and without p11-kit, IDN, TPM
# and compression, so the module needs nothing of it at run time.
# GMP and Nettle select their assembly by the CPU at run time (fat builds), so a wheel built on a
# new machine still runs on an old one.
# Defines the imported targets ivra_gmp, ivra_nettle (nettle + hogweed), ivra_gnutls and
# ivra_ngtcp2 (ngtcp2 + ngtcp2_crypto_gnutls).
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/native_build.cmake)

ivra_debian_source(gmp "2:6.3.0+dfsg-3" trixie gmp_6.3.0+dfsg.orig.tar.xz
  bd2966e6d277f79328e894a5a9f3ba3fbf2ed2be81def5f48623e30c23fb1572 IVRA_GMP_SOURCE)
ivra_debian_source(nettle 3.10.1-1 trixie nettle_3.10.1.orig.tar.gz
  b0fcdd7fc0cdea6e80dcf1dd85ba794af0d5b4a57e26397eee3bc193272d9132 IVRA_NETTLE_SOURCE)
ivra_debian_source(gnutls28 3.8.13-1 forky gnutls28_3.8.13.orig.tar.xz
  ffed8ec1bf09c2426d4f14aae377de4753b53e537d685e604e99a8b16ca9c97e IVRA_GNUTLS_SOURCE)
ivra_debian_source(ngtcp2 1.11.0-1+deb13u1 trixie ngtcp2_1.11.0.orig.tar.xz
  382c15bf66b630f26021631b25b7eb1feac42c67c1d6826189d61091dfaa4d09 IVRA_NGTCP2_SOURCE)

set(tools "CC=${IVRA_NATIVE_CC}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}" "NM=${CMAKE_NM}")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set(gmp_target --enable-fat)
else()
  # Without a fat build GMP tunes for the CPU it is built on; a generic triple keeps it portable.
  set(gmp_target "--build=${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu" "--host=${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu")
endif()

# GMP (for Nettle's public-key half).
set(options --enable-static --disable-shared --with-pic --disable-cxx ${gmp_target})
ivra_native_prefix(gmp 6.3.0 IVRA_GMP_PREFIX "${options}" "${IVRA_NATIVE_CFLAGS}")
if(NOT EXISTS "${IVRA_GMP_PREFIX}/lib/libgmp.a")
  ivra_native_begin("${IVRA_GMP_PREFIX}" work)
  # Debian's tarball leaves out the manual, whose directory the build still descends into: it is
  # built from a copy with an empty one.
  file(COPY "${IVRA_GMP_SOURCE}/" DESTINATION "${work}/source")
  file(WRITE "${work}/source/doc/Makefile.in" ".DEFAULT:\n\t@:\nall:\n\t@:\n")
  ivra_native_step("${work}" COMMAND "${work}/source/configure" "--prefix=${IVRA_GMP_PREFIX}"
                   "--libdir=${IVRA_GMP_PREFIX}/lib" ${options} ${tools} "CFLAGS=${IVRA_NATIVE_CFLAGS}")
  ivra_native_step("${work}" COMMAND "${IVRA_MAKE}" -j${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" COMMAND "${IVRA_MAKE}" install "DESTDIR=${work}/dest")
  ivra_native_finish("${work}" "${IVRA_GMP_PREFIX}" lib/libgmp.a)
endif()

# Nettle and hogweed, with their assembly.
set(options --enable-static --disable-shared --enable-fat --disable-documentation --disable-openssl)
# Its configure appends -ggdb3 and warnings to CFLAGS, so make is given them again: the archives
# carry no debug information.
set(make_flags "CFLAGS=${IVRA_NATIVE_CFLAGS}")
ivra_native_prefix(nettle 3.10.1 IVRA_NETTLE_PREFIX "${options}" "${IVRA_NATIVE_CFLAGS}" "${make_flags}" "${IVRA_GMP_PREFIX}")
if(NOT EXISTS "${IVRA_NETTLE_PREFIX}/lib/libhogweed.a")
  ivra_native_begin("${IVRA_NETTLE_PREFIX}" work)
  ivra_native_step("${work}" COMMAND "${IVRA_NETTLE_SOURCE}/configure" "--prefix=${IVRA_NETTLE_PREFIX}"
                   "--libdir=${IVRA_NETTLE_PREFIX}/lib" ${options} ${tools} "CFLAGS=${IVRA_NATIVE_CFLAGS}"
                   "--with-include-path=${IVRA_GMP_PREFIX}/include" "--with-lib-path=${IVRA_GMP_PREFIX}/lib")
  ivra_native_step("${work}" COMMAND "${IVRA_MAKE}" -j${IVRA_NATIVE_JOBS} ${make_flags})
  ivra_native_step("${work}" COMMAND "${IVRA_MAKE}" install "DESTDIR=${work}/dest")
  ivra_native_finish("${work}" "${IVRA_NETTLE_PREFIX}" lib/libhogweed.a)
endif()

# GnuTLS. The default trust store is the bundle of Debian and Ubuntu; where it is missing,
# gnutls_certificate_set_x509_system_trust fails and the transport looks for the bundle of other
# distributions (src/transport/tls.cpp). The system priority file is the one the distribution's
# own GnuTLS reads. GOST is left out (with Nettle's GOST curves, 243 kB of the module): the GOST
# suites, groups and signatures are in no priority string the transport sets, so the client's
# hello does not change, and no root in the trust stores above signs with GOST.
set(options --enable-static --disable-shared --with-pic --disable-maintainer-mode
  --disable-doc --disable-manpages --disable-tools --disable-tests --disable-full-test-suite
  --disable-valgrind-tests --disable-cxx --disable-nls --disable-rpath --disable-libdane
  --disable-gcc-warnings --without-p11-kit --without-idn --without-tpm --without-tpm2
  --without-zlib --without-brotli --without-zstd --without-leancrypto --disable-gost
  --with-included-libtasn1 --with-included-unistring
  --with-default-trust-store-file=/etc/ssl/certs/ca-certificates.crt
  --with-system-priority-file=/etc/gnutls/config)
# clang before 15 reports C2x attributes as available in C11 mode and then rejects the
# `[[__maybe_unused__]]` that lib/crau/crau.h puts after a parameter. It only silences warnings
# about unused parameters (which this build does not turn on), so it is defined empty there.
if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND CMAKE_C_COMPILER_VERSION VERSION_LESS 15)
  list(APPEND options "CPPFLAGS=-DCRAU_MAYBE_UNUSED=")
endif()
ivra_native_prefix(gnutls 3.8.13 IVRA_GNUTLS_PREFIX "${options}" "${IVRA_NATIVE_CFLAGS}" "${IVRA_NETTLE_PREFIX}")
if(NOT EXISTS "${IVRA_GNUTLS_PREFIX}/lib/libgnutls.a")
  ivra_native_begin("${IVRA_GNUTLS_PREFIX}" work)
  ivra_native_step("${work}"
    ENV "PKG_CONFIG_LIBDIR=${IVRA_NETTLE_PREFIX}/lib/pkgconfig"
        "GMP_CFLAGS=-I${IVRA_GMP_PREFIX}/include" "GMP_LIBS=-L${IVRA_GMP_PREFIX}/lib -lgmp"
    COMMAND "${IVRA_GNUTLS_SOURCE}/configure" "--prefix=${IVRA_GNUTLS_PREFIX}"
            "--libdir=${IVRA_GNUTLS_PREFIX}/lib" ${options} ${tools} "CFLAGS=${IVRA_NATIVE_CFLAGS}")
  ivra_native_step("${work}" COMMAND "${IVRA_MAKE}" -j${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" COMMAND "${IVRA_MAKE}" install "DESTDIR=${work}/dest")
  ivra_native_finish("${work}" "${IVRA_GNUTLS_PREFIX}" lib/libgnutls.a)
endif()

# ngtcp2 and its GnuTLS crypto backend, built from a copy with the fixes of later releases that
# concern what the transport uses (cmake/patches/ngtcp2-*.patch).
file(GLOB patches "${CMAKE_CURRENT_LIST_DIR}/patches/ngtcp2-*.patch")
list(SORT patches)
set(patch_sums "")
foreach(patch IN LISTS patches)
  file(SHA256 "${patch}" sum)
  list(APPEND patch_sums "${sum}")
endforeach()
set(options -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_VISIBILITY_PRESET=hidden
  -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DBUILD_TESTING=OFF
  -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=ON)
ivra_native_prefix(ngtcp2 1.11.0 IVRA_NGTCP2_PREFIX "${options}" "${IVRA_NATIVE_CFLAGS}" "${patch_sums}" "${IVRA_GNUTLS_PREFIX}")
if(NOT EXISTS "${IVRA_NGTCP2_PREFIX}/lib/libngtcp2_crypto_gnutls.a")
  ivra_native_begin("${IVRA_NGTCP2_PREFIX}" work)
  file(COPY "${IVRA_NGTCP2_SOURCE}/" DESTINATION "${work}/source")
  foreach(patch IN LISTS patches)
    ivra_native_step("${work}" COMMAND "${IVRA_PATCH}" -p1 -N -s -d "${work}/source" -i "${patch}")
  endforeach()
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} -S "${work}/source" -B . -G "${CMAKE_GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" ${IVRA_NATIVE_CMAKE_CC}
    "-DCMAKE_AR=${CMAKE_AR}" "-DCMAKE_RANLIB=${CMAKE_RANLIB}" "-DCMAKE_C_FLAGS=${IVRA_NATIVE_CFLAGS}"
    "-DCMAKE_INSTALL_PREFIX=${IVRA_NGTCP2_PREFIX}" ${options}
    "-DGNUTLS_INCLUDE_DIR=${IVRA_GNUTLS_PREFIX}/include" "-DGNUTLS_LIBRARY=${IVRA_GNUTLS_PREFIX}/lib/libgnutls.a")
  ivra_native_step("${work}" COMMAND ${CMAKE_COMMAND} --build . -j ${IVRA_NATIVE_JOBS})
  ivra_native_step("${work}" ENV "DESTDIR=${work}/dest" COMMAND ${CMAKE_COMMAND} --install .)
  ivra_native_finish("${work}" "${IVRA_NGTCP2_PREFIX}" lib/libngtcp2_crypto_gnutls.a)
endif()

add_library(ivra_gmp STATIC IMPORTED GLOBAL)
set_target_properties(ivra_gmp PROPERTIES
  IMPORTED_LOCATION "${IVRA_GMP_PREFIX}/lib/libgmp.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_GMP_PREFIX}/include")
add_library(ivra_nettle_core STATIC IMPORTED GLOBAL)
set_target_properties(ivra_nettle_core PROPERTIES
  IMPORTED_LOCATION "${IVRA_NETTLE_PREFIX}/lib/libnettle.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_NETTLE_PREFIX}/include")
add_library(ivra_nettle STATIC IMPORTED GLOBAL)
set_target_properties(ivra_nettle PROPERTIES
  IMPORTED_LOCATION "${IVRA_NETTLE_PREFIX}/lib/libhogweed.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_NETTLE_PREFIX}/include")
target_link_libraries(ivra_nettle INTERFACE ivra_nettle_core ivra_gmp)
add_library(ivra_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(ivra_gnutls PROPERTIES
  IMPORTED_LOCATION "${IVRA_GNUTLS_PREFIX}/lib/libgnutls.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_GNUTLS_PREFIX}/include")
target_link_libraries(ivra_gnutls INTERFACE ivra_nettle Threads::Threads)
add_library(ivra_ngtcp2_core STATIC IMPORTED GLOBAL)
set_target_properties(ivra_ngtcp2_core PROPERTIES
  IMPORTED_LOCATION "${IVRA_NGTCP2_PREFIX}/lib/libngtcp2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${IVRA_NGTCP2_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(ivra_ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(ivra_ngtcp2 PROPERTIES
  IMPORTED_LOCATION "${IVRA_NGTCP2_PREFIX}/lib/libngtcp2_crypto_gnutls.a")
target_link_libraries(ivra_ngtcp2 INTERFACE ivra_ngtcp2_core ivra_gnutls)
# Their API symbols may carry default visibility (assembly, export macros); inside the module they
# stay local, so another GnuTLS in the process (another extension's) never binds to them.
ivra_local_archives(ivra_gmp libgmp.a libnettle.a libhogweed.a libgnutls.a libngtcp2.a libngtcp2_crypto_gnutls.a)
unset(tools)
unset(options)
unset(work)
unset(gmp_target)
unset(make_flags)
unset(patches)
unset(patch_sums)
unset(patch)
unset(sum)
