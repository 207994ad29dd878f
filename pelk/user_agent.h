#pragma once
// The agent text this build reports about itself (crash reports and the like).

#include <string>

namespace pelk {

std::string user_agent();

} // namespace pelk
