"""The command loop of the scripted FTP servers.

run_session greets the client, answers each command with its fixed reply
from `replies`, QUIT with "221 bye", and passes the others to
handle(verb, argument, reply); a command that handle does not take (it
returns False) gets "502 not here". It ends when the client quits or goes
away, and closes the connection.

passive_listener opens the data connection's listening socket on `address`
(any free port) for a PASV or EPSV reply; the caller names its port.

serve_forever listens on `address` and `port` (0: any free one), prints the
port it got and runs session(conn) for each client on a thread of its own,
until the process is killed; a session that the client breaks off ends
quietly.
"""
import socket
import threading


def passive_listener(address):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((address, 0))
    listener.listen(1)
    return listener, listener.getsockname()[1]


def run_session(conn, greeting, replies, handle):
    reader = conn.makefile("rb")

    def reply(text):
        conn.sendall(text.encode() + b"\r\n")

    reply(greeting)
    while True:
        line = reader.readline()
        if not line:
            break
        command = line.decode(errors="replace").strip()
        verb, _, argument = command.partition(" ")
        verb = verb.upper()
        if verb in replies:
            reply(replies[verb])
        elif verb == "QUIT":
            reply("221 bye")
            break
        elif not handle(verb, argument, reply):
            reply("502 not here")
    conn.close()


def serve_forever(address, port, session):
    def serve(conn):
        try:
            session(conn)
        except OSError:
            pass

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(60)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
