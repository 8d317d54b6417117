#!/usr/bin/python3
"""A scripted FTP server that refuses every file with the reply it is given.

  reply_text.py ADDRESS PORT REPLY     # prints "ready" once it listens

Logs in anyone; SIZE, RETR, STOR and DELE are answered with REPLY as it is
(its lines, separated by "\\n", go out as the lines of one reply), whatever
bytes it holds: for replies that a real server will not give on demand, such
as one that carries terminal escape sequences. Serves sessions side by side
until killed.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ftp_script import passive_listener, run_session, serve  # noqa: E402


def session(conn, address, text):
    data = []  # the passive listeners, open until the session ends

    def handle(verb, argument, reply):
        if verb == "EPSV":
            listener, port = passive_listener(address)
            data.append(listener)
            reply("229 Entering Extended Passive Mode (|||%d|)" % port)
        elif verb in ("SIZE", "RETR", "STOR", "DELE"):
            reply(text.replace("\n", "\r\n"))
        else:
            return False
        return True

    replies = {"USER": "331 password please", "PASS": "230 in", "PWD": '257 "/"', "TYPE": "200 type set"}
    try:
        run_session(conn, "220 reply text", replies, handle)
    finally:
        for listener in data:
            listener.close()


if __name__ == "__main__":
    text = sys.argv[3]
    serve(sys.argv[1], int(sys.argv[2]), lambda conn, address: session(conn, address, text))
