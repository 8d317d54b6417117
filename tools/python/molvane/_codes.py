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
    results, errors = {}, {}
    with open(_path(), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            kind, value, name, meaning = line.rstrip("\n").split("\t")
            (results if kind == "result" else errors)[int(value, 0)] = (name, meaning)
    return results, errors


RESULTS, ERRORS = _read()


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
