#!/usr/bin/python3
"""A scripted FTP server whose data connections end early.

  ftp_drop.py ADDRESS PORT     # prints "ready" once it listens

Logs in anyone. RETR sends the first 5000 bytes of a 20000-byte file on the
data connection, closes it and answers 426; STOR reads 3000 bytes, closes the
data connection and answers 426; DELE answers 250. Serves sessions side by
side until killed.
"""
import os
import sys

# The command loop lives with the other scripted FTP server; no bytecode
# is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers", "ftp"))
from ftp_script import passive_listener, run_session, serve  # noqa: E402

PAYLOAD = bytes((i * 7 + 3) % 251 for i in range(20000))


def session(conn, address):
    data = None

    def handle(verb, argument, reply):
        nonlocal data
        if verb == "EPSV":
            data, port = passive_listener(address)
            reply("229 Entering Extended Passive Mode (|||%d|)" % port)
        elif verb in ("RETR", "STOR") and data is not None:
            reply("150 here it comes")
            d, _ = data.accept()
            if verb == "RETR":
                d.sendall(PAYLOAD[:5000])
            else:
                got = 0
                while got < 3000:
                    chunk = d.recv(3000 - got)
                    if not chunk:
                        break
                    got += len(chunk)
            d.close()
            data.close()
            data = None
            reply("426 Connection closed; transfer aborted.")
        else:
            return False
        return True

    replies = {"USER": "331 password please", "PASS": "230 in", "PWD": '257 "/"', "TYPE": "200 type set",
               "DELE": "250 deleted"}
    run_session(conn, "220 drop", replies, handle)


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]), session)
