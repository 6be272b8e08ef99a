"""The build backend: scikit-build-core's, with the sdist's files taken from git.

scikit-build-core chooses an sdist's files by walking the tree against the
.gitignore files, so a stray file that nothing ignores (notes, a scratch
listing) goes into the archive. In a git checkout the tracked files are the
sources by definition, so the sdist is made of exactly those, passed to
scikit-build-core as an explicit include list. Anywhere else (an unpacked
sdist, a copy of the tree without .git) its own rule stands.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

from scikit_build_core import build as _scikit_build


def __getattr__(name: str) -> object:
    # Every other hook, and whether it exists, is scikit-build-core's.
    return getattr(_scikit_build, name)


# Characters with a meaning in a gitignore pattern, escaped so that each
# tracked name matches itself alone.
_SPECIAL = frozenset("\\*?[]!# ")


def _as_literal_pattern(name: str) -> str:
    escaped = "".join("\\" + char if char in _SPECIAL else char for char in name)
    # Anchored: "src/x" must not also match "tests/src/x".
    return "/" + escaped


def _tracked_files() -> list[str] | None:
    """The files git tracks in this project, or None when the project is not
    the top of a work tree that tracks it (or git is missing)."""
    try:
        top = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                             text=True, check=True).stdout.strip()
        listed = subprocess.run(["git", "ls-files", "-z", "--cached"], capture_output=True,
                                check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    # A checkout that holds an unpacked sdist in a subfolder, or a fresh
    # `git init` with nothing added, tracks none of it: not a source list.
    if pathlib.Path(top).resolve() != pathlib.Path.cwd().resolve():
        return None
    names = [os.fsdecode(name) for name in listed.split(b"\0") if name]
    if "pyproject.toml" not in names:
        return None
    # Deleted from the work tree but not yet from the index: nothing to pack.
    return [name for name in names if os.path.lexists(name)]


def build_sdist(sdist_directory: str,
                config_settings: dict[str, list[str] | str] | None = None) -> str:
    tracked = _tracked_files()
    if tracked is None and os.path.lexists(".git"):
        # A checkout whose list git would not give (no git on PATH, a
        # repository it does not trust): strays may get in, so say so.
        print("pathtrie sdist: no list of tracked files from git here; "
              "the .gitignore files choose the files instead", file=sys.stderr)
    if tracked is not None:
        settings = dict(config_settings or {})
        # What the caller asked to include on top (-Csdist.include=...) stays.
        asked = settings.get("sdist.include", [])
        asked = asked.split(";") if isinstance(asked, str) else list(asked)
        settings["sdist.inclusion-mode"] = "explicit"
        settings["sdist.include"] = [*asked, *map(_as_literal_pattern, tracked)]
        config_settings = settings
    return _scikit_build.build_sdist(sdist_directory, config_settings)
