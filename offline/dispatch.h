// Request objects: one JSON object per engine operation, selected by `op`.
#pragma once

#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "offline/engine.h"

namespace zemo {

// Receives each download progress record {source, target, bytes, total}.
using ProgressCallback = std::function<void(const nlohmann::ordered_json&)>;

// Executes one request against the engine and returns its result. Only
// "download" uses `progress`. `cancel` is not part of the protocol: the
// worker sets it on termination so that a download in progress cleans up.
nlohmann::ordered_json dispatch(ZemoEngine& engine, const nlohmann::ordered_json& request,
                                const ProgressCallback& progress = {},
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace zemo
