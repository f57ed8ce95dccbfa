#include "grpc/file_text.h"

#include "platform/file_read.h"

namespace zelto::grpc::client {

Result<std::string> read_file_bytes(const std::string& path) {
    // Only a regular file is read, and the open does not wait: a FIFO or a device in the
    // place of a certificate cannot hang the connection set-up.
    return platform::read_regular_file(path);
}

}  // namespace zelto::grpc::client
