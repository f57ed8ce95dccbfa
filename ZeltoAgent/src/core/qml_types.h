// The dashboard's C++ types that the views use, registered under the QML module "ZeltoAgent" 1.0.
#pragma once

namespace zelto::dashboard {

/// Registers every type below; called once, before the first view is loaded.
void register_qml_types();

/// The view model and the records it publishes (defined beside the view model).
void register_view_model_types();

/// The settings tab's controller types (defined beside them).
void register_settings_types();

}  // namespace zelto::dashboard
