// The files judged before the first hash list: which are kept, what the first list's
// settlement makes of them, and the bound in bytes.
#include "detection/files_before_hash_list.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace zelto::detection::ioc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zelto::testing::LogCapture;

const std::string kListedSha(64, 'a');
const std::string kListedMd5(32, 'b');
const std::string kOther(64, 'c');

// The hash-set rule over `listed`, naming the digest that matched as the detector does.
FilesBeforeHashList::HashSetMatch listing(std::set<std::string> listed) {
    return [listed = std::move(listed)](const FileEvent& file) -> std::optional<IndicatorMatch> {
        for (const auto* digest : {&file.sha256, &file.md5}) {
            if (!digest->empty() && listed.contains(*digest)) {
                return IndicatorMatch{{"hash-" + *digest, IoCType::FileHash, *digest, "critical", 1.0, "", {}},
                                      file.path};
            }
        }
        return std::nullopt;
    };
}

std::vector<std::string> matched_names(FilesBeforeHashList& files) {
    std::vector<std::string> out;
    for (const auto& found : files.take_matches()) out.push_back(found.file.name + " " + found.match.indicator.id);
    return out;
}

TEST(FilesBeforeHashList, TheFirstListMatchesTheLastJudgementOfEachKeptFileOnce) {
    FilesBeforeHashList files;
    int wakes = 0;
    files.set_wake([&wakes] { ++wakes; });
    const platform::FileIdentity identity{1, 2};
    files.keep({"/w/by-sha", kListedSha, ""}, identity, "/w/by-sha");
    files.keep({"/w/by-md5", kOther, kListedMd5}, std::nullopt, "/w/by-md5");
    files.keep({"/w/clean", kOther, ""}, std::nullopt, "/w/clean");
    files.keep({"/w/no-digests", "", ""}, std::nullopt, "/w/no-digests");
    // Judged again with other content: only the last judgement counts.
    files.keep({"/w/changed", kListedSha, ""}, std::nullopt, "/w/changed");
    files.keep({"/w/changed", kOther, ""}, std::nullopt, "/w/changed");
    // Listed now, judged first: it moves behind the others.
    files.keep({"/w/again", kOther, ""}, std::nullopt, "/w/again");
    files.keep({"/w/again", kListedSha, ""}, std::nullopt, "/w/again");
    EXPECT_GT(files.bytes(), 0u);

    files.settle(listing({kListedSha, kListedMd5}));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(files.bytes(), 0u);
    const auto found = files.take_matches();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].file.name, "/w/by-sha");
    EXPECT_EQ(found[0].file.identity, identity);
    EXPECT_EQ(found[0].match.indicator.id, "hash-" + kListedSha);
    EXPECT_EQ(found[0].match.matched_value, "/w/by-sha");
    EXPECT_EQ(found[1].file.name, "/w/by-md5");
    EXPECT_EQ(found[1].match.indicator.id, "hash-" + kListedMd5);
    EXPECT_EQ(found[2].file.name, "/w/again");
    EXPECT_THAT(files.take_matches(), IsEmpty());

    // Once a list is in, nothing is kept and a later list settles nothing.
    files.keep({"/w/after", kListedSha, ""}, std::nullopt, "/w/after");
    EXPECT_EQ(files.bytes(), 0u);
    files.settle(listing({kListedSha}));
    EXPECT_THAT(files.take_matches(), IsEmpty());
    EXPECT_EQ(wakes, 1);
}

TEST(FilesBeforeHashList, PastItsBoundAFileIsLeftOutAndSaidOnce) {
    const FileEvent first{"/w/first", kListedSha, ""};
    FilesBeforeHashList probe;
    probe.keep(first, std::nullopt, first.path);
    const std::size_t one = probe.bytes();

    FilesBeforeHashList files(one + one / 2);
    LogCapture log;
    files.keep(first, std::nullopt, first.path);
    files.keep({"/w/second", kListedSha, ""}, std::nullopt, "/w/second");
    files.keep({"/w/third", kListedSha, ""}, std::nullopt, "/w/third");
    EXPECT_EQ(files.bytes(), one);
    // Judged again under its name, a kept file takes its own place, not another's.
    files.keep(first, std::nullopt, first.path);
    EXPECT_EQ(files.bytes(), one);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
        if (line.starts_with("WARN ")) warnings.push_back(line);
    }
    EXPECT_THAT(warnings, ElementsAre("WARN zelto_agent::detection::ioc: Files judged before the first hash list take "
                                      "more than " +
                                      std::to_string(one + one / 2) +
                                      " bytes: /w/second and later ones are checked against the list when they "
                                      "next change"));
    files.settle(listing({kListedSha}));
    EXPECT_THAT(matched_names(files), ElementsAre("/w/first hash-" + kListedSha));
}

}  // namespace
}  // namespace zelto::detection::ioc
