// SIGINT and SIGTERM while molvane runs its call: the handler only writes the
// signal's number to a pipe, and a thread of this watch reads it and cancels
// the object's calls through ITransferControl, so the call ends at once and
// molvane can say what it left behind before it exits 128 + the signal. An
// object that cannot end its calls, or a second signal, ends the process
// there and then.
#pragma once

#include <molvane/molvane.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace molvane_cli {

class InterruptWatch {
public:
    // Watches from here until destroyed. `object` need not offer
    // ITransferControl.
    explicit InterruptWatch(IUnknown* object);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // False when the signal handlers or the thread could not be set up
    // (the signals then keep their default effect).
    bool active() const { return m_active; }
    // The first signal that came (SIGINT, SIGTERM), or 0.
    int signal() const { return m_signal.load(); }
    // Waits `delay`, or less if a signal comes; false when one came.
    bool Sleep(std::chrono::milliseconds delay);

private:
    void Run();

    ITransferControl* m_control = nullptr;
    bool m_active = false;
    std::atomic<int> m_signal{0};
    std::mutex m_lock;
    std::condition_variable m_woken;
    std::thread m_thread;
};

}  // namespace molvane_cli
