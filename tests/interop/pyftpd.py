#!/usr/bin/python3
"""pyftpdlib on port 21 of one loopback address, for the interoperability tests.

One user with full rights in its login folder, except a folder without write
permission (--read-only). Every command received is appended to --commands
as its line (a password shown as PASS <password>). Exits at once when the
address cannot be bound.
"""
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--read-only", required=True)
    p.add_argument("--commands", required=True)
    p.add_argument("--passive", required=True, help="FIRST-LAST")
    args = p.parse_args()

    with open(args.password_file) as f:
        password = f.read()
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.home, perm="elradfmwMT")
    authorizer.override_perm(args.user, args.read_only, perm="elr", recursive=True)
    commands = open(args.commands, "a", buffering=1)

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            commands.write(("PASS <password>" if cmd == "PASS" else line) + "\n")
            return super().pre_process_command(line, cmd, arg)

    first, last = (int(x) for x in args.passive.split("-"))
    Handler.authorizer = authorizer
    Handler.passive_ports = range(first, last + 1)
    # No pause after a refused login: the tests refuse logins on purpose.
    Handler.auth_failed_timeout = 0
    server = FTPServer((args.address, 21), Handler)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
