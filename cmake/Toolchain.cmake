# Compiler flags, sanitizers and ccache.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The sloppiness settings let ccache serve translation units that use precompiled headers.
  # Paths are hashed relative to the source tree, so other checkouts (git worktrees) of the
  # project share the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
if(KORVANE_WERROR)
  add_compile_options(-Werror)
endif()
if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# libFuzzer targets (bench/fuzz): every object gets coverage instrumentation and the
# sanitizers; only the fuzz targets themselves link libFuzzer's main. Clang only.
if(KORVANE_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer
                        -fsanitize-ignorelist=${CMAKE_SOURCE_DIR}/bench/fuzz_targets/sanitizer_ignorelist.txt)
    add_link_options(-fsanitize=address,undefined)
  else()
    message(WARNING "KORVANE_FUZZ needs Clang (configure with -DCMAKE_CXX_COMPILER=clang++); fuzz targets are off")
    set(KORVANE_FUZZ OFF)
  endif()
endif()
# Debug info is not needed to run the tests and makes every object much larger.
string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
