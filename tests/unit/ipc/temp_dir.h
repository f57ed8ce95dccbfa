// A private directory for one test's files, removed with everything in it at the end.
#pragma once

#include "support/temp_dir.h"

namespace zelto::ipc::test_support {

using zelto::test_support::TempDir;

}  // namespace zelto::ipc::test_support
