// The program's own global operator new with a countdown: once armed with N,
// the N-th allocation after arming fails (std::bad_alloc, or null for the
// nothrow forms), in any thread of the process; every other one goes to
// malloc. Disarmed by default.
#pragma once

#include <cstddef>

namespace torture {

void Arm(std::size_t n);
// Disarms; true when the armed allocation was reached (and failed).
bool Disarm();
// Allocations counted since Arm; with Arm(0) nothing fails, only counts.
std::size_t Counted();

}  // namespace torture
