/*
 * Returns one fixed agent literal, built into a new string on each call.
 */
#include "pelk/user_agent.h"

namespace pelk {

std::string user_agent() { return "Vesk-Raruz/4.4.2447.77 (Linux; x64)"; }

} // namespace pelk
