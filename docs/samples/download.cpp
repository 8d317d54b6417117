// download URL LOCALPATH: fetches URL into LOCALPATH with Molvane, printing
// the progress events and the HTTP status, or the component's error text.
#include <molvane/client.hpp>

#include <cstdio>

// The listener: one line for each event.
class Progress : public molvane::ConveyorEvents {
public:
    void OnProgress(LONG code, LONG total, LONG soFar) override
    {
        std::printf("OnProgress %d %d %d\n", code, total, soFar);
    }
};

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: download URL LOCALPATH\n");
        return 2;
    }
    // The command line is UTF-8; automation strings are UTF-16.
    auto url = molvane::Bstr::FromUtf8(argv[1]);
    auto path = molvane::Bstr::FromUtf8(argv[2]);
    if (!url || !path) {
        std::fprintf(stderr, "download: URL and LOCALPATH must be UTF-8\n");
        return 2;
    }

    molvane::Runtime runtime;
    molvane::Ptr<IConveyor> conveyor;
    HRESULT hr = molvane::Create(u"Molvane.Conveyor", IID_IConveyor, conveyor);
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot create Molvane.Conveyor: %s\n", molvane::ErrorText(hr).c_str());
        return 1;
    }

    // Connected while `events` lives, which ends before `progress` does.
    Progress progress;
    molvane::Connection events;
    events.Connect(conveyor.get(), DIID__IConveyorEvents, &progress);

    int status = 0;
    hr = conveyor->DownloadFile(*url, *path, nullptr, nullptr, &status);
    if (FAILED(hr)) {
        // The failure's text is in the thread's error object.
        std::fprintf(stderr, "%s\n", molvane::ErrorText(hr).c_str());
        return 1;
    }
    std::printf("HTTP status %d\n", status);
    return 0;
}
