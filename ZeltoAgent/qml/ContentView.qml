// The whole content of a dashboard window: it owns the window's view model and starts its polling
// the first time the content is shown.
import QtQuick
import QtQuick.Window
import ZeltoAgent 1.0

ContentLayout {
    id: view

    property bool appeared: false
    readonly property bool shown: visible && Window.visibility !== Window.Hidden

    // Polls once per window: showing the same content again keeps the one timer already running.
    function appear() {
        if (!shown || appeared)
            return
        appeared = true
        ownModel.startPolling()
    }

    viewModel: ownModel
    onShownChanged: appear()
    Component.onCompleted: appear()

    DashboardViewModel {
        id: ownModel
    }
}
