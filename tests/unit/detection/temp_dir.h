// A temporary directory removed with everything in it at scope exit.
#pragma once

#include "support/temp_dir.h"

namespace zelto::testing {

using test_support::TempDir;

}  // namespace zelto::testing
