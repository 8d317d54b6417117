#!/usr/bin/python3
"""A scripted FTP server for the answers to a resumed download that real
servers give only by accident or not on demand.

  ftp_resume.py ADDRESS LOG   # prints its control port, then serves

Logs in anyone and serves sessions side by side until killed; appends each
command it receives to LOG, one line each, and "SENT n" once a RETR has sent
its n bytes. Every file holds the same 5000 bytes (byte i is (7 * i + 3) %
251), last changed 2027-01-04 10:00:00, except where its name says:

  nosize.bin         SIZE answered 502
  nomdtm.bin         MDTM answered 502
  fresh.bin          MDTM the current second
  short.bin          RETR after REST sends 100 bytes less, then 226
  moving.bin         MDTM answers 10:00:05 after the first time in a session
                     (the file is rewritten while it is sent)
  missing.bin        550 to everything

REST carries no name, so the user picks its answer: "norest500",
"norest502", "norest504" (servers without REST) and "restrefused" (554)
get those codes; anyone else gets 350.
"""
import sys
import threading
import time

sys.dont_write_bytecode = True  # no bytecode left in the source tree
from ftp_script import passive_listener, run_session, serve_forever  # noqa: E402

DATA = bytes((7 * i + 3) % 251 for i in range(5000))
REST_REFUSALS = {"norest500": "500 REST not understood.", "norest502": "502 REST not here.",
                 "norest504": "504 REST not for this type.", "restrefused": "554 Restart not possible."}
log_lock = threading.Lock()


def session(conn, address, log_path):
    state = {"listener": None, "offset": 0, "user": "", "asked": 0}

    def log(line):
        with log_lock, open(log_path, "a") as f:
            f.write(line + "\n")

    def handle(verb, argument, reply):
        log((verb + " " + argument).strip())
        name = argument.lstrip("/")
        if verb == "USER":
            state["user"] = argument
            reply("331 password please")
        elif verb == "EPSV":
            state["listener"], port = passive_listener(address)
            reply("229 Entering Extended Passive Mode (|||%d|)" % port)
        elif verb == "REST":
            refusal = REST_REFUSALS.get(state["user"])
            if refusal:
                reply(refusal)
            else:
                state["offset"] = int(argument)
                reply("350 Restarting at %d." % state["offset"])
        elif name == "missing.bin" or verb not in ("SIZE", "MDTM", "RETR"):
            reply("550 No such file.")
        elif verb == "SIZE":
            reply("502 SIZE not here." if name == "nosize.bin" else "213 %d" % len(DATA))
        elif verb == "MDTM":
            if name == "nomdtm.bin":
                reply("502 MDTM not here.")
            else:
                when = time.gmtime() if name == "fresh.bin" else (2027, 1, 4, 10, 0, 0, 0, 0, 0)
                if name == "moving.bin":
                    state["asked"] += 1
                    when = (2027, 1, 4, 10, 0, 0 if state["asked"] == 1 else 5, 0, 0, 0)
                reply("213 " + time.strftime("%Y%m%d%H%M%S", when))
        else:  # RETR
            offset, state["offset"] = state["offset"], 0
            part = DATA[offset:]
            if offset and name == "short.bin":
                part = part[:-100]
            reply("150 here it comes")
            data, _ = state["listener"].accept()
            state["listener"].close()
            state["listener"] = None
            data.sendall(part)
            data.close()
            log("SENT %d" % len(part))
            reply("226 done")
        return True

    replies = {"PASS": "230 in", "PWD": '257 "/"', "TYPE": "200 type set"}
    run_session(conn, "220 resume", replies, handle)


def main():
    address, log_path = sys.argv[1], sys.argv[2]
    serve_forever(address, 0, lambda conn: session(conn, address, log_path))


if __name__ == "__main__":
    main()
