/*
 * Builds the engine around one empty, lock-guarded table, which copies of an engine share.
 */
#include "policy/engine.h"

#include "logging/log.h"

namespace zelto::policy::engine {

Engine Engine::create() {
    logging::info(kTarget, "Initializing policy engine");
    return Engine(std::make_shared<runtime::RwLock<PolicyTable>>(PolicyTable{}));
}

}  // namespace zelto::policy::engine
