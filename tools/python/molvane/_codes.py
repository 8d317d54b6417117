"""Names and meanings of the result codes and error codes the platform
defines, for messages a person reads. The molvane command explains codes
with the same words (a test holds the two tables together)."""

# Result codes.
RESULTS = {
    0x00000000: ("S_OK", "success"),
    0x00000001: ("S_FALSE", "success, with a negative answer"),
    0x80004001: ("E_NOTIMPL", "not implemented"),
    0x80004002: ("E_NOINTERFACE", "the object does not offer that interface"),
    0x80004003: ("E_POINTER", "a required pointer was null"),
    0x80004004: ("E_ABORT", "the operation was aborted"),
    0x80004005: ("E_FAIL", "unspecified failure"),
    0x8000FFFF: ("E_UNEXPECTED", "unexpected failure"),
    0x80070005: ("E_ACCESSDENIED", "access denied"),
    0x80070006: ("E_HANDLE", "invalid handle"),
    0x8007000E: ("E_OUTOFMEMORY", "out of memory"),
    0x80070057: ("E_INVALIDARG", "an argument is not valid"),
    0x80040110: ("CLASS_E_NOAGGREGATION", "the class cannot be aggregated"),
    0x80040111: ("CLASS_E_CLASSNOTAVAILABLE", "the module does not serve this class"),
    0x80040150: ("REGDB_E_READREGDB", "the registry could not be read"),
    0x80040151: ("REGDB_E_WRITEREGDB", "the registry could not be written"),
    0x80040152: ("REGDB_E_KEYMISSING", "a registry key is missing"),
    0x80040154: ("REGDB_E_CLASSNOTREG", "the class is not registered"),
    0x800401F3: ("CO_E_CLASSSTRING", "no class is registered under that ProgID or class id"),
    0x800401F8: ("CO_E_DLLNOTFOUND", "the module registered for the class was not found"),
    0x800401F9: ("CO_E_ERRORINDLL", "the module registered for the class could not be loaded"),
    0x80040200: ("CONNECT_E_NOCONNECTION", "no such connection"),
    0x80040201: ("CONNECT_E_ADVISELIMIT", "no more listeners can be connected"),
    0x80040202: ("CONNECT_E_CANNOTCONNECT", "the listener does not offer the event interface"),
    0x80020001: ("DISP_E_UNKNOWNINTERFACE", "unknown interface"),
    0x80020003: ("DISP_E_MEMBERNOTFOUND", "the object has no such member"),
    0x80020004: ("DISP_E_PARAMNOTFOUND", "no such parameter"),
    0x80020005: ("DISP_E_TYPEMISMATCH", "an argument has the wrong type"),
    0x80020006: ("DISP_E_UNKNOWNNAME", "unknown name"),
    0x80020007: ("DISP_E_NONAMEDARGS", "named arguments are not supported"),
    0x80020008: ("DISP_E_BADVARTYPE", "an argument has a type that is not supported"),
    0x80020009: ("DISP_E_EXCEPTION", "the call failed with an exception"),
    0x8002000A: ("DISP_E_OVERFLOW", "a value does not fit its type"),
    0x8002000B: ("DISP_E_BADINDEX", "index out of range"),
    0x8002000F: ("DISP_E_PARAMNOTOPTIONAL", "a required argument is missing"),
    0x8002000E: ("DISP_E_BADPARAMCOUNT", "wrong number of arguments"),
    0x8002802B: ("TYPE_E_ELEMENTNOTFOUND", "element not found in the type information"),
    0x8002801D: ("TYPE_E_LIBNOTREGISTERED", "the type library is not registered"),
    0x80028029: ("TYPE_E_INVALIDSTATE", "the type library is in an invalid state"),
    0x80029C4A: ("TYPE_E_CANTLOADLIBRARY", "the type library could not be loaded"),
    0x8002801C: ("TYPE_E_REGISTRYACCESS", "the registry could not be used for the type library"),
    0x80028018: ("TYPE_E_INVDATAREAD", "the type library could not be read"),
    0x80028019: ("TYPE_E_UNSUPFORMAT", "the type library has a format that is not supported"),
}

# Error codes of the platform's calls (a result 0x8007xxxx carries one).
ERRORS = {
    0: ("ERROR_SUCCESS", "success"),
    2: ("ERROR_FILE_NOT_FOUND", "file not found"),
    3: ("ERROR_PATH_NOT_FOUND", "path not found"),
    4: ("ERROR_TOO_MANY_OPEN_FILES", "too many open files"),
    5: ("ERROR_ACCESS_DENIED", "access denied"),
    6: ("ERROR_INVALID_HANDLE", "invalid handle"),
    8: ("ERROR_NOT_ENOUGH_MEMORY", "not enough memory"),
    11: ("ERROR_BAD_FORMAT", "the file has a format that cannot be used"),
    13: ("ERROR_INVALID_DATA", "the data is not valid"),
    14: ("ERROR_OUTOFMEMORY", "out of memory"),
    29: ("ERROR_WRITE_FAULT", "write fault"),
    30: ("ERROR_READ_FAULT", "read fault"),
    32: ("ERROR_SHARING_VIOLATION", "the file is in use"),
    33: ("ERROR_LOCK_VIOLATION", "part of the file is locked"),
    38: ("ERROR_HANDLE_EOF", "end of file"),
    50: ("ERROR_NOT_SUPPORTED", "not supported"),
    80: ("ERROR_FILE_EXISTS", "the file exists"),
    87: ("ERROR_INVALID_PARAMETER", "a parameter is not valid"),
    109: ("ERROR_BROKEN_PIPE", "broken pipe"),
    112: ("ERROR_DISK_FULL", "the disk is full"),
    122: ("ERROR_INSUFFICIENT_BUFFER", "the buffer is too small"),
    123: ("ERROR_INVALID_NAME", "the name is not valid"),
    126: ("ERROR_MOD_NOT_FOUND", "the module was not found"),
    127: ("ERROR_PROC_NOT_FOUND", "the module lacks a required entry point"),
    145: ("ERROR_DIR_NOT_EMPTY", "the folder is not empty"),
    170: ("ERROR_BUSY", "the resource is busy"),
    183: ("ERROR_ALREADY_EXISTS", "it already exists"),
    206: ("ERROR_FILENAME_EXCED_RANGE", "the file name is too long"),
    234: ("ERROR_MORE_DATA", "more data is available"),
    259: ("ERROR_NO_MORE_ITEMS", "no more items"),
    487: ("ERROR_INVALID_ADDRESS", "invalid address"),
    1011: ("ERROR_CANTOPEN", "the registry could not be opened"),
    1012: ("ERROR_CANTREAD", "the registry could not be read"),
    1013: ("ERROR_CANTWRITE", "the registry could not be written"),
    1015: ("ERROR_REGISTRY_CORRUPT", "the registry is damaged"),
    1018: ("ERROR_KEY_DELETED", "the registry key was deleted"),
    1117: ("ERROR_IO_DEVICE", "input/output error"),
    1168: ("ERROR_NOT_FOUND", "not found"),
    1326: ("ERROR_LOGON_FAILURE", "unknown user name or bad password"),
    1359: ("ERROR_INTERNAL_ERROR", "internal error"),
}


def describe(hr):
    """(name, meaning) of a result code; a result that carries a platform
    error code without a name of its own is explained through that error;
    (None, None) for a code not in the tables."""
    hr &= 0xFFFFFFFF
    if hr in RESULTS:
        return RESULTS[hr]
    if hr & 0xFFFF0000 == 0x80070000 and hr & 0xFFFF in ERRORS:
        return ERRORS[hr & 0xFFFF]
    return None, None
