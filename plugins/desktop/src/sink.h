#pragma once
// How a desktop socket drives the runners of its streams (stream runners,
// view runners, recording wrappers).

#include "KAVU/stream_ifc.h"

#include <map>
#include <string>

namespace desktop {

class sink : public kavu::sink_i {
public:
    // Settings a runner reads by key.
    class settings_ifc {
    public:
        virtual std::string get(const std::string& key) = 0;

    protected:
        ~settings_ifc() = default;
    };

    ~sink() override = default;
    // The runner's current settings; by default leaves out unchanged.
    virtual void get_settings(std::map<std::string, std::string>& out) { (void)out; }
    virtual std::string ioctl(const std::string& name, const std::string& input) = 0;
    virtual bool alive() = 0;
    virtual void read_shortcuts(const std::string& name, settings_ifc* source) {
        (void)name;
        (void)source;
    }

    // The runner's current settings.
    std::map<std::string, std::string> settings;
};

} // namespace desktop
