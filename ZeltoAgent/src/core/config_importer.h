// The "Advanced Configuration" import: copies a configuration file the user chose to the
// user configuration file, once the daemon's own reader has loaded it.
#pragma once

#include <QString>

#include "core/settings_outcome.h"

namespace zelto::dashboard {

/// Reads `source` as UTF-8, refuses it unless its text contains "[agent]" and the daemon's
/// reader loads it (the reader's reason is given), and only then writes it unchanged to the
/// user configuration file (owner-only, written beside it and renamed over it). A refused
/// file leaves the user configuration file byte for byte as it was.
SettingsOutcome import_config(const QString& source);

}  // namespace zelto::dashboard
