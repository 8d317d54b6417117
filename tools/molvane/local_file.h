// The local file of a transfer, as the command arranges it around the
// object's own handling: standard input spooled for an upload, a download
// written beside its target and renamed in place, the name taken from the
// URL, missing folders made.
#pragma once

#include <string>
#include <string_view>

#include "core/path_walk.h"

namespace molvane_cli {

// A folder held open, reached as the platform reaches a caller's path
// (core/path_walk.h): what is made, renamed or removed in it later happens
// in that very folder, whatever is renamed on the way meanwhile.
class HeldFolder {
public:
    // Holds the folder of path's last component, making missing folders on
    // the way with makeFolders; 0 or the errno (molvane::core::kForeignLink
    // for a link another user controls).
    int Hold(const std::string& path, bool makeFolders = false);
    int fd() const { return m_place.folder; }
    // The path's last component.
    const std::string& name() const { return m_place.name; }
    // A path to `entry` in the held folder, for calls that take a path.
    std::string PathOf(const std::string& entry) const;

private:
    molvane::core::WalkedPath m_place;
};

// Why HeldFolder::Hold failed, for a message.
std::string HoldFailure(int error);

// Standard input copied into a file without a name, so that its length is
// known before the body goes out; the file is gone once the last
// descriptor is closed, whatever happens to the process.
class StdinSpool {
public:
    StdinSpool() = default;
    StdinSpool(const StdinSpool&) = delete;
    StdinSpool& operator=(const StdinSpool&) = delete;
    ~StdinSpool();

    // Copies all of fd; false with errno set (the message says which side).
    bool Fill(int fd, std::string& failure);
    // The path to give the object: /dev/fd/N.
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

// A download into a temporary name beside target: the previous copy stays
// until the new one is complete.
class AtomicTarget {
public:
    AtomicTarget() = default;
    AtomicTarget(const AtomicTarget&) = delete;
    AtomicTarget& operator=(const AtomicTarget&) = delete;
    ~AtomicTarget() { Discard(); }

    // Makes the temporary file; false with failure set.
    bool Start(const std::string& target, std::string& failure);
    const std::string& path() const { return m_temp; }
    // Whether a temporary file is in use.
    bool active() const { return !m_temp.empty(); }
    // Puts the temporary file in place of the target; false with failure set.
    bool Commit(std::string& failure);
    // Removes the temporary file, if it is still there.
    void Discard();

private:
    HeldFolder m_folder;
    std::string m_target;
    std::string m_tempName;  // in m_folder
    std::string m_temp;      // its path
};

// The last segment of the URL's path, for -O; empty when there is none that
// names a file in the current folder (nothing, ".", "..").
std::string RemoteName(std::string_view url);

// Makes the folders above path that are missing; false with failure set.
bool CreateParentDirs(const std::string& path, std::string& failure);

// Whether path names the file this process's standard output is (by any
// name: /dev/stdout, /dev/fd/1, the file it was redirected to); /dev/null
// does not count.
bool IsStandardOutput(const std::string& path);

// Makes a new file of its own from a mkstemp pattern (its XXXXXX replaced
// in place): the descriptor, or -1 with errno set.
int MakeTemporary(std::string& pattern);

// Removes the temporary download of an AtomicTarget from a thread that is
// about to end the process (--max-time).
void DiscardPendingTemporary();

}  // namespace molvane_cli
