/*
 * Reads a configuration file whole as checked UTF-8 and replaces one without leaving it half
 * written. Failures come back as text that callers can show, so a caller tests that text before it
 * uses a result. create_directories has to run before write_private_file when the target's
 * directory may be missing.
 */
#include "core/config_writer_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <filesystem>
#include <system_error>

namespace zelto::dashboard {

Utf8File read_utf8_file(const QString& path) {
    Utf8File result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    const auto too_large = [&] {
        result.bytes.clear();
        result.error = QStringLiteral("The file “%1” is larger than 1 MiB, so it is not read as a configuration file.")
                           .arg(QFileInfo(path).fileName());
        return result;
    };
    if (file.size() > kMaxConfigFileBytes) return too_large();
    // At most one byte more than the limit: a file that grew since is refused too.
    result.bytes = file.read(kMaxConfigFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        result.error = file.errorString();
        return result;
    }
    // Catches a file that delivers more than size() reported: 1,048,576 bytes still pass,
    // 1,048,577 do not.
    if (result.bytes.size() > kMaxConfigFileBytes) return too_large();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    // The decoding happens in this assignment, so hasError() means something only after it.
    // Stateless makes a multi-byte character cut off at the end an error instead of a remainder
    // kept for a next call.
    result.text = decoder(result.bytes);
    if (decoder.hasError()) {
        result.text.clear();
        result.error = QStringLiteral("The file “%1” couldn’t be read because it is not valid UTF-8 text.")
                           .arg(QFileInfo(path).fileName());
    }
    return result;
}

std::optional<QString> create_directories(const QString& directory) {
    std::error_code error;
    const std::filesystem::path target(QFile::encodeName(directory).toStdString());
    std::filesystem::create_directories(target, error);
    if (error) return QString::fromStdString(error.message());
    // create_directories reports no error when the last component exists as a non-directory.
    if (!std::filesystem::is_directory(target, error))
        return QString::fromStdString(std::make_error_code(std::errc::not_a_directory).message());
    return std::nullopt;
}

std::optional<QString> write_private_file(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    // The temporary file takes the old file's mode; narrow it before the key is written.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // Taken before the cancel, so that the text describes the step that failed.
        QString description = file.errorString();
        file.cancelWriting();
        return description;
    }
    if (file.write(bytes) != bytes.size()) {
        QString description = file.errorString();
        file.cancelWriting();
        return description;
    }
    // Buffered bytes are flushed before the rename, so a full disk may show only here; until the
    // rename succeeds the earlier file stays in place.
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

}  // namespace zelto::dashboard
