"""Loads each extension module of a wheel with an old system's own loader
and fails naming any symbol it cannot bind. Run by dev/wheel on the
repaired wheel, by the interpreter the wheel is for:

    python dev/load_check.py SYSROOT WHEEL

The loader is the sysroot's (glibc 2.31), started in its trace mode on the
module with LD_BIND_NOW, so that it binds every reference at once, lazy
calls included, against the sysroot's libraries alone and reports each it
cannot bind instead of stopping at the first. auditwheel checks the
versioned references, which set the manylinux tag; this catches what it
cannot see: a reference without a version to a function the old glibc
lacks, which the user's loader would refuse at import. The one thing left
unbound here is what the interpreter lends its modules, read from its own
dynamic symbol table (and its libpython's, for an interpreter that keeps
its core in one).
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

LIBRARY = re.compile(r"^\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$")
UNDEFINED = re.compile(r"^undefined symbol: (\S+)\s+\((.*)\)$")
# Everything else the loader says is a failure: a missing version ("version
# `GLIBC_2.32' not found"), a symbol without its version, a library not found.


def exported_by_interpreter() -> set[str]:
    """The names the interpreter's own files export: the executable and any
    shared library of its that this process has mapped."""
    files = {os.path.realpath(sys.executable)}
    for mapping in pathlib.Path("/proc/self/maps").read_text().splitlines():
        fields = mapping.split(maxsplit=5)
        if len(fields) == 6 and re.search(r"/libpython[^/]*\.so", fields[5]):
            files.add(fields[5])
    names: set[str] = set()
    for path in sorted(files):
        listed = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", path],
                                capture_output=True, text=True, check=True).stdout
        names.update(line.split()[0].split("@")[0] for line in listed.splitlines() if line)
    return names


def loader_of(sysroot: pathlib.Path) -> tuple[pathlib.Path, list[pathlib.Path]]:
    """The sysroot's dynamic loader and its library folders."""
    loaders = sorted(sysroot.glob("lib*/ld-linux*.so.*")) + sorted(sysroot.glob("lib/*/ld-linux*.so.*"))
    if not loaders:
        sys.exit(f"load check: no dynamic loader in {sysroot}")
    folders = [crti.parent for crti in sysroot.glob("usr/lib/*/crti.o")]
    folders = [sysroot / "lib" / folder.name for folder in folders] + folders
    return loaders[0], folders


def check(module: pathlib.Path, name: str, sysroot: pathlib.Path, lent: set[str],
          quiet: bool = False) -> list[str]:
    """Prints what the loader bound for one module; returns its failures."""
    loader, folders = loader_of(sysroot)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_TRACE_LOADED_OBJECTS": "1",
           "LD_WARN": "1", "LD_BIND_NOW": "1"}
    traced = subprocess.run(
        [str(loader), "--library-path", ":".join(map(str, folders)), str(module)],
        capture_output=True, text=True, env=env)
    failures, libraries, from_interpreter = [], [], 0
    for line in (traced.stdout + traced.stderr).splitlines():
        if not line.strip():
            continue
        undefined = UNDEFINED.match(line.strip())
        if undefined:
            if undefined[1] in lent:
                from_interpreter += 1
            else:
                failures.append(f"{name}: undefined symbol {undefined[1]}")
            continue
        library = LIBRARY.match(line)
        if library:
            where = pathlib.Path(library[2])
            if library[2] == "not found" or not where.resolve().is_relative_to(sysroot.resolve()):
                failures.append(f"{name}: {library[1]} => {library[2]}, not the sysroot's")
            else:
                libraries.append(f"{library[1]} ({where.resolve().name})")
            continue
        by_address = re.match(r"^\s*(\S+) \(0x[0-9a-f]+\)$", line)
        if by_address:
            # The vDSO, by name, and the loader, by path: the sysroot's own.
            if by_address[1].startswith("/") and not pathlib.Path(by_address[1]).resolve().is_relative_to(
                    sysroot.resolve()):
                failures.append(f"{name}: loaded {by_address[1]}, not the sysroot's")
            continue
        failures.append(f"{name}: {line.strip()}")
    if traced.returncode != 0 and not failures:
        failures.append(f"{name}: the loader exited with {traced.returncode}")
    if not quiet:
        print(f"load check: {name}: bound against {', '.join(libraries)}; "
              f"{from_interpreter} symbols left to the interpreter")
    return failures


# A module with one reference the interpreter lends and one nothing defines,
# without a version, like those the static libstdc++ leaves; linked with
# the C library alone, which the sysroot has.
PROBE = """
extern "C" void PyErr_Clear();
extern "C" void pathtrie_load_probe_missing();
extern "C" void pathtrie_load_probe() { PyErr_Clear(); pathtrie_load_probe_missing(); }
"""


def prove_it_can_fail(sysroot: pathlib.Path, lent: set[str], scratch: pathlib.Path) -> None:
    """Exits unless the check names the probe's missing symbol, and only it:
    a check that found nothing would otherwise look like a clean wheel."""
    source, probe = scratch / "probe.cpp", scratch / "probe.so"
    source.write_text(PROBE)
    subprocess.run([os.environ.get("CXX", "c++"), "-shared", "-fPIC", "-nostdlib", "-o", str(probe),
                    str(source), "-Wl,--no-as-needed", "-lc"], check=True)
    found = check(probe, "probe", sysroot, lent, quiet=True)
    if found != ["probe: undefined symbol pathtrie_load_probe_missing"]:
        sys.exit(f"load check: blind: on a probe module it reported {found}")
    print("load check: on a probe module it names the one symbol nothing defines")


def main() -> int:
    sysroot, wheel = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    lent = exported_by_interpreter()
    failures: list[str] = []
    with tempfile.TemporaryDirectory(prefix="pathtrie-load-") as scratch, zipfile.ZipFile(wheel) as archive:
        modules = [member for member in archive.namelist() if re.search(r"\.so(\.|$)", member)]
        if not modules:
            sys.exit(f"load check: no shared object in {wheel.name}")
        prove_it_can_fail(sysroot, lent, pathlib.Path(scratch))
        for member in modules:
            failures += check(pathlib.Path(archive.extract(member, scratch)), member, sysroot, lent)
    for failure in failures:
        print(f"load check: FAILED {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"load check: {len(modules)} modules bind on {sysroot.name}'s loader with LD_BIND_NOW, "
          f"all but what the interpreter exports ({len(lent)} names)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
