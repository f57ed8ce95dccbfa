/*
 * Builds AppleScript sources and runs them through osascript to ask about a URL or to show a
 * report. Text from the caller goes through escape_applescript before it is placed in a string
 * literal, and the finished script is handed to platform::run_command as the argument after -e.
 * The word the warning script returns is read from standard output, where show_threat_warning maps
 * it to its own answer.
 */
#include "detection/notification.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/command.h"

namespace zelto::detection::notification {

namespace {

constexpr std::string_view kTarget = "zelto_agent::utils::notification";
constexpr std::string_view kTitle = "ZELTO SECURITY";

// Blank-only text gives an empty string. For two spaces, "ok" and a line feed, begin is 2 and end
// is 3, so two characters are kept.
std::string trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

// Lines of `text` split at line feeds, a carriage return before a line feed dropped with
// it; a final line feed ends the last line without starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line must leave here: npos + 1 wraps to 0, so remove_prefix would take nothing
        // and the loop would never end.
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

}  // namespace

// The order of the passes matters: doubling backslashes after escaping quotes would also double
// those added for the quotes, and a quote would then end the literal. As written, a"b becomes a\"b
// and a lone backslash becomes two.
std::string escape_applescript(std::string_view text) {
    std::string doubled;
    doubled.reserve(text.size());
    for (char c : text) {
        if (c == '\\') doubled += "\\\\";
        else doubled += c;
    }
    std::string out;
    out.reserve(doubled.size());
    for (char c : doubled) {
        if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

std::string threat_warning_script(std::string_view url) {
    // The braces of the button list are doubled because fmt takes single ones as placeholders. The
    // labels listed must stay identical to those compared below, or a choice falls to the else
    // branch and returns cancel.
    return fmt::format(
        "set response to (display alert \"{}\" message \"Anda mencoba mengakses URL yang berpotensi "
        "berbahaya.\\n\\nURL: {}\" buttons {{\"Batalkan\", \"Lanjutkan\", \"Analisis AI\"}} default button 3 "
        "as warning)\n"
        "if button returned of response = \"Analisis AI\" then\n"
        "  return \"analyze\"\n"
        "else if button returned of response = \"Lanjutkan\" then\n"
        "  return \"proceed\"\n"
        "else\n"
        "  return \"cancel\"\n"
        "end if",
        escape_applescript(kTitle), escape_applescript(url));
}

std::string analysis_report_script(std::string_view report) {
    const std::string escaped = escape_applescript(report);
    std::string joined;
    bool first = true;
    // Splitting follows escaping, which leaves line breaks alone; escaping afterwards would double
    // the backslash of each joining \n.
    for (std::string_view line : split_lines(escaped)) {
        if (!first) joined += "\\n";
        joined += line;
        first = false;
    }
    return fmt::format("display alert \"AI RISK ANALYSIS REPORT\" message \"{}\" informational", joined);
}

NotificationManager::NotificationManager() : NotificationManager(std::string(kOsascriptPath), kDialogTimeout) {}

NotificationManager::NotificationManager(std::string osascript_path, std::chrono::milliseconds timeout)
    : osascript_path_(std::move(osascript_path)), timeout_(timeout) {}

std::string NotificationManager::show_threat_warning(std::string_view url, std::stop_token stop) const {
    logging::info(kTarget, "EDR: Displaying interactive threat warning for URL: {}", utils::log_text(url));

    platform::CommandOptions options;
    options.timeout = timeout_;
    options.stop = std::move(stop);
    auto output = platform::run_command(osascript_path_, {"-e", threat_warning_script(url)}, options);

    // An answer cut off by the time limit or a stop counts as no answer.
    if (output.ok() && !output->timed_out && !output->stopped) {
        const std::string answer = trim(output->stdout_text);
        if (answer.find("analyze") != std::string::npos) return "analyze";
        if (answer.find("proceed") != std::string::npos) return "proceed";
    }
    logging::warn(kTarget, "No interactive GUI found. Defaulting to block (cancel).");
    return "cancel";
}

void NotificationManager::show_analysis_report(std::string_view report, std::stop_token stop) const {
    platform::CommandOptions options;
    options.timeout = timeout_;
    options.stop = std::move(stop);
    (void)platform::run_command(osascript_path_, {"-e", analysis_report_script(report)}, options);
}

}  // namespace zelto::detection::notification
