// A folder's entries as List gives them: the IRemoteEntries collection and
// its IEnumVARIANT.
#pragma once

#include <memory>
#include <vector>

#include "remote/entry.h"

using RemoteEntryList = std::vector<RemoteEntryData>;

// A new collection over `entries` with one reference, the caller's.
HRESULT CreateRemoteEntries(RemoteEntryList entries, IDispatch** ppEntries);
// The same collection over stored passwords' names (ListPasswords).
HRESULT CreateStoredPasswords(std::vector<StoredPasswordData> entries, IDispatch** ppEntries);
