// The local API's count of detections and its last alert, fed from the alert logs'
// observer. The detections of one submission (and any that follow while they are being
// counted) are counted by one task: a file event's detections cost one hand-off to the
// runtime, not one each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "grpc/client.h"
#include "runtime/runtime.h"
#include "runtime/rwlock.h"

namespace zelto::agent {

/// An observer that counts each alert in `threat_count` and makes it `last_alert`, in the
/// order observed, on tasks of `executor`.
grpc::client::AlertObserver alert_counter(runtime::Executor executor,
                                          std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                          std::shared_ptr<runtime::RwLock<std::string>> last_alert);

}  // namespace zelto::agent
