# Turns the committed PEM bundle of public root certificates into a C++ source, so that every platform
# carries the same trust list inside the library. Run at build time: cmake -DINPUT=... -DOUTPUT=... -P
file(READ "${INPUT}" pem)
if(pem MATCHES "\\)PEM\"")
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace sollan_common::network::detail {\n"
  "extern const std::string_view public_root_certificates_pem;\n"
  "const std::string_view public_root_certificates_pem = R\"PEM(${pem})PEM\";\n"
  "}  // namespace sollan_common::network::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
