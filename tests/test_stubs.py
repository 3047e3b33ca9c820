"""The hand-written type stubs against the built modules, and mypy over plugin code.

The stubs are written by hand, so they drift whenever a class, method,
parameter or attribute changes in C++. These tests compare both directions:
every name the modules bind is declared, and everything declared exists with
the same parameters. Then mypy --strict reads an example plugin (no error
allowed) and a file of mistakes (each marked line must be reported).
"""

import ast
import importlib
import inspect
import os
import re
import runpy
import subprocess
import sys
from dataclasses import dataclass, field

import pytest
from plugin_dirs import load_plugin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TYPECHECK_DIR = os.path.join(ROOT, "tests", "typecheck")
MODULES = ["NimboAPI.plugins", "NimboAPI.molstar"]


# -- reading a stub --------------------------------------------------------------

@dataclass
class StubClass:
    name: str
    bases: list
    functions: dict = field(default_factory=dict)  # name -> ast.FunctionDef
    attributes: dict = field(default_factory=dict)  # name -> default expression or None
    members: list = field(default_factory=list)  # enumeration members: (name, value)


@dataclass
class Stub:
    names: set  # public module-level names, re-exports included
    classes: dict  # public classes by name

    def mro(self, cls):
        """The stub class and its ancestors that the same stub declares."""
        chain = [cls]
        for base in cls.bases:
            if base in self.classes:
                chain += self.mro(self.classes[base])
        return chain

    def declared(self, cls):
        return {n for c in self.mro(cls) for n in (*c.functions, *c.attributes, *(m for m, _ in c.members))}


def _decorators(fn):
    return {ast.unparse(d) for d in fn.decorator_list}


def _read_class(node):
    bases = [ast.unparse(b) for b in node.bases]
    cls = StubClass(node.name, bases)
    is_enum = "Enum" in bases
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            cls.functions[item.name] = item
        elif isinstance(item, ast.AnnAssign):
            cls.attributes[item.target.id] = item.value
        elif isinstance(item, ast.Assign):
            (target,) = item.targets
            if is_enum:
                cls.members.append((target.id, ast.literal_eval(item.value)))
            else:
                cls.attributes[target.id] = item.value
    return cls


def read_stub(path):
    with open(path, encoding="utf-8") as handle:
        tree = ast.parse(handle.read(), path)
    names, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            classes[node.name] = _read_class(node)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # In a stub only `import x as x` / `from m import y as y` re-export a name.
            names.update(a.asname for a in node.names if a.asname == a.name.split(".")[-1])
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    public = {n for n in names if not n.startswith("_")}
    return Stub(public, {n: c for n, c in classes.items() if not n.startswith("_")})


def stub_path(module_name):
    return os.path.join(ROOT, "python", *module_name.split(".")) + ".pyi"


STUBS = {name: read_stub(stub_path(name)) for name in MODULES}
CLASS_CASES = [(m, c) for m in MODULES for c in sorted(STUBS[m].classes)]


def runtime_class(module_name, class_name):
    module = importlib.import_module(module_name)
    if not hasattr(module, class_name):
        pytest.fail(f"{module_name} has no {class_name}, which its stub declares")
    return getattr(module, class_name)


# -- reading a run-time signature ----------------------------------------------------

def runtime_signature(obj):
    """The signature on the first docstring line, parsed like a def; None if absent."""
    doc = getattr(obj, "__doc__", None)
    first = doc.splitlines()[0] if doc else ""
    if not re.match(r"\w+\(", first):
        return None
    first = re.sub(r"=\s*<[^<>]*>", "= ...", first)  # a default shown by its repr, such as an enum member
    return ast.parse("def " + first + ": ...").body[0].args


def param_shape(args):
    """Names, kinds and defaults of a parameter list; a default that is no literal reads as `...`."""
    def default(node):
        try:
            return ast.literal_eval(node)
        except ValueError:
            return ...

    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    shape = [(a.arg, "positional", None if d is None else default(d)) for a, d in zip(positional, defaults)]
    if args.vararg:
        shape.append((args.vararg.arg, "*", None))
    shape += [(a.arg, "keyword", None if d is None else default(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        shape.append((args.kwarg.arg, "**", None))
    return shape


def same_shape(stub_shape, runtime_shape):
    """Parameter lists agree: names and kinds always; defaults where both sides give a literal."""
    if len(stub_shape) != len(runtime_shape):
        return False
    for (s_name, s_kind, s_default), (r_name, r_kind, r_default) in zip(stub_shape, runtime_shape):
        if (s_name, s_kind) != (r_name, r_kind) or (s_default is None) != (r_default is None):
            return False
        if s_default is not ... and r_default is not ... and s_default != r_default:
            return False
    return True


def static_lookup(cls, name):
    for klass in cls.__mro__:
        if name in vars(klass):
            return vars(klass)[name]
    raise AttributeError(name)


# -- module names ---------------------------------------------------------------

@pytest.mark.parametrize("module_name", MODULES)
def test_every_runtime_name_is_in_the_stub(module_name):
    module = importlib.import_module(module_name)
    runtime = {n for n in dir(module) if not n.startswith("_")}
    assert sorted(runtime - STUBS[module_name].names) == []


@pytest.mark.parametrize("module_name", MODULES)
def test_every_stub_name_exists_at_runtime(module_name):
    module = importlib.import_module(module_name)
    missing = STUBS[module_name].names - set(dir(module))
    assert sorted(missing) == []


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_is_installed_with_the_package(module_name):
    module = importlib.import_module(module_name)
    package_dir = os.path.dirname(module.__file__)
    installed = os.path.join(package_dir, module_name.rsplit(".", 1)[1] + ".pyi")
    assert os.path.isfile(os.path.join(package_dir, "py.typed"))
    with open(installed, encoding="utf-8") as a, open(stub_path(module_name), encoding="utf-8") as b:
        assert a.read() == b.read(), "the installed stub is stale: reinstall the package"


# -- classes --------------------------------------------------------------------

@pytest.mark.parametrize("module_name, class_name", CLASS_CASES)
def test_class_bases_match(module_name, class_name):
    cls = runtime_class(module_name, class_name)
    runtime_bases = [b.__name__ for b in cls.__bases__ if b is not object]
    assert STUBS[module_name].classes[class_name].bases == runtime_bases


@pytest.mark.parametrize("module_name, class_name", CLASS_CASES)
def test_stub_methods_exist_with_runtime_parameters(module_name, class_name):
    cls = runtime_class(module_name, class_name)
    problems = []
    for name, fn in STUBS[module_name].classes[class_name].functions.items():
        try:
            obj = static_lookup(cls, name)
        except AttributeError:
            problems.append(f"{name}: missing at run time")
            continue
        decorators = _decorators(fn)
        kind = "property" if "property" in decorators else "staticmethod" if "staticmethod" in decorators \
            else "classmethod" if "classmethod" in decorators else "method"
        runtime_kind = {property: "property", staticmethod: "staticmethod", classmethod: "classmethod"}.get(
            type(obj), "method")
        if kind != runtime_kind:
            problems.append(f"{name}: {kind} in the stub, {runtime_kind} at run time")
            continue
        if kind == "property":
            continue
        signature = runtime_signature(obj.__func__ if kind in ("staticmethod", "classmethod") else obj)
        if signature is None:
            continue
        # The bound first parameter cannot be passed by name, so only its presence counts.
        skip = 0 if kind == "staticmethod" else 1
        stub_shape, runtime_shape = param_shape(fn.args)[skip:], param_shape(signature)[skip:]
        if not same_shape(stub_shape, runtime_shape):
            problems.append(f"{name}: stub {stub_shape} != run time {runtime_shape}")
    assert problems == []


def _inherited_from_outside(cls, name):
    """True for names that come from a base the stub does not declare (str, Enum, BaseModel, ...)."""
    return any(hasattr(base, name) for base in cls.__mro__[1:] if base.__module__ != cls.__module__)


@pytest.mark.parametrize("module_name, class_name", CLASS_CASES)
def test_runtime_class_members_are_declared(module_name, class_name):
    cls = runtime_class(module_name, class_name)
    stub = STUBS[module_name]
    own = set(vars(cls)) | set(vars(cls).get("__annotations__", {}))
    expected = {n for n in own if not n.startswith("__") and not _inherited_from_outside(cls, n)}
    if hasattr(cls, "_member_map_"):
        expected = {n for n in expected if not (n.startswith("_") and n.endswith("_"))}  # enum machinery
    assert sorted(expected - stub.declared(stub.classes[class_name])) == []


@pytest.mark.parametrize("module_name, class_name",
                         [case for case in CLASS_CASES if STUBS[case[0]].classes[case[1]].members])
def test_enum_members_match_in_order(module_name, class_name):
    cls = runtime_class(module_name, class_name)
    assert STUBS[module_name].classes[class_name].members == [(m.name, m.value) for m in cls]


@pytest.mark.parametrize("class_name", ["MolstarThemeOptions", "MolecularSelection"])
def test_model_fields_match_in_order_with_defaults(class_name):
    cls = runtime_class("NimboAPI.molstar", class_name)
    attributes = STUBS["NimboAPI.molstar"].classes[class_name].attributes
    assert list(attributes) == list(cls.model_fields)
    for name, default in attributes.items():
        assert default is not None, f"{name} has a default at run time but not in the stub"
        if not (isinstance(default, ast.Constant) and default.value is ...):
            assert ast.literal_eval(default) == cls.model_fields[name].default, name


# -- instance attributes ----------------------------------------------------------

@pytest.fixture
def local_remote(tmp_path):
    from Server.RemotesManager import LocalRemote
    return LocalRemote(workDir=str(tmp_path))


def _variable(p, id="v"):
    return p.PluginVariable(id, "V", "A variable", p.VariableTypes.STRING, "x")


def _placed_block(p, remote):
    block = p.PluginBlock(
        "Block", "A block", id="b",
        variables=[_variable(p), p.VariableList("rows", "Rows", "Rows", [_variable(p, "c")])],
        inputs=[_variable(p, "i")], outputs=[_variable(p, "o")], externalURL="https://example.org", color="#fff",
    ).copy()
    block._parseInternalVariables({"placedID": 2, "variableConnections": [
        {"origin": {"placedID": 1, "blockID": "a", "variableID": "v", "variableType": "string"},
         "destination": {"placedID": 2, "blockID": "b", "variableID": "i", "variableType": "string"}}]})
    block._cleanRun()
    block._setRemote(remote)
    return block


def _loaded_plugin(p, remote):
    # A plugin directory whose file builds the Plugin, imported as the host imports it.
    return load_plugin(remote.workDir)


def _waiting_slurm_block(p, remote):
    block = p.SlurmBlock("Slurm", "A Slurm block", print, print, id="s").copy()
    block._cleanRun()
    block._parseInternalVariables({"status": "RUNNING", "jobs": [{"JobId": "7", "JobState": "RUNNING"}]})
    block._setRemote(remote)
    block._executeSecondAction = True
    return block


# One instance per class, made the way plugins and the host make them.
INSTANCE_FACTORIES = {
    "UniqueVariableIDException": lambda p, r: p.UniqueVariableIDException("m", "v"),
    "BlockNotFoundError": lambda p, r: p.BlockNotFoundError("b"),
    "NimboPydanticModel": lambda p, r: p.NimboPydanticModel(),
    "PluginRemote": lambda p, r: p.PluginRemote(r, None),
    "PluginEndpoint": lambda p, r: p.PluginEndpoint("/e", ["GET"], print),
    "PluginPage": lambda p, r: p.PluginPage("page", "Page", "A page", "page.html"),
    "PluginVariable": lambda p, r: _variable(p),
    "CustomVariable": lambda p, r: p.CustomVariable("c", "C", "Custom", p.VariableTypes.CUSTOM, "plugin.page"),
    "VariableGroup": lambda p, r: p.VariableGroup("g", "G", "Group", [_variable(p)]),
    "VariableList": lambda p, r: p.VariableList("l", "L", "List", [_variable(p)], [{"v": "y"}]),
    "BlockVarPair": lambda p, r: p.BlockVarPair(0, "a", "v", "string", ["x"]),
    "BlockConnection": lambda p, r: p.BlockConnection(
        p.BlockVarPair(0, "a", "v", "string"), p.BlockVarPair(1, "b", "w", "string"), False),
    "PluginBlock": lambda p, r: _placed_block(p, r),
    "NoteBlock": lambda p, r: p.NoteBlock("Note", "A note", id="n").copy(),
    "GhostBlock": lambda p, r: p.GhostBlock("Legacy Block-1"),
    "PluginConfig": lambda p, r: p.PluginConfig("Config", "Settings", variables=[_variable(p)], id="cfg"),
    "InputBlock": lambda p, r: p.InputBlock("Input", "One value", _variable(p), output=_variable(p, "o")),
    "PluginMetaModel": lambda p, r: p.PluginMetaModel(id="m", name="M", description="d", author="a", version="1",
                                                      pluginFile="m.py"),
    "Plugin": lambda p, r: _loaded_plugin(p, r),
    "SlurmJob": lambda p, r: p.SlurmJob(JobId="7", JobState="RUNNING", StartTime="2024-05-01T10:20:30"),
    "SlurmBlock": lambda p, r: _waiting_slurm_block(p, r),
    "CustomVariableParser": lambda p, r: p.CustomVariableParser(),
    "CustomInputsParser": lambda p, r: p.CustomInputsParser(),
    "CustomBlockParser": lambda p, r: p.CustomBlockParser(),
    "MolstarThemeOptions": lambda m, r: m.MolstarThemeOptions(color="uniform"),
    "MolecularSelection": lambda m, r: m.MolecularSelection(chain="A", residue=3),
    "MolstarAPI": lambda m, r: m.MolstarAPI(),
}


@pytest.mark.parametrize("module_name, class_name", [c for c in CLASS_CASES if c[1] in INSTANCE_FACTORIES])
def test_instance_attributes_are_declared(module_name, class_name, local_remote):
    runtime_class(module_name, class_name)
    instance = INSTANCE_FACTORIES[class_name](importlib.import_module(module_name), local_remote)
    stub = STUBS[module_name]
    undeclared = set(vars(instance)) - stub.declared(stub.classes[class_name])
    if isinstance(instance, BaseException):
        undeclared -= {"args"}
    assert sorted(undeclared) == []


def test_every_instantiable_class_has_a_factory():
    enums = {c for m in MODULES for c, s in STUBS[m].classes.items() if s.members}
    assert sorted({c for _, c in CLASS_CASES} - enums - {"OutputIDNotFound"} - set(INSTANCE_FACTORIES)) == []


def test_the_example_plugin_runs():
    # The example is what mypy accepts; it must also be what the modules accept.
    runtime_class("NimboAPI.plugins", "InputBlock")  # the example declares every kind of block
    example = runpy.run_path(os.path.join(TYPECHECK_DIR, "example_plugin.py"))
    assert example["duplicate_id"] == "ligand"
    assert example["encoded"]["id"] == "docking"
    assert example["placed"].inputs == {"receptor": None, "ligand": None}
    assert example["settings_values"] == {"vina": None}
    assert [b["id"] for b in example["listed"]] == ["docking_example.docking", "docking_example.smiles",
                                                     "docking_example.about"]
    assert example["configuration"] == {"vina": None} and example["preset_flows"] == []


# -- mypy ---------------------------------------------------------------------------

MYPY_ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*)$")


def run_mypy(paths, cwd, cache_dir):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context", "--no-pretty",
         "--show-error-codes", "--cache-dir", str(cache_dir), *paths],
        cwd=cwd, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = {}
    for line in result.stdout.splitlines():
        match = MYPY_ERROR.match(line)
        if match:
            errors.setdefault(os.path.basename(match["file"]), []).append((int(match["line"]), match["message"]))
    return errors


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    pytest.importorskip("mypy.api", reason="mypy is not installed")
    return tmp_path_factory.mktemp("mypy_cache")


@pytest.fixture(scope="module")
def plugin_code_errors(mypy_cache, tmp_path_factory):
    # Run outside the source tree so that NimboAPI resolves to the installed package and its stubs.
    files = [os.path.join(TYPECHECK_DIR, f) for f in ("example_plugin.py", "misuse.py")]
    return run_mypy(files, tmp_path_factory.mktemp("mypy_cwd"), mypy_cache)


def test_mypy_accepts_the_example_plugin(plugin_code_errors):
    assert plugin_code_errors.get("example_plugin.py", []) == []


def test_mypy_rejects_each_misuse(plugin_code_errors):
    expected = []
    with open(os.path.join(TYPECHECK_DIR, "misuse.py"), encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            if "  # E: " in line:
                expected.append((number, line.split("  # E: ", 1)[1].rstrip("\n")))
    assert len(expected) >= 20
    assert sorted(plugin_code_errors.get("misuse.py", [])) == expected


def test_mypy_strict_accepts_the_stubs_themselves(mypy_cache):
    package = os.path.join(ROOT, "python", "NimboAPI")
    files = [os.path.join(package, f) for f in ("__init__.py", "utils.py", "plugins.pyi", "molstar.pyi")]
    assert run_mypy(files, ROOT, mypy_cache) == {}
