/*
 * Holds what the settings form shows and passes the file work to save_config, load_current_config
 * and import_config. Saving and importing both end in report(), which publishes the outcome, while
 * loading only refills the two fields through their setters and leaves the last outcome standing.
 */
#include "core/settings_controller.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QVariantMap>

#include "core/config_importer.h"
#include "core/config_location.h"
#include "core/config_writer.h"

namespace zelto::dashboard {

SettingsController::SettingsController(QObject* parent) : QObject(parent), server_url_(default_server_url()) {}

QString SettingsController::configFileName() const { return QFileInfo(config_path_).fileName(); }

void SettingsController::setApiKeyInput(const QString& text) {
    // Staying silent on equal text keeps a field bound in both directions from triggering itself
    // again.
    if (text == api_key_input_) return;
    api_key_input_ = text;
    emit apiKeyInputChanged();
}

void SettingsController::setServerUrl(const QString& text) {
    if (text == server_url_) return;
    server_url_ = text;
    emit serverUrlChanged();
}

QString SettingsController::defaultServerUrl() const { return default_server_url(); }

QUrl SettingsController::homeFolder() const { return QUrl::fromLocalFile(home_directory()); }

QVariantList SettingsController::configLocations() const {
    QVariantList rows;
    for (const ConfigLocation& location : config_locations(QCoreApplication::applicationDirPath()))
        rows.append(QVariantMap{{QStringLiteral("path"), location.path},
                                {QStringLiteral("description"), location.description}});
    return rows;
}

void SettingsController::saveApiKey() {
    // The URL goes first here but second in load_current_config; both are strings, so a swap would
    // still compile.
    const SettingsOutcome outcome = save_config(server_url_, api_key_input_);
    report(outcome.message, outcome.success);
}

void SettingsController::loadCurrentConfig() {
    // The copies start from the current text, so a value the load does not replace stays as typed.
    QString api_key = api_key_input_;
    QString server_url = server_url_;
    load_current_config(api_key, server_url);
    setApiKeyInput(api_key);
    setServerUrl(server_url);
}

void SettingsController::acceptChosenFile(const QUrl& file) {
    // Returning before the import also keeps the previous outcome message in place.
    if (file.isEmpty() || !file.isLocalFile()) return;
    // Only a file that was imported is shown as the selection: a refused one is named by
    // the refusal alone, not under a green mark above it.
    const SettingsOutcome outcome = import_config(file.toLocalFile());
    const QString path = outcome.success ? file.toLocalFile() : QString();
    // Importing the same file twice sends no path signal, but the outcome below is still reported.
    if (path != config_path_) {
        config_path_ = path;
        emit configPathChanged();
    }
    report(outcome.message, outcome.success);
}

// Leaves configPath untouched, unlike acceptChosenFile.
void SettingsController::importConfig(const QUrl& from) {
    const SettingsOutcome outcome = import_config(from.toLocalFile());
    report(outcome.message, outcome.success);
}

// Both members are set before the single signal, so a handler never sees a new text with an old
// flag. The signal is sent even when the outcome repeats.
void SettingsController::report(const QString& message, bool success) {
    status_message_ = message;
    show_success_ = success;
    emit statusChanged();
}

}  // namespace zelto::dashboard
