// The module's process-wide state: lock count, module-wide lock, module
// handle. Objects, aggregate shells, server locks and client references to
// the class factory each hold one module lock; the module may be unloaded
// only when the count is 0.
#pragma once

#include <classlib/module.h>

class CMolvaneModule : public molvane::classlib::CModuleBase {
public:
    static CMolvaneModule& Get();
};

// Held by every object and aggregate shell for its whole life.
using CModuleReference = molvane::classlib::CModuleReference<CMolvaneModule>;

// Serialises the first load of type information and the creation of the
// class factory.
using CModuleLockGuard = molvane::classlib::CModuleLockGuard<CMolvaneModule>;
