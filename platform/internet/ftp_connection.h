// An FTP connection handle and the one-step machinery every FTP call runs
// on: a step is performed on the connection's easy handle, and its outcome
// (the last reply, the last error) handed to the caller's thread.
#pragma once

#include <curl/curl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internet/curl_owners.h"
#include "internet/ftp_reply.h"
#include "internet/handles.h"
#include "internet/stall_clock.h"
#include "internet/trace.h"
#include "platform/wininet.h"

namespace molvane::internet {

class FtpFileReader;
// Lets go of a reader whose connection is being closed (ftp_read.cpp).
void DetachReader(FtpFileReader& reader);

// The data connection of one step: due from a passive reply until it is
// open. Between a preliminary reply (150) to a transfer whose data connection
// is open and the next reply, that connection carries the file, timed by the
// stall rule from that reply on.
struct TransferWatch {
    bool dataDue = false;
    bool dataOpened = false;
    bool active = false;
    StallWatch watch;
};

class FtpConnection : public Handle {
public:
    explicit FtpConnection(std::shared_ptr<CancelSignal> cancel)
        : Handle(HandleKind::FtpConnect, std::move(cancel))
    {
    }
    // The multi handle goes first, while what its callbacks use still
    // exists: it holds the control connection and says QUIT as it closes it.
    ~FtpConnection() override
    {
        if (reader) DetachReader(*reader);
        if (multi) cancel().Unwatch(multi.get());
        multi.reset();
        easy.reset();
        if (lateControl >= 0) ::close(lateControl);
    }

    std::mutex lock;  // one transfer at a time on the control connection
    EasyPtr easy;
    MultiPtr multi;  // keeps the control connection between steps
    std::string baseUrl;
    long receiveTimeoutMs = 30000;
    const Trace* trace = nullptr;
    FtpReplyLog replies;
    TransferWatch transfer;  // reset as a whole by each step
    curl_socket_t dataSocket = CURL_SOCKET_BAD;
    bool stepRunning = false;
    // An open file being read (MvFtpOpenFileFromW): its transfer has the
    // control connection until it is closed.
    FtpFileReader* reader = nullptr;
    // The control connection that libcurl let go of during the step, kept
    // open so that the server's final reply can still be read from it.
    int lateControl = -1;
};

// Characters that would end a command early (CR, LF, NUL).
bool HasLineBreak(const std::string& text);
// A path as libcurl's URL path, decoding back to exactly these bytes.
std::string EncodePath(const std::string& path);
// Runs one step to its end.
CURLcode Perform(FtpConnection& c);
// The same in parts, for a transfer that its reader drives: BeginStep puts
// the easy handle on the multi handle (false: no memory); RunStep drives the
// step until it ends (true, with its result) or, between rounds, `enough`
// says to stop for now (false); EndStep takes the handle off again, which
// drops the connections of a step that had not ended.
bool BeginStep(FtpConnection& c);
bool RunStep(FtpConnection& c, const std::function<bool()>& enough, CURLcode* result);
void EndStep(FtpConnection& c);
// Bytes moved on the data connection so far in this step, down and up.
std::uint64_t Moved(CURL* easy);
// Hands the step's outcome to the caller's thread; FALSE with the last error.
BOOL Finish(FtpConnection& c, CURLcode result, DWORD localError);
// Resets the per-transfer options of the easy handle; the connection stays.
void PrepareStep(FtpConnection& c, const std::string& encodedPath);
// The FTP connection behind a handle, or null (the last error set):
// ERROR_INTERNET_INCORRECT_HANDLE_STATE while a file of it is open.
FtpConnection* LookupFtp(HINTERNET h);

}  // namespace molvane::internet
