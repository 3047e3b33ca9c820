"""The type stubs against the built modules, and mypy over plugin code.

Each signature is declared once, in C++; the modules build __signature__ from
that declaration and tools/stubgen.py writes the stubs from the modules and the
templates in tools/stubs.  These tests hold the committed stubs to what the
generator writes, and the signatures to being independent of any stub file;
then they compare the stubs with the modules in both directions (every name
the modules bind is declared, everything declared exists with the same
parameters), and mypy --strict reads an example plugin (no error allowed) and
a file of mistakes (each marked line must be reported).
"""

import ast
import importlib
import inspect
import json
import os
import re
import runpy
import shutil
import subprocess
import sys
import types
import typing
from dataclasses import dataclass, field

import pydantic
import pytest

from plugin_dirs import load_plugin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TYPECHECK_DIR = os.path.join(ROOT, "tests", "typecheck")
MODULES = ["NimboAPI.plugins", "NimboAPI.molstar"]

sys.path.insert(0, os.path.join(ROOT, "tools"))
import stubgen  # noqa: E402

# -- one declaration ---------------------------------------------------------------

# Prints {qualified name: str(inspect.signature)} for every class and every function the two
# modules define, methods, static and class methods and property getters included.
SIGNATURES_SCRIPT = """
import inspect, json, sys
import NimboAPI, NimboAPI.plugins, NimboAPI.molstar

def text(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError) as e:
        return f"no signature: {e}"

found = {"package": NimboAPI.__file__}
for module in (NimboAPI.plugins, NimboAPI.molstar):
    for name, obj in vars(module).items():
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        found[f"{module.__name__}.{name}"] = text(obj)
        for member, value in vars(obj).items() if isinstance(obj, type) else ():
            function = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
            if callable(function) and getattr(function, "__module__", None) == module.__name__:
                found[f"{module.__name__}.{name}.{member}"] = text(function)
json.dump(found, sys.stdout)
"""


def _signatures(cwd):
    result = subprocess.run(
        [sys.executable, "-c", SIGNATURES_SCRIPT], cwd=cwd, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_signatures_do_not_depend_on_the_installed_stubs(tmp_path):
    import NimboAPI

    # A copy of the installed package without its .pyi files, imported first from the working directory.
    stripped = tmp_path / "stripped"
    shutil.copytree(
        os.path.dirname(NimboAPI.__file__), stripped / "NimboAPI", ignore=shutil.ignore_patterns("*.pyi", "__pycache__")
    )
    normal_cwd = tmp_path / "normal"
    normal_cwd.mkdir()
    normal, without = _signatures(normal_cwd), _signatures(stripped)
    assert without.pop("package").startswith(str(stripped))
    assert normal.pop("package") == NimboAPI.__file__
    assert len(normal) > 150
    # The declared Optional[List[Any]], as each interpreter's typing renders it: "X | None" since 3.14.
    optional = "List[Any] | None" if sys.version_info >= (3, 14) else "Optional[List[Any]]"
    assert f"allowedValues: {optional} = None" in normal["NimboAPI.plugins.PluginVariable"]
    assert {name: text for name, text in without.items() if normal.get(name) != text} == {}
    assert without.keys() == normal.keys()


def test_committed_stubs_are_the_generated_ones():
    # The check CI runs: regenerated from the declarations and the templates, the stubs are unchanged.
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "tools", "stubgen.py"), "--check"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr


def test_stub_check_shows_a_drifted_stub_as_a_diff(tmp_path, monkeypatch):
    committed = tmp_path / "NimboAPI"
    committed.mkdir()
    stubgen.write_stubs(str(committed))
    stub = committed / "plugins.pyi"
    stub.write_text(stub.read_text().replace("timeout: Optional[int] = None", "timeout: int = 0"))
    monkeypatch.setattr(stubgen, "PACKAGE", str(committed))
    printed = []
    assert stubgen.main(["--check"], out=printed.append) == 1
    diff = "".join(printed)
    assert "-        timeout: int = 0,\n" in diff and "+        timeout: Optional[int] = None,\n" in diff
    assert diff.count("\n@@ ") + diff.startswith("@@ ") == 1, diff  # one hunk: nothing else differs
    (committed / "molstar.pyi").unlink()
    printed.clear()
    assert stubgen.main(["--check"], out=printed.append) == 1 and "+class MolstarAPI" in "".join(printed)


def _template_case(tmp_path, monkeypatch, old, new):
    with open(os.path.join(stubgen.TEMPLATES, "plugins.pyi.in"), encoding="utf-8") as handle:
        text = handle.read()
    assert old in text
    (tmp_path / "plugins.pyi.in").write_text(text.replace(old, new, 1))
    monkeypatch.setattr(stubgen, "TEMPLATES", str(tmp_path))


@pytest.mark.parametrize(
    "old, new, message",
    [
        ("    %command\n", "", "PluginRemote.command is not in the template"),
        (
            "%class OutputIDNotFound",
            "class OutputIDNotFound(Exception):",
            "class OutputIDNotFound is not in the template",
        ),
        ("    %state_assumed", "    %state_assumed\n    %job_id", "must name the fields in their order"),
        (
            "    %sendData",
            "    def sendData(self, source: str, destination: str) -> str: ...",
            "PluginRemote.sendData is declared in C++",
        ),
        ("    %getData", "    %fetchData", "PluginRemote defines no fetchData"),
    ],
)
def test_stubgen_refuses_a_template_that_misses_or_restates_a_declaration(tmp_path, monkeypatch, old, new, message):
    _template_case(tmp_path, monkeypatch, old, new)
    with pytest.raises(stubgen.TemplateError, match=re.escape(message)):
        stubgen.render("NimboAPI.plugins")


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


# -- comparing signatures ------------------------------------------------------------

_KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: "positional-only",
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
    inspect.Parameter.VAR_POSITIONAL: "*",
    inspect.Parameter.KEYWORD_ONLY: "keyword",
    inspect.Parameter.VAR_KEYWORD: "**",
}


def _namespace(module_name):
    """What a stub annotation or default names: typing's names, then the module's own."""
    namespace = dict(vars(typing))
    namespace.update(vars(importlib.import_module(module_name)))
    return namespace


def _evaluate(node, namespace):
    """A stub expression as the object it names; its text when it names nothing at run time."""
    if node is None:
        return inspect.Parameter.empty
    text = ast.unparse(node)
    if text == "...":
        return ...
    try:
        return eval(text, namespace)  # noqa: S307 - our own stub text
    except Exception:
        return text


def stub_signature(fn, module_name):
    """(name, kind, default, annotation) for each parameter of a stub def, and its return annotation."""
    namespace = _namespace(module_name)
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [
        (
            a.arg,
            "positional-only" if i < len(args.posonlyargs) else "positional",
            inspect.Parameter.empty if d is None else _evaluate(d, namespace),
            _evaluate(a.annotation, namespace),
        )
        for i, (a, d) in enumerate(zip(positional, defaults, strict=True))
    ]
    if args.vararg:
        params.append((args.vararg.arg, "*", inspect.Parameter.empty, _evaluate(args.vararg.annotation, namespace)))
    params += [
        (
            a.arg,
            "keyword",
            inspect.Parameter.empty if d is None else _evaluate(d, namespace),
            _evaluate(a.annotation, namespace),
        )
        for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=True)
    ]
    if args.kwarg:
        params.append((args.kwarg.arg, "**", inspect.Parameter.empty, _evaluate(args.kwarg.annotation, namespace)))
    return params, _evaluate(fn.returns, namespace)


def runtime_signature(obj):
    """The same description of inspect.signature(obj)."""
    signature = inspect.signature(obj)
    params = [(p.name, _KINDS[p.kind], p.default, p.annotation) for p in signature.parameters.values()]
    return params, signature.return_annotation


def _text(value):
    text = value if isinstance(value, str) else inspect.formatannotation(value)
    return re.sub(r"\b(typing|NimboAPI\.plugins|NimboAPI\.molstar|builtins)\.", "", text).replace(" ", "")


def same_value(stub, runtime):
    """A stub default or annotation agrees with the run-time one: `...` in the stub stands for any
    default; objects compare equal, or else their texts do."""
    if stub is ...:
        return runtime is not inspect.Parameter.empty
    if stub is inspect.Parameter.empty or runtime is inspect.Parameter.empty:
        return stub is runtime
    try:
        if stub == runtime:
            return True
    except Exception:
        pass
    return _text(stub) == _text(runtime)


def signature_differences(stub, runtime, skip_first_name=False):
    """Where a stub signature and a run-time one disagree, as readable lines."""
    (stub_params, stub_returns), (runtime_params, runtime_returns) = stub, runtime
    problems = []
    if [p[1] for p in stub_params] != [p[1] for p in runtime_params]:
        return [f"parameters {[p[:2] for p in stub_params]} != run time {[p[:2] for p in runtime_params]}"]
    for index, (s, r) in enumerate(zip(stub_params, runtime_params, strict=True)):
        if s[0] != r[0] and not (index == 0 and skip_first_name):
            problems.append(f"parameter {s[0]!r} is {r[0]!r} at run time")
        if not same_value(s[2], r[2]):
            problems.append(f"default of {s[0]}: stub {s[2]!r}, run time {r[2]!r}")
        if not same_value(s[3], r[3]):
            problems.append(f"annotation of {s[0]}: stub {_text(s[3])}, run time {_text(r[3])}")
    if not same_value(stub_returns, runtime_returns):
        problems.append(f"return annotation: stub {_text(stub_returns)}, run time {_text(runtime_returns)}")
    return problems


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
        kind = (
            "property"
            if "property" in decorators
            else "staticmethod"
            if "staticmethod" in decorators
            else "classmethod"
            if "classmethod" in decorators
            else "method"
        )
        runtime_kind = {property: "property", staticmethod: "staticmethod", classmethod: "classmethod"}.get(
            type(obj), "method"
        )
        if kind != runtime_kind:
            problems.append(f"{name}: {kind} in the stub, {runtime_kind} at run time")
            continue
        if kind == "property":
            continue
        function = obj.__func__ if kind in ("staticmethod", "classmethod") else obj
        try:
            runtime = runtime_signature(function)
        except (ValueError, TypeError) as e:
            problems.append(f"{name}: no signature at run time ({e})")
            continue
        stub = stub_signature(fn, module_name)
        if isinstance(function, types.BuiltinFunctionType):
            # A plain built-in (the model validators pydantic inspects) has a text signature,
            # which cannot carry annotations.
            stub = ([p[:3] + (inspect.Parameter.empty,) for p in stub[0]], inspect.Parameter.empty)
            runtime = (runtime[0], inspect.Parameter.empty)
        # The bound first parameter cannot be passed by name, so only its presence counts.
        differences = signature_differences(stub, runtime, skip_first_name=kind != "staticmethod")
        problems += [f"{name}: {d}" for d in differences]
    assert problems == []


@pytest.mark.parametrize(
    "module_name, class_name", [c for c in CLASS_CASES if "__init__" in STUBS[c[0]].classes[c[1]].functions]
)
def test_constructor_signature_is_the_declared_one(module_name, class_name):
    cls = runtime_class(module_name, class_name)
    if issubclass(cls, pydantic.BaseModel):
        pytest.skip("a model's signature lists its fields, checked against the stub's attributes")
    params, _ = stub_signature(STUBS[module_name].classes[class_name].functions["__init__"], module_name)
    runtime_params, _ = runtime_signature(cls)
    assert signature_differences((params[1:], inspect.Parameter.empty), (runtime_params, inspect.Parameter.empty)) == []


def test_signatures_read_as_declared():
    from typing import Any, List, Optional, Union

    from NimboAPI.plugins import PluginRemote, PluginVariable, VariableTypes

    # A Python function declared the same way, as this interpreter shows it: the text differs
    # between versions (since 3.14 Optional[str] reads "str | None"), the annotations do not.
    def declared(
        id: str,
        name: str,
        description: str,
        type: Union[VariableTypes, str],
        defaultValue: Any = None,
        allowedValues: Optional[List[Any]] = None,
        category: Optional[str] = None,
        disabled: bool = False,
        required: bool = False,
        placeholder: Optional[str] = None,
        showInCanvas: bool = False,
    ) -> None:
        pass

    assert str(inspect.signature(PluginVariable)) == str(inspect.signature(declared))
    assert inspect.signature(PluginVariable) == inspect.signature(declared)
    command = inspect.signature(PluginRemote.command)
    assert list(command.parameters) == ["self", "command", "timeout", "forceLocal", "mergeStdErr", "env"]
    assert command.parameters["forceLocal"].default is False
    assert command.parameters["command"].annotation is str
    # Bound, the first parameter is gone, as for a Python method.
    variable = PluginVariable("v", "V", "d", VariableTypes.STRING)
    assert list(inspect.signature(variable.toDict).parameters) == ["minimal"]


def _own_callables():
    """(label, function) for every public method and constructor the two modules define."""
    for module_name, class_name in CLASS_CASES:
        cls = runtime_class(module_name, class_name)
        for name, obj in vars(cls).items():
            if name.startswith("__") and name != "__init__":
                continue
            function = obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj
            if (
                callable(function)
                and not isinstance(function, type)
                and getattr(function, "__module__", None) == module_name
            ):
                yield f"{class_name}.{name}", function


def test_help_shows_one_signature_for_every_method():
    import pydoc

    doubled = [
        label
        for label, function in _own_callables()
        if re.match(r"\s*(def )?" + re.escape(label.rsplit(".", 1)[1]) + r"\(", function.__doc__ or "")
    ]
    assert doubled == []
    text = pydoc.render_doc(runtime_class("NimboAPI.plugins", "PluginRemote").command, renderer=pydoc.plaintext)
    assert len(re.findall(r"^\s*command\(", text, flags=re.M)) == 1, text


def test_docstrings_say_what_plugin_code_meets():
    from NimboAPI.molstar import MolstarAPI
    from NimboAPI.plugins import PluginBlock, PluginRemote, VariableTypes

    assert "Not to be used directly" not in PluginBlock.__doc__ and "Plugin.addBlock" in PluginBlock.__doc__
    # Every member is named, with the value shape of the groups and lists.
    assert all(member.name in VariableTypes.__doc__ for member in VariableTypes)
    assert "a dict of member ID to value" in VariableTypes.__doc__
    assert "a corner of the box" in MolstarAPI.addBox.__doc__ and "not its centre" in MolstarAPI.addBox.__doc__
    assert ":raises Exception:" in PluginRemote.command.__doc__ and "non-zero" in PluginRemote.command.__doc__


def test_block_result_documents_every_field():
    from NimboAPI.devhost.runner import BlockResult

    documented = set(re.findall(r":ivar (\w+):", BlockResult.__doc__))
    public = {name for name in vars(BlockResult) if not name.startswith("_")} | set(BlockResult.__dataclass_fields__)
    assert sorted(public - documented) == []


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


@pytest.mark.parametrize(
    "module_name, class_name", [case for case in CLASS_CASES if STUBS[case[0]].classes[case[1]].members]
)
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
        "Block",
        "A block",
        id="b",
        variables=[_variable(p), p.VariableList("rows", "Rows", "Rows", [_variable(p, "c")])],
        inputs=[_variable(p, "i")],
        outputs=[_variable(p, "o")],
        externalURL="https://example.org",
        color="#fff",
    ).copy()
    block._parseInternalVariables(
        {
            "placedID": 2,
            "variableConnections": [
                {
                    "origin": {"placedID": 1, "blockID": "a", "variableID": "v", "variableType": "string"},
                    "destination": {"placedID": 2, "blockID": "b", "variableID": "i", "variableType": "string"},
                }
            ],
        }
    )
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
        p.BlockVarPair(0, "a", "v", "string"), p.BlockVarPair(1, "b", "w", "string"), False
    ),
    "PluginBlock": lambda p, r: _placed_block(p, r),
    "NoteBlock": lambda p, r: p.NoteBlock("Note", "A note", id="n").copy(),
    "GhostBlock": lambda p, r: p.GhostBlock("Legacy Block-1"),
    "PluginConfig": lambda p, r: p.PluginConfig("Config", "Settings", variables=[_variable(p)], id="cfg"),
    "InputBlock": lambda p, r: p.InputBlock("Input", "One value", _variable(p), output=_variable(p, "o")),
    "PluginMetaModel": lambda p, r: p.PluginMetaModel(
        id="m", name="M", description="d", author="a", version="1", pluginFile="m.py"
    ),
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
    assert [b["id"] for b in example["listed"]] == [
        "docking_example.docking",
        "docking_example.smiles",
        "docking_example.about",
    ]
    assert example["configuration"] == {"vina": None} and example["preset_flows"] == []


# -- mypy ---------------------------------------------------------------------------

MYPY_ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*)$")


def run_mypy(paths, cwd, cache_dir):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--hide-error-context",
            "--no-pretty",
            "--show-error-codes",
            "--cache-dir",
            str(cache_dir),
            *paths,
        ],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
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


def test_stubtest_finds_the_stubs_true_to_the_modules(tmp_path):
    """mypy's stubtest against the installed package: every name, class, signature and default the
    stubs declare is checked against the built modules.  The allowlist holds the known false
    positives; an entry that matches nothing fails the run, so it cannot go stale."""
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "--allowlist",
            os.path.join(ROOT, "tests", "stubtest-allowlist.txt"),
            "NimboAPI.plugins",
            "NimboAPI.molstar",
            "NimboAPI.utils",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]


def test_mypy_strict_accepts_the_stubs_themselves(mypy_cache):
    package = os.path.join(ROOT, "python", "NimboAPI")
    files = [os.path.join(package, f) for f in ("__init__.py", "utils.py", "plugins.pyi", "molstar.pyi")]
    assert run_mypy(files, ROOT, mypy_cache) == {}


def test_mypy_strict_accepts_the_scaffold(mypy_cache, tmp_path):
    # What `nimbo-dev new` writes is the author's starting point: it must pass the strictest check,
    # its tests included.
    from NimboAPI.devhost.scaffold import create_plugin

    directory, plugin_id = create_plugin(str(tmp_path / "my_tools"))
    files = [os.path.join(directory, plugin_id + ".py"), os.path.join(directory, "tests", f"test_{plugin_id}.py")]
    assert run_mypy(files, tmp_path, mypy_cache) == {}
