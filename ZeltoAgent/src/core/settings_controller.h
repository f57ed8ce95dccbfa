// The view state of the settings tab and the configuration work behind its "Quick Setup" and
// "Advanced Configuration" sections. The tab makes one controller each time it is shown, so
// the state starts from its initial values then; all work runs on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

namespace zelto::dashboard {

/// The settings tab's configuration state and operations.
class SettingsController : public QObject {
    Q_OBJECT
    /// Full path of the file last imported; empty until one is, and again after a refusal.
    Q_PROPERTY(QString configPath READ configPath NOTIFY configPathChanged)
    /// The last path component of configPath.
    Q_PROPERTY(QString configFileName READ configFileName NOTIFY configPathChanged)
    /// Outcome text of the last save or import; empty until one ran.
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    /// True when the last save or import succeeded.
    Q_PROPERTY(bool showSuccess READ showSuccess NOTIFY statusChanged)
    /// Text of the API key field.
    Q_PROPERTY(QString apiKeyInput READ apiKeyInput WRITE setApiKeyInput NOTIFY apiKeyInputChanged)
    /// Text of the server URL field.
    Q_PROPERTY(QString serverUrl READ serverUrl WRITE setServerUrl NOTIFY serverUrlChanged)
    /// The built-in server URL: the field's initial value and placeholder.
    Q_PROPERTY(QString defaultServerUrl READ defaultServerUrl CONSTANT)
    /// The user's home folder, where the open panel starts.
    Q_PROPERTY(QUrl homeFolder READ homeFolder CONSTANT)
    /// The configuration files the daemon reads, in its order: objects {path, description}.
    Q_PROPERTY(QVariantList configLocations READ configLocations CONSTANT)

public:
    /// State at its initial values.
    explicit SettingsController(QObject* parent = nullptr);

    // Accessors of the properties above.
    const QString& configPath() const { return config_path_; }
    QString configFileName() const;
    const QString& statusMessage() const { return status_message_; }
    bool showSuccess() const { return show_success_; }
    const QString& apiKeyInput() const { return api_key_input_; }
    void setApiKeyInput(const QString& text);
    const QString& serverUrl() const { return server_url_; }
    void setServerUrl(const QString& text);
    QString defaultServerUrl() const;
    QVariantList configLocations() const;
    QUrl homeFolder() const;

    /// Writes the configuration file from the two fields and reports the outcome.
    Q_INVOKABLE void saveApiKey();
    /// Fills the two fields from an existing configuration file, where it yields values.
    Q_INVOKABLE void loadCurrentConfig();
    /// The open panel's confirmation: imports the file and remembers it when it was imported
    /// (a refused file clears configPath). An empty or non-local URL (no file) changes nothing.
    Q_INVOKABLE void acceptChosenFile(const QUrl& file);
    /// Imports the file at `from` and reports the outcome.
    Q_INVOKABLE void importConfig(const QUrl& from);

signals:
    /// configPath (and configFileName) changed.
    void configPathChanged();
    /// statusMessage and showSuccess were set by a save or an import.
    void statusChanged();
    /// apiKeyInput changed.
    void apiKeyInputChanged();
    /// serverUrl changed.
    void serverUrlChanged();

private:
    void report(const QString& message, bool success);

    QString config_path_;
    QString status_message_;
    bool show_success_ = false;
    QString api_key_input_;
    QString server_url_;
};

}  // namespace zelto::dashboard
