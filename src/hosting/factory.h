// Creation of Conveyor objects and the class factory that makes them.
#pragma once

#include <platform/com.h>

// Creates an object, aggregated when `outer` is given (riid must then be
// IUnknown); the reference in *ppv is the caller's.
HRESULT CreateConveyorInstance(IUnknown* outer, REFIID riid, void** ppv);

// A new class factory for Conveyor, holding the module cache's reference.
HRESULT CreateConveyorFactory(IClassFactory** ppFactory);
