# Dependencies come from Debian's archive only (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
find_package(ZLIB REQUIRED)
# nghttp2 ships no CMake package; its HPACK inflater serves the HTTP/2 sniffer.
find_library(NGHTTP2_LIBRARY nghttp2 REQUIRED)
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
if(NOT TARGET nghttp2::nghttp2)
  add_library(nghttp2::nghttp2 UNKNOWN IMPORTED)
  set_target_properties(nghttp2::nghttp2 PROPERTIES IMPORTED_LOCATION ${NGHTTP2_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_INCLUDE_DIR})
endif()

# Rule sets: HRS files are zstd streams, the rule-set bundle a 7z archive.
find_package(zstd REQUIRED CONFIG)
find_package(LibArchive REQUIRED)
if(ZARVO_TESTS OR ZARVO_BENCH)
  find_package(GTest REQUIRED)
endif()

# Boost.Asio is compiled once (engine/common/async/asio_impl.cpp) instead of in
# every translation unit that includes it.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# RE2 ships only a pkg-config file on Debian 12.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# The engine's cache file is an LMDB environment (liblmdb-dev ships no CMake
# package).
find_library(LMDB_LIBRARY lmdb REQUIRED)
find_path(LMDB_INCLUDE_DIR lmdb.h REQUIRED)
if(NOT TARGET lmdb::lmdb)
  add_library(lmdb::lmdb UNKNOWN IMPORTED)
  set_target_properties(lmdb::lmdb PROPERTIES IMPORTED_LOCATION ${LMDB_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${LMDB_INCLUDE_DIR})
endif()
# Registrable domains for the load-balance group's hashing.
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# The SSH outbound's protocol (libssh2 over the engine's own streams).
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
