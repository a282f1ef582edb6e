# Warning and sanitizer flags for the project's own targets.
add_library(ostrel_project_options INTERFACE)
target_compile_options(ostrel_project_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  # GCC 12 takes the sized delete of an Asio coroutine frame for a mismatch with its allocation.
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>
  $<$<BOOL:${OSTREL_WERROR}>:-Werror>)
# Asio takes the memory of its handlers and coroutine frames from the global operator new rather than from
# aligned_alloc, so that the add-on's per-thread cache serves it. It then gives every such block the
# default new alignment, which is all that anything here asks for.
target_compile_definitions(ostrel_project_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  BOOST_ASIO_DISABLE_BOOST_ALIGN)

if(OSTREL_SANITIZER STREQUAL "address")
  set(ostrel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # The instrumented globals of a test binary hold millions of addresses (12 million in the client's unit
  # tests). In a position-independent executable every test process relocates them all as it starts,
  # which took half of a short test's time; linked at a fixed address, the linker has resolved them.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(OSTREL_SANITIZER STREQUAL "thread")
  # -Wno-tsan: Asio completes every handler inside a fenced block (std::atomic_thread_fence), which GCC
  # reports under ThreadSanitizer; the handoff itself is ordered by the scheduler's mutex, which TSan sees.
  set(ostrel_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  # The preset compiles this build at -O1, a fifth faster than -O2, where GCC 12 takes optional and variant
  # results it cannot follow through for uninitialised ones: that warning is left to the release build.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  # Asio drops the last copy of a type-erased executor after a release decrement and a separate acquire
  # fence, which ThreadSanitizer cannot see: two threads letting go of copies of one strand executor read as
  # a race. Without std::atomic, Asio counts with acquire-release operations that it does see.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
elseif(OSTREL_SANITIZER STREQUAL "fuzzer")
  # Clang only: coverage for libFuzzer everywhere; the fuzz targets alone link its driver.
  set(ostrel_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(NOT OSTREL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown OSTREL_SANITIZER '${OSTREL_SANITIZER}'")
endif()
if(ostrel_sanitize_flags)
  add_compile_options(${ostrel_sanitize_flags})
  add_link_options(${ostrel_sanitize_flags})
endif()

# Precompiled headers: the heavy third-party headers of cmake/precompiled/, compiled once for each group of
# targets that share their compile flags instead of in each source, which saves about a fifth of a
# source's compile time. The libraries reuse sollan_common's; the test binaries reuse the first one's.
# C sources go without. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns them off.
#   ostrel_precompile_headers(target library|tests)
function(ostrel_precompile_headers target group)
  get_property(owner GLOBAL PROPERTY ostrel_precompiled_${group}_owner)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY ostrel_precompiled_${group}_owner ${target})
    target_precompile_headers(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/precompiled/${group}.h>")
  endif()
endfunction()

# Tests of one library: every tests/*.cc goes into one binary; tests/concurrency/*.cc into a second one
# carrying the CTest label "concurrency", which the ThreadSanitizer build runs. That build makes only
# the target `concurrency_tests`: the unit tests would double its compile time and never run there.
add_custom_target(concurrency_tests)
set(OSTREL_TEST_TIMEOUT 120)  # seconds, for each discovered test
function(ostrel_add_test_binaries library)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  file(GLOB concurrency_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/concurrency/*.cc)
  # Concurrency first, so that the ThreadSanitizer build, which makes only those, builds the test binaries'
  # precompiled headers too.
  foreach(kind concurrency unit)
    set(sources ${${kind}_sources})
    if(NOT sources)
      continue()
    endif()
    set(target ${library}_${kind}_tests)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${library} ${ARGN} ostrel_project_options GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE OSTREL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
    # Test code is compiled far more often than it runs long: -O1 compiles it about a fifth faster, while
    # the libraries under test keep the build's own optimisation. At -O1 GCC 12 takes optional results it
    # cannot follow through for uninitialised ones, so that warning stays off for test code.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -Wno-maybe-uninitialized>)
    ostrel_precompile_headers(${target} tests)
    # A test that hangs fails after its time limit instead of holding the whole run; the slowest tests take
    # about 3 s in the release build.
    gtest_discover_tests(${target} PROPERTIES LABELS ${kind} TIMEOUT ${OSTREL_TEST_TIMEOUT} DISCOVERY_TIMEOUT 60)
    if(kind STREQUAL "concurrency")
      add_dependencies(concurrency_tests ${target})
    endif()
  endforeach()
endfunction()

# ostrel_add_benchmark(name SOURCES files... LINK libraries...)
function(ostrel_add_benchmark name)
  if(NOT OSTREL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 bench "" "" "SOURCES;LINK")
  add_executable(${name} ${bench_SOURCES})
  target_link_libraries(${name} PRIVATE ${bench_LINK} ostrel_project_options benchmark::benchmark)
endfunction()
