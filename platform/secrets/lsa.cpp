// The policy calls over the secret store. Handles and returned buffers are
// kept in tables, so a handle closed twice or a pointer that did not come from
// here is refused instead of freed.
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/utf.h"
#include "platform/ntsecapi.h"
#include "secrets/store.h"

namespace {

using molvane::secrets::SecretBytes;
using molvane::secrets::Store;

// What a policy handle stands for; the handle's value is the address of this object. The rights
// asked for at open are kept in access and checked by each call that uses the store, before it
// touches the pointer, so a null store is never reached.
struct Policy {
    ACCESS_MASK access = 0;
    std::unique_ptr<Store> store;  // null when no right needs the store
};

// One mutex guards both maps. It is held for lookups and changes of the maps only, not while the
// store works, so a slow store call does not hold up other handles.
struct Tables {
    std::mutex mutex;
    std::unordered_map<void*, std::shared_ptr<Policy>> policies;
    std::unordered_map<void*, std::size_t> buffers;  // start -> bytes, for wiping
};

// Never destroyed: a handle may be closed from another static destructor.
Tables& State()
{
    static Tables* tables = new Tables;
    return *tables;
}

// The handle is only compared as a key, never dereferenced, so any value may be passed. The
// returned copy of the shared pointer keeps the policy and its store alive if another thread
// closes the handle during the call.
std::shared_ptr<Policy> FindPolicy(LSA_HANDLE handle)
{
    Tables& t = State();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.policies.find(handle);
    return it == t.policies.end() ? nullptr : it->second;
}

// Length and MaximumLength count bytes, not characters, so an odd Length such as 5 would cut a
// character in half. A null Buffer is accepted only with a Length of 0.
bool ValidString(const LSA_UNICODE_STRING* s)
{
    return s && s->Length % 2 == 0 && s->Length <= s->MaximumLength &&
           (s->Buffer || s->Length == 0);
}

bool ValidName(const LSA_UNICODE_STRING* name) { return ValidString(name) && name->Length > 0; }

// An entry name is text: one that is not valid UTF-16 names no entry.
bool TextName(const LSA_UNICODE_STRING* name)
{
    // Reads through name without a check, so callers run ValidName first. A Length of 6 bytes
    // makes a view of 3 characters.
    return molvane::core::IsValidUtf16(std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR)));
}

// The store takes names and values as plain bytes, with the lengths in bytes as the counted string
// gives them.
const unsigned char* Bytes(const LSA_UNICODE_STRING* s)
{
    return reinterpret_cast<const unsigned char*>(s->Buffer);
}

NTSTATUS OpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES attributes,
                    ACCESS_MASK access, PLSA_HANDLE handle)
{
    // attributes has to be present, but nothing in it is read.
    if (!handle || !attributes) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    // Only the local machine's policy exists here.
    if (systemName && systemName->Length != 0) return STATUS_NOT_SUPPORTED;

    auto policy = std::make_shared<Policy>();
    policy->access = access;
    const bool forRead = (access & POLICY_GET_PRIVATE_INFORMATION) != 0;
    const bool forWrite = (access & POLICY_CREATE_SECRET) != 0;
    // A handle opened with neither right is still valid and can be closed; calls for data on it
    // end in STATUS_ACCESS_DENIED.
    if (forRead || forWrite) {
        // Opening for writing creates a missing store. Opening for reading succeeds without one,
        // and reads look for it again later. With both rights, writing decides.
        const NTSTATUS status = Store::Open(forWrite, policy->store);
        if (!NT_SUCCESS(status)) return status;
    }

    Tables& t = State();
    // Taken only after the store is open, since opening may wait on files and locks.
    std::lock_guard<std::mutex> lock(t.mutex);
    // The address has to be read before the move on the next line, which leaves policy null.
    void* key = policy.get();
    t.policies.emplace(key, std::move(policy));
    *handle = key;
    return STATUS_SUCCESS;
}

NTSTATUS StorePrivateData(LSA_HANDLE handle, PLSA_UNICODE_STRING name, PLSA_UNICODE_STRING data)
{
    // Held until the return, so a close in another thread cannot destroy the store in the middle
    // of the change.
    const auto policy = FindPolicy(handle);
    if (!policy) return STATUS_INVALID_HANDLE;
    // Null data is let through because it asks for deletion. Data with a Length of 0 is different:
    // it stores an empty value.
    if (!ValidName(name) || (data && !ValidString(data))) return STATUS_INVALID_PARAMETER;
    if (!TextName(name)) return STATUS_UNMAPPABLE_CHARACTER;
    // Has to come before any use of policy->store: this right guarantees that the store exists and
    // was opened for writing.
    if (!(policy->access & POLICY_CREATE_SECRET)) return STATUS_ACCESS_DENIED;
    // No data means: delete the entry.
    if (!data) return policy->store->Remove(Bytes(name), name->Length);
    return policy->store->Put(Bytes(name), name->Length, Bytes(data), data->Length);
}

NTSTATUS RetrievePrivateData(LSA_HANDLE handle, PLSA_UNICODE_STRING name,
                             PLSA_UNICODE_STRING* data)
{
    // Checked first so that the caller's pointer can be cleared; every later failure then leaves
    // it null.
    if (!data) return STATUS_INVALID_PARAMETER;
    *data = nullptr;
    const auto policy = FindPolicy(handle);
    if (!policy) return STATUS_INVALID_HANDLE;
    if (!ValidName(name)) return STATUS_INVALID_PARAMETER;
    if (!TextName(name)) return STATUS_UNMAPPABLE_CHARACTER;
    // This right also guarantees that policy->store is not null below.
    if (!(policy->access & POLICY_GET_PRIVATE_INFORMATION)) return STATUS_ACCESS_DENIED;

    // Wipes its bytes when it goes out of scope, whichever return is taken.
    SecretBytes value;
    NTSTATUS status = policy->store->Get(Bytes(name), name->Length, value);
    if (!NT_SUCCESS(status)) return status;
    // Only a counted string's worth can have been stored.
    if (value.size() > 0xFFFF) return STATUS_INTERNAL_DB_CORRUPTION;

    // One block: the counted string, then its characters and a null.
    const std::size_t size = sizeof(LSA_UNICODE_STRING) + value.size() + sizeof(WCHAR) + 1;
    // calloc's zeros supply the null after the characters. The extra byte in size leaves a whole
    // zero WCHAR at an even offset even after an odd number of bytes: 5 bytes of value are
    // followed by 3 zero bytes.
    void* block = std::calloc(1, size);
    if (!block) return STATUS_NO_MEMORY;
    auto* result = static_cast<LSA_UNICODE_STRING*>(block);
    auto* chars = static_cast<unsigned char*>(block) + sizeof(LSA_UNICODE_STRING);
    // data() of an empty value may be null, which memcpy must not be given.
    if (value.size()) std::memcpy(chars, value.data(), value.size());
    result->Length = static_cast<USHORT>(value.size());
    // Capped because a USHORT would wrap: a value of 0xFFFE bytes plus 2 is 0x10000, which would
    // be stored as 0.
    result->MaximumLength = static_cast<USHORT>(value.size() + 2 > 0xFFFF ? 0xFFFF : value.size() + 2);
    result->Buffer = reinterpret_cast<WCHAR*>(chars);

    // Adding to the table can throw. A block that is not listed could never be released through
    // FreeMemory, so it is wiped and freed here before the exception goes on to Guarded.
    try {
        Tables& t = State();
        std::lock_guard<std::mutex> lock(t.mutex);
        // The full size is kept because FreeMemory gets only the pointer and has to wipe the whole
        // block.
        t.buffers.emplace(block, size);
    } catch (...) {
        explicit_bzero(block, size);
        std::free(block);
        throw;
    }
    *data = result;
    return STATUS_SUCCESS;
}

NTSTATUS EnumerateNames(LSA_HANDLE handle, PLSA_UNICODE_STRING prefix, PLSA_UNICODE_STRING* names,
                        ULONG* count)
{
    if (!names || !count) return STATUS_INVALID_PARAMETER;
    *names = nullptr;
    *count = 0;
    const auto policy = FindPolicy(handle);
    if (!policy) return STATUS_INVALID_HANDLE;
    // A null prefix and an empty one both list every name.
    if (prefix && !ValidString(prefix)) return STATUS_INVALID_PARAMETER;
    if (!(policy->access & POLICY_GET_PRIVATE_INFORMATION)) return STATUS_ACCESS_DENIED;

    std::vector<std::vector<unsigned char>> found;
    const NTSTATUS status =
        policy->store->Names(prefix ? Bytes(prefix) : nullptr, prefix ? prefix->Length : 0, found);
    if (!NT_SUCCESS(status)) return status;
    // Success with a null pointer and a count of 0; there is no block to free.
    if (found.empty()) return STATUS_SUCCESS;

    // One block: the counted strings, then each name's characters and a null.
    std::size_t size = found.size() * sizeof(LSA_UNICODE_STRING);
    for (const auto& n : found) {
        // The size has to fit a USHORT together with its null: 0xFFFC + 2 is 0xFFFE, while the
        // next even size would wrap to 0.
        if (n.size() > 0xFFFC || n.size() % 2) return STATUS_INTERNAL_DB_CORRUPTION;
        size += n.size() + sizeof(WCHAR);
    }
    void* block = std::calloc(1, size);
    if (!block) return STATUS_NO_MEMORY;
    auto* strings = static_cast<LSA_UNICODE_STRING*>(block);
    auto* chars = static_cast<unsigned char*>(block) + found.size() * sizeof(LSA_UNICODE_STRING);
    // chars walks through the area behind the array, one name and its null at a time. Names of 6
    // and 4 bytes start at offsets 0 and 8 there and take 14 bytes in all.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].empty()) std::memcpy(chars, found[i].data(), found[i].size());
        strings[i].Length = static_cast<USHORT>(found[i].size());
        strings[i].MaximumLength = static_cast<USHORT>(found[i].size() + sizeof(WCHAR));
        strings[i].Buffer = reinterpret_cast<WCHAR*>(chars);
        chars += found[i].size() + sizeof(WCHAR);
    }
    // As in RetrievePrivateData, the block is listed before the caller sees it. All the strings
    // share this one block, so a single FreeMemory on the array releases them.
    try {
        Tables& t = State();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.buffers.emplace(block, size);
    } catch (...) {
        std::free(block);
        throw;
    }
    *names = strings;
    *count = static_cast<ULONG>(found.size());
    return STATUS_SUCCESS;
}

// Accepts only the start of a listed block. The Buffer inside a returned string is not a key in
// the table and is refused.
NTSTATUS FreeMemory(void* buffer)
{
    if (!buffer) return STATUS_SUCCESS;
    std::size_t size = 0;
    {
        Tables& t = State();
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.buffers.find(buffer);
        if (it == t.buffers.end()) return STATUS_INVALID_PARAMETER;
        size = it->second;
        // Removing the entry under the lock claims the block: of two threads freeing the same
        // pointer, one gets here and the other finds nothing.
        t.buffers.erase(it);
    }
    // explicit_bzero is used because a plain memset just before free may be optimised away.
    explicit_bzero(buffer, size);
    std::free(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS ClosePolicy(LSA_HANDLE handle)
{
    std::shared_ptr<Policy> policy;
    {
        Tables& t = State();
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.policies.find(handle);
        if (it == t.policies.end()) return STATUS_INVALID_HANDLE;
        // Moved out before the erase, so that the last reference is not dropped under the lock;
        // closing a store there would block every other call on the tables.
        policy = std::move(it->second);
        t.policies.erase(it);
    }
    // The store closes here, or when the last call still using it returns.
    return STATUS_SUCCESS;
}

// No C++ exception may leave a platform call.
template <typename F>
NTSTATUS Guarded(F&& f) noexcept
{
    // Running out of memory gets its own status and has to be caught before the general handler.
    // Locks and buffers held by objects in f are released as the exception unwinds.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (...) {
        return STATUS_INTERNAL_ERROR;
    }
}

}  // namespace

MVAPI NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName,
                             PLSA_OBJECT_ATTRIBUTES ObjectAttributes, ACCESS_MASK DesiredAccess,
                             PLSA_HANDLE PolicyHandle)
{
    // Capturing by reference is enough: Guarded runs the lambda before this function returns.
    return Guarded([&] { return OpenPolicy(SystemName, ObjectAttributes, DesiredAccess, PolicyHandle); });
}

MVAPI NTSTATUS LsaStorePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                                   PLSA_UNICODE_STRING PrivateData)
{
    return Guarded([&] { return StorePrivateData(PolicyHandle, KeyName, PrivateData); });
}

MVAPI NTSTATUS LsaRetrievePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                                      PLSA_UNICODE_STRING* PrivateData)
{
    return Guarded([&] { return RetrievePrivateData(PolicyHandle, KeyName, PrivateData); });
}

MVAPI NTSTATUS MvLsaEnumeratePrivateDataNames(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING Prefix,
                                              PLSA_UNICODE_STRING* Names, ULONG* CountReturned)
{
    return Guarded([&] { return EnumerateNames(PolicyHandle, Prefix, Names, CountReturned); });
}

MVAPI NTSTATUS LsaFreeMemory(void* Buffer)
{
    return Guarded([&] { return FreeMemory(Buffer); });
}

MVAPI NTSTATUS LsaClose(LSA_HANDLE ObjectHandle)
{
    return Guarded([&] { return ClosePolicy(ObjectHandle); });
}

// Uses neither the tables nor a handle, so it can be called at any time, also after a failed open.
MVAPI ULONG LsaNtStatusToWinError(NTSTATUS Status)
{
    struct Pair {
        NTSTATUS status;
        ULONG error;
    };
    static constexpr Pair kTable[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_DISK_FULL, ERROR_DISK_FULL},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INTERNAL_DB_CORRUPTION, ERROR_INTERNAL_DB_CORRUPTION},
        {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        {STATUS_TOO_MANY_OPENED_FILES, ERROR_TOO_MANY_OPEN_FILES},
        {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_UNMAPPABLE_CHARACTER, ERROR_NO_UNICODE_TRANSLATION},
    };
    // Only an exact match counts; a status missing from the table gets the fallback below,
    // whatever its severity.
    for (const auto& p : kTable) {
        if (p.status == Status) return p.error;
    }
    // The value the platform gives for a status that has no Win32 equivalent.
    return ERROR_MR_MID_NOT_FOUND;
}
