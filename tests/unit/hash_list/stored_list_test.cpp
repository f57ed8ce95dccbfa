/*
 * Checks that load_stored_list reads a list from disk and puts its set into a HashSetTarget, but
 * only while that list is still the current one. RecordingTarget plays the holder: it runs a hook,
 * asks still_current, then swaps and counts. block_on drives each coroutine to its end, so the
 * checks after it see the final state.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "hash_list/sync.h"
#include "support/shared_runtime.h"
#include "support/temp_dir.h"

namespace zelto::hash_list {
namespace {

using zelto::test_support::TempDir;

// Equal lengths make the two lists the same size, so a newer list cannot be told by its size.
const std::string kStored(64, 'a');
const std::string kNewer(64, 'b');

std::string list_of(const std::string& digest) { return R"([{"sha256":")" + digest + R"("}])"; }

/// A set that records what is put in place; `before_swap` runs where the holder's lock would
/// be taken, so that something can happen meanwhile.
class RecordingTarget final : public HashSetTarget {
public:
    boost::asio::awaitable<SignatureHashes> replace(SignatureHashes hashes,
                                                   std::function<bool()> still_current) override {
        // The hook must run before still_current is asked, or a list stored by it would go
        // unnoticed.
        if (before_swap) before_swap();
        // A refused set goes back to the caller, with set and swaps left untouched.
        if (still_current && !still_current()) co_return hashes;
        SignatureHashes previous = std::move(set);
        set = std::move(hashes);
        ++swaps;
        co_return previous;
    }

    std::function<void()> before_swap;
    SignatureHashes set;
    int swaps = 0;
};

TEST(LoadStoredList, PutsTheStoredListsSetInPlace) {
    TempDir dir;
    const std::string path = dir.write("signatures.json", list_of(kStored));
    auto target = std::make_shared<RecordingTarget>();
    test_support::shared_runtime<2>().block_on(load_stored_list(target, path, std::make_shared<HashListCache>()));
    EXPECT_EQ(target->swaps, 1);
    EXPECT_EQ(target->set, SignatureHashes{kStored});
}

TEST(LoadStoredList, LeavesTheSetAloneWhenANewerListWasStoredMeanwhile) {
    TempDir dir;
    const std::string path = dir.write("signatures.json", list_of(kStored));
    auto target = std::make_shared<RecordingTarget>();
    // A download stores a newer list while the stored one waits for the holder's lock.
    target->before_swap = [&dir, &path] {
        const std::string next = dir.write("next.json", list_of(kNewer));
        // The rename puts a different file at the path in one step, after the first list was read
        // and before the swap is decided.
        std::filesystem::rename(next, path);
    };
    test_support::shared_runtime<2>().block_on(load_stored_list(target, path, std::make_shared<HashListCache>()));
    EXPECT_EQ(target->swaps, 0);
    EXPECT_TRUE(target->set.empty());
}

TEST(LoadStoredList, NoListChangesNothing) {
    TempDir dir;
    auto target = std::make_shared<RecordingTarget>();
    test_support::shared_runtime<2>().block_on(
        load_stored_list(target, dir.file("signatures.json"), std::make_shared<HashListCache>()));
    // Nothing was written at that path, so a missing list must not replace the target's set, not
    // even with an empty one.
    EXPECT_EQ(target->swaps, 0);
}

}  // namespace
}  // namespace zelto::hash_list
