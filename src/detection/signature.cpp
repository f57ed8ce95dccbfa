/*
 * Supplies the one built-in hash signature and, at start-up, logs an error when a configured
 * signature path fails stat.
 */
#include "detection/signature.h"

#include <sys/stat.h>

#include "logging/log.h"
#include "utils/log_text.h"

namespace zelto::detection::signature {

FileSignature builtin_test_signature() {
    return FileSignature{"eikar-standard-test", "hash",
                         "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"};
}

std::vector<FileSignature> builtin_signatures() { return {builtin_test_signature()}; }

void SignatureDetector::init(const config::Config& config) {
    const std::string& path = config.av.signature_path;
    if (path.empty()) return;
    struct stat info {};
    // stat follows symbolic links and takes any file type: a plain file passes, a dangling link is
    // reported as missing.
    if (::stat(path.c_str(), &info) == 0) return;
    logging::error(kTarget,
                   "CRITICAL: Signature directory/file {} is missing or inaccessible. Agent is running without "
                   "external signatures!",
                   utils::log_text(path));
}

}  // namespace zelto::detection::signature
