#!/usr/bin/env python3
"""One side of the Python figure, in an interpreter of its own.

    python_calls.py molvane|urllib URL FILE CALLS

Downloads URL into FILE CALLS + 1 times, as a script would: through a
Molvane.Conveyor object (molvane), or with urllib.request.urlopen, the body
written to a freshly opened file (urllib). The first call includes making
the object (or urllib's first request and what it sets up); the others are
the calls that follow on it. Prints four numbers: the first call's wall
and CPU seconds, then the wall and CPU seconds of the CALLS that follow.
What the interpreter and the import cost before is left out on both sides."""

import sys
import time


def main():
    side, url, path, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if side == "molvane":
        import molvane
        obj = None

        def call():
            status = obj.DownloadFile(url, path)
            if status != 200:
                raise SystemExit("DownloadFile: HTTP status %s" % status)

        def first():
            nonlocal obj
            obj = molvane.Dispatch("Molvane.Conveyor")
            call()
    elif side == "urllib":
        import urllib.request

        def call():
            with urllib.request.urlopen(url) as answer, open(path, "wb") as out:
                out.write(answer.read())

        first = call
    else:
        raise SystemExit("unknown side " + side)
    w0, c0 = time.perf_counter(), time.process_time()
    first()
    w1, c1 = time.perf_counter(), time.process_time()
    for _ in range(calls):
        call()
    w2, c2 = time.perf_counter(), time.process_time()
    print(w1 - w0, c1 - c0, w2 - w1, c2 - c1)


if __name__ == "__main__":
    main()
