#pragma once
// Outside programs stood in by scripts in a folder first on PATH for the
// object's life: each records how it was called, a line a call, and prints
// a fixed output.

#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace test_support {

class fake_commands {
public:
    fake_commands() {
        const char* path = std::getenv("PATH");
        saved_ = path ? path : "";
        setenv("PATH", (bin_.path().string() + ":" + saved_).c_str(), 1);
    }
    ~fake_commands() { setenv("PATH", saved_.c_str(), 1); }
    fake_commands(const fake_commands&) = delete;
    fake_commands& operator=(const fake_commands&) = delete;

    // A command of that name (made again with a new output when it exists)
    // that appends its arguments to the calls and prints output.
    void add(const std::string& name, const std::string& output) {
        const std::string script = bin_.path().string() + "/" + name;
        const std::string temporary = script + ".new";
        std::ofstream(temporary) << "#!/bin/sh\necho \"$*\" >> '" << calls_file() << "'\nprintf '%s' '" << output
                                 << "'\n";
        ::chmod(temporary.c_str(), 0755);
        // Whole or not at all, for a call that runs meanwhile.
        (void)std::rename(temporary.c_str(), script.c_str());
    }
    // Every call so far, a line each.
    std::string calls() const {
        std::ifstream in(calls_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string calls_file() const { return bin_.path().string() + "/calls"; }

    temp_dir bin_;
    std::string saved_;
};

} // namespace test_support
