"""The README runs as written, and reads the same on the package index."""

import doctest
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from support import unique_paths_command

PROJECT = pathlib.Path(__file__).parent.parent
README = PROJECT / "README.md"


def test_readme_examples_run():
    blocks = re.findall(r"```pycon\n(.*?)```", README.read_text(), flags=re.DOTALL)
    assert blocks, "the README lost its quick start"
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner()
    for number, block in enumerate(blocks):
        runner.run(parser.get_doctest(block, {}, f"README block {number}", str(README), 0))
    assert runner.summarize(verbose=False).failed == 0


def without_code_blocks(text: str) -> str:
    return re.sub(r"^```.*?^```", "", text, flags=re.DOTALL | re.MULTILINE)


def prose(text: str) -> str:
    """The text without code, where a bracket or a path is not a link."""
    return re.sub(r"`[^`\n]*`", "", without_code_blocks(text))


def anchors(text: str) -> set[str]:
    """The anchors a renderer gives the headings: lower case, punctuation
    dropped, spaces as hyphens."""
    headings = re.findall(r"^#+\s+(.*)$", without_code_blocks(text), flags=re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}


def link_targets(text: str) -> list[str]:
    body = prose(text)
    inline = re.findall(r"\]\(\s*<?([^)\s>]*)", body)
    referenced = re.findall(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?\s*$", body, flags=re.MULTILINE)
    html = re.findall(r"""(?:src|href)\s*=\s*["']([^"']*)""", body, flags=re.IGNORECASE)
    return inline + referenced + html


@pytest.mark.parametrize("text, broken", [
    ("see [Set-up](#set-up)", []),
    ("![chart](bench/chart.png) and [docs](https://example.org/x)", ["bench/chart.png"]),
    ('<img src="chart.png"> and [text][ref]\n\n[ref]: LICENSE\n', ["LICENSE", "chart.png"]),
    ("see [the walk](#nowhere)", ["#nowhere"]),
    ("in code, `[x](y)` is no link\n```\n[a](b)\n```\n", []),
], ids=["anchor", "relative image", "html and reference", "missing anchor", "code"])
def test_the_link_check_finds_what_breaks(text, broken):
    assert sorted(unreachable(text + "\n## Set-up\n")) == sorted(broken)


def unreachable(text: str) -> list[str]:
    """Targets that break where the README is shown away from the tree: a
    relative path, or an anchor that no heading makes."""
    known = anchors(text)
    return [target for target in link_targets(text)
            if not re.match(r"https?://", target)
            and not (target.startswith("#") and target[1:] in known)]


def test_the_long_description_has_no_link_that_breaks_away_from_the_tree():
    text = README.read_text()
    assert link_targets(text), "the link check found no link at all"
    assert unreachable(text) == []


def readme_commands() -> list[str]:
    """The README's shell lines that run the installed command itself."""
    blocks = re.findall(r"```console\n(.*?)```", README.read_text(), flags=re.DOTALL)
    lines = [line[2:].split("  #")[0].strip() for block in blocks
             for line in block.splitlines() if line.startswith("$ ")]
    return [line for line in lines
            if "unique-paths" in shlex.split(line) and not re.search(r"\b(dev/|pip)", line)]


def in_git_checkout() -> bool:
    return shutil.which("git") is not None and subprocess.run(
        ["git", "rev-parse", "--git-dir"], cwd=PROJECT, capture_output=True).returncode == 0


@pytest.mark.skipif(not in_git_checkout(), reason="the commands list a git checkout")
def test_the_opening_commands_run_as_shown(tmp_path):
    commands = readme_commands()
    assert {"git ls-files | unique-paths --sorted",
            "find / -xdev -print0 | unique-paths -z --count",
            "unique-paths --version"} <= set(commands)
    # `unique-paths` as the shell finds it once installed: here, whatever
    # the tests' locator starts.
    (tmp_path / "unique-paths").write_text(
        f'#!/bin/sh\nexec {shlex.join(unique_paths_command())} "$@"\n')
    (tmp_path / "unique-paths").chmod(0o755)
    path = f"{tmp_path}:{os.environ['PATH']}"
    for command in commands:
        # The pipeline's status is the command's: find may meet a file that
        # goes away while it walks.
        result = subprocess.run(["bash", "-c", command], cwd=PROJECT, capture_output=True,
                                env={**os.environ, "PATH": path}, timeout=120)
        assert (result.returncode, result.stderr) == (0, b""), command
        if "--count" in command:
            assert re.fullmatch(rb"[1-9][0-9]*\n", result.stdout), command
            continue
        *listed, end = result.stdout.split(b"\0" if " -z" in command else b"\n")
        assert end == b"" and listed, command
        if "--sorted" in command:
            assert listed == sorted(set(listed)), command
