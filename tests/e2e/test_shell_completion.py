"""Bash completion for fennik and fennik-pack: the scripts are sourced in a
real bash and asked for completions as bash would ask."""
import os
import subprocess

import pytest

from support.binaries import SOURCE_DIR

COMPLETIONS = os.path.join(SOURCE_DIR, "doc", "completion")


def complete(line, cwd):
    """The completions bash offers for the last word of `line` (an empty last
    word when `line` ends in a space), sorted."""
    program = line.split()[0]
    function = {"fennik": "_fennik", "fennik-pack": "_fennik_pack"}[program]
    script = f"""
source {COMPLETIONS}/{program}
complete -p {program} >&2
# compopt works only while bash itself completes; its -o filenames merely
# quotes the words shown.
compopt() {{ :; }}
COMP_LINE=$1
COMP_POINT=${{#COMP_LINE}}
COMP_WORDBREAKS=$' \\t\\n"\\'><=;|&(:'
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
{function}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "-c", script, "bash", line.replace("=", " = ")], cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert (r.returncode, r.stderr) == (0, f"complete -F {function} {program}\n")
    return sorted(word for word in r.stdout.splitlines() if word)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "dir-a").mkdir()
    (tmp_path / "dir-b").mkdir()
    (tmp_path / "data.pkg").write_bytes(b"")
    (tmp_path / "key.pem").write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize("line, expected", [
    ("fennik ", ["--help", "--version", "cache", "help", "install", "status", "verify"]),
    ("fennik st", ["status"]),
    ("fennik status --", ["--help", "--json", "--location"]),
    ("fennik verify --j", ["--json"]),
    ("fennik verify d", ["dir-a", "dir-b"]),
    ("fennik status --location ", ["dir-a", "dir-b"]),
    ("fennik in", ["install"]),
    ("fennik install --proxy-p", ["--proxy-password", "--proxy-port"]),
    ("fennik install --f", ["--from-cache"]),
    ("fennik cache --", ["--help", "--location", "--no-tracking", "--proxy-password",
                         "--proxy-port", "--proxy-server", "--proxy-user", "--stream"]),
    # Where a path goes: directories for an installation, files for a cache.
    ("fennik install ", ["dir-a", "dir-b"]),
    ("fennik install --no-tracking d", ["dir-a", "dir-b"]),
    ("fennik cache d", ["data.pkg", "dir-a", "dir-b"]),
    ("fennik install x --from-cache d", ["data.pkg", "dir-a", "dir-b"]),
    ("fennik install x --from-cache=d", ["data.pkg", "dir-a", "dir-b"]),
    ("fennik install x --stream ", []),
    ("fennik nonsense ", []),
    ("fennik-pack --l", ["--layout", "--level"]),
    ("fennik-pack --layout ", ["base", "platform"]),
    ("fennik-pack --signing-key k", ["key.pem"]),
    ("fennik-pack --signing-key=key.pem ", ["dir-a", "dir-b"]),
    ("fennik-pack --signing-key key.pem dir-a d", ["data.pkg", "dir-a", "dir-b"]),
    ("fennik-pack --signing-key key.pem dir-a out ", []),
])
def test_completes(files, line, expected):
    assert complete(line, files) == expected
