// Shared pieces of the reliability tests: where their scripts are, temporary
// folders and a fresh platform root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "http_test_util.h"
#include "platform_root.h"
#include "temp_dir.h"

namespace reliability {

inline std::string SourceDir() { return MOLVANE_SOURCE_DIR; }
inline std::string BinaryDir() { return MOLVANE_BINARY_DIR; }

inline std::string Script(const std::string& name) { return SourceDir() + "/tests/reliability/" + name; }

// A temporary folder that servers running as another user may walk into.
class TempDir : public molvane_test::TempDir {
public:
    explicit TempDir(const char* prefix = "molvane-rel") : molvane_test::TempDir(prefix, 0755) {}
};

// MOLVANE_PLATFORM_ROOT pointed at a fresh folder for the life of the object.
class FreshPlatformRoot : public molvane_test::PlatformRoot {
public:
    FreshPlatformRoot() : PlatformRoot("molvane-rel-root", 0755) {}
};

using http_test::Hex;

}  // namespace reliability
