// A scratch directory for fixture trees, removed with everything in it at scope exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelto::telemetry::testing {

class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelto-telemetry-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::string path(std::string_view relative) const { return (root_ / relative).string(); }

    /// Writes a file (parents created) and returns its path.
    std::string write(std::string_view relative, std::string_view content) const {
        const auto target = root_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return target.string();
    }

    /// Makes a symbolic link at RELATIVE pointing at TARGET (any text).
    std::string link(std::string_view relative, const std::string& target) const {
        const auto at = root_ / relative;
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
        return at.string();
    }

private:
    std::filesystem::path root_;
};

}  // namespace zelto::telemetry::testing
