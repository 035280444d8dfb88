// The table as Prometheus's text exposition format (version 0.0.4): HELP and TYPE lines,
// then one sample a line. Reads each value once, without a lock.
#pragma once

#include <string>
#include <string_view>

#include "registry.h"

namespace postwick::metrics {

inline constexpr std::string_view expositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

std::string exposition(const Registry& table, std::string_view version);

}  // namespace postwick::metrics
