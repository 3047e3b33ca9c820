"""``nimbo-dev check`` as a linter of declarations, and ``nimbo-dev new`` on names and folders that
cannot make a plugin: each finding is one line, in the right list, with the right exit status."""

import json
import os
import subprocess
import sys

import pytest

from plugin_dirs import make_plugin_dir, meta

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")


def nimbo_dev(*args, cwd, timeout=120):
    return subprocess.run([NIMBO_DEV, *args], cwd=str(cwd), capture_output=True, timeout=timeout)


def sections(stdout):
    """The "Warnings" and "Problems" lists of a report, as lists of their lines."""
    found = {"Warnings": [], "Problems": []}
    current = None
    for line in stdout.splitlines():
        head = line.split(" (")[0]
        if head in found and line.endswith("):"):
            current = found[head]
        elif current is not None and line.startswith("  - "):
            current.append(line[4:])
        else:
            current = None
    return found


HEADER = "from NimboAPI.plugins import *\nimport os, sys, time\n\nplugin = Plugin()\n\ndef act(block):\n    pass\n"


def block(variables, block_id="b"):
    return (
        HEADER
        + f"\nplugin.addBlock(PluginBlock('B', 'd', action=act, id={block_id!r}, variables=[\n    {variables}]))\n"
    )


# (setup for make_plugin_dir, extra files, options, exit status, section, the finding's one line)
CASES = {
    "default outside allowedValues": (
        dict(
            code=block(
                "PluginVariable('atoms', 'Atoms', 'a', VariableTypes.STRING, 'sidechain', "
                "allowedValues=['all', 'backbone'])"
            )
        ),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py:10: block my_plugin.b setting 'atoms' default: 'sidechain' is not one of the allowed values "
        "('all', 'backbone')",
    ),
    "text default on a number setting": (
        dict(code=block("PluginVariable('cutoff', 'Cutoff', 'c', VariableTypes.NUMBER, 'five')")),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py:10: block my_plugin.b setting 'cutoff' default: expects a number (number), got 'five'",
    ),
    "group member default of the wrong type": (
        dict(
            code=block(
                "VariableGroup('box', 'Box', 'b', [\n    PluginVariable('size', 'Size', 's', "
                "VariableTypes.INTEGER, 2.5)])"
            )
        ),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py:11: block my_plugin.b setting 'box'.size default: expects a whole number (integer), got 2.5",
    ),
    "allowed value the type refuses": (
        dict(code=block("PluginVariable('n', 'N', 'n', VariableTypes.INTEGER, 1, allowedValues=[1, 'two'])")),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py:10: block my_plugin.b setting 'n' allowed value 'two': expects a whole number (integer), "
        "got 'two'",
    ),
    "configuration default outside allowedValues": (
        dict(
            code=HEADER + "plugin.addConfig(PluginConfig('S', 'd', id='main', variables=[\n    PluginVariable("
            "'mode', 'Mode', 'm', VariableTypes.STRING, 'turbo', allowedValues=['fast', 'slow'])]))\n"
        ),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py:9: block my_plugin.config.main setting 'mode' default: 'turbo' is not "
        "one of the allowed values ('fast', 'slow')",
    ),
    "configuration ID the kit rewrites": (
        dict(
            code=HEADER + "plugin.addConfig(PluginConfig('S', 'd', id='Main Settings', variables=[\n    "
            "PluginVariable('mode', 'Mode', 'm', VariableTypes.STRING, 'fast')]))\n"
        ),
        {},
        [],
        0,
        "Warnings",
        "my_plugin.py:8: PluginConfig id 'Main Settings' becomes "
        "'my_plugin.config.main_settings' (the kit keeps lower-case letters, digits and '_')",
    ),
    "block built but never added": (
        dict(
            code=block("PluginVariable('n', 'N', 'n', VariableTypes.INTEGER, 1)")
            + "spare = PluginBlock('Spare', 'd', action=act, id='spare')\n"
        ),
        {},
        [],
        0,
        "Warnings",
        "my_plugin.py:11: block 'spare' (held by spare) is built but never added to the plugin "
        "(plugin.addBlock or plugin.addConfig); the host will not show it",
    ),
    "blocks in a list never added": (
        dict(code=HEADER + "EXTRA = [\n    PluginBlock('One', 'd', action=act, id='one')]\n"),
        {},
        [],
        0,
        "Warnings",
        "my_plugin.py:9: block 'one' (held by EXTRA) is built but never added to the plugin "
        "(plugin.addBlock or plugin.addConfig); the host will not show it",
    ),
    "plugin ID the kit rewrites": (
        dict(meta_data=meta(id="pocket tools!")),
        {},
        [],
        0,
        "Warnings",
        "plugin.meta: id 'pocket tools!' becomes 'pocket_tools_' (the kit keeps lower-case letters, digits and "
        "'_'); block IDs start with 'pocket_tools_.'",
    ),
    "block ID the kit rewrites": (
        dict(code=HEADER + "plugin.addBlock(PluginBlock('B', 'd', action=act, id='My Block'))\n"),
        {},
        [],
        0,
        "Warnings",
        "my_plugin.py:8: PluginBlock id 'My Block' becomes 'my_plugin.my_block' (the kit keeps "
        "lower-case letters, digits and '_')",
    ),
    "plugin file that calls sys.exit(0)": (
        dict(code=HEADER + "sys.exit(0)\n"),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py:8: plugin file exited at import (status 0)",
    ),
    "plugin file that ends the interpreter": (
        dict(code=HEADER + "os._exit(3)\n"),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py: plugin file exited at import (status 3)",
    ),
    "plugin file killed by a signal": (
        dict(code=HEADER + "import signal\nos.kill(os.getpid(), signal.SIGKILL)\n"),
        {},
        [],
        1,
        "Problems",
        "my_plugin.py: plugin file was killed by signal 9 while importing",
    ),
    "plugin file that never finishes importing": (
        dict(code=HEADER + "time.sleep(600)\n"),
        {},
        ["--import-timeout", "2"],
        1,
        "Problems",
        "my_plugin.py: did not finish importing within 2 s",
    ),
    "plugin.meta without author": (
        dict(meta_data={k: v for k, v in meta().items() if k != "author"}),
        {},
        [],
        1,
        "Problems",
        "plugin.meta: 'author' is missing",
    ),
    "plugin.meta version as a number": (
        dict(meta_data=meta(version=1)),
        {},
        [],
        1,
        "Problems",
        "plugin.meta: 'version' must be text, found 1",
    ),
    "plugin.meta unknown platform": (
        dict(meta_data=meta(platforms=["linux", "amiga"])),
        {},
        [],
        1,
        "Problems",
        "plugin.meta: 'platforms' entry 2 must be one of 'universal', 'linux', 'macos_intel' or 'macos_arm', "
        'found "amiga"',
    ),
    "plugin.meta nested too deeply for json": (
        dict(meta_text='{"id": ' + "[" * 100000 + "]" * 100000 + "}"),
        {},
        [],
        1,
        "Problems",
        "plugin.meta: cannot be read: its JSON is nested too deeply",
    ),
    "plugin.meta nested too deeply for the kit": (
        dict(meta_text=json.dumps(meta())[:-1] + ', "dependencies": ' + "[" * 300 + "]" * 300 + "}"),
        {},
        [],
        1,
        "Problems",
        "plugin.meta: cannot be read: its JSON is nested too deeply",
    ),
    "page without HTML markup": (
        dict(code=HEADER + "plugin.addPage(PluginPage('view', 'View', 'd', 'view.html'))\n"),
        {"Pages/view.html": "just words"},
        [],
        0,
        "Warnings",
        "my_plugin.py:8: page my_plugin.view: Pages/view.html holds no HTML markup",
    ),
    "page whose HTML is a folder": (
        dict(code=HEADER + "plugin.addPage(PluginPage('view', 'View', 'd', 'view.html'))\n"),
        {"Pages/view.html/": None},
        [],
        1,
        "Problems",
        "my_plugin.py:8: page my_plugin.view: its HTML file Pages/view.html is not a regular file",
    ),
}


@pytest.mark.parametrize("setup, files, options, status, section, finding", CASES.values(), ids=list(CASES))
def test_each_finding_is_one_line(tmp_path, setup, files, options, status, section, finding):
    directory = make_plugin_dir(tmp_path, **setup)
    for relative, text in files.items():
        path = os.path.join(directory, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if text is not None:
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text)
    result = nimbo_dev("check", "my_plugin", *options, cwd=tmp_path, timeout=60)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    assert "Traceback" not in stdout + stderr
    listed = sections(stdout)
    assert finding in listed[section], stdout
    assert result.returncode == status, stdout
    if status == 0:
        assert stdout.rstrip().endswith("No problems that would make the host fail.")


@pytest.mark.parametrize(
    "fifo, commands, finding",
    [
        ("plugin.meta", ("check", "list"), "plugin.meta: cannot be read: not a regular file"),
        (
            "Flows/preset.flow",
            ("check",),
            "Flows/preset.flow: not a regular file; the host would wait on it or fail when listing the preset flows",
        ),
    ],
)
def test_a_fifo_is_refused_not_waited_for(tmp_path, fifo, commands, finding):
    directory = make_plugin_dir(tmp_path, meta_data=False if fifo == "plugin.meta" else None)
    os.makedirs(os.path.join(directory, "Flows"), exist_ok=True)
    os.mkfifo(os.path.join(directory, fifo))
    for command in commands:
        result = nimbo_dev(command, "my_plugin", cwd=tmp_path, timeout=30)
        assert result.returncode == 1
        assert finding in (result.stdout + result.stderr).decode()


@pytest.mark.parametrize(
    "code, message",
    [
        (HEADER + "sys.exit(0)\n", "nimbo-dev: error: my_plugin.py:8: plugin file exited at import (status 0)"),
        (
            HEADER + "sys.exit('giving up')\n",
            "nimbo-dev: error: my_plugin.py:8: plugin file exited at import ('giving up')",
        ),
    ],
)
def test_run_of_a_plugin_that_exits_at_import_fails_in_one_line(tmp_path, code, message):
    make_plugin_dir(tmp_path, code=code)
    result = nimbo_dev("run", "my_plugin", "b", cwd=tmp_path)
    assert result.returncode == 1 and result.stderr.decode().splitlines() == [message]


def test_a_clean_plugin_checks_in_one_child_process(tmp_path):
    code = HEADER + "print('imported', os.getpid())\nplugin.addBlock(PluginBlock('B', 'd', action=act, id='b'))\n"
    make_plugin_dir(tmp_path, code=code)
    result = nimbo_dev("check", "my_plugin", cwd=tmp_path)
    stdout = result.stdout.decode()
    assert result.returncode == 0 and stdout.rstrip().endswith("No problems found."), stdout
    imported = [line for line in stdout.splitlines() if line.startswith("imported ")]
    assert len(imported) == 1


# -- new ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, prepare, message",
    [
        ("dangling", lambda d: os.symlink("nowhere", d / "dangling"), "already exists and is not an empty folder"),
        ("file", lambda d: (d / "file").write_text("x"), "already exists and is not an empty folder"),
        (b"bad\xff", None, "'bad\\udcff' is not a usable plugin name: it is not valid UTF-8 text"),
        (
            "line\nbreak",
            None,
            "'line\\nbreak' is not a usable plugin name: it holds a line break or another control character",
        ),
        ("123", None, "'123' is not a usable plugin name: it needs at least one letter"),
        ("nowhere/sub", None, "no such folder: "),
    ],
)
def test_new_refuses_in_one_line_and_leaves_nothing(tmp_path, name, prepare, message):
    if prepare:
        prepare(tmp_path)
    before = sorted(os.listdir(tmp_path))
    result = subprocess.run(
        [os.fsencode(NIMBO_DEV), b"new", os.fsencode(name) if isinstance(name, str) else name],
        cwd=str(tmp_path),
        capture_output=True,
        timeout=60,
    )
    lines = result.stderr.decode("utf-8", "replace").splitlines()
    assert result.returncode == 1 and len(lines) == 1, lines
    assert lines[0].startswith("nimbo-dev: error: ") and message in lines[0]
    assert sorted(os.listdir(tmp_path)) == before


def test_new_fills_an_empty_folder_the_user_stands_in(tmp_path):
    (tmp_path / "empty").mkdir()
    result = nimbo_dev("new", ".", cwd=tmp_path / "empty")
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path / "empty")) == ["Flows", "Pages", "empty.py", "plugin.meta", "tests"]


def test_a_failure_half_way_leaves_no_folder(tmp_path, monkeypatch):
    from NimboAPI.devhost import scaffold

    real_open, opened = open, []

    def failing_open(path, *args, **kwargs):
        opened.append(path)
        if len(opened) == 3:
            raise OSError(28, "No space left on device")
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr("builtins.open", failing_open)
    with pytest.raises(scaffold.ScaffoldError, match="No space left on device"):
        scaffold.create_plugin(str(tmp_path / "tools"))
    monkeypatch.undo()
    assert os.listdir(tmp_path) == []
    scaffold.create_plugin(str(tmp_path / "tools"))  # the retry is not blocked
    assert os.path.isfile(tmp_path / "tools" / "tools.py")


@pytest.mark.parametrize("name", ["my tools", 'say """hi"""', "back\\u0041slash", "it's", "-dash", "déjà vu"])
def test_odd_names_make_plugins_that_check_clean(tmp_path, name):
    created = subprocess.run(
        [NIMBO_DEV, "new", "--", name], cwd=str(tmp_path), capture_output=True, text=True, timeout=60
    )
    assert created.returncode == 0, created.stderr
    # The follow-up commands are printed as a shell takes them.
    commands = {
        line.split(":", 1)[0].strip(): line.split(":", 1)[1].strip() for line in created.stdout.splitlines()[1:]
    }
    env = {**os.environ, "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]}
    checked = subprocess.run(
        ["bash", "-c", commands["check it"]], cwd=str(tmp_path), capture_output=True, text=True, env=env, timeout=60
    )
    assert checked.returncode == 0 and checked.stdout.rstrip().endswith("No problems found."), checked.stdout


def test_scaffold_with_quotes_and_backslashes_passes_its_own_tests(tmp_path):
    name = 'q """x\\y'
    created = subprocess.run([NIMBO_DEV, "new", name], cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert created.returncode == 0, created.stderr
    test_line = [line for line in created.stdout.splitlines() if "test it:" in line][0]
    assert "# pytest comes with: pip install 'NimboAPI[testing]'" in test_line
    env = {**os.environ, "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]}
    command = test_line.split(":", 1)[1].strip().replace("python ", sys.executable + " ", 1)
    tested = subprocess.run(
        ["bash", "-c", command.replace(" -m pytest", " -m pytest -q -p no:cacheprovider")],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert tested.returncode == 0 and "3 passed" in tested.stdout, tested.stdout + tested.stderr


def test_the_testing_extra_brings_pytest():
    import tomllib

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "pyproject.toml"), "rb") as handle:
        extras = tomllib.load(handle)["project"]["optional-dependencies"]
    assert any(requirement.startswith("pytest") for requirement in extras["testing"])
