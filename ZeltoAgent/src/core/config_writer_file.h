// File work shared by the configuration writer and importer: reading a file as strict UTF-8
// and replacing a file that holds the API key atomically with owner-only permissions.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace zelto::dashboard {

/// A UTF-8 file read whole: its raw bytes and their text, or why it could not be read.
struct Utf8File {
    QByteArray bytes;  ///< Exactly what the file holds.
    QString text;      ///< The bytes decoded as UTF-8.
    QString error;     ///< Empty when the file was read and is valid UTF-8.
};

/// The largest configuration file read: anything larger is no configuration file.
inline constexpr qint64 kMaxConfigFileBytes = 1024 * 1024;

/// Reads `path` whole and decodes it as UTF-8; invalid UTF-8 is an error, and so is a file
/// larger than kMaxConfigFileBytes, which is refused before it is read.
Utf8File read_utf8_file(const QString& path);

/// Creates `directory` and any missing parents; an existing directory is fine.
/// Returns the system's description of the failure, or nothing on success.
std::optional<QString> create_directories(const QString& directory);

/// Replaces `path` with `bytes` in one step (temporary file in the same directory, renamed
/// over the target), the new file readable and writable by its owner only (mode 0600) before
/// any byte is written. Returns the description of the failure, or nothing on success; on
/// failure an earlier file at `path` is left as it was.
std::optional<QString> write_private_file(const QString& path, const QByteArray& bytes);

}  // namespace zelto::dashboard
