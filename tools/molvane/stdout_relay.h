// A download written to standard output: the object is given a path to the
// write end of a pipe (/dev/fd/N), and a thread copies what comes out of
// it to standard output as it is, a pipe, a file opened for appending, a
// socket or a terminal. Reopening standard output by a path would not do:
// a file would be truncated and written from its start, a socket cannot be
// opened at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace molvane_cli {

class StdoutRelay {
public:
    StdoutRelay() = default;
    StdoutRelay(const StdoutRelay&) = delete;
    StdoutRelay& operator=(const StdoutRelay&) = delete;
    ~StdoutRelay();

    // False with errno set when the pipe or the thread cannot be made.
    bool Start();
    // The path to give the object as the local file.
    const std::string& path() const { return m_path; }
    // Bytes the object has handed on so far: in the pipe, or taken from it
    // for standard output. Once the object has closed its file, none of its
    // bytes is missing from the count; bytes taken and written in the
    // meantime may be counted twice.
    std::uint64_t handed() const;
    // Closes the pipe and waits for the copy to end: 0, or the errno with
    // which writing to standard output failed (the copy then stopped and
    // the object's next write failed).
    int Finish();

private:
    void Copy();
    // Waits for bytes in the pipe: their number, 0 once the pipe has ended,
    // -1 with errno set.
    long Waiting() const;
    // Stops the copy with this errno: closing the read end makes the
    // object's writes fail.
    void Fail(int error);

    std::atomic<int> m_read{-1};  // read by handed() while the copy runs
    int m_write = -1;
    std::string m_path;
    std::thread m_thread;
    std::atomic<std::uint64_t> m_taken{0};
    std::atomic<int> m_error{0};
};

}  // namespace molvane_cli
