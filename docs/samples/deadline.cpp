// deadline SECONDS URL LOCALPATH: the download of download.cpp, ended from
// another thread once it has run SECONDS.
#include <molvane/client.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: deadline SECONDS URL LOCALPATH\n");
        return 2;
    }
    const std::chrono::duration<double> seconds(std::atof(argv[1]));
    auto url = molvane::Bstr::FromUtf8(argv[2]);
    auto path = molvane::Bstr::FromUtf8(argv[3]);
    if (!url || !path) {
        std::fprintf(stderr, "deadline: URL and LOCALPATH must be UTF-8\n");
        return 2;
    }

    molvane::Runtime runtime;
    molvane::Ptr<IConveyor> conveyor;
    HRESULT hr = molvane::Create(u"Molvane.Conveyor", IID_IConveyor, conveyor);
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot create Molvane.Conveyor: %s\n", molvane::ErrorText(hr).c_str());
        return 1;
    }
    // The object's other face: Cancel ends the calls running on it, from
    // any thread (or from inside a listener).
    molvane::Ptr<ITransferControl> control;
    hr = conveyor.As(IID_ITransferControl, control);
    if (FAILED(hr)) {
        std::fprintf(stderr, "no ITransferControl: %s\n", molvane::ErrorText(hr).c_str());
        return 1;
    }

    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        if (!finished.wait_for(held, seconds, [&] { return done; })) control->Cancel();
    });

    int status = 0;
    hr = conveyor->DownloadFile(*url, *path, nullptr, nullptr, &status);
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    if (FAILED(hr)) {
        // Ended in time: "... error code ERROR_INTERNET_OPERATION_CANCELLED".
        std::fprintf(stderr, "%s\n", molvane::ErrorText(hr).c_str());
        return 1;
    }
    std::printf("HTTP status %d\n", status);
    return 0;
}
