#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the names a binding looks up in TALVORN.dll on 32-bit Windows, one a
line, for binding_host.c to resolve and call in the real DLL under Wine.

    binding_names.py python BINDINGS_DIR OUT    what talvorn.py's loader looks
                                                up, run as on 32-bit Windows
    binding_names.py dotnet BINDINGS_DIR OUT    the entry points of Talvorn.cs's
                                                Win32Imports

The Python names come from the binding's own loading code, with only the
Windows DLL faked, so a change in how it forms a name shows here too. The C#
names are read from the declarations: P/Invoke binds an EntryPoint as written.
"""
import ctypes
import os
import re
import sys


def python_names(bindings):
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, os.path.join(bindings, "python"))
    import talvorn

    looked_up = []

    class RecordingDll:
        def __init__(self, path):
            pass

        def __getitem__(self, symbol):
            looked_up.append(symbol)
            return type("Function", (), {})()

    talvorn._WINDOWS = True
    talvorn._POINTER_BYTES = 4
    ctypes.WinDLL = RecordingDll
    talvorn.load("TALVORN.dll")
    return looked_up


def dotnet_names(bindings):
    with open(os.path.join(bindings, "dotnet", "Talvorn.cs")) as source:
        text = source.read()
    match = re.search(r"class Win32Imports\b(.*?)\bclass PosixImports\b", text, re.S)
    if not match:
        sys.exit("binding_names.py: no Win32Imports class before PosixImports in Talvorn.cs")
    block = match.group(1)
    if "const CallingConvention Cc = CallingConvention.StdCall;" not in block:
        sys.exit("binding_names.py: Win32Imports does not declare standard-call imports")
    declarations = re.findall(r"\[DllImport\(([^]]*)\)\]", block)
    names = []
    for declaration in declarations:
        entry = re.search(r'EntryPoint = "([^"]+)"', declaration)
        if not entry or "CallingConvention = Cc" not in declaration:
            sys.exit("binding_names.py: a Win32Imports declaration without a standard-call "
                     "entry point: " + declaration)
        names.append(entry.group(1))
    return names


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("python", "dotnet"):
        sys.exit("usage: binding_names.py python|dotnet BINDINGS_DIR OUT")
    kind, bindings, out = sys.argv[1:]
    names = python_names(bindings) if kind == "python" else dotnet_names(bindings)
    if not names:
        sys.exit("binding_names.py: the %s binding declares no export" % kind)
    with open(out, "w") as listing:
        listing.write("".join(name + "\n" for name in names))


if __name__ == "__main__":
    main()
