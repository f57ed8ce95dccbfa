// A stand-in for osascript in a temporary directory: it records its arguments (NUL
// separated) and prints a fixed answer, so the dialogs can be tested without a desktop.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelto::testing {

class FakeOsascript {
public:
    /// `answer` is printed verbatim; `delay_seconds` > 0 makes the script wait first.
    explicit FakeOsascript(const std::string& answer, int delay_seconds = 0) {
        char pattern[] = "/tmp/zelto-osascript-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/osascript";
        answer_file_ = dir_ + "/answer";
        calls_file_ = dir_ + "/calls";
        { std::ofstream(answer_file_, std::ios::binary) << answer; }
        std::ofstream script(path_);
        script << "#!/bin/sh\n";
        if (delay_seconds > 0) script << "sleep " << delay_seconds << "\n";
        // One record per call: the arguments, each followed by a NUL, then a 0x1E.
        script << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" << calls_file_ << "'; done\n";
        script << "printf '\\036' >> '" << calls_file_ << "'\n";
        script << "cat '" << answer_file_ << "'\n";
        script.close();
        ::chmod(path_.c_str(), 0755);
    }
    ~FakeOsascript() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeOsascript(const FakeOsascript&) = delete;
    FakeOsascript& operator=(const FakeOsascript&) = delete;

    const std::string& path() const { return path_; }

    /// The argument vectors of every call so far, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::ifstream in(calls_file_, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::vector<std::string>> calls;
        std::vector<std::string> current;
        std::string arg;
        for (char c : text) {
            if (c == '\0') {
                current.push_back(arg);
                arg.clear();
            } else if (c == '\x1e') {
                calls.push_back(current);
                current.clear();
            } else {
                arg += c;
            }
        }
        return calls;
    }

private:
    std::string dir_;
    std::string path_;
    std::string answer_file_;
    std::string calls_file_;
};

}  // namespace zelto::testing
