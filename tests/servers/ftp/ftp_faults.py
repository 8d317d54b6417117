#!/usr/bin/python3
"""A scripted FTP server for answers a real server gives only by accident:
data connections that end early, stall, trickle or reset, dribbled replies,
odd greetings.

  ftp_faults.py ADDRESS [PORT [GREETING]]   # prints its control port, then serves

PORT 0 (the default) takes any free port. Logs in anyone and serves sessions
side by side until killed. GREETING (default "220 faults") is sent as it is,
"\\n" separating its lines. What a transfer does is named by the remote
file, its parts separated by '-':

  RETR trickle-N-MS[-C]  N bytes, one (or C) every MS milliseconds, then 226
  RETR pause-MS       1000 bytes, a pause of MS milliseconds, 1000 more, 226
  RETR reset-MS       5000 bytes, a reset data connection, after MS
                      milliseconds a two-line 426
  RETR other          the first 5000 bytes of a 20000-byte file, the data
                      connection closed, 426
  STOR quota-MS       reads 3000 bytes; then a four-line 552 and a reset data
                      connection, the reply MS milliseconds after the reset
                      (MS of 0: the reply goes first)
  STOR stall-MS       reads nothing for MS milliseconds, then all, 226
  STOR other          reads 3000 bytes, closes the data connection, 426
  DELE dribble-MS     "250 deleted", one byte every MS milliseconds
  DELE flood-MS       a line "250-more" every MS milliseconds for a minute,
                      then "250 deleted"
  DELE other          250
"""
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True  # no bytecode left in the source tree
from ftp_script import passive_listener, run_session, serve_forever  # noqa: E402

PAYLOAD = bytes((i * 7 + 3) % 251 for i in range(20000))
DROP_REPLY = "426 Connection closed; transfer aborted."
# As Pure-FTPd words a full quota.
QUOTA_REPLY = ("552-Transfer aborted (quota)\r\n552-0 files used (0%) - authorized: 100 files\r\n"
               "552-0 Kbytes used (0%) - authorized: 1024 Kb\r\n552 Quota exceeded: [quota] won't be saved")
RESET_REPLY = "426-Data connection reset.\r\n426 Transfer aborted."


def reset(conn):
    """Closes with a reset rather than an orderly end."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def pause(ms):
    time.sleep(int(ms) / 1000.0)


def read(conn, count):
    got = 0
    while count is None or got < count:
        chunk = conn.recv(65536 if count is None else min(65536, count - got))
        if not chunk:
            break
        got += len(chunk)


def retrieve(data, reply, parts):
    if parts[0] == "trickle":
        step = int(parts[3]) if len(parts) > 3 else 1
        for _ in range(0, int(parts[1]), step):
            data.sendall(b"t" * step)
            pause(parts[2])
    elif parts[0] == "pause":
        data.sendall(b"p" * 1000)
        pause(parts[1])
        data.sendall(b"p" * 1000)
    elif parts[0] == "reset":
        data.sendall(b"r" * 5000)
        reset(data)
        pause(parts[1])
        reply(RESET_REPLY)
        return
    else:
        data.sendall(PAYLOAD[:5000])
        data.close()
        reply(DROP_REPLY)
        return
    data.close()
    reply("226 done")


def store(data, reply, parts):
    if parts[0] == "quota":
        read(data, 3000)
        if int(parts[1]) == 0:
            reply(QUOTA_REPLY)
            reset(data)
        else:
            reset(data)
            pause(parts[1])
            reply(QUOTA_REPLY)
        return
    if parts[0] != "stall":
        read(data, 3000)
        data.close()
        reply(DROP_REPLY)
        return
    pause(parts[1])
    read(data, None)
    data.close()
    reply("226 done")


def session(conn, address, greeting):
    listener = None

    def handle(verb, argument, reply):
        nonlocal listener
        parts = argument.split("-")
        if verb == "EPSV":
            listener, port = passive_listener(address)
            reply("229 Entering Extended Passive Mode (|||%d|)" % port)
        elif verb in ("RETR", "STOR") and listener is not None:
            reply("150 here it comes")
            data, _ = listener.accept()
            listener.close()
            listener = None
            (retrieve if verb == "RETR" else store)(data, reply, parts)
        elif verb == "DELE":
            if parts[0] == "flood":
                for _ in range(60000 // max(1, int(parts[1]))):
                    conn.sendall(b"250-more\r\n")
                    pause(parts[1])
                reply("250 deleted")
                return True
            if parts[0] != "dribble":
                reply("250 deleted")
                return True
            for byte in b"250 deleted\r\n":
                conn.sendall(bytes([byte]))
                pause(parts[1])
        else:
            return False
        return True

    replies = {"USER": "331 password please", "PASS": "230 in", "PWD": '257 "/"', "TYPE": "200 type set"}
    run_session(conn, greeting.replace("\\n", "\r\n"), replies, handle)


def main():
    address = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    greeting = sys.argv[3] if len(sys.argv) > 3 else "220 faults"
    serve_forever(address, port, lambda conn: session(conn, address, greeting))


if __name__ == "__main__":
    main()
