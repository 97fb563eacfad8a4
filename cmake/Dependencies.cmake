# Every dependency comes from the system's packages; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
# SHA-256 and SHA-1 (libssl-dev's libcrypto).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(LibLZMA REQUIRED)
find_package(fmt REQUIRED)
find_package(toml11 REQUIRED)
find_package(SDL2 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
# GL entry points for the OpenGL renderer.
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
# Debian's libstb carries the implementations (PNG decoding for the window
# icon and bezels), so no source file has to define them.
find_library(STB_LIBRARY stb REQUIRED)

add_library(korvalith_deps INTERFACE)
target_link_libraries(korvalith_deps INTERFACE
  Threads::Threads ZLIB::ZLIB OpenSSL::Crypto LibLZMA::LibLZMA fmt::fmt toml11::toml11
  SDL2::SDL2 PkgConfig::ZSTD PkgConfig::FLAC PkgConfig::EPOXY ${STB_LIBRARY} ${CMAKE_DL_LIBS})
target_include_directories(korvalith_deps INTERFACE ${CMAKE_SOURCE_DIR} ${STB_INCLUDE_DIR})
target_compile_options(korvalith_deps INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)
# Symbol names in native stack walks.
target_link_options(korvalith_deps INTERFACE -rdynamic)
# Everything links into executables: shared globals (the guest clock, the
# mode switches) are read directly instead of through the GOT, one load each
# in the per-instruction helpers instead of two.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fdirect-access-external-data KORVALITH_HAVE_DIRECT_EXTERN)
if(KORVALITH_HAVE_DIRECT_EXTERN)
  target_compile_options(korvalith_deps INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-fdirect-access-external-data>)
endif()

# lld links the build's many executables (each one the whole runtime) in a
# fraction of the default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KORVALITH_HAVE_LLD)
if(KORVALITH_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # lld writes no unwind information for PLT stubs: a main thread sampled
  # (or crashed) inside one would end its stack walk there, losing every
  # caller. Calls into shared libraries go through the GOT instead.
  add_compile_options(-fno-plt)
endif()

set(KORVALITH_FUZZ_COVERAGE "" CACHE INTERNAL "")
if(KORVALITH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KORVALITH_FUZZ)
    # Coverage for the fuzz targets: the runtime objects they link (and the
    # targets themselves) only, the tests need none.
    set(KORVALITH_FUZZ_COVERAGE -fsanitize=fuzzer-no-link CACHE INTERNAL "")
  endif()
endif()
