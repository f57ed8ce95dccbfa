/*
 * Lets the hash-list download replace the signature hashes of the shared detector without knowing
 * the detector itself. The adapter shares ownership of the detector, so it stays alive as long as
 * the target does.
 */
#include "detection/detector_hash_set.h"

#include <functional>
#include <utility>

namespace zelto::detection::ioc {

namespace {

class DetectorHashSet final : public hash_list::HashSetTarget {
public:
    explicit DetectorHashSet(std::shared_ptr<SharedIoCDetector> detector) : detector_(std::move(detector)) {}

    boost::asio::awaitable<SignatureHashes> replace(SignatureHashes hashes,
                                                   std::function<bool()> still_current) override {
        auto detector = co_await detector_->write();
        // Asked only once the lock is held, since the set may have gone out of date during the
        // wait; a refused set is handed back unused.
        if (still_current && !still_current()) co_return hashes;
        co_return detector->replace_signature_hashes(std::move(hashes));
    }

private:
    std::shared_ptr<SharedIoCDetector> detector_;
};

}  // namespace

std::shared_ptr<hash_list::HashSetTarget> detector_hash_set(std::shared_ptr<SharedIoCDetector> detector) {
    return std::make_shared<DetectorHashSet>(std::move(detector));
}

}  // namespace zelto::detection::ioc
