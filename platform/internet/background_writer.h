// Writes a download's bytes to its local file on a thread of its own, so
// that receiving the next bytes overlaps writing the last ones: the socket
// and the disk each at their own pace, not one after the other. The bytes
// are copied into a few large slots, handed over whole, and written in the
// order they came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/kernel.h"

namespace molvane::internet {

class BackgroundWriter {
public:
    BackgroundWriter() = default;
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    ~BackgroundWriter();

    // Starts writing to `file` in the background; false (and nothing
    // started) where there is no memory or thread for it.
    bool Start(HANDLE file) noexcept;
    bool Started() const { return m_thread.joinable(); }

    // Takes a copy of the bytes; false once a write has failed (error()
    // says why): the rest is not written.
    bool Put(const char* data, std::size_t size) noexcept;

    // Writes what is still held and ends the thread; false where a write
    // failed.
    bool Finish() noexcept;

    DWORD error() const { return m_error; }

private:
    static constexpr std::size_t kSlotSize = 1 << 20;
    static constexpr int kSlots = 4;

    struct Slot {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0;
    };

    void Run() noexcept;
    void HandOver(std::unique_lock<std::mutex>& lock) noexcept;

    HANDLE m_file = nullptr;
    Slot m_slots[kSlots];
    // Slots [m_head, m_head + m_full) are waiting to be written, m_filling
    // is the one the receiver fills (its index is m_head + m_full).
    int m_head = 0;
    int m_full = 0;
    bool m_stop = false;
    bool m_failed = false;
    DWORD m_error = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::thread m_thread;
};

}  // namespace molvane::internet
