#!/usr/bin/python3
"""A scripted FTP server for the listings and replies of Remote that real
servers give only by accident or not on demand.

  ftp_listings.py ADDRESS [LOG]   # prints its control port, then serves

Logs in anyone and serves sessions side by side until killed. What it says
is named by the path:

  MLSD big           10,000 files, "f00000" to "f09999", sizes 0 to 9999
  MLSD mixed         its folder, its parent, one file, one folder, a link
                     and lines of no known form, with and without CR
  MLSD dos*          500: LIST then gives the DOS style (a file, a folder)
  SIZE odd.bin       "213 lots"
  SIZE huge.bin      "213 9223372036854775808", past a signed 64-bit size
  SIZE f.bin         "213 42"; MDTM f.bin is not known
  SIZE nosize/*      502: MLSD nosize then lists "a.txt" (7 bytes)
  RNFR keep.txt      350; RNTO after it is refused (553)
  RNFR hasty.txt     200 (no go-ahead); an RNTO after it would succeed
  MLSD trap          "keep.txt" and names that lead out of the folder:
                     "../../victim.txt", "../up" (a folder), "/abs.txt"
  MLSD trapback      "keep.txt" and "..\\..\\victim.txt"
  MLSD loop...       a folder "loop", whatever the depth
  MLSD tree, tree/d  "a.txt" and the folder "d"; "b.txt"
  DELE, RMD          250 for a path under trap, loop or tree; each such
                     command's argument is appended to LOG as a line
  anything else      550
"""
import sys

sys.dont_write_bytecode = True  # no bytecode left in the source tree
from ftp_script import passive_listener, run_session, serve_forever  # noqa: E402

MIXED = [
    "type=cdir;modify=20270104100000; .",
    "type=pdir;modify=20270104100000; ..",
    "type=file;size=12;modify=20270104100000; plain.txt",
    "type=dir;modify=20261231235959; sub folder",
    "type=OS.unix=slink:/etc;modify=20270104100000; link",
    "no facts here",
    "",
    "type=file;size=x;modify=bad; odd facts",
]
DOS = ["01-04-27  10:00AM                 1234 report.txt",
       "12-31-26  11:59PM       <DIR>          archive"]


def big():
    return "".join("type=file;size=%d;modify=20270104100000; f%05d\r\n" % (i, i) for i in range(10000))


TRAP = ["type=file; keep.txt", "type=file; ../../victim.txt", "type=dir; ../up", "type=file; /abs.txt"]
TRAPBACK = ["type=file; keep.txt", "type=file; ..\\..\\victim.txt"]


def session(conn, address, log):
    listener = None
    renaming = None

    def send_listing(reply, text):
        nonlocal listener
        reply("150 here it comes")
        data, _ = listener.accept()
        listener.close()
        listener = None
        data.sendall(text.encode())
        data.close()
        reply("226 done")

    def handle(verb, argument, reply):
        nonlocal listener, renaming
        if verb == "EPSV":
            listener, port = passive_listener(address)
            reply("229 Entering Extended Passive Mode (|||%d|)" % port)
        elif verb == "MLSD" and argument == "big":
            send_listing(reply, big())
        elif verb == "MLSD" and argument == "mixed":
            send_listing(reply, "".join(line + ("\r\n" if i % 2 else "\n") for i, line in enumerate(MIXED)))
        elif verb == "MLSD" and argument.startswith("dos"):
            reply("500 Unknown command.")
        elif verb == "LIST" and argument.startswith("dos"):
            send_listing(reply, "".join(line + "\r\n" for line in DOS))
        elif verb == "SIZE" and argument.startswith("nosize/"):
            reply("502 SIZE not here.")
        elif verb == "MLSD" and argument == "nosize":
            send_listing(reply, "type=file;size=7;modify=20270104100000; a.txt\r\n")
        elif verb == "SIZE" and argument == "huge.bin":
            reply("213 9223372036854775808")
        elif verb == "SIZE" and argument in ("odd.bin", "f.bin"):
            reply("213 lots" if argument == "odd.bin" else "213 42")
        elif verb == "MLSD" and argument.startswith("trap"):
            send_listing(reply, "".join(line + "\r\n" for line in (TRAPBACK if argument == "trapback" else TRAP)))
        elif verb == "MLSD" and argument.startswith("loop"):
            send_listing(reply, "type=dir; loop\r\n")
        elif verb == "MLSD" and argument in ("tree", "tree/d"):
            send_listing(reply, "type=file;size=1; a.txt\r\ntype=dir; d\r\n" if argument == "tree"
                         else "type=file;size=1; b.txt\r\n")
        elif verb in ("DELE", "RMD") and argument.split("/")[0] in ("trap", "trapback", "loop", "tree"):
            with open(log, "a") as f:
                f.write("%s %s\n" % (verb, argument))
            reply("250 removed")
        elif verb == "RNFR" and argument in ("keep.txt", "hasty.txt"):
            renaming = argument
            reply("350 go ahead" if argument == "keep.txt" else "200 renaming, maybe")
        elif verb == "RNTO" and renaming:
            reply("553 Not allowed." if renaming == "keep.txt" else "250 renamed")
            renaming = None
        else:
            reply("550 No such thing.")
        return True

    replies = {"USER": "331 password please", "PASS": "230 in", "PWD": '257 "/"', "TYPE": "200 type set"}
    run_session(conn, "220 listings", replies, handle)


def main():
    address = sys.argv[1]
    log = sys.argv[2] if len(sys.argv) > 2 else "/dev/null"
    serve_forever(address, 0, lambda conn: session(conn, address, log))


if __name__ == "__main__":
    main()
