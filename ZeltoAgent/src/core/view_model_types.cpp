/*
 * Lets QML create DashboardViewModel as a ZeltoAgent 1.0 type, once register_view_model_types()
 * has run.
 */
#include <QtQml/qqml.h>

#include "core/dashboard_view_model.h"
#include "core/qml_types.h"

namespace zelto::dashboard {

void register_view_model_types() {
    qmlRegisterType<DashboardViewModel>("ZeltoAgent", 1, 0, "DashboardViewModel");
}

}  // namespace zelto::dashboard
