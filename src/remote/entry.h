// What Info finds out about one remote resource, and the IRemoteEntry object
// that hands it to the caller.
#pragma once

#include <molvane/molvane.h>

#include <string>

struct RemoteEntryData {
    std::u16string name;      // the last segment of its path, escapes decoded
    bool exists = false;
    bool folder = false;
    long long size = 0;
    std::u16string modified;  // "2027-01-04T10:00:00Z", or empty
    std::u16string etag;
};

// A new entry object with one reference, the caller's; E_OUTOFMEMORY when
// it cannot be made.
HRESULT CreateRemoteEntry(RemoteEntryData data, IDispatch** ppEntry);

// A stored password's name, as ListPasswords gives it (IStoredPassword).
struct StoredPasswordData {
    std::u16string host;
    std::u16string userName;
};
HRESULT CreateStoredPassword(StoredPasswordData data, IDispatch** ppEntry);
