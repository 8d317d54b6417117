#!/usr/bin/env python3
"""Writes the entry points through which the platform's libcurl reaches OpenSSL.

    tls_stubs.py NM LIBCURL_ARCHIVE OUT.c LIBRARY...

Every function that the archive needs and one of the LIBRARYs (libssl,
libcrypto) defines gets an entry point of the same name, hidden in the
platform, that jumps through a slot. At first every slot leads to one
trampoline, which keeps the caller's arguments, has
molvane_tls_resolve (internet/tls_library.cpp) load the libraries and fill
every slot, and goes on into the real function. So a process that never
speaks TLS never maps OpenSSL, nor pays for binding its 4,000 symbols.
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
    nm, archive, out, *libraries = sys.argv[1:]
    needed = {name for kind, name in symbols(nm, archive, "-u") if kind == "U"}
    needed -= {name for kind, name in symbols(nm, archive, "--defined-only") if kind not in "Uw"}
    offered = {}
    for library in libraries:
        for kind, name in symbols(nm, library, "-D", "--defined-only"):
            offered.setdefault(name, kind)
    names = sorted(n for n in needed if n in offered)
    data = [n for n in names if offered[n] not in "Tt"]
    if data:
        sys.exit("tls_stubs.py: the archive uses data of OpenSSL, which no entry point can stand for: "
                 + ", ".join(data))
    if not names:
        sys.exit("tls_stubs.py: the archive uses no OpenSSL function")
    asm = [".pushsection .text"]
    for i, n in enumerate(names):
        asm += [".p2align 4", f".globl {n}", f".hidden {n}", f".type {n}, @function",
                f"{n}:", f"    jmp *molvane_tls_slots+{8 * i}(%rip)", f".size {n}, .-{n}",
                f".Lmv_first_{i}:", f"    pushq ${i}", "    jmp .Lmv_trampoline"]
    asm += [
        ".p2align 4",
        ".Lmv_trampoline:",
        # The slot's index and the return address are on the stack: 16-byte
        # aligned here, and after the eight pushes and 128 bytes below.
        "    pushq %rdi", "    pushq %rsi", "    pushq %rdx", "    pushq %rcx",
        "    pushq %r8", "    pushq %r9", "    pushq %rax", "    pushq %r10",
        "    subq $128, %rsp",
    ]
    asm += [f"    movdqu %xmm{k}, {16 * k}(%rsp)" for k in range(8)]
    asm += ["    movq 192(%rsp), %rdi", "    call molvane_tls_resolve", "    movq %rax, %r11"]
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
        ".globl molvane_tls_slots",
        ".hidden molvane_tls_slots",
        "molvane_tls_slots:",
    ]
    asm += [f"    .quad .Lmv_first_{i}" for i in range(len(names))]
    asm += [".popsection"]
    with open(out, "w") as f:
        f.write("/* Written by cmake/tls_stubs.py from the platform's libcurl: do not edit. */\n")
        f.write("__asm__(\n")
        for line in asm:
            f.write(f'    "{line}\\n"\n')
        f.write(");\n\n")
        f.write(f"__attribute__((visibility(\"hidden\"))) const unsigned molvane_tls_count = {len(names)};\n")
        f.write(f"__attribute__((visibility(\"hidden\"))) void* molvane_tls_found[{len(names)}];\n")
        f.write("__attribute__((visibility(\"hidden\"))) const char* const molvane_tls_names[] = {\n")
        for n in names:
            f.write(f'    "{n}",\n')
        f.write("};\n")


if __name__ == "__main__":
    main()
