# Shared build rules: flags, and one call per component that builds its library,
# its tests (tests/*_test.cpp, one executable each) and its benchmarks
# (bench/*_bench.cpp).

set(ZYR_WARN -Wall -Wextra -Werror)
# Decoder outputs are bit-exact: no fused multiply-add contraction, ever.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g")
endif()
if(ZYR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZYR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# zyr_component(<target> [DEPS <targets...>] [TEST_DEPS <targets...>] [BENCH_DEPS <targets...>])
# Builds <target> from every .cpp under the current folder except tests/ and bench/.
# A folder without sources gives an INTERFACE library.
function(zyr_component target)
  cmake_parse_arguments(Z "" "" "DEPS;TEST_DEPS;BENCH_DEPS" ${ARGN})
  # Includes start at the tree root ("platform/...", "testing/..."), libs/ or drivers/.
  set(_roots "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/libs" "${CMAKE_SOURCE_DIR}/drivers")
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER _srcs EXCLUDE REGEX "/(tests|bench|fuzz)/")
  # A subfolder with a CMakeLists.txt of its own is a separate component.
  file(GLOB_RECURSE _nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(_n ${_nested})
    get_filename_component(_nd "${_n}" DIRECTORY)
    list(FILTER _srcs EXCLUDE REGEX "^${_nd}/")
  endforeach()
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_compile_options(${target} PRIVATE ${ZYR_WARN})
    target_include_directories(${target} PUBLIC ${_roots})
    target_link_libraries(${target} PUBLIC ${Z_DEPS})
    set(_vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${_roots})
    target_link_libraries(${target} INTERFACE ${Z_DEPS})
  endif()

  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  file(GLOB _test_support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  foreach(_t ${_tests})
    get_filename_component(_n "${_t}" NAME_WE)
    set(_exe "${target}-${_n}")
    add_executable(${_exe} ${_t} ${_test_support})
    target_compile_options(${_exe} PRIVATE ${ZYR_WARN})
    target_include_directories(${_exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${_exe} PRIVATE ${target} ${Z_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${target}"
      ENVIRONMENT "ZYR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "ZYR_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  endforeach()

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

include(GoogleTest)
