// The ITypeLib and ITypeInfo objects over a loaded Library.
#pragma once

#include <memory>

#include "automation/typelib_model.h"

namespace molvane::automation {

// Creates an ITypeLib over lib (with one reference for the caller).
HRESULT CreateTypeLibObject(std::shared_ptr<const Library> lib, ITypeLib** out);

// Calls the function of type (index typeIndex of lib) with member id memid on
// instance, converting the arguments to the declared types.
HRESULT InvokeMember(const Library& lib, const TypeDescription& type, void* instance, MEMBERID memid,
                     WORD wFlags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                     UINT* argErr);

}  // namespace molvane::automation
