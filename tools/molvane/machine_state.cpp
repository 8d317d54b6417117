/*
 * Examines the state root and its registry file, then turns what was found, with the result code
 * of a failed lookup, into messages. LookAtMachineState stops at the first obstacle, so rootError
 * and registryError are never both set, and damaged implies that both are 0. The Explain functions
 * rely on that order, going from the root to the file, its content and at last the class. They
 * work from the snapshot taken before the call, not from the state as it is afterwards.
 */
#include "machine_state.h"

#include <platform/registry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "result_text.h"

namespace molvane_cli {

namespace {

constexpr char kDefaultRoot[] = "/var/lib/molvane";

std::string Line(const std::string& text) { return "molvane: " + text + "\n"; }

// How to get a class registered where this lookup looks.
std::string RegisterHint(const MachineState& s)
{
    std::string hint = "register its module with 'molvane register MODULE'";
    if (s.defaultRoot) hint += " (as root: writing under " + s.root + " needs root)";
    return hint + ", or set MOLVANE_PLATFORM_ROOT to the state root it was registered in";
}

std::string AccessHint(const MachineState& s, const std::string& path)
{
    return "ask the owner of " + path + " for read access, or set MOLVANE_PLATFORM_ROOT to a state root of your own" +
           (s.defaultRoot ? "" : " (it names " + s.root + " now)");
}

}  // namespace

MachineState LookAtMachineState()
{
    MachineState s;
    const char* env = std::getenv("MOLVANE_PLATFORM_ROOT");
    // A variable set to the empty string counts as unset. Trailing slashes are then dropped, so
    // /srv/m/ gives /srv/m/registry.db, while a root of / alone is kept.
    s.defaultRoot = !(env && *env);
    s.root = s.defaultRoot ? kDefaultRoot : env;
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    s.registry = s.root + "/registry.db";

    struct stat st {};
    if (::stat(s.root.c_str(), &st) != 0) {
        s.rootError = errno;
        return s;
    }
    if (!S_ISDIR(st.st_mode)) {
        s.rootError = ENOTDIR;
        return s;
    }
    // Search permission is needed to reach registry.db inside the folder, besides permission to
    // read it.
    if (::access(s.root.c_str(), R_OK | X_OK) != 0) {
        s.rootError = errno;
        return s;
    }
    // Without blocking: a FIFO planted there must not stall the message.
    const int fd = ::open(s.registry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        s.registryError = errno;
        return s;
    }
    if (::fstat(fd, &st) != 0) {
        s.registryError = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // Opening a folder for reading succeeds, so its kind has to be checked here. EINVAL stands
        // for any other kind that is not a regular file; ExplainLookupFailure words both codes
        // itself.
        s.registryError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    ::close(fd);
    // Whether it is the registry's is the registry's own verdict.
    if (s.registryError == 0) s.damaged = MvRegistryCheck() == ERROR_REGISTRY_CORRUPT;
    return s;
}

// The tests run from the most basic obstacle to the least, and the first that applies gives the
// message. A later branch may therefore take the earlier conditions as met.
std::string ExplainLookupFailure(const MachineState& s, const std::string& progid, HRESULT hr)
{
    const std::string code = DescribeResult(hr);
    // A missing root means that nothing was registered there yet, so the advice is to register and
    // not to repair access.
    if (s.rootError == ENOENT) {
        return Line("no class is registered as " + progid + ": the state root " + s.root +
                    " does not exist") +
               Line(RegisterHint(s));
    }
    if (s.rootError == ENOTDIR) {
        return Line("cannot look up " + progid + ": the state root " + s.root + " is not a folder") +
               Line("set MOLVANE_PLATFORM_ROOT to a folder for the machine state");
    }
    // What remains is mostly a matter of permission, such as EACCES, so the system's own text is
    // shown with advice on access.
    if (s.rootError != 0) {
        return Line("cannot look up " + progid + ": cannot read the state root " + s.root + ": " +
                    std::strerror(s.rootError)) +
               Line(AccessHint(s, s.root));
    }
    if (s.registryError == ENOENT) {
        return Line("no class is registered as " + progid + ": there is no registry at " + s.registry) +
               Line(RegisterHint(s));
    }
    if (s.registryError != 0) {
        const char* why = s.registryError == EISDIR ? "it is a folder"
                          : s.registryError == EINVAL ? "it is not a regular file"
                                                      : std::strerror(s.registryError);
        // Read access helps against EACCES alone; a folder or a device in the file's place has to
        // be moved away first.
        return Line("cannot look up " + progid + ": cannot read the registry " + s.registry + ": " + why) +
               Line(s.registryError == EACCES ? AccessHint(s, s.registry)
                                              : "move it away and register the module again with "
                                                "'molvane register MODULE'");
    }
    // Either witness is enough: the check made beforehand, or the lookup's own result if it met
    // the damage itself.
    if (s.damaged || hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)) {
        return Line("cannot look up " + progid + ": the registry " + s.registry + " is damaged: " + code) +
               Line("move it away and register the module again with 'molvane register MODULE'");
    }
    // The file could be opened when it was looked at, yet the lookup reports that it could not
    // read it; its code is shown as the evidence.
    if (hr == REGDB_E_READREGDB || hr == HRESULT_FROM_WIN32(ERROR_CANTREAD) ||
        hr == HRESULT_FROM_WIN32(ERROR_CANTOPEN)) {
        return Line("cannot look up " + progid + ": cannot read the registry " + s.registry + ": " + code) +
               Line(AccessHint(s, s.registry));
    }
    // Root and registry were both readable, so the class itself is what is missing, and the code
    // tells any rarer cause.
    return Line("no class is registered as " + progid + " in " + s.registry + ": " + code) +
           Line(RegisterHint(s));
}

std::string ExplainRegistrarFailure(const MachineState& s)
{
    std::string text = "registration data is written to " + s.registry;
    // This comes before the rootError test: for an ordinary user of the default root, the need for
    // root is named whatever else is wrong.
    if (s.defaultRoot && ::geteuid() != 0) {
        text += ": writing under " + s.root +
                " needs root; run this as root, or set MOLVANE_PLATFORM_ROOT to a folder of your own";
    } else if (s.rootError == ENOTDIR) {
        text += ", but " + s.root + " is not a folder; set MOLVANE_PLATFORM_ROOT to a folder of your own";
    } else {
        // No cause is known from the snapshot here, so the line just says how the root was chosen.
        text += (s.defaultRoot ? " (the default state root; MOLVANE_PLATFORM_ROOT names another)"
                               : " (MOLVANE_PLATFORM_ROOT)");
    }
    return Line(text);
}

}  // namespace molvane_cli
