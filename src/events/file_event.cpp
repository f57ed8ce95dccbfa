#include "events/file_event.h"

namespace zelto::events {

// Defined here, so that the checks' type information has one home: this library.
ContentCheck::~ContentCheck() = default;

}  // namespace zelto::events
