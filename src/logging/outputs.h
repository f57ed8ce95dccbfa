// Internal to the logging module: the process-wide outputs that emit() writes to.
#pragma once

#include <memory>

#include "logging/file_writer.h"

namespace zelto::logging::detail {

/// What is installed: colour decisions and, until the guard is released, the file writer.
struct Outputs {
    bool stdout_colour = true;
    bool file_colour = true;
    /// Null once the guard has been released: lines then reach standard output only.
    std::shared_ptr<FileWriter> file;
};

/// Makes `outputs` the process-wide default for every thread.
void install(std::shared_ptr<const Outputs> outputs);

/// Keeps standard output but drops the file, if `writer` is still the installed one.
void remove_file_output(const FileWriter* writer);

}  // namespace zelto::logging::detail
