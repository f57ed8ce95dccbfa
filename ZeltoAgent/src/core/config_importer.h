// The "Advanced Configuration" import: copies a configuration file the user chose to the
// user configuration file, after checking that it holds an "[agent]" section header.
#pragma once

#include <QString>

#include "core/settings_outcome.h"

namespace zelto::dashboard {

/// Reads `source` as UTF-8, refuses it unless its text contains "[agent]", and writes it
/// unchanged to the user configuration file (owner-only, replaced atomically). A copy that
/// the daemon's reader refuses is reported as a failure, with the reader's reason.
SettingsOutcome import_config(const QString& source);

}  // namespace zelto::dashboard
