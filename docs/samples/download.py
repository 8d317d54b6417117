# python3 download.py URL LOCALPATH: the same download from Python.
import sys

import molvane


def progress(code, total, so_far):
    print("OnProgress", code, total, so_far)


conveyor = molvane.Dispatch("Molvane.Conveyor", events=progress)
try:
    status = conveyor.DownloadFile(sys.argv[1], sys.argv[2])
except molvane.ComError as e:
    # e.hresult is 0x80004005; e.source "Molvane.Conveyor.1".
    sys.exit(e.description)
print("HTTP status", status)
