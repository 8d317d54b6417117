#!/usr/bin/env python3
"""Writes the entry points through which the platform reaches a library it
loads at first use.

    lazy_stubs.py NM NAME LIBCURL_ARCHIVE OUT.c LIBRARY... [--also FUNCTION...]

Every function that the archive needs (and every FUNCTION named after
--also, for the platform's own calls) and one of the LIBRARYs defines gets
an entry point of the same name, hidden in the platform, that jumps through
a slot. At first every slot leads to one trampoline, which keeps the
caller's arguments, has molvane_NAME_resolve load the libraries and fill
every slot, and goes on into the real function. So a process that never
speaks TLS never maps OpenSSL, nor pays for binding its 4,000 symbols
(NAME tls, internet/tls_library.cpp), and one that never meets a host name
beyond ASCII never loads libidn2 (NAME idn, internet/idn_library.cpp).
x86-64 System V only: the trampoline keeps the six integer and eight vector
argument registers and %rax (the vector count of a variadic call).
"""
import subprocess
import sys


def symbols(nm, path, *flags):
    out = subprocess.run([nm, *flags, path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            yield parts[-2], parts[-1].split("@")[0]


def main():
    args = sys.argv[1:]
    also = []
    if "--also" in args:
        at = args.index("--also")
        args, also = args[:at], args[at + 1:]
    nm, prefix, archive, out, *libraries = args
    me = "lazy_stubs.py (%s)" % prefix
    needed = {name for kind, name in symbols(nm, archive, "-u") if kind == "U"}
    needed -= {name for kind, name in symbols(nm, archive, "--defined-only") if kind not in "Uw"}
    needed |= set(also)
    offered = {}
    for library in libraries:
        for kind, name in symbols(nm, library, "-D", "--defined-only"):
            offered.setdefault(name, kind)
    names = sorted(n for n in needed if n in offered)
    data = [n for n in names if offered[n] not in "Tt"]
    if data:
        sys.exit(me + ": the archive uses data of the library, which no entry point can stand for: "
                 + ", ".join(data))
    if not names:
        sys.exit(me + ": the archive uses no function of the library")
    missing = sorted(set(also) - set(names))
    if missing:
        sys.exit(me + ": the library has no " + ", ".join(missing))
    asm = [".pushsection .text"]
    for i, n in enumerate(names):
        asm += [".p2align 4", f".globl {n}", f".hidden {n}", f".type {n}, @function",
                f"{n}:", f"    jmp *molvane_{prefix}_slots+{8 * i}(%rip)", f".size {n}, .-{n}",
                f".Lmv_{prefix}_first_{i}:", f"    pushq ${i}", f"    jmp .Lmv_{prefix}_trampoline"]
    asm += [
        ".p2align 4",
        f".Lmv_{prefix}_trampoline:",
        # The slot's index and the return address are on the stack: 16-byte
        # aligned here, and after the eight pushes and 128 bytes below.
        "    pushq %rdi", "    pushq %rsi", "    pushq %rdx", "    pushq %rcx",
        "    pushq %r8", "    pushq %r9", "    pushq %rax", "    pushq %r10",
        "    subq $128, %rsp",
    ]
    asm += [f"    movdqu %xmm{k}, {16 * k}(%rsp)" for k in range(8)]
    asm += ["    movq 192(%rsp), %rdi", f"    call molvane_{prefix}_resolve", "    movq %rax, %r11"]
    asm += [f"    movdqu {16 * k}(%rsp), %xmm{k}" for k in range(8)]
    asm += [
        "    addq $128, %rsp",
        "    popq %r10", "    popq %rax", "    popq %r9", "    popq %r8",
        "    popq %rcx", "    popq %rdx", "    popq %rsi", "    popq %rdi",
        "    addq $8, %rsp",
        "    jmp *%r11",
        ".popsection",
        ".pushsection .data",
        ".p2align 3",
        f".globl molvane_{prefix}_slots",
        f".hidden molvane_{prefix}_slots",
        f"molvane_{prefix}_slots:",
    ]
    asm += [f"    .quad .Lmv_{prefix}_first_{i}" for i in range(len(names))]
    asm += [".popsection"]
    with open(out, "w") as f:
        f.write("/* Written by cmake/lazy_stubs.py from the platform's libcurl: do not edit. */\n")
        f.write("__asm__(\n")
        for line in asm:
            f.write(f'    "{line}\\n"\n')
        f.write(");\n\n")
        f.write(f"__attribute__((visibility(\"hidden\"))) const unsigned molvane_{prefix}_count = {len(names)};\n")
        f.write(f"__attribute__((visibility(\"hidden\"))) void* molvane_{prefix}_found[{len(names)}];\n")
        f.write(f"__attribute__((visibility(\"hidden\"))) const char* const molvane_{prefix}_names[] = {{\n")
        for n in names:
            f.write(f'    "{n}",\n')
        f.write("};\n")


if __name__ == "__main__":
    main()
