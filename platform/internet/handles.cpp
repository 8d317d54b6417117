// The handle registry, a session's cancel signal, closing and counting.
#include "internet/handles.h"

#include <algorithm>
#include <memory>

#include "core/guarded.h"
#include "core/handle_table.h"
#include "platform/kernel.h"

namespace molvane::internet {
namespace {

// Turns public handle values into owned objects and back, and prepares what the HTTP and FTP code
// share. InternetOpenW reads the environment once into a Settings and registers a Session;
// InternetConnectW looks that session up and passes it to the chosen service's connect function.
// The table owns each registered object until InternetCloseHandle takes it out, so pointers from
// LookupHandle are borrowed and end with the handle.
constinit core::HandleTable<Handle> g_handles;

}  // namespace

void CancelSignal::Set()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_set.store(true, std::memory_order_release);
    for (CURLM* multi : m_watched) curl_multi_wakeup(multi);
}

void CancelSignal::Watch(CURLM* multi)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_watched.push_back(multi);
}

void CancelSignal::Unwatch(CURLM* multi)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), multi), m_watched.end());
}

bool Handle::Cancelled() const
{
    if (!m_cancel->IsSet()) return false;
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return true;
}

HINTERNET RegisterHandle(std::unique_ptr<Handle> handle)
{
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A registry that cannot grow has run out of handles.
    return core::GuardedCall(nullptr, ERROR_INTERNET_OUT_OF_HANDLES,
                            [&]() -> HINTERNET { return g_handles.Add(std::move(handle)); });
}

Handle* LookupHandle(HINTERNET h) { return g_handles.Find(h); }

std::size_t WideLength(LPCWSTR text)
{
    std::size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

std::u16string WideArg(LPCWSTR text, DWORD length)
{
    if (!text) return {};
    // For the units a, b, null, c, a length of -1 gives "ab", while a length of 4 keeps all four,
    // the embedded null included.
    if (length == static_cast<DWORD>(-1)) return std::u16string(text, WideLength(text));
    return std::u16string(text, length);
}

}  // namespace molvane::internet

using namespace molvane::internet;
using molvane::core::GuardedCall;

MVAPI BOOL InternetCloseHandle(HINTERNET hInternet)
{
    // Taking the object out first means a second close of the same value finds nothing and returns
    // FALSE. Only this one object goes: HTTP requests share their connection's peer data and
    // outlive its handle.
    std::unique_ptr<Handle> doomed = g_handles.Take(hInternet);
    if (!doomed) return FALSE;
    // Destroyed outside the registry lock: a request's teardown may take a while.
    try {
        // For an HTTP request this joins its receiving thread, if one runs, before the libcurl
        // handles are released.
        doomed.reset();
    } catch (...) {
    }
    return TRUE;
}

MVAPI BOOL MvInternetCancel(HINTERNET hInternet)
{
    // Under the registry's lock: the handle cannot be closed (and its value
    // handed out again) while its signal is set.
    return GuardedCall(FALSE, [&] {
        return g_handles.Visit(hInternet, [](Handle& h) { h.cancel().Set(); }) ? TRUE : FALSE;
    });
}

MVAPI DWORD MvInternetOpenHandleCount()
{
    return static_cast<DWORD>(g_handles.Count());
}
