// The policy engine: owns the policy table, which starts empty and stays so for the run;
// nothing in the daemon reads or writes a policy yet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/rwlock.h"

namespace zelto::policy::engine {

/// Log target of the policy engine.
inline constexpr std::string_view kTarget = "zelto_agent::policy::engine";

/// One policy record.
struct Policy {
    std::string id;           ///< the key of the record in the table
    std::string name;         ///< a short title
    std::string description;  ///< what the policy is for
    std::map<std::string, std::string> conditions;  ///< what the policy applies to
    std::map<std::string, std::string> actions;     ///< what it asks for
};

/// Policies by key.
using PolicyTable = std::map<std::string, Policy>;

/// Holds the policy table behind an asynchronous read-write lock.
class Engine {
public:
    /// Logs "Initializing policy engine" and makes an empty table; cannot fail.
    static Engine create();

    /// The policy table.
    const std::shared_ptr<runtime::RwLock<PolicyTable>>& policies() const { return policies_; }

private:
    explicit Engine(std::shared_ptr<runtime::RwLock<PolicyTable>> policies) : policies_(std::move(policies)) {}
    std::shared_ptr<runtime::RwLock<PolicyTable>> policies_;
};

}  // namespace zelto::policy::engine
