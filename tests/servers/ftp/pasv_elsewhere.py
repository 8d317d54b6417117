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
    reader = conn.makefile("rb")

    def reply(text):
        conn.sendall(text.encode() + b"\r\n")

    reply("220 scripted")
    data_listener = None
    while True:
        line = reader.readline()
        if not line:
            break
        command = line.decode(errors="replace").strip()
        verb = command.split(" ", 1)[0].upper()
        if verb == "USER":
            reply("331 password please")
        elif verb == "PASS":
            reply("230 logged in")
        elif verb == "PWD":
            reply('257 "/" is the current directory')
        elif verb == "EPSV":
            reply("500 EPSV not understood")
        elif verb == "PASV":
            data_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            data_listener.bind((address, 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            reply("227 Entering Passive Mode (127,0,0,99,%d,%d)" % (port >> 8, port & 255))
        elif verb == "TYPE":
            reply("200 type set")
        elif verb == "RETR":
            reply("150 here it comes")
            data_listener.settimeout(10)
            data, _ = data_listener.accept()
            data.sendall(PAYLOAD)
            data.close()
            data_listener.close()
            reply("226 done")
        elif verb == "QUIT":
            reply("221 bye")
            break
        else:
            reply("502 not here")
    conn.close()


if __name__ == "__main__":
    main()
