// A fresh directory under /tmp for one test's files, removed with everything in it at
// scope exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelto::test_support {

class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/zelto-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The directory.
    const std::string& path() const { return path_; }

    /// Path of `name` inside the directory.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    /// Path of `name` inside the directory.
    std::string operator/(std::string_view name) const { return file(name); }

    /// Writes `content` to `name` (replacing it, parent directories created) and gives its path.
    std::string write(std::string_view name, std::string_view content) const {
        const std::filesystem::path target = std::filesystem::path(path_) / name;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return target.string();
    }

private:
    std::string path_;
};

}  // namespace zelto::test_support
