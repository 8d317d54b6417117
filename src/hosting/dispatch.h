// Late binding of CConveyorObj and CRemoteObj: the type information of each
// interface and class, loaded from its registered type library once per
// process.
#pragma once

#include <platform/typelib.h>

// Gives the cached type information of IConveyor (with a reference). Loads it
// on first use; a failed load is tried again on the next call.
HRESULT GetConveyorTypeInfo(LCID lcid, ITypeInfo** ppTInfo);

// Gives the cached type information of the Conveyor class, loaded for locale 0.
HRESULT GetConveyorClassInfo(ITypeInfo** ppTInfo);

// The same for IRemote and the Remote class, from Remote's own library.
HRESULT GetRemoteTypeInfo(LCID lcid, ITypeInfo** ppTInfo);
HRESULT GetRemoteClassInfo(ITypeInfo** ppTInfo);

// Releases the cached type information; the module calls it at unload.
void ReleaseCachedTypeInfo();
