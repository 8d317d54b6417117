// The background writer of a download (see background_writer.h).
#include "internet/background_writer.h"

#include <cstring>
#include <new>

#include "platform/fileapi.h"

namespace molvane::internet {

// Carries bytes from the calling thread to a file through a ring of four slots, one thread filling
// and the other writing. Start has to succeed before Put, since it allocates the slots. Put hands
// over each slot it fills, and Finish hands over a partly filled last one and joins. m_lock guards
// the ring's counters, while copying and writing run outside it. The destructor calls Finish as
// well, because destroying a std::thread that is still joinable terminates the process.
BackgroundWriter::~BackgroundWriter() { Finish(); }

bool BackgroundWriter::Start(HANDLE file) noexcept
{
    for (Slot& s : m_slots) {
        s.bytes.reset(new (std::nothrow) char[kSlotSize]);
        if (!s.bytes) return false;
    }
    m_file = file;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    return true;
}

bool BackgroundWriter::Put(const char* data, std::size_t size) noexcept
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (size > 0) {
        if (m_failed) return false;
        // With m_head 3 and m_full 2 this is slot (3 + 2) % 4 = 1. The writer raises m_head and
        // lowers m_full together, so the index stays put while the lock is released.
        Slot& s = m_slots[(m_head + m_full) % kSlots];
        const std::size_t n = std::min(size, kSlotSize - s.used);
        // The slot being filled is the receiver's alone: copy unlocked.
        lock.unlock();
        std::memcpy(s.bytes.get() + s.used, data, n);
        lock.lock();
        s.used += n;
        data += n;
        size -= n;
        if (s.used == kSlotSize) HandOver(lock);
    }
    return !m_failed;
}

void BackgroundWriter::HandOver(std::unique_lock<std::mutex>& lock) noexcept
{
    ++m_full;
    m_changed.notify_all();
    // Every slot waiting: the next one to fill is the one being written.
    m_changed.wait(lock, [this] { return m_full < kSlots || m_failed; });
}

bool BackgroundWriter::Finish() noexcept
{
    if (!m_thread.joinable()) return !m_failed;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_slots[(m_head + m_full) % kSlots].used > 0 && !m_failed) HandOver(lock);
        m_stop = true;
        m_changed.notify_all();
    }
    m_thread.join();
    return !m_failed;
}

void BackgroundWriter::Run() noexcept
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // A stop does not discard waiting slots: the loop goes on until m_full is 0 or a write has
        // failed.
        m_changed.wait(lock, [this] { return m_full > 0 || m_stop; });
        if (m_full == 0 || m_failed) return;  // stopped, or nothing more to write
        Slot& s = m_slots[m_head];
        lock.unlock();
        std::size_t done = 0;
        DWORD error = 0;
        while (done < s.used) {
            DWORD written = 0;
            if (!WriteFile(m_file, s.bytes.get() + done, static_cast<DWORD>(s.used - done), &written, nullptr) ||
                written == 0) {
                // A write that succeeds with 0 bytes would loop forever, so it counts as a failure
                // and needs a nonzero code.
                error = written == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
                break;
            }
            done += written;
        }
        lock.lock();
        s.used = 0;
        m_head = (m_head + 1) % kSlots;
        --m_full;
        if (error != 0) {
            m_failed = true;
            m_error = error;
        }
        m_changed.notify_all();
    }
}

}  // namespace molvane::internet
