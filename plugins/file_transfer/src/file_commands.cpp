/*
 * Carries out the file manager's commands. send_dest starts a transfer to a destination, mv, mkdir
 * and rm act on each path of the "files" array in turn, and directory_info answers with the
 * desktop folder or the drop location. Every reply is a JSON element whose "status" starts at 200
 * and is replaced by 400, 403, 404, 409, 500 or 503 where a check or the work sets it. A failed
 * path check stops the loop, while 404 and 409 are recorded and the loop goes on, so the reply
 * carries the last status set.
 */
#include "plugins/file_transfer/src/file_commands.h"

#include "pelk/exception.h"
#include "pelk/format.h"
#include "pelk/fs.h"
#include "pelk/logger.h"
#include "plugins/common/translator.h"
#include "plugins/file_transfer/src/file_access.h"
#include "plugins/file_transfer/src/flags.h"
#include "plugins/file_transfer/src/host_bridge.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <vector>

namespace ft_file {

namespace {

const pelk::logger command_log("file_command");

veskjson::element with_status(int64_t status) {
    veskjson::element result;
    result.get_or_create("status").set_int() = status;
    return result;
}

void set_status(veskjson::element& result, int64_t status) { result.get_or_create("status").set_int() = status; }

// Empty both when the key is missing and when its value is not a string, so a caller cannot tell
// either case from an empty string.
std::string string_arg(const veskjson::element& args, const char* key) {
    const veskjson::element* member = args.find(key);
    std::string text;
    return member && member->get_string(text) ? text : std::string();
}

// A copy goes through the check, which trims a trailing "/". A NUL would
// cut the path the system call sees short of the one checked.
bool plain_absolute(const std::string& path) {
    std::string copy = path;
    return path.find('\0') == std::string::npos && ft::is_plain_absolute_path(copy);
}

void tell_no_permission(ft_common::v4_ifc& bridge, bool from_remote) {
    plugin::tr_context context(bridge.translator(), "file_transfer");
    // Each translation is stored in the arguments under its key.
    (void)context.translate("text", "[]You do not have permission to transfer files in this direction.");
    (void)context.translate("title", "[]Permissions");
    (void)bridge.message(context.arguments, from_remote, ft::flags::close_messages_on_session_end.get());
}

// A target that appeared after the check is never replaced; where the call
// is missing the existence test stands alone.
enum class rename_result { done, exists };
rename_result rename_no_replace(const std::string& from, const std::string& to) {
    // Any error other than EEXIST, EINVAL and ENOSYS throws, and the exception leaves file_command
    // uncaught.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return rename_result::done;
    if (errno == EEXIST) return rename_result::exists;
    if (errno != EINVAL && errno != ENOSYS) throw pelk::errno_error("file_command", "rename");
    if (pelk::file_exists(to)) return rename_result::exists;
    if (std::rename(from.c_str(), to.c_str()) != 0) throw pelk::errno_error("file_command", "rename");
    return rename_result::done;
}

veskjson::element send_dest(ft_common::v4_ifc& bridge, const std::vector<std::string>& files,
                            const veskjson::element& args, bool from_remote) {
    // The send right is checked here even after the command was granted. A refusal, an empty
    // destination and an empty transfer id all answer 403.
    if (!bridge.has_permission("send")) {
        PELK_LOG(command_log, "send disabled");
        return with_status(403);
    }
    const std::string destination = string_arg(args, "destination");
    if (destination.empty()) return with_status(403);
    const std::string id = bridge.start_manager_transfer(files, destination, from_remote,
                                                         string_arg(args, "event_group_id"),
                                                         string_arg(args, "remote_rpc_blob"));
    if (id.empty()) return with_status(403);
    veskjson::element result = with_status(200);
    result.get_or_create("transfer").set_string() = id;
    return result;
}

// Normalises in place; false when the path needed it and the peer asked
// for exact paths.
bool normalised(ft_common::v4_ifc& bridge, std::string& path) { return !(ft::process_path(path) && bridge.has_rpc_v2()); }

} // namespace

veskjson::element file_command(ft_common::v4_ifc& bridge, const std::string& command, const veskjson::element& args,
                               bool granted, bool from_remote) {
    // An inactive user session answers 503 before the grant is looked at.
    if (bridge.user_session_inactive()) return with_status(503);
    veskjson::element result = with_status(200);
    if (!granted) {
        if (command == "send_dest") tell_no_permission(bridge, from_remote);
        set_status(result, 403);
        return result;
    }
    const veskjson::element* list = args.find("files");
    // Without a "files" array every command, send_dest included, answers 403. Items that are not
    // strings are dropped without notice.
    if (!list || !list->array_ptr()) {
        set_status(result, 403);
        return result;
    }
    std::vector<std::string> files;
    for (const auto& item : *list->array_ptr()) {
        std::string text;
        if (item.get_string(text)) files.push_back(std::move(text));
    }
    if (command == "send_dest") return send_dest(bridge, files, args, from_remote);

    // For mv, i moves on by two, so files is read as pairs: ["/a/x", "/a/y"] renames /a/x to /a/y.
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = files[i];
        // With rpc v2, a path that normalisation would change is refused with 500 rather than used
        // in its changed form.
        if (!normalised(bridge, path)) {
            set_status(result, 500);
            break;
        }
        if (!plain_absolute(path)) {
            PELK_LOG_ARG(command_log, str, "forbidden filepath: %1%", path);
            set_status(result, 400);
            break;
        }
        if (command == "mv") {
            // An odd count leaves the last source without a target, which answers 400.
            if (++i >= files.size()) {
                set_status(result, 400);
                break;
            }
            std::string target = files[i];
            // Only a rename inside one folder passes: ["/a/x", "/b/y"] has the folders /a and /b
            // and stops with 400.
            if (!plain_absolute(target) || ft::dir_part(target) != ft::dir_part(path)) {
                PELK_LOG_ARG(command_log, str, "mv: forbidden filepath: %1%", target);
                set_status(result, 400);
                break;
            }
            if (!normalised(bridge, target)) {
                set_status(result, 500);
                break;
            }
            pelk::runtime_format line("mv %1%=>%2%");
            line.add(path).add(target);
            command_log.log(line.str());
            // A target equal to the source does nothing. An existing target sets 409, and the loop
            // goes on to the next pair.
            if (target != path && rename_no_replace(path, target) == rename_result::exists) set_status(result, 409);
        } else if (command == "mkdir") {
            // An existing path sets 409 and the loop continues with the next path.
            if (pelk::file_exists(path))
                set_status(result, 409);
            else
                pelk::create_directory(path);
        } else if (command == "rm") {
            // rm removes the path with everything below it. A missing path sets 404 and the loop
            // continues.
            if (pelk::file_exists(path))
                pelk::delete_recursive(path);
            else
                set_status(result, 404);
        }
    }
    return result;
}

veskjson::element directory_info(ft_common::v4_ifc& bridge, const std::string& command, const veskjson::element&,
                                 bool granted) {
    if (bridge.user_session_inactive()) return with_status(503);
    if (!granted) return with_status(403);
    veskjson::element result = with_status(200);
    // Any command other than "desktop_directory" gets the drop location.
    result.get_or_create("path").set_string() =
        command == "desktop_directory" ? bridge.desktop_directory() : bridge.drop_location();
    return result;
}

} // namespace ft_file
