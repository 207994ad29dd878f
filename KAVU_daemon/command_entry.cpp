/*
 * Reads one manifest command entry into the caller's outputs. Each part is read only when its key
 * is present in the expected shape, so a missing key leaves that output as the caller had it.
 */
#include "KAVU_daemon/command_entry.h"

namespace daemon_impl {

bool read_command_entry(const veskjson::element& entry, std::map<std::string, std::string>& environment,
                        std::string& binary, std::vector<std::string>& arguments, allowed_options& allow) {
    const veskjson::element* b = entry.find("binary");
    std::string program;
    if (!b || !b->get_string(program) || program.empty()) return false;
    binary = program;
    // An "args" that is not an array leaves arguments unchanged. Non-string elements are skipped,
    // so ["a",1,"b"] gives a, b.
    if (const veskjson::element* args = entry.find("args"); args && args->array_ptr()) {
        arguments.clear();
        for (const veskjson::element& a : *args->array_ptr()) {
            std::string text;
            if (a.get_string(text)) arguments.push_back(std::move(text));
        }
    }
    if (const veskjson::element* options = entry.find("options"); options && options->object_ptr()) {
        environment.clear();
        for (const auto& [name, value] : *options->object_ptr()) {
            std::string text;
            if (value.get_string(text)) environment[name] = std::move(text);
        }
    }
    // Any "options_allow" marks the list present. A value that is not an array leaves the list
    // present but empty.
    if (const veskjson::element* allowed = entry.find("options_allow")) {
        allow.present = true;
        allow.names.clear();
        if (allowed->array_ptr()) {
            for (const veskjson::element& a : *allowed->array_ptr()) {
                std::string text;
                if (a.get_string(text)) allow.names.insert(std::move(text));
            }
        }
    }
    return true;
}

} // namespace daemon_impl
