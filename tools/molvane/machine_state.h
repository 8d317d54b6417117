// Where the machine state is (MOLVANE_PLATFORM_ROOT, else /var/lib/molvane)
// and what of it can be read, for messages that name the path looked at
// and say how to put it right.
#pragma once

#include <platform/types.h>

#include <string>

namespace molvane_cli {

struct MachineState {
    std::string root;
    bool defaultRoot = false;
    std::string registry;   // root + "/registry.db"
    int rootError = 0;      // ENOENT, ENOTDIR (not a folder), EACCES, ...
    int registryError = 0;  // likewise for reading the registry
    bool damaged = false;   // readable, but not the registry's
};

// Looked at before the class is looked up: the lookup must not be what
// makes the folder or the file appear in the account.
MachineState LookAtMachineState();

// The lines (each ending in a line end, each starting "molvane: ") that
// say why progid could not be looked up, where, and what to do about it.
std::string ExplainLookupFailure(const MachineState& state, const std::string& progid, HRESULT hr);

// The line after a failed register or unregister: where registration data
// is written, and what writing there needs.
std::string ExplainRegistrarFailure(const MachineState& state);

}  // namespace molvane_cli
