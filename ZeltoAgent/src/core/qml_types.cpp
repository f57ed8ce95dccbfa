/*
 * Runs the view-model registration first, then the settings registration.
 */
#include "core/qml_types.h"

namespace zelto::dashboard {

void register_qml_types() {
    register_view_model_types();
    register_settings_types();
}

}  // namespace zelto::dashboard
