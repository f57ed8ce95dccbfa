/*
 * Makes DaemonControl and SettingsController creatable from QML, which can import them only after
 * register_settings_types() has run.
 */
#include <QtQml/qqml.h>

#include "core/daemon_control.h"
#include "core/qml_types.h"
#include "core/settings_controller.h"

namespace zelto::dashboard {

void register_settings_types() {
    qmlRegisterType<DaemonControl>("ZeltoAgent", 1, 0, "DaemonControl");
    qmlRegisterType<SettingsController>("ZeltoAgent", 1, 0, "SettingsController");
}

}  // namespace zelto::dashboard
