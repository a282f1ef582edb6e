# Third-party libraries the build links against. OpenSSL is linked statically into the add-on (its
# symbols must not bind to the ones the node binary exports); Debian's libprotobuf.a is not built as
# position-independent code, so protobuf is linked as a shared library.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
if(OSTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OSTREL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_path(ISAL_INCLUDE_DIR isa-l/crc64.h REQUIRED)
find_library(ISAL_LIBRARY isal REQUIRED)
add_library(isal::isal UNKNOWN IMPORTED)
set_target_properties(isal::isal PROPERTIES
  IMPORTED_LOCATION "${ISAL_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")

# {fmt}'s headers without libfmt, so that the add-on carries no run-time dependency on it: sollan_common
# compiles the part that the headers leave to the library (common/src/fmt.cc).
add_library(ostrel_fmt INTERFACE)
target_include_directories(ostrel_fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_features(ostrel_fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_FEATURES>)
