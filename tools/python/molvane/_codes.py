"""Names and meanings of the result codes and error codes the platform
defines, for messages a person reads: the table molvane prints from too
(result_codes.txt, installed beside this file)."""

import os


def _path():
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.join(here, "result_codes.txt")
    if os.path.exists(installed):
        return installed
    return os.path.join(here, "..", "..", "result_codes.txt")  # the source tree


def _read():
    results, errors, failures = {}, {}, []
    with open(_path(), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "exit":
                status, kind, methods, step, code, reply, hint = fields[1:]
                failures.append((int(status), kind, methods.lower().split(), step, code, reply, hint))
                continue
            kind, value, name, meaning = fields
            (results if kind == "result" else errors)[int(value, 0)] = (name, meaning)
    return results, errors, failures


# FAILURES: the kinds of failure molvane tells apart, in the order they are
# tried: (exit status, kind, methods, step, code name, FTP reply, hint).
RESULTS, ERRORS, FAILURES = _read()
_ERROR_VALUES = {name: value for value, (name, _) in ERRORS.items()}


def classify(method, description):
    """The first FAILURES row that matches a failed call's text, or None."""
    first, _, rest = description.partition("\n")
    code = ""
    at = first.rfind("error code ")
    if at >= 0:
        code = first[at + len("error code "):].split(" ")[0]
    reply = rest[:3] if rest[:3].isdigit() else ""
    for row in FAILURES:
        _, _, methods, step, name, want_reply, _ = row
        if methods != ["*"] and method.lower() not in methods:
            continue
        if step != "*" and not first.startswith(step):
            continue
        if name != "*" and code != name and (name not in _ERROR_VALUES or code != str(_ERROR_VALUES[name])):
            continue
        if want_reply != "*" and reply != want_reply:
            continue
        return row
    return None


def describe(hr):
    """(name, meaning) of a result code; a result that carries a platform
    error code without a name of its own is explained through that error;
    (None, None) for a code not in the tables."""
    hr &= 0xFFFFFFFF
    if hr in RESULTS:
        return RESULTS[hr]
    if hr & 0xFFFF0000 == 0x80070000 and hr & 0xFFFF in ERRORS:
        return ERRORS[hr & 0xFFFF]
    return None, None
