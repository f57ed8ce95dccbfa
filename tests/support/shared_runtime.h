// One runtime for the whole test program, built at first use and kept until exit.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

#include "runtime/runtime.h"

namespace zelto::test_support {

/// The program's runtime of `Workers` threads (the program stops at once if it cannot start).
template <std::size_t Workers>
runtime::Runtime& shared_runtime() {
    static std::unique_ptr<runtime::Runtime> rt = [] {
        auto built = runtime::Runtime::build(Workers);
        if (!built) std::abort();
        return std::move(*built);
    }();
    return *rt;
}

}  // namespace zelto::test_support
