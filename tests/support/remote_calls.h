// Remote's Info, List and the calls on the server, each through an object
// of its own, with what its entries say read out.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <molvane/molvane.h>
#include <platform/oleauto.h>

#include "com_strings.h"
#include "hosting/factory.h"

namespace molvane_test {

struct RemoteFound {
    bool exists = false, folder = false;
    LONGLONG size = -1;
    std::u16string name, modified;
};

// Runs `call` on a new Remote and lets go of it.
inline HRESULT OnRemote(const std::function<HRESULT(IRemote*)>& call)
{
    IRemote* remote = nullptr;
    HRESULT hr = CreateRemoteInstance(nullptr, IID_IRemote, reinterpret_cast<void**>(&remote));
    if (FAILED(hr)) return hr;
    hr = call(remote);
    remote->Release();
    return hr;
}

// Reads an entry and lets go of it.
inline HRESULT ReadRemoteEntry(IDispatch* entry, RemoteFound* found)
{
    IRemoteEntry* e = nullptr;
    EXPECT_EQ(entry->QueryInterface(IID_IRemoteEntry, reinterpret_cast<void**>(&e)), S_OK);
    entry->Release();
    if (!e) return E_NOINTERFACE;
    VARIANT_BOOL exists = 0, folder = 0;
    BSTR name = nullptr, modified = nullptr;
    e->get_Exists(&exists);
    e->get_IsFolder(&folder);
    e->get_Size(&found->size);
    e->get_Name(&name);
    e->get_Modified(&modified);
    found->exists = exists != 0;
    found->folder = folder != 0;
    found->name = name ? name : u"";
    found->modified = modified ? modified : u"";
    SysFreeString(name);
    SysFreeString(modified);
    e->Release();
    return S_OK;
}

inline HRESULT RemoteInfo(const std::u16string& url, BSTR user, BSTR password, RemoteFound* found)
{
    return OnRemote([&](IRemote* remote) {
        IDispatch* entry = nullptr;
        const HRESULT hr = remote->Info(Bstr(url), user, password, &entry);
        return FAILED(hr) ? hr : ReadRemoteEntry(entry, found);
    });
}

// Each entry's values, in the server's order.
inline HRESULT RemoteList(const std::u16string& url, BSTR user, BSTR password, std::vector<RemoteFound>* found)
{
    return OnRemote([&](IRemote* remote) {
        IDispatch* list = nullptr;
        HRESULT hr = remote->List(Bstr(url), user, password, &list);
        if (FAILED(hr)) return hr;
        IRemoteEntries* entries = nullptr;
        EXPECT_EQ(list->QueryInterface(IID_IRemoteEntries, reinterpret_cast<void**>(&entries)), S_OK);
        list->Release();
        if (!entries) return E_NOINTERFACE;
        int count = 0;
        entries->get_Count(&count);
        for (int i = 0; i < count && hr == S_OK; ++i) {
            IDispatch* entry = nullptr;
            hr = entries->Item(i, &entry);
            found->emplace_back();
            if (hr == S_OK) hr = ReadRemoteEntry(entry, &found->back());
        }
        entries->Release();
        return hr;
    });
}

}  // namespace molvane_test
