# Helpers shared by every package.
#
#   kalvex_library(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     Static library from src/*.cpp with include/ public.
#   kalvex_tests(<exe> SOURCES <files...> [DEPS <targets...>])
#     One gtest executable; tests are discovered before they run so that a
#     build never has to execute the binary. It links kalvex-testing.
#   kalvex_benchmark(<exe> SOURCES <files...> [DEPS <targets...>])

set(KALVEX_UNITY_BATCH 16 CACHE STRING "Unity batch size")

function(kalvex_unity target)
  if(KALVEX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KALVEX_UNITY_BATCH})
  endif()
endfunction()

function(kalvex_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kalvex_unity(${target})
endfunction()

function(kalvex_tests target)
  if(NOT KALVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kalvex-testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    KALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  kalvex_unity(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KALVEX_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

function(kalvex_benchmark target)
  if(NOT KALVEX_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
