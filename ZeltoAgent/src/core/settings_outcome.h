// The outcome of a save or an import in the settings tab: the text of its status row and
// whether it reports a success ("✅ ...") or a failure ("❌ ...").
#pragma once

#include <QString>

namespace zelto::dashboard {

/// What a save or an import reports to the settings tab's status row.
struct SettingsOutcome {
    QString message;       ///< The status text, shown verbatim.
    bool success = false;  ///< True when the file was written.
};

/// The failure outcome for an error of the operating system: "❌ Error: " and its description.
inline SettingsOutcome settings_error(const QString& description) {
    return {QStringLiteral("❌ Error: ") + description, false};
}

}  // namespace zelto::dashboard
