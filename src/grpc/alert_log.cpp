#include "grpc/alert_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/base_path.h"
#include "config/path_text.h"
#include "utils/file_descriptor.h"

namespace zelto::grpc::client {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

std::string executable_alert_log_path() { return config::join_path(get_base_path(), "alert.log"); }

Result<void> append_entry(const std::string& path, std::string_view entry, mode_t mode) {
    const utils::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) return make_error(fmt::format("cannot open {}: {}", path, system_text(errno)));
    ssize_t written;
    do {
        written = ::write(file.get(), entry.data(), entry.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return make_error(fmt::format("cannot write {}: {}", path, system_text(errno)));
    // A second write could interleave with another submitter's entry: a short write is a failure.
    if (static_cast<std::size_t>(written) != entry.size()) {
        return make_error(fmt::format("cannot write {}: only {} of {} bytes were written", path, written, entry.size()));
    }
    return ok_result();
}

Result<void> append_entry_creating_directory(const std::string& path, std::string_view entry, mode_t mode) {
    const auto directory = std::filesystem::path(path).parent_path();
    if (!directory.empty()) {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) return make_error(fmt::format("cannot create {}: {}", directory.string(), error.message()));
    }
    return append_entry(path, entry, mode);
}

}  // namespace zelto::grpc::client
