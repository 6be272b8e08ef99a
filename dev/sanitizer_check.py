"""Proves that the sanitizer run can fail: each child makes one fault the
runtime must report, and the check passes only if every one is reported,
with its frames named, and ends its process. Run by dev/sanitize before the suite, under the same
environment (preloaded runtime, options, leak suppressions), so a setting
that silenced ASan or LeakSanitizer would show here rather than as a clean
but blind test run.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

FAULTS = {
    # Native memory nobody frees: what a leak in the core would look like.
    "leak": (
        "import ctypes\n"
        "libc = ctypes.CDLL(None)\n"
        "libc.malloc.restype = ctypes.c_void_p\n"
        "libc.malloc(4096)\n",
        "ERROR: LeakSanitizer: detected memory leaks",
    ),
    # A write past a Python object's storage, which PYTHONMALLOC=malloc
    # puts under ASan's redzones.
    "overflow": (
        "import ctypes\n"
        "buffer = ctypes.create_string_buffer(8)\n"
        "ctypes.memset(buffer, 0, 4096)\n",
        "ERROR: AddressSanitizer: heap-buffer-overflow",
    ),
}


# A frame as a symbolizer names it ("#3 0x7f0c2a1b4fe4 in ffi_call ..."),
# where a frame without a name is an address and a file alone.
NAMED_FRAME = re.compile(r"^ +#\d+ 0x[0-9a-f]+ in \S", re.MULTILINE)

# Every extension module the suite loads, the command's native road too.
MODULES = ("_pathtrie", "pathtrie._native")


def uninstrumented(env: dict[str, str]) -> list[str]:
    """The modules that, imported as the suite imports them, carry no ASan
    instrumentation: a build that dropped the flags for one would pass its
    tests unchecked."""
    code = ("import importlib, sys\n"
            "for name in sys.argv[1:]:\n"
            "    print(importlib.import_module(name).__file__)\n")
    child = subprocess.run([sys.executable, "-c", code, *MODULES], env=env,
                           capture_output=True, text=True, timeout=120, check=True)
    files = child.stdout.split()
    return [module for module, file in zip(MODULES, files, strict=True)
            if b"__asan_report_" not in open(file, "rb").read()]


def main() -> int:
    env = dict(os.environ)
    # Reports go to the pipe here, not to the run's report folder.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":log_path=stderr"
    failed = []
    for name, (code, report) in FAULTS.items():
        child = subprocess.run([sys.executable, "-c", code], env=env,
                               capture_output=True, text=True, timeout=120)
        if child.returncode == 0 or report not in child.stderr:
            failed.append(name)
            print(f"sanitizer check: {name}: exit {child.returncode}, no {report!r}\n"
                  f"{child.stderr[-2000:]}", file=sys.stderr)
        elif not NAMED_FRAME.search(child.stderr):
            failed.append(name)
            print(f"sanitizer check: {name}: the report's frames have no names\n"
                  f"{child.stderr[-2000:]}", file=sys.stderr)
    for module in uninstrumented(env):
        failed.append(module)
        print(f"sanitizer check: {module} as imported is not built with ASan", file=sys.stderr)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        failed.append("runtime")
        print("sanitizer check: the ASan runtime is not preloaded", file=sys.stderr)
    if not failed:
        print(f"sanitizer check: {len(FAULTS)} planted faults reported, with named frames, and fatal")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
