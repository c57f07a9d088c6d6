"""The command examples in README.md print what the README says they print."""

from __future__ import annotations

import io
import re
import shlex
import shutil
import sys
from pathlib import Path

import pytest

from sdfkit import cli

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = re.compile(r"```console\n\$ (?P<command>[^\n]+)\n(?P<output>.*?)```", re.S)


def readme_examples():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    examples = []
    for match in EXAMPLE.finditer(text):
        words = shlex.split(match["command"])
        env = {}
        while words and "=" in words[0] and not words[0].startswith("-"):
            name, value = words.pop(0).split("=", 1)
            env[name] = value
        if not words or words[0] != "sdfkit" or "|" in match["command"]:
            continue  # other tools, or output cut by a pipe
        output, code = match["output"], 0
        if "$ echo $?\n" in output:
            output, code_text = output.split("$ echo $?\n")
            code = int(code_text)
        examples.append((words[1:], env, output, code))
    return examples


def test_readme_has_command_examples():
    commands = {argv[0] for argv, _, _, _ in readme_examples()}
    assert {"info", "tables", "schema", "export", "query", "convert"} <= commands


def test_readme_examples_print_what_the_readme_shows(tmp_path, monkeypatch, capsys):
    if not (REPO / "examples" / "sample-encrypted.sdf").is_file():
        pytest.skip("sample files not present")
    shutil.copytree(REPO / "examples", tmp_path / "examples")
    monkeypatch.chdir(tmp_path)  # the examples use paths relative to the repository
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    for argv, env, expected, expected_code in readme_examples():
        monkeypatch.delenv("SDFKIT_PASSWORD", raising=False)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        code = cli.main(argv)
        out, err = capsys.readouterr()
        shown = (out + err).replace("\r\n", "\n")  # CSV lines end in CRLF; the README shows plain lines
        assert (code, shown) == (expected_code, expected), argv
