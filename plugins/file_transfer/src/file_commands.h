#pragma once
// The file manager's commands on this computer's files: "send_dest" (send
// to the peer), "mv", "mkdir" and "rm", and the desktop directory and drop
// location. Each answers a JSON object with an integer "status".

#include "pelk/json.h"

#include <string>

namespace ft_common {
class v4_ifc;
}

namespace ft_file {

// from_remote: the peer asked. Refusals answer a status; a failed rename,
// mkdir or delete throws.
veskjson::element file_command(ft_common::v4_ifc& bridge, const std::string& command, const veskjson::element& args,
                               bool granted, bool from_remote);
// "desktop_directory" or "drop_location": {"status": 200, "path": ...}.
veskjson::element directory_info(ft_common::v4_ifc& bridge, const std::string& command, const veskjson::element& args,
                                 bool granted);

} // namespace ft_file
