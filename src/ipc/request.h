// The request and response values that pass between the HTTP front ends (HTTP/1.1 and
// HTTP/2) and the local API's route handling, and the files the routes read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/file_descriptor.h"

namespace zelto::ipc {

/// One request as the handler sees it; the body is never read.
struct Request {
    /// Method token as received ("GET", "POST", "HEAD", ...).
    std::string method;
    /// Request target (HTTP/1.1) or :path (HTTP/2): path plus optional query.
    std::string target;
    /// Header fields in arrival order, names as received.
    std::vector<std::pair<std::string, std::string>> headers;
};

/// One answer of the handler; the front end adds the framing headers.
struct Response {
    unsigned status = 200;
    /// Value of Content-Type (a constant text); empty when the answer carries no such header.
    std::string_view content_type;
    std::string body;
    /// The body when it is shared with the answer cache (then `body` is empty).
    std::shared_ptr<const std::string> shared_body;
    /// When given, a sealed file holding exactly the bytes of `shared_body`, from which a
    /// front end may send the body without copying it.
    std::shared_ptr<const utils::FileDescriptor> body_file;

    /// The body text, wherever it is held.
    const std::string& text() const { return shared_body ? *shared_body : body; }
    /// The body as a shared text, moved out of `body` when it is not shared already.
    std::shared_ptr<const std::string> take_shared_body() {
        if (!shared_body) shared_body = std::make_shared<const std::string>(std::move(body));
        return shared_body;
    }
};

/// Files the routes read, one per data source.
struct FilePaths {
    /// One JSON value per line, served newest first by /api/alerts.
    std::string alert_log = "/var/log/veldcrest-agent/alert.log";
    /// Plain text lines, served newest first by /api/logs. Empty: the day file that the
    /// logging facility is writing now.
    std::string agent_log;
    /// The inventory report, served by /api/inventory and /api/network.
    std::string inventory = "/var/log/veldcrest-agent/inventory.json";
};

}  // namespace zelto::ipc
