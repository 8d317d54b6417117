// Molvane: the public interface of the Conveyor component.
//
// Create the class by ProgID ("Molvane.Conveyor") or by CLSID_Conveyor with
// CoCreateInstance, call it through IConveyor, and connect an
// _IConveyorEvents listener through its connection point to receive
// OnProgress. <molvane/client.hpp> has owners and a listener base for this.
//
// The platform headers sit beside this one, in molvane/platform/, and are
// reached relative to it: a client needs the folder above molvane/ on its
// include path and nothing else.
#pragma once

#include "platform/oleauto.h"

inline constexpr GUID LIBID_Molvane = {
    0xCF76075E, 0x7374, 0x4C40, {0x8F, 0x49, 0x8E, 0x0F, 0x3C, 0xE4, 0x03, 0x93}};
inline constexpr IID IID_IConveyor = {
    0xACFE9F5A, 0xF6E7, 0x4B67, {0xA8, 0x06, 0x59, 0x68, 0x0C, 0xE4, 0x3B, 0x96}};
inline constexpr IID DIID__IConveyorEvents = {
    0x18A6FE46, 0xF20C, 0x414D, {0x8A, 0x1B, 0x04, 0x9A, 0x54, 0x49, 0xE1, 0xEC}};
inline constexpr CLSID CLSID_Conveyor = {
    0xB3B399E1, 0xE117, 0x4D31, {0x84, 0x5A, 0x49, 0x1E, 0xE6, 0xB2, 0x7B, 0xCF}};

enum ProgressCodes : LONG {
    cnvConnecting = 1,
    cnvSendingRequest = 2,
    cnvTransferring = 3,
    cnvComplete = 4,
};

enum HttpStatusCodes : LONG {
    httpStatusContinue = 100,
    httpStatusSwitchProtocols = 101,
    httpStatusOk = 200,
    httpStatusCreated = 201,
    httpStatusAccepted = 202,
    httpStatusPartial = 203,
    httpStatusNoContent = 204,
    httpStatusResetContent = 205,
    httpStatusPartialContent = 206,
    httpStatusAmbiguous = 300,
    httpStatusMoved = 301,
    httpStatusRedirect = 302,
    httpStatusRedirectMethod = 303,
    httpStatusNotModified = 304,
    httpStatusUseProxy = 305,
    httpStatusRedirectKeepVerb = 307,
    httpStatusBadRequest = 400,
    httpStatusDenied = 401,
    httpStatusPaymentReq = 402,
    httpStatusForbidden = 403,
    httpStatusNotFound = 404,
    httpStatusBadMethod = 405,
    httpStatusNoneAcceptable = 406,
    httpStatusProxyAuthReq = 407,
    httpStatusRequestTimeout = 408,
    httpStatusConflict = 409,
    httpStatusGone = 410,
    httpStatusLengthRequired = 411,
    httpStatusPrecondFailed = 412,
    httpStatusRequestTooLarge = 413,
    httpStatusUriTooLong = 414,
    httpStatusUnsupportedMedia = 415,
    httpStatusServerError = 500,
    httpStatusNotSupported = 501,
    httpStatusBadGateway = 502,
    httpStatusServiceUnavail = 503,
    httpStatusGatewayTimeout = 504,
    httpStatusVersionNotSup = 505,
};

// The dual interface. Its vtable slots follow IDispatch in this order.
struct IConveyor : IDispatch {
    virtual HRESULT DownloadFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                                 int* pRetVal) = 0;
    virtual HRESULT UploadFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                               int* pRetVal) = 0;
    virtual HRESULT Delete(BSTR url, BSTR userName, BSTR password, int* pRetVal) = 0;
    virtual HRESULT CreateFolder(BSTR url, BSTR userName, BSTR password, int* pRetVal) = 0;
    virtual HRESULT FTPGetFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password) = 0;
    virtual HRESULT FTPPutFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password) = 0;
    virtual HRESULT FTPDeleteFile(BSTR url, BSTR userName, BSTR password) = 0;
    virtual HRESULT StorePassword(BSTR url, BSTR userName, BSTR password) = 0;
    virtual HRESULT RetrievePassword(BSTR url, BSTR userName, BSTR* pRetVal) = 0;
};

// Ends calls under way. Every object of the component that moves files
// answers QueryInterface for it; it is an interface of its own (not in the
// type library), so IConveyor and its dispatch stay as they are.
//
// Cancel may be called from any thread, and from inside a listener: every
// transfer call running on the object at that moment fails promptly with
// E_FAIL and a text ending in "error code ERROR_INTERNET_OPERATION_CANCELLED"
// (a download's local file is left as any failure leaves it). A call that
// has already moved all its bytes still returns its result; calls begun after
// Cancel has returned run as usual. The password operations, which move
// nothing over the network, are not ended. Always S_OK.
inline constexpr IID IID_ITransferControl = {
    0xA889FE2A, 0x0CC4, 0x4AAC, {0x9D, 0x2B, 0x07, 0x8A, 0x75, 0xC5, 0x8C, 0x46}};
struct ITransferControl : IUnknown {
    virtual HRESULT Cancel() = 0;
};

// The event interface is a pure dispatch interface: listeners implement
// IDispatch and receive OnProgress (member id 0x60020001) through Invoke
// with three VT_I4 arguments in reverse order (bytesSoFar, totalBytes,
// progressCode).
using _IConveyorEvents = IDispatch;
inline constexpr DISPID DISPID_OnProgress = 0x60020001;

// ---- Remote: the second class, for what scripts do with remote files
// beyond moving one of them (listing, inspecting, moving on the server,
// folders, stored passwords). Create it by ProgID ("Molvane.Remote") or by
// CLSID_Remote; it has its own type library and raises the same OnProgress
// through _IRemoteEvents.

inline constexpr GUID LIBID_MolvaneRemote = {
    0xBB01C3E7, 0x8C36, 0x4A56, {0x9A, 0xC4, 0xCB, 0x5C, 0x9C, 0xCC, 0x23, 0x4E}};
inline constexpr IID IID_IRemote = {
    0x56A0B812, 0xDCAA, 0x40A2, {0x9E, 0x7D, 0x78, 0xE3, 0x17, 0x9E, 0x23, 0x6C}};
inline constexpr IID DIID__IRemoteEvents = {
    0xA2D1403B, 0x903A, 0x40FD, {0x83, 0xFE, 0xBB, 0xBA, 0x1E, 0x06, 0x73, 0x05}};
inline constexpr CLSID CLSID_Remote = {
    0x6F4F02FF, 0xE492, 0x496C, {0x92, 0x73, 0x53, 0x65, 0x90, 0xB2, 0xDF, 0x84}};
inline constexpr IID IID_IRemoteEntries = {
    0x5AAB23E2, 0x9E63, 0x422D, {0x80, 0x35, 0x3A, 0x2A, 0x79, 0x55, 0x83, 0x41}};
inline constexpr IID IID_IRemoteEntry = {
    0xE1EEBE4F, 0x4A6E, 0x4DD1, {0x9E, 0x32, 0x91, 0xE5, 0x47, 0x20, 0x2D, 0x35}};
inline constexpr IID IID_IStoredPassword = {
    0x102977CB, 0x35EB, 0x4E4B, {0xB9, 0xBC, 0x2E, 0xA0, 0xCC, 0x84, 0x1A, 0x89}};

// The dual interface. Its vtable slots follow IDispatch in this order.
struct IRemote : IDispatch {
    virtual HRESULT DeletePassword(BSTR url, BSTR userName) = 0;
    // *pRetVal: an IRemoteEntry (its IDispatch), also for a missing resource.
    virtual HRESULT Info(BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal) = 0;
    // *pRetVal: an IRemoteEntries, the folder's entries (not the folder itself).
    virtual HRESULT List(BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal) = 0;
    // On the server (WebDAV MOVE, COPY): whether an existing destination is
    // replaced is the caller's explicit choice.
    virtual HRESULT Move(BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite, BSTR userName, BSTR password) = 0;
    virtual HRESULT Copy(BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite, BSTR userName, BSTR password) = 0;
    // A folder with its missing parents; one that stands already is no failure.
    virtual HRESULT MakeFolder(BSTR url, BSTR userName, BSTR password) = 0;
    // An empty folder, or with recursive one with all it holds.
    virtual HRESULT RemoveFolder(BSTR url, VARIANT_BOOL recursive, BSTR userName, BSTR password) = 0;
    // DownloadFile that goes on from the end of a partial local file while
    // the resource is the one its bytes came from (206 appends), and starts
    // over when it changed (200); *pRetVal: the HTTP status.
    virtual HRESULT ResumeDownload(BSTR url, BSTR localPathname, BSTR userName, BSTR password, int* pRetVal) = 0;
    // *pRetVal: an IRemoteEntries of IStoredPassword, one for each stored
    // host and user, never a password.
    virtual HRESULT ListPasswords(IDispatch** pRetVal) = 0;
};

// A folder's entries, in the server's order: Count, Item(0 .. Count - 1)
// (the default member), and an IEnumVARIANT (DISPID_NEWENUM) of the entries
// for scripts that enumerate them.
struct IRemoteEntries : IDispatch {
    virtual HRESULT get_Count(int* pRetVal) = 0;
    virtual HRESULT Item(int index, IDispatch** pRetVal) = 0;
    virtual HRESULT get__NewEnum(IUnknown** pRetVal) = 0;
};

// One remote resource as Info finds it: read-only properties. Modified is
// ISO 8601 in UTC ("2027-01-04T10:00:00Z"), empty when the server gives no
// date; Size is 0 for a folder or when unknown.
struct IRemoteEntry : IDispatch {
    virtual HRESULT get_Name(BSTR* pRetVal) = 0;
    virtual HRESULT get_Exists(VARIANT_BOOL* pRetVal) = 0;
    virtual HRESULT get_IsFolder(VARIANT_BOOL* pRetVal) = 0;
    virtual HRESULT get_Size(LONGLONG* pRetVal) = 0;
    virtual HRESULT get_Modified(BSTR* pRetVal) = 0;
    virtual HRESULT get_ETag(BSTR* pRetVal) = 0;
};

// One stored password's name, never its value: the host and the user name
// as the store keeps them, ASCII letters in upper case.
struct IStoredPassword : IDispatch {
    virtual HRESULT get_Host(BSTR* pRetVal) = 0;
    virtual HRESULT get_UserName(BSTR* pRetVal) = 0;
};

// Like _IConveyorEvents: OnProgress (DISPID_OnProgress) through Invoke.
using _IRemoteEvents = IDispatch;
