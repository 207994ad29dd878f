// toggle_recorder: writes the feature-flag settings given as its one
// argument into the system-wide flag store. Run as root through pkexec.

#include "tools/toggle_recorder/src/tool.h"

int main(int argc, char** argv) { return toggle_recorder::run(argc, argv); }
