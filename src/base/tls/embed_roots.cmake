# Writes a C++ source that holds every certificate of a PEM bundle, so the program carries its trust anchors
# instead of reading the machine's store. Run as: cmake -DINPUT=<bundle> -DOUTPUT=<source> -P embed_roots.cmake
file(READ "${INPUT}" bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${bundle}")
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} holds no certificates")
endif()
set(body "")
foreach(pem IN LISTS certificates)
  string(APPEND body "    R\"pem(${pem}\n)pem\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${INPUT} (${count} certificates). Do not edit.
#include \"base/tls/root_certificates.hpp\"

namespace quill::base::tls::detail {

std::span<const std::string_view> compiled_in_root_pems() {
    static constexpr std::string_view pems[] = {
${body}    };
    return pems;
}

}  // namespace quill::base::tls::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
