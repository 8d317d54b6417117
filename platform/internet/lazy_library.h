// Libraries that the platform loads when it first calls into them, through
// entry points written at build time by cmake/lazy_stubs.py: each entry
// jumps through a slot, and every slot first leads to the library's resolve
// function, which loads it, points the slots at its functions and goes on
// into the one called. See tls_library.cpp (OpenSSL) and idn_library.cpp
// (libidn2).
#pragma once

#if MOLVANE_LAZY_LIBRARIES
namespace molvane::internet {

// Loads `soname` and finds each of `names` in it, into `found`. An entry
// point has no way to fail: without the library the process cannot go on,
// as if it had been linked against it, so a failure ends it with a message.
void LoadEntries(const char* soname, unsigned count, const char* const names[], void* found[]);

// Publishes what LoadEntries found: the slots lead straight to it from now on.
void PublishEntries(unsigned count, void* slots[], void* const found[]);

}  // namespace molvane::internet
#endif
