/*
 * Keeps the decoded certificates in the order they were added, duplicates included, and encodes
 * them as PEM again on request.
 */
#include "grpc/root_store.h"

#include "grpc/tls_material.h"

namespace zelto::grpc::client {

std::size_t RootCertStore::add_pem(std::string_view pem) {
    auto found = pem_certificates(pem);
    const std::size_t added = found.der.size();
    for (auto& der : found.der) der_.push_back(std::move(der));
    return added;
}

std::string RootCertStore::to_pem() const { return certificates_to_pem(der_); }

}  // namespace zelto::grpc::client
