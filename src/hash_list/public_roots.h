// The built-in public root certification authorities: the only trust anchors of the
// hash-list download. They are Mozilla's public web roots, embedded when the daemon is
// built, so neither the system trust store nor any local addition to it counts.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelto::hash_list {

/// The roots as one PEM text.
std::string_view public_roots_pem();

/// How many root certificate files went into the text.
std::size_t public_root_files();

}  // namespace zelto::hash_list
