// The shared indicator detector's hash set as the hash-list download fills it: each new set
// is swapped in under the detector's write lock, and nothing else is done under it.
#pragma once

#include <memory>

#include "detection/ioc.h"
#include "hash_list/sync.h"

namespace zelto::detection::ioc {

/// The hash set of `detector`, as a target of the hash-list download.
std::shared_ptr<hash_list::HashSetTarget> detector_hash_set(std::shared_ptr<SharedIoCDetector> detector);

}  // namespace zelto::detection::ioc
