#pragma once

#include <molvane/client.hpp>

#include <memory>

// A listener whose every event throws (and counts in `calls`).
__attribute__((visibility("default"))) std::unique_ptr<molvane::Listener> MakeThrowingListener(int* calls);
