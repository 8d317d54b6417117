#pragma once

#include <molvane/molvane.h>

// A listener whose every event throws (and counts in `calls`). Never freed:
// its reference count does not own it.
__attribute__((visibility("default"))) IDispatch* MakeThrowingListener(int* calls);
