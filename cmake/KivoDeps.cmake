find_package(PkgConfig REQUIRED)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
pkg_check_modules(JSONPARSER REQUIRED IMPORTED_TARGET json-parser)
pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)
pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET libtommath)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
# The web page of kivoctl serve (the tool links it; no library does).
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
# Test peers only: the field-bus tests talk to a libmodbus slave.
pkg_check_modules(MODBUS IMPORTED_TARGET libmodbus)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_library(GMP_LIB gmp)

add_library(kivo_deps INTERFACE)
# LibTomCrypt is built by Debian with LTM_DESC (and GMP_DESC); the headers need the same defines.
target_compile_definitions(kivo_deps INTERFACE LTM_DESC)
target_link_libraries(kivo_deps INTERFACE
  PkgConfig::JANSSON PkgConfig::JSONPARSER PkgConfig::TOMCRYPT PkgConfig::TOMMATH
  PkgConfig::CURL PkgConfig::UUID ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
if(GMP_LIB)
  target_link_libraries(kivo_deps INTERFACE ${GMP_LIB})
endif()

# RSA arithmetic provider for LibTomCrypt: GMP is several times faster than LibTomMath
# for RSA-1024 signatures; both give byte-identical results.
set(KIVO_RSA_MATH "GMP" CACHE STRING "LibTomCrypt math provider for RSA: GMP or LTM")
set_property(CACHE KIVO_RSA_MATH PROPERTY STRINGS GMP LTM)
if(KIVO_RSA_MATH STREQUAL "LTM")
  target_compile_definitions(kivo_deps INTERFACE KIVO_RSA_MATH_LTM)
elseif(NOT GMP_LIB)
  message(FATAL_ERROR "KIVO_RSA_MATH=GMP needs libgmp-dev")
endif()
