"""``nimbo-dev pack`` and ``nimbo-dev check ARCHIVE``: one archive per plugin, the same bytes for the
same folder wherever it lies and whatever its files' times; the metadata fields the packaging
tools read are judged by check; an archive is unpacked only after every member is judged."""

import os
import shutil
import stat
import subprocess
import sys
import zipfile

import pytest

from NimboAPI.devhost import pack
from NimboAPI.devhost.check import PLATFORMS, check_plugin
from NimboAPI.devhost.requirements import requirement_problem, version_problem
from plugin_dirs import make_plugin_dir, meta

NIMBO_DEV = os.path.join(os.path.dirname(sys.executable), "nimbo-dev")
EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "structure_toolbox")


def nimbo_dev(*args, cwd):
    return subprocess.run([NIMBO_DEV, *args], cwd=str(cwd), capture_output=True, text=True, timeout=120)


def example_files():
    # The checkout's example, less the bytecode that test runs (of any interpreter) leave in it.
    found = set()
    for folder, subfolders, files in os.walk(EXAMPLE):
        subfolders[:] = [name for name in subfolders if name != "__pycache__"]
        found |= {os.path.relpath(os.path.join(folder, name), EXAMPLE).replace(os.sep, "/") for name in files}
    return found


# What an author's folder holds beside the plugin, none of which may ship.
JUNK = [
    "tests/test_structure_toolbox.py",
    "tests/conftest.py",
    "__pycache__/structure_toolbox.cpython-312.pyc",
    ".git/HEAD",
    ".pytest_cache/v/cache/lastfailed",
    ".venv/pyvenv.cfg",
    "env/pyvenv.cfg",
    "env/lib/x.py",
    "structure_toolbox.py~",
    ".structure_toolbox.py.swp",
    "data/.DS_Store",
    "Pages/#samples.html#",
    "conftest.py",
    "test_helpers.py",
    "Thumbs.db",
    "structure_toolbox-0.9.zip",
    "x.egg-info/PKG-INFO",
]


def author_copy(parent, name, mtime):
    directory = os.path.join(str(parent), name)
    shutil.copytree(EXAMPLE, directory)
    for junk in JUNK:
        path = os.path.join(directory, junk)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as handle:
            handle.write("junk\n")
    for folder, _, files in os.walk(directory):
        for file in files:
            os.utime(os.path.join(folder, file), (mtime, mtime))
    return directory


def test_the_example_packs_to_the_same_bytes_twice_and_check_accepts_the_archive(tmp_path):
    # Two copies in different places, with different file times, umask-given modes and junk.
    first = author_copy(tmp_path / "a", "structure_toolbox", 1_000_000_000)
    second = author_copy(tmp_path / "b", "renamed_folder", 1_700_000_000)
    os.chmod(os.path.join(second, "plugin.meta"), 0o600)
    done = [
        nimbo_dev("pack", folder, "-o", str(tmp_path / f"{n}.zip"), cwd=tmp_path)
        for n, folder in enumerate((first, second))
    ]
    assert [result.returncode for result in done] == [0, 0], [result.stderr for result in done]
    assert (tmp_path / "0.zip").read_bytes() == (tmp_path / "1.zip").read_bytes()

    with zipfile.ZipFile(tmp_path / "0.zip") as archive:
        infos = archive.infolist()
    names = [info.filename for info in infos]
    assert names == sorted(names)
    assert {name.removeprefix("structure_toolbox/") for name in names} == example_files()
    assert all(name.startswith("structure_toolbox/") for name in names)
    assert {(info.date_time, info.external_attr >> 16, info.extra) for info in infos} == {
        ((1980, 1, 1, 0, 0, 0), stat.S_IFREG | 0o644, b"")
    }

    checked = nimbo_dev("check", str(tmp_path / "0.zip"), cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Plugin structure_toolbox: 'Structure toolbox' version 1.0.0" in checked.stdout
    assert "Preset flows (1):" in checked.stdout


def test_packing_into_the_plugin_folder_leaves_the_earlier_archive_out(tmp_path):
    folder = author_copy(tmp_path, "structure_toolbox", 1_000_000_000)
    for _ in range(2):
        result = nimbo_dev("pack", ".", cwd=folder)
        assert result.returncode == 0, result.stderr
        assert "Packed 8 files into" in result.stdout
    with zipfile.ZipFile(os.path.join(folder, "structure_toolbox-1.0.0.zip")) as archive:
        assert not [name for name in archive.namelist() if name.endswith(".zip")]


def test_executable_files_keep_their_execute_mode(tmp_path):
    folder = make_plugin_dir(tmp_path)
    script = os.path.join(folder, "job.sh")
    with open(script, "w") as handle:
        handle.write("#!/bin/sh\n")
    os.chmod(script, 0o700)
    members = pack.plugin_members(folder)
    pack.write_archive(members, "my_plugin", str(tmp_path / "out.zip"))
    with zipfile.ZipFile(tmp_path / "out.zip") as archive:
        modes = {info.filename: info.external_attr >> 16 for info in archive.infolist()}
    assert modes["my_plugin/job.sh"] == stat.S_IFREG | 0o755
    assert modes["my_plugin/my_plugin.py"] == stat.S_IFREG | 0o644


def link(target):
    def make(folder):
        os.symlink(target, os.path.join(folder, "data.txt"))

    return make


def fifo(folder):
    os.mkfifo(os.path.join(folder, "pipe"))


def folder_link(folder):
    os.mkdir(os.path.join(folder, "real"))
    os.symlink("real", os.path.join(folder, "linked"))


def case_twins(folder):
    for name in ("Data.txt", "data.txt"):
        with open(os.path.join(folder, name), "w") as handle:
            handle.write(name)


@pytest.mark.parametrize(
    "prepare, message",
    [
        (
            link("/etc/hostname"),
            "data.txt: is a link to /etc/hostname, outside the plugin folder; copy the file in instead",
        ),
        (link("../outside.txt"), "data.txt: is a link to ../outside.txt, outside the plugin folder"),
        (link("gone.txt"), "data.txt: is a link to gone.txt, which does not exist"),
        (fifo, "pipe: is not a regular file (a FIFO, socket or device)"),
        (folder_link, "linked: is a link to a folder"),
        (case_twins, "Data.txt and data.txt: names that differ only in case"),
    ],
    ids=["absolute link", "link climbing out", "dangling link", "fifo", "folder link", "case twins"],
)
def test_what_cannot_be_packed_is_refused_in_one_line(tmp_path, prepare, message):
    (tmp_path / "outside.txt").write_text("secret")
    folder = make_plugin_dir(tmp_path)
    prepare(folder)
    result = nimbo_dev("pack", folder, "-o", str(tmp_path / "out.zip"), cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("nimbo-dev: error: cannot pack: ")
    assert message in result.stderr
    assert len(result.stderr.splitlines()) == 1
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".zip")]


def test_a_link_to_a_file_inside_the_folder_is_packed_as_that_file(tmp_path):
    folder = make_plugin_dir(tmp_path)
    os.mkdir(os.path.join(folder, "data"))
    with open(os.path.join(folder, "data", "real.txt"), "w") as handle:
        handle.write("content")
    os.symlink(os.path.join("data", "real.txt"), os.path.join(folder, "alias.txt"))
    pack.write_archive(pack.plugin_members(folder), "my_plugin", str(tmp_path / "out.zip"))
    with zipfile.ZipFile(tmp_path / "out.zip") as archive:
        assert archive.read("my_plugin/alias.txt") == b"content"
        assert stat.S_ISREG(archive.getinfo("my_plugin/alias.txt").external_attr >> 16)


def test_a_plugin_with_problems_is_not_packed(tmp_path):
    folder = make_plugin_dir(tmp_path, meta_data=meta(dependencies=["numpy>="]))
    result = nimbo_dev("pack", folder, "-o", str(tmp_path / "out.zip"), cwd=tmp_path)
    assert result.returncode == 1
    assert "plugin.meta: 'dependencies' entry 1: 'numpy>=': '' is no version that >= takes" in result.stdout
    assert result.stderr == "nimbo-dev: not packed: check found 1 problem(s)\n"
    assert not (tmp_path / "out.zip").exists()


# -- plugin.meta fields ------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, section, finding",
    [
        ({"version": "one"}, "problems", "plugin.meta: 'version': 'one' is not a version (such as 1.0.0 or 2.1rc1)"),
        ({"version": "1.0 beta"}, "problems", "plugin.meta: 'version': '1.0 beta' is not a version"),
        ({"minNimboVersion": "latest"}, "problems", "plugin.meta: 'minNimboVersion': 'latest' is not a version"),
        ({"maxNimboVersion": "2..0"}, "problems", "plugin.meta: 'maxNimboVersion': '2..0' is not a version"),
        (
            {"dependencies": ["numpy>=1.26", "scipy >> 1"]},
            "problems",
            "plugin.meta: 'dependencies' entry 2: 'scipy >> 1': '> 1' is no version that > takes",
        ),
        (
            {"dependencies": ["rdkit; os == 'linux'"]},
            "problems",
            "plugin.meta: 'dependencies' entry 1: \"rdkit; os == 'linux'\": environment marker \"os == 'linux'\": "
            "expected a quoted text or a marker name such as python_version or sys_platform, found 'os'",
        ),
        (
            {"dependencies": ["-e ./local"]},
            "problems",
            "plugin.meta: 'dependencies' entry 1: '-e ./local' does not start with a package name",
        ),
        (
            {"dependencies": ["pkg @ not-a-url"]},
            "problems",
            "plugin.meta: 'dependencies' entry 1: 'pkg @ not-a-url': 'not-a-url' is not a URL",
        ),
        ({"platforms": []}, "problems", "plugin.meta: 'platforms' is empty, so the plugin runs nowhere"),
        ({"platforms": ["windows"]}, "problems", "plugin.meta: 'platforms' entry 1 must be one of"),
        ({"platforms": ["linux", "linux"]}, "warnings", "plugin.meta: 'platforms' names a platform more than once"),
        ({"platforms": ["universal", "linux"]}, "warnings", "plugin.meta: 'platforms' names 'universal' beside"),
    ],
    ids=[
        "version word",
        "version with space",
        "min version",
        "max version",
        "bad specifier",
        "bad marker",
        "pip option",
        "bad url",
        "no platforms",
        "unknown platform",
        "platform twice",
        "universal and more",
    ],
)
def test_each_bad_metadata_field_is_named(tmp_path, fields, section, finding):
    report = check_plugin(make_plugin_dir(tmp_path, meta_data=meta(**fields)))
    found = getattr(report, section)
    assert [line for line in found if line.startswith(finding)], found
    assert not (report.problems if section == "warnings" else [])


def test_good_metadata_fields_check_clean(tmp_path):
    fields = meta(
        version="2.1rc1",
        minNimboVersion="1!0.9.post2",
        maxNimboVersion="3.0.dev1",
        platforms=list(PLATFORMS[1:]),
        dependencies=[
            "numpy>=1.26,<3",
            "rdkit; sys_platform == 'linux' and python_version >= '3.12'",
            "pkg[extra] @ https://example.invalid/pkg-1.0-py3-none-any.whl",
        ],
    )
    report = check_plugin(make_plugin_dir(tmp_path, meta_data=fields))
    assert (report.problems, report.warnings) == ([], [])


def test_the_platforms_are_those_the_metadata_model_takes():
    import typing

    from NimboAPI.plugins import PlatformType

    literal = typing.get_args(PlatformType)[0]
    assert set(PLATFORMS) == set(typing.get_args(literal))


REQUIREMENTS = [
    "numpy",
    "numpy>=1.26",
    "numpy >= 1.26, <3",
    "numpy (>=1.0)",
    "x>=1,",
    "a[b,c]>=1",
    "x==1.*",
    "x!=2.0.*",
    "x~=1.4",
    "x===foo",
    "x==1.0+local",
    "x<1rc1",
    "x==v1.0",
    "x>=1.0.dev0",
    "x==1.0.post1.dev2",
    "Name_with.dots-0>0",
    "rdkit; sys_platform == 'linux'",
    "pkg[extra] @ https://host/pkg.whl",
    "pkg @ https://host/pkg.whl ; python_version < '3.13'",
    "x; 'a' in 'b'",
    "numpy; python_version not in '3.8'",
    "numpy; (python_version>'3' and os_name=='nt') or extra == 'x'",
    # refused
    "x~=1",
    "x>=1.0+local",
    "x>=1.*",
    "numpy==1.0.*+x",
    "numpy>=",
    ">=1",
    "numpy >> 1",
    "numpy;",
    "numpy; os_name == ",
    "numpy; foo == 'a'",
    "numpy; (os_name == 'a'",
    "-numpy",
    "num py",
    "numpy>=1.0 extra",
    "numpy[",
    "numpy[a b]",
    "numpy 1.0",
    "x; python_version",
    "x ; python_version>'3' or",
    "",
    "numpy>=1.0 ; ",
]
VERSIONS = [
    "1.0.0",
    "v1",
    "1!2.0",
    "1.0rc1",
    "1.0.post1",
    "1.0-1",
    "1.0.dev3",
    "1.0+abc.5",
    "1.0.0-beta",
    " 1.0 ",
    "one",
    "",
    "1..0",
    "1.0 beta",
    "1.0+",
    "1.0-",
    "1.0.0.0.0.0.0.0",  # a version of many release numbers (not an address)
]


@pytest.mark.parametrize("text", REQUIREMENTS)
def test_requirements_are_judged_as_the_packaging_tools_judge_them(text):
    requirements = pytest.importorskip("packaging.requirements")
    try:
        requirements.Requirement(text)
    except requirements.InvalidRequirement:
        taken = False
    else:
        taken = True
    assert (requirement_problem(text) is None) == taken, requirement_problem(text)


@pytest.mark.parametrize("text", VERSIONS)
def test_versions_are_judged_as_the_packaging_tools_judge_them(text):
    version = pytest.importorskip("packaging.version")
    try:
        version.Version(text)
    except version.InvalidVersion:
        taken = False
    else:
        taken = True
    assert (version_problem(text) is None) == taken


# -- hostile archives --------------------------------------------------------------------


def zip_of(path, members, plugin=True):
    """A zip archive at ``path``: ``members`` maps names (or ZipInfo) to content; ``plugin`` adds a
    valid plugin folder ``p/`` beside them."""
    with zipfile.ZipFile(path, "w") as archive:
        if plugin:
            archive.writestr("p/plugin.meta", _meta_text())
            archive.writestr("p/my_plugin.py", "from NimboAPI.plugins import Plugin\nplugin = Plugin()\n")
        for name, content in members.items():
            archive.writestr(name, content)
    return path


def _meta_text():
    import json

    return json.dumps(meta())


def symlink_member(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return {info: target}


def fifo_member(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFIFO | 0o644) << 16
    return {info: ""}


@pytest.mark.parametrize(
    "members, message",
    [
        ({"/etc/evil": "x"}, "member '/etc/evil' has an absolute path"),
        ({"p/../../evil": "x"}, "member 'p/../../evil' climbs out of the archive with '..'"),
        ({"..\\evil": "x"}, "holds a backslash or NUL in its name"),
        ({"C:/evil": "x"}, "member 'C:/evil' has an absolute path"),
        ({"p//evil": "x"}, "has an empty or '.' part in its path"),
        (symlink_member("p/data", "/etc"), "member 'p/data' is a symbolic link"),
        (fifo_member("p/pipe"), "member 'p/pipe' is not a regular file or folder"),
        ({"p/Plugin.meta": "{}"}, "member 'p/Plugin.meta' appears twice"),
    ],
    ids=["absolute", "dot-dot", "backslash", "drive", "empty part", "symlink", "fifo", "case twin"],
)
def test_a_hostile_archive_is_refused_before_anything_is_written(tmp_path, members, message):
    archive = zip_of(tmp_path / "bad.zip", members)
    into = tmp_path / "into"
    into.mkdir()
    with pytest.raises(pack.PackError, match="the archive is refused") as caught:
        pack.unpack_archive(str(archive), str(into))
    assert message in str(caught.value)
    assert os.listdir(into) == [] and not (tmp_path / "evil").exists()


def test_size_and_count_bounds_are_kept_even_when_the_headers_lie(tmp_path, monkeypatch):
    monkeypatch.setattr(pack, "MAX_UNPACKED", 1000)
    archive = zip_of(tmp_path / "big.zip", {"p/data.bin": b"\0" * 5000})
    with pytest.raises(pack.PackError, match="would unpack to more than"):
        pack.unpack_archive(str(archive), str(tmp_path / "a"))
    # A header that claims less than the data holds: the bytes written are what is counted.
    with zipfile.ZipFile(archive) as opened:
        infos = opened.infolist()
    for info in infos:
        info.file_size = 10
    with zipfile.ZipFile(tmp_path / "liar.zip", "w") as liar, zipfile.ZipFile(archive) as source:
        for info in infos:
            with source.open(info.filename) as data:
                liar.writestr(info, data.read())
    os.mkdir(tmp_path / "b")
    with pytest.raises(pack.PackError):
        pack.unpack_archive(str(tmp_path / "liar.zip"), str(tmp_path / "b"))

    monkeypatch.setattr(pack, "MAX_MEMBERS", 3)
    archive = zip_of(tmp_path / "many.zip", {f"p/{n}.txt": "x" for n in range(2)})
    with pytest.raises(pack.PackError, match="holds 4 members, more than the 3 a plugin may"):
        pack.unpack_archive(str(archive), str(tmp_path / "c"))


def test_check_refuses_a_hostile_archive_in_one_line(tmp_path):
    archive = zip_of(tmp_path / "bad.zip", {"p/../../evil": "x"})
    result = nimbo_dev("check", str(archive), cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == (
        f"nimbo-dev: error: {archive}: member 'p/../../evil' climbs out of the archive "
        "with '..'; the archive is refused\n"
    )


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda path: path.write_bytes(b"not a zip at all"), "not a readable zip archive"),
        (lambda path: zip_of(path, {"readme.txt": "x"}, plugin=False), "holds no plugin.meta"),
    ],
)
def test_check_of_a_file_that_holds_no_plugin(tmp_path, make, message):
    make(tmp_path / "thing.zip")
    result = nimbo_dev("check", str(tmp_path / "thing.zip"), cwd=tmp_path)
    assert result.returncode == 1
    assert message in result.stderr


def test_check_of_an_archive_names_the_archive_and_reports_its_problems(tmp_path):
    archive = zip_of(tmp_path / "p.zip", {"p/Pages/x.txt": "x"}, plugin=False)
    with zipfile.ZipFile(archive, "a") as opened:
        opened.writestr("p/plugin.meta", _meta_text().replace('"1.0.0"', '"one"'))
        opened.writestr("p/my_plugin.py", "from NimboAPI.plugins import Plugin\nplugin = Plugin()\n")
    result = nimbo_dev("check", str(archive), cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout.startswith(f"Archive {archive}:\n")
    assert "plugin.meta: 'version': 'one' is not a version" in result.stdout
    assert "nimbo-check-archive-" not in result.stdout
