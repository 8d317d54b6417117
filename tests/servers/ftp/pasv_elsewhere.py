#!/usr/bin/python3
"""A scripted FTP server whose PASV reply names another address.

It refuses EPSV, so a client must use PASV; the 227 reply names 127.0.0.99
(where nothing listens) while the data port listens on the control
connection's own address. A client that follows the reply fails; one that
connects to the control host gets the file. Serves one session, for any
login, and one file: RETR of any name sends PAYLOAD.

Prints its control port on the first line of stdout, then serves.
"""
import socket
import sys

sys.dont_write_bytecode = True  # no bytecode left in the source tree
from ftp_script import passive_listener, run_session  # noqa: E402

PAYLOAD = b"data from the control host\r\n" * 100


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((address, 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    data_listener = None

    def handle(verb, argument, reply):
        nonlocal data_listener
        if verb == "PASV":
            data_listener, port = passive_listener(address)
            reply("227 Entering Passive Mode (127,0,0,99,%d,%d)" % (port >> 8, port & 255))
        elif verb == "RETR":
            reply("150 here it comes")
            data_listener.settimeout(10)
            data, _ = data_listener.accept()
            data.sendall(PAYLOAD)
            data.close()
            data_listener.close()
            reply("226 done")
        else:
            return False
        return True

    replies = {"USER": "331 password please", "PASS": "230 logged in", "PWD": '257 "/" is the current directory',
               "EPSV": "500 EPSV not understood", "TYPE": "200 type set"}
    run_session(conn, "220 scripted", replies, handle)

if __name__ == "__main__":
    main()
