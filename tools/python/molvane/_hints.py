"""The line molvane writes after a failure's text, for ComError.hint: what
was tried (host:port, the proxy) and what to do. The rows are the exit
lines of result_codes.txt, the ones molvane itself uses."""

import os
import re

from . import _codes

DEFAULT_ROOT = "/var/lib/molvane"


def _split(url):
    m = re.match(r"([A-Za-z][A-Za-z0-9+.-]*)://(?:[^/?#@]*@)?(\[[^\]]*\]|[^/?#:]*)(?::(\d{1,5}))?", url or "")
    if not m or not m.group(2):
        return None
    return m.group(1).lower(), m.group(2), int(m.group(3)) if m.group(3) else 0


def _unproxied(host):
    listed = os.environ.get("no_proxy", os.environ.get("NO_PROXY"))
    if listed is None:
        return False
    host = host.lower()
    for entry in listed.split(","):
        entry = entry.strip().lower().lstrip(".")
        if entry == "*" or entry == host or (entry and host.endswith("." + entry)):
            return True
    return False


def _proxy(scheme, host):
    if _unproxied(host):
        return ""
    names = {"https": ("https_proxy", "HTTPS_PROXY"), "ftp": ("ftp_proxy",)}.get(scheme, ("http_proxy",))
    for name in names + ("all_proxy", "ALL_PROXY"):
        if name in os.environ:
            # Shown without its user and password.
            return re.sub(r"^((?:[^:/]+://)?)[^/?#@]*@", r"\1", os.environ[name])
    return ""


def tried(method, url):
    u = _split(url)
    if not u:
        return "tried the URL's host"
    scheme, host, port = u
    # The FTP operations connect to port 21 whatever the URL says.
    port = 21 if method.lower().startswith("ftp") else port or {"https": 443, "ftp": 21}.get(scheme, 80)
    text = "tried %s:%d" % (host, port)
    proxy = _proxy(scheme, host)
    return text + (" through the proxy " + proxy if proxy else "")


_PAIRS = {"downloadfile": "FTPGetFile", "uploadfile": "FTPPutFile", "delete": "FTPDeleteFile"}
_BACK = {"ftpgetfile": "DownloadFile", "ftpputfile": "UploadFile", "ftpdeletefile": "Delete"}


def url_note(method, url):
    """A line about the URL itself: a method of the other protocol, a port
    FTP does not use; None when there is nothing to say."""
    u = _split(url)
    m = method.lower()
    if not u:
        return None
    scheme, _, port = u
    if scheme == "ftp" and m in _PAIRS:
        return "%s speaks HTTP and HTTPS: for an ftp:// URL use %s" % (method, _PAIRS[m])
    if scheme == "ftp" and m == "createfolder":
        return "CreateFolder speaks WebDAV over HTTP and HTTPS, not FTP"
    if m in _BACK and scheme in ("http", "https"):
        return "%s speaks FTP: for an %s:// URL use %s" % (method, scheme, _BACK[m])
    if m in _BACK and port not in (0, 21):
        return "FTP operations always use port 21: the port %d in the URL is not used" % port
    return None


def _setting_note():
    """What is wrong with the variables InternetOpen refuses (error code 87)."""
    trace = os.environ.get("MOLVANE_TRACE", "")
    if trace and "/" not in trace and trace not in ("0", "1", "stderr"):
        return "MOLVANE_TRACE is '%s': it takes 1 (standard error), a path with a / in it, or 0" % trace
    for name in ("MOLVANE_INTERNET_CONNECT_TIMEOUT_MS", "MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS"):
        value = os.environ.get(name, "")
        if value and not (value.isdigit() and 1 <= int(value) <= 2147483647):
            return "%s is '%s': it takes whole milliseconds from 1 to 2147483647" % (name, value)
    return None


def for_failure(method, url, local, description):
    """(row, hint) for a failed call of method: the FAILURES row (or None)
    and the line to show (or None)."""
    row = _codes.classify(method, description)
    hint = url_note(method, url)
    if hint is None and description.startswith("InternetOpen failed: error code "):
        hint = _setting_note()
    if hint is None and row is not None:
        hint = (row[6].replace("{tried}", tried(method, url))
                .replace("{host}", (_split(url) or ("", "", 0))[1])
                .replace("{local}", local or "")
                .replace("{root}", os.environ.get("MOLVANE_PLATFORM_ROOT") or DEFAULT_ROOT))
    return row, hint


def not_registered(progid):
    """The command's own hint for a class it cannot look up."""
    root = os.environ.get("MOLVANE_PLATFORM_ROOT") or DEFAULT_ROOT
    hint = "%s is not registered under %s: register its module with 'molvane register MODULE'" % (progid, root)
    if root == DEFAULT_ROOT:
        hint += " (as root: writing under %s needs root)" % root
    return hint + ", or set MOLVANE_PLATFORM_ROOT to the state root it was registered in"
