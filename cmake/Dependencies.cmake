find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(STATGRAB REQUIRED IMPORTED_TARGET libstatgrab)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)

# Header-only libraries: check they are there so a missing package fails at configure time.
include(CheckIncludeFileCXX)
foreach(header asio.hpp nlohmann/json.hpp)
    string(MAKE_C_IDENTIFIER "have_${header}" have_var)
    check_include_file_cxx(${header} ${have_var})
    if(NOT ${have_var})
        message(FATAL_ERROR "missing header <${header}>: run scripts/deps.sh")
    endif()
endforeach()

# Standalone Asio, never Boost's.
add_library(asio_standalone INTERFACE)
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)

add_library(nlohmann_json INTERFACE)
