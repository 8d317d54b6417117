#include "result_text.h"

#include <cstdio>

#include "core/utf.h"

namespace molvane_cli {

namespace {

#define MV_ENTRY(name, meaning) {static_cast<std::uint32_t>(name), #name, meaning}

constexpr CodeText kResults[] = {
    MV_ENTRY(S_OK, "success"),
    MV_ENTRY(S_FALSE, "success, with a negative answer"),
    MV_ENTRY(E_NOTIMPL, "not implemented"),
    MV_ENTRY(E_NOINTERFACE, "the object does not offer that interface"),
    MV_ENTRY(E_POINTER, "a required pointer was null"),
    MV_ENTRY(E_ABORT, "the operation was aborted"),
    MV_ENTRY(E_FAIL, "unspecified failure"),
    MV_ENTRY(E_UNEXPECTED, "unexpected failure"),
    MV_ENTRY(E_ACCESSDENIED, "access denied"),
    MV_ENTRY(E_HANDLE, "invalid handle"),
    MV_ENTRY(E_OUTOFMEMORY, "out of memory"),
    MV_ENTRY(E_INVALIDARG, "an argument is not valid"),
    MV_ENTRY(CLASS_E_NOAGGREGATION, "the class cannot be aggregated"),
    MV_ENTRY(CLASS_E_CLASSNOTAVAILABLE, "the module does not serve this class"),
    MV_ENTRY(REGDB_E_READREGDB, "the registry could not be read"),
    MV_ENTRY(REGDB_E_WRITEREGDB, "the registry could not be written"),
    MV_ENTRY(REGDB_E_KEYMISSING, "a registry key is missing"),
    MV_ENTRY(REGDB_E_CLASSNOTREG, "the class is not registered"),
    MV_ENTRY(CO_E_CLASSSTRING, "no class is registered under that ProgID or class id"),
    MV_ENTRY(CO_E_DLLNOTFOUND, "the module registered for the class was not found"),
    MV_ENTRY(CO_E_ERRORINDLL, "the module registered for the class could not be loaded"),
    MV_ENTRY(CONNECT_E_NOCONNECTION, "no such connection"),
    MV_ENTRY(CONNECT_E_ADVISELIMIT, "no more listeners can be connected"),
    MV_ENTRY(CONNECT_E_CANNOTCONNECT, "the listener does not offer the event interface"),
    MV_ENTRY(DISP_E_UNKNOWNINTERFACE, "unknown interface"),
    MV_ENTRY(DISP_E_MEMBERNOTFOUND, "the object has no such member"),
    MV_ENTRY(DISP_E_PARAMNOTFOUND, "no such parameter"),
    MV_ENTRY(DISP_E_TYPEMISMATCH, "an argument has the wrong type"),
    MV_ENTRY(DISP_E_UNKNOWNNAME, "unknown name"),
    MV_ENTRY(DISP_E_NONAMEDARGS, "named arguments are not supported"),
    MV_ENTRY(DISP_E_BADVARTYPE, "an argument has a type that is not supported"),
    MV_ENTRY(DISP_E_EXCEPTION, "the call failed with an exception"),
    MV_ENTRY(DISP_E_OVERFLOW, "a value does not fit its type"),
    MV_ENTRY(DISP_E_BADINDEX, "index out of range"),
    MV_ENTRY(DISP_E_PARAMNOTOPTIONAL, "a required argument is missing"),
    MV_ENTRY(DISP_E_BADPARAMCOUNT, "wrong number of arguments"),
    MV_ENTRY(TYPE_E_ELEMENTNOTFOUND, "element not found in the type information"),
    MV_ENTRY(TYPE_E_LIBNOTREGISTERED, "the type library is not registered"),
    MV_ENTRY(TYPE_E_INVALIDSTATE, "the type library is in an invalid state"),
    MV_ENTRY(TYPE_E_CANTLOADLIBRARY, "the type library could not be loaded"),
    MV_ENTRY(TYPE_E_REGISTRYACCESS, "the registry could not be used for the type library"),
    MV_ENTRY(TYPE_E_INVDATAREAD, "the type library could not be read"),
    MV_ENTRY(TYPE_E_UNSUPFORMAT, "the type library has a format that is not supported"),
};

constexpr CodeText kErrors[] = {
    MV_ENTRY(ERROR_SUCCESS, "success"),
    MV_ENTRY(ERROR_FILE_NOT_FOUND, "file not found"),
    MV_ENTRY(ERROR_PATH_NOT_FOUND, "path not found"),
    MV_ENTRY(ERROR_TOO_MANY_OPEN_FILES, "too many open files"),
    MV_ENTRY(ERROR_ACCESS_DENIED, "access denied"),
    MV_ENTRY(ERROR_INVALID_HANDLE, "invalid handle"),
    MV_ENTRY(ERROR_NOT_ENOUGH_MEMORY, "not enough memory"),
    MV_ENTRY(ERROR_BAD_FORMAT, "the file has a format that cannot be used"),
    MV_ENTRY(ERROR_INVALID_DATA, "the data is not valid"),
    MV_ENTRY(ERROR_OUTOFMEMORY, "out of memory"),
    MV_ENTRY(ERROR_WRITE_FAULT, "write fault"),
    MV_ENTRY(ERROR_READ_FAULT, "read fault"),
    MV_ENTRY(ERROR_SHARING_VIOLATION, "the file is in use"),
    MV_ENTRY(ERROR_LOCK_VIOLATION, "part of the file is locked"),
    MV_ENTRY(ERROR_HANDLE_EOF, "end of file"),
    MV_ENTRY(ERROR_NOT_SUPPORTED, "not supported"),
    MV_ENTRY(ERROR_FILE_EXISTS, "the file exists"),
    MV_ENTRY(ERROR_INVALID_PARAMETER, "a parameter is not valid"),
    MV_ENTRY(ERROR_BROKEN_PIPE, "broken pipe"),
    MV_ENTRY(ERROR_DISK_FULL, "the disk is full"),
    MV_ENTRY(ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"),
    MV_ENTRY(ERROR_INVALID_NAME, "the name is not valid"),
    MV_ENTRY(ERROR_MOD_NOT_FOUND, "the module was not found"),
    MV_ENTRY(ERROR_PROC_NOT_FOUND, "the module lacks a required entry point"),
    MV_ENTRY(ERROR_DIR_NOT_EMPTY, "the folder is not empty"),
    MV_ENTRY(ERROR_BUSY, "the resource is busy"),
    MV_ENTRY(ERROR_ALREADY_EXISTS, "it already exists"),
    MV_ENTRY(ERROR_FILENAME_EXCED_RANGE, "the file name is too long"),
    MV_ENTRY(ERROR_MORE_DATA, "more data is available"),
    MV_ENTRY(ERROR_NO_MORE_ITEMS, "no more items"),
    MV_ENTRY(ERROR_INVALID_ADDRESS, "invalid address"),
    MV_ENTRY(ERROR_CANTOPEN, "the registry could not be opened"),
    MV_ENTRY(ERROR_CANTREAD, "the registry could not be read"),
    MV_ENTRY(ERROR_CANTWRITE, "the registry could not be written"),
    MV_ENTRY(ERROR_REGISTRY_CORRUPT, "the registry is damaged"),
    MV_ENTRY(ERROR_KEY_DELETED, "the registry key was deleted"),
    MV_ENTRY(ERROR_NO_UNICODE_TRANSLATION, "a name is not valid Unicode text"),
    MV_ENTRY(ERROR_IO_DEVICE, "input/output error"),
    MV_ENTRY(ERROR_NOT_FOUND, "not found"),
    MV_ENTRY(ERROR_LOGON_FAILURE, "unknown user name or bad password"),
    MV_ENTRY(ERROR_INTERNAL_ERROR, "internal error"),
};

#undef MV_ENTRY

const CodeText* Find(std::span<const CodeText> table, std::uint32_t code)
{
    for (const auto& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

std::span<const CodeText> ResultCodeTable() { return kResults; }
std::span<const CodeText> ErrorCodeTable() { return kErrors; }

std::string DescribeResult(HRESULT hr)
{
    const auto code = static_cast<std::uint32_t>(hr);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    std::string text = hex;
    if (const CodeText* e = Find(kResults, code)) {
        return text + " " + e->name + " (" + e->meaning + ")";
    }
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        const std::uint32_t win32 = code & 0xFFFFu;
        if (const CodeText* e = Find(kErrors, win32)) {
            return text + " (" + e->name + ": " + e->meaning + ")";
        }
        return text + " (error " + std::to_string(win32) + ")";
    }
    return text;
}

std::string TextForStderr(std::string_view utf8, bool terminal)
{
    if (!terminal) return std::string(utf8);
    std::string out;
    mvp::AppendShown(out, utf8, true);
    return out;
}

}  // namespace molvane_cli
