# Shared build rules: compiler cache, flags, which components the sanitizer builds test, and
# one call per component that builds its library, its tests (every tests/*_test.cpp, together
# in one executable <component>-tests) and its benchmarks (bench/*_bench.cpp).

# ---- compiler cache ---------------------------------------------------------------------------
# ccache, when installed, unless the configure names a launcher of its own. The cache is ccache's
# per-user folder (~/.cache/ccache, or $CCACHE_DIR); paths are rewritten relative to the source
# tree and the build folder is left out of the hash, so a clone at any other path hits the same
# entries.
option(ZYR_CCACHE "Compile through ccache when it is installed" ON)
if(ZYR_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(ZYR_CCACHE_PROGRAM ccache)
  if(ZYR_CCACHE_PROGRAM)
    set(_zyr_launcher ${CMAKE_COMMAND} -E env
        "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
        ${ZYR_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_zyr_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${_zyr_launcher})
  endif()
endif()

# ---- flags ------------------------------------------------------------------------------------
set(ZYR_WARN -Wall -Wextra -Werror)
# Decoder outputs are bit-exact: no fused multiply-add contraction, ever.
add_compile_options(-ffp-contract=off -fno-fast-math)
# Line tables only: backtraces and a debugger's breakpoints keep their file and line, and the
# compile takes about a third less time than with the variables' locations as well.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1")
endif()
# Test executables carry no debug information and are optimised at -O1: they are built often, in
# three builds, a failing test is read from its messages, and -O1 takes a fifth less compile time
# than -O2 on the test sources while the code under test, in the libraries, stays at -O2.
set(ZYR_TEST_DEBUG -g0 -O1)
# The sanitizer builds compile at -O1 with line tables: much less compile time than -O2,
# fast enough to run every selected test, and line tables are all a report needs. Sanitizer
# instrumentation also changes inlining, and GCC then reports uninitialised reads inside Boost's
# optionals that the default build does not; that build keeps the warning.
set(ZYR_SANITIZER_OPTIONS)
if(ZYR_SANITIZE)
  list(APPEND ZYR_SANITIZER_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZYR_TSAN)
  list(APPEND ZYR_SANITIZER_OPTIONS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(ZYR_SANITIZER_OPTIONS)
  list(APPEND ZYR_SANITIZER_OPTIONS -O1 -g1 -Wno-maybe-uninitialized)
  add_compile_options(${ZYR_SANITIZER_OPTIONS})
endif()

# The AddressSanitizer build instruments the code under test (every library the tests link) but
# not the test programs' own sources, nor the test-side generators and fakes under testing/:
# those compile exactly as in the default build, so the compiler cache serves them from the
# default build that CI runs first, and the build costs little more than the libraries. The
# checks lost are on test code only. The ThreadSanitizer build instruments everything: code it
# cannot see would hide the test's own synchronisation and give false reports.
set(ZYR_TESTING_ROOT "${CMAKE_SOURCE_DIR}/testing")
function(_zyr_uninstrumented target)
  if(ZYR_SANITIZE AND NOT ZYR_TSAN)
    get_target_property(_o ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM _o ${ZYR_SANITIZER_OPTIONS})
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "${_o}")
  endif()
endfunction()

# Sources are compiled a few files at a time in one translation unit: most of a file's compile
# time is parsing the headers it shares with the other files of its component, and instantiating
# the templates they share. The batches include their files by paths relative to the build
# folder, so the default and sanitizer builds, at the same depth under build/, write identical
# batches. A file with compile settings of its own is named ALONE in its zyr_component call.
set(ZYR_TEST_BATCH 8 CACHE STRING "Test files compiled together in one translation unit")
set(ZYR_LIBRARY_BATCH 8 CACHE STRING "Library sources compiled together in one translation unit")
function(_zyr_batched_sources name size out)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.batches")
  set(_batches)
  set(_body)
  set(_n 0)
  set(_i 0)
  foreach(_src ${ARGN})
    file(RELATIVE_PATH _rel "${_dir}" "${_src}")
    string(APPEND _body "#include \"${_rel}\"\n")
    math(EXPR _n "${_n} + 1")
    if(_n EQUAL size)
      file(CONFIGURE OUTPUT "${_dir}/batch_${_i}.cpp" CONTENT "${_body}" @ONLY)
      list(APPEND _batches "${_dir}/batch_${_i}.cpp")
      set(_body)
      set(_n 0)
      math(EXPR _i "${_i} + 1")
    endif()
  endforeach()
  if(_n GREATER 0)
    file(CONFIGURE OUTPUT "${_dir}/batch_${_i}.cpp" CONTENT "${_body}" @ONLY)
    list(APPEND _batches "${_dir}/batch_${_i}.cpp")
  endif()
  set(${out} ${_batches} PARENT_SCOPE)
endfunction()

# ---- what the sanitizer builds test -----------------------------------------------------------
# The AddressSanitizer build (make test-asan) runs the tests of the components that read outside
# input: files, network peers, devices, downloaded code, radio signals, the web console's
# requests. The ThreadSanitizer build (make test-tsan) runs those of the components that run
# threads of their own. A new component joins by adding its name here. Test-side generators,
# pure arithmetic and formatting are left to the default build. Every other component's tests
# still build in a sanitizer build when named as a target (cmake --build build/asan --target
# <component>-tests), and ZYR_SANITIZE_ALL=ON takes them all in.
set(ZYR_ASAN_COMPONENTS
  platform-wasm platform-json platform-http platform-minisign platform-updater platform-usb platform-runtime platform-audio
  platform-text platform-fs
  dongleport
  zyr-sdr zyr-sdr-spyserver zyr-sdr-soapy zyr-sdr-airspy zyr-sdr-device
  zyr-core-dsp zyr-core-nexco zyr-core-t102
  zyr-engine zyr-engine-config zyr-engine-preset zyr-engine-voice
  zyr-app-core zyr-app-core-voice zyr-app-core-shapes zyr-app-core-config-args zyr-app-core-rpc-args
  zyr-web zyr-web-rpc)
set(ZYR_TSAN_COMPONENTS
  platform-runtime platform-audio dongleport zyr-sdr zyr-audio-out zyr-engine zyr-engine-voice zyr-web)
option(ZYR_SANITIZE_ALL "Sanitizer builds test every component, not only the listed ones" OFF)

# True when <target>'s tests belong in this build's default set.
function(_zyr_tests_in_build target out)
  set(_in TRUE)
  if(NOT ZYR_SANITIZE_ALL)
    if(ZYR_SANITIZE AND NOT target IN_LIST ZYR_ASAN_COMPONENTS)
      set(_in FALSE)
    endif()
    if(ZYR_TSAN AND NOT target IN_LIST ZYR_TSAN_COMPONENTS)
      set(_in FALSE)
    endif()
  endif()
  set(${out} ${_in} PARENT_SCOPE)
endfunction()

# ---- components -------------------------------------------------------------------------------
# zyr_component(<target> [DEPS <targets...>] [TEST_DEPS <targets...>] [BENCH_DEPS <targets...>]
#               [ALONE <sources...>])
# Builds <target> from every .cpp under the current folder except tests/, bench/, fuzz/ and
# tools/ (programs' entry points), compiled in batches; the ALONE sources (names relative to the
# folder) are compiled on their own.
# A folder without sources gives an INTERFACE library.
# Tests: every tests/*_test.cpp and tests/support/*.cpp form the executable <target>-tests; its
# cases are ctest tests labelled <target> (ctest -L <target>, or -R <Suite.Case>). A CMakeLists
# that needs to add to the tests (definitions, dependencies) names that target.
function(zyr_component target)
  cmake_parse_arguments(Z "" "" "DEPS;TEST_DEPS;BENCH_DEPS;ALONE" ${ARGN})
  # Includes start at the tree root ("platform/...", "testing/..."), libs/ or drivers/.
  set(_roots "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/libs" "${CMAKE_SOURCE_DIR}/drivers")
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER _srcs EXCLUDE REGEX "/(tests|bench|fuzz|tools)/")
  # A subfolder with a CMakeLists.txt of its own is a separate component.
  file(GLOB_RECURSE _nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(_n ${_nested})
    get_filename_component(_nd "${_n}" DIRECTORY)
    list(FILTER _srcs EXCLUDE REGEX "^${_nd}/")
  endforeach()
  # In a sanitizer build the libraries are built only as far as the selected tests need them.
  set(_lib_all)
  if(ZYR_SANITIZE OR ZYR_TSAN)
    set(_lib_all EXCLUDE_FROM_ALL)
  endif()
  if(_srcs)
    set(_batched ${_srcs})
    list(FILTER _batched INCLUDE REGEX "\\.cpp$")
    foreach(_a ${Z_ALONE})
      list(REMOVE_ITEM _batched "${CMAKE_CURRENT_SOURCE_DIR}/${_a}")
    endforeach()
    set(_single ${_srcs})
    if(_batched)
      list(REMOVE_ITEM _single ${_batched})
    endif()
    _zyr_batched_sources(${target} ${ZYR_LIBRARY_BATCH} _lib_batches ${_batched})
    # As in the tests' batches: the files are included files there.
    set_source_files_properties(${_lib_batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    add_library(${target} STATIC ${_lib_all} ${_lib_batches} ${_single})
    cmake_path(IS_PREFIX ZYR_TESTING_ROOT "${CMAKE_CURRENT_SOURCE_DIR}" _test_side)
    if(_test_side)
      _zyr_uninstrumented(${target})
    endif()
    target_compile_options(${target} PRIVATE ${ZYR_WARN})
    target_include_directories(${target} PUBLIC ${_roots})
    target_link_libraries(${target} PUBLIC ${Z_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${_roots})
    target_link_libraries(${target} INTERFACE ${Z_DEPS})
  endif()

  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  file(GLOB _test_support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  if(_tests)
    set(_exe "${target}-tests")
    _zyr_tests_in_build(${target} _in_build)
    set(_exe_all)
    if(NOT _in_build)
      set(_exe_all EXCLUDE_FROM_ALL)
    endif()
    _zyr_batched_sources(${_exe} ${ZYR_TEST_BATCH} _batches ${_tests} ${_test_support})
    add_executable(${_exe} ${_exe_all} ${_batches})
    _zyr_uninstrumented(${_exe})
    # In a batch the test files are included files, and GCC would then warn about every
    # coroutine frame or template instantiated from one of their anonymous-namespace types.
    target_compile_options(${_exe} PRIVATE ${ZYR_WARN} ${ZYR_TEST_DEBUG} $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    target_include_directories(${_exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${_exe} PRIVATE ${target} ${Z_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # The sanitizer presets run the tests labelled "sanitized-<target>"; the others, left out of
    # the build, are listed only as placeholders without labels. One label each: the discovered
    # tests' properties are written out as pairs, and a list would shift every pair after it.
    set(_labels "${target}")
    if((ZYR_SANITIZE OR ZYR_TSAN) AND _in_build)
      set(_labels "sanitized-${target}")
    endif()
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${_labels}"
      ENVIRONMENT "ZYR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "ZYR_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  endif()

  if(ZYR_BUILD_BENCH)
    file(GLOB _benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp")
    foreach(_b ${_benches})
      get_filename_component(_n "${_b}" NAME_WE)
      set(_exe "${target}-${_n}")
      add_executable(${_exe} ${_b})
      target_compile_options(${_exe} PRIVATE ${ZYR_WARN})
      target_link_libraries(${_exe} PRIVATE ${target} ${Z_BENCH_DEPS} benchmark::benchmark_main)
      set_property(GLOBAL APPEND PROPERTY ZYR_BENCHES ${_exe})
    endforeach()
  endif()
endfunction()
