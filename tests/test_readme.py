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


def pycon_blocks() -> list[str]:
    return re.findall(r"```pycon\n(.*?)```", README.read_text(), flags=re.DOTALL)


def test_readme_has_a_quick_start():
    assert pycon_blocks(), "the README lost its quick start"


@pytest.mark.parametrize("number", range(len(pycon_blocks())))
def test_readme_examples_run(number):
    block = pycon_blocks()[number]
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner()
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


def console_blocks(text: str) -> list[list[tuple[str, str]]]:
    """Each console block as its commands, each with the output shown under
    it (empty where none is)."""
    blocks = []
    for block in re.findall(r"```console\n(.*?)```", text, flags=re.DOTALL):
        commands: list[list[str]] = []
        for line in block.splitlines(keepends=True):
            if line.startswith("$ "):
                commands.append([line[2:].split("  #")[0].strip(), ""])
            elif commands:
                commands[-1][1] += line
        blocks.append([(command, shown) for command, shown in commands])
    return blocks


def runs_the_command(line: str) -> bool:
    return "unique-paths" in shlex.split(line) and not re.search(r"\b(dev/|pip)", line)


def readme_commands() -> list[str]:
    """The README's shell lines that run the installed command itself on
    what the machine holds, with no output shown."""
    return [command for block in console_blocks(README.read_text())
            if not any(shown for _, shown in block)
            for command, _ in block if runs_the_command(command)]


def example_session(text: str) -> list[tuple[str, str]]:
    """The blocks that show output, in order: one shell session, whose other
    lines make the files its commands read."""
    return [step for block in console_blocks(text) if any(shown for _, shown in block)
            for step in block]


@pytest.mark.parametrize("text, session", [
    ("```console\n$ printf 'a\\n' > p\n$ unique-paths p   # note\na\n$ unique-paths --count p\n1\n```\n",
     [("printf 'a\\n' > p", ""), ("unique-paths p", "a\n"), ("unique-paths --count p", "1\n")]),
    ("```console\n$ git ls-files | unique-paths\n```\n```pycon\n>>> 1\n1\n```\n", []),
], ids=["outputs under their commands", "no output shown"])
def test_the_session_reader_pairs_commands_with_their_output(text, session):
    assert example_session(text) == session


def shell_with_the_command(folder: pathlib.Path) -> dict[str, str]:
    """An environment where `unique-paths` is whatever the tests' locator
    starts, as the shell finds it once installed."""
    (folder / "unique-paths").write_text(
        f'#!/bin/sh\nexec {shlex.join(unique_paths_command())} "$@"\n')
    (folder / "unique-paths").chmod(0o755)
    return {**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"}


@pytest.fixture(scope="module")
def session_folder(tmp_path_factory):
    """The example's files, made by the session's own lines."""
    folder = tmp_path_factory.mktemp("readme-session")
    for command, _ in example_session(README.read_text()):
        if not runs_the_command(command):
            subprocess.run(["bash", "-c", command], cwd=folder, check=True)
    return folder


def session_commands() -> list[tuple[str, str]]:
    return [step for step in example_session(README.read_text()) if runs_the_command(step[0])]


def test_the_readme_shows_the_command_at_work():
    assert len(session_commands()) >= 3, "the README lost its example with output"


@pytest.mark.parametrize("command, shown", session_commands(),
                         ids=[command for command, _ in session_commands()])
def test_the_examples_print_what_the_readme_shows(command, shown, session_folder, tmp_path):
    result = subprocess.run(["bash", "-c", command], cwd=session_folder, capture_output=True,
                            text=True, env=shell_with_the_command(tmp_path), timeout=60)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", shown)


def test_the_documents_the_readme_names_exist():
    named = set(re.findall(r"\bdocs/[\w.-]+\.md\b", without_code_blocks(README.read_text())))
    assert named, "the README names none of the documents beside it"
    assert sorted(name for name in named if not (PROJECT / name).is_file()) == []


def in_git_checkout() -> bool:
    return shutil.which("git") is not None and subprocess.run(
        ["git", "rev-parse", "--git-dir"], cwd=PROJECT, capture_output=True).returncode == 0


@pytest.mark.skipif(not in_git_checkout(), reason="the commands list a git checkout")
def test_the_opening_commands_run_as_shown(tmp_path):
    commands = readme_commands()
    assert {"git ls-files | unique-paths --sorted",
            "find / -xdev -print0 | unique-paths -z --count",
            "unique-paths --version"} <= set(commands)
    env = shell_with_the_command(tmp_path)
    for command in commands:
        # The pipeline's status is the command's: find may meet a file that
        # goes away while it walks.
        result = subprocess.run(["bash", "-c", command], cwd=PROJECT, capture_output=True,
                                env=env, timeout=120)
        assert (result.returncode, result.stderr) == (0, b""), command
        if "--count" in command:
            assert re.fullmatch(rb"[1-9][0-9]*\n", result.stdout), command
            continue
        *listed, end = result.stdout.split(b"\0" if " -z" in command else b"\n")
        assert end == b"" and listed, command
        if "--sorted" in command:
            assert listed == sorted(set(listed)), command
