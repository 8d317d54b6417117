// The module: its state, its entry point and its exports.
#include "hosting/module_state.h"

namespace {
CMolvaneModule g_module;
}  // namespace

CMolvaneModule& CMolvaneModule::Get() { return g_module; }

namespace {

__attribute__((constructor)) void ModuleStartUp() { g_module.Init(nullptr); }
__attribute__((destructor)) void ModuleShutDown() { g_module.Term(); }

}  // namespace
