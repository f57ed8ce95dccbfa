# Writes the public root certificates (PEM files) into a C++ source file, so that the
# hash-list download trusts exactly the roots the daemon was built with.
# Run as: cmake -DROOTS_DIR=<dir of *.crt> -DOUTPUT=<file.cpp> -P EmbedPublicRoots.cmake
if(NOT ROOTS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedPublicRoots.cmake needs ROOTS_DIR and OUTPUT")
endif()
file(GLOB roots "${ROOTS_DIR}/*.crt")
list(SORT roots)
list(LENGTH roots count)
if(count EQUAL 0)
  message(FATAL_ERROR "no public root certificates in ${ROOTS_DIR} (install ca-certificates)")
endif()

set(pem "")
foreach(root ${roots})
  file(READ "${root}" text)
  string(STRIP "${text}" text)
  string(APPEND pem "${text}\n")
endforeach()
if(pem MATCHES "\\)zelto_roots\"")
  message(FATAL_ERROR "a certificate file contains the raw-string delimiter")
endif()

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${ROOTS_DIR}; do not edit.
#include \"hash_list/public_roots.h\"

namespace zelto::hash_list {

namespace {
constexpr char kPublicRoots[] = R\"zelto_roots(${pem})zelto_roots\";
}  // namespace

std::string_view public_roots_pem() { return {kPublicRoots, sizeof(kPublicRoots) - 1}; }

std::size_t public_root_files() { return ${count}; }

}  // namespace zelto::hash_list
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
