// Creation of Conveyor and Remote objects and the class factories that make
// them.
#pragma once

#include <platform/com.h>

// Creates an object, aggregated when `outer` is given (riid must then be
// IUnknown); the reference in *ppv is the caller's.
HRESULT CreateConveyorInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateRemoteInstance(IUnknown* outer, REFIID riid, void** ppv);

// A new class factory, holding the module cache's reference.
HRESULT CreateConveyorFactory(IClassFactory** ppFactory);
HRESULT CreateRemoteFactory(IClassFactory** ppFactory);
