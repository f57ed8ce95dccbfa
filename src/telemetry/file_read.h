// Opening files the collectors did not create: non-blocking, and only when fstat says it
// is a regular file, so that a FIFO or a device in a scanned place cannot hang the cycle.
#pragma once

#include <string>

#include "utils/file_descriptor.h"
#include "utils/result.h"

namespace zelto::telemetry {

using utils::FileDescriptor;

/// Opens `path` for reading when it is a regular file; the error says why not.
Result<FileDescriptor> open_regular_file(const std::string& path);

}  // namespace zelto::telemetry
