"""Module namespace, enumerations, exceptions and the argument-type rule."""

import enum
import json
import os
import subprocess
import sys
import typing

import pytest

import NimboAPI.plugins as plugins
from helpers import type_error
from NimboAPI.plugins import (
    BlockNotFoundError,
    OutputIDNotFound,
    PluginBlockTypes,
    PluginVariable,
    UniqueVariableIDException,
    VariableTypes,
)

STDLIB_AND_IMPORTED = [
    "base64",
    "contextlib",
    "json",
    "logging",
    "os",
    "re",
    "shutil",
    "typing",
    "deepcopy",
    "Enum",
    "Any",
    "Callable",
    "ClassVar",
    "Dict",
    "List",
    "TypeVar",
    "Union",
    "cast",
    "Optional",
    "BaseModel",
    "ConfigDict",
    "Field",
    "field_validator",
    "datetime",
    "ThreadPoolExecutor",
    "Future",
    "ResetRemoteException",
    "get_unique_dir_name",
]


def test_namespace_starts_with_imports_in_order():
    names = [n for n in vars(plugins) if not n.startswith("__")]
    assert names[: len(STDLIB_AND_IMPORTED)] == STDLIB_AND_IMPORTED
    # Classes follow, with the aliases in their places.
    rest = names[len(STDLIB_AND_IMPORTED) :]
    assert rest[:2] == ["UniqueVariableIDException", "T"]
    assert rest.index("VariableTypes") < rest.index("PluginVariable") < rest.index("PluginBlockTypes")
    assert rest.index("PluginBlockTypes") < rest.index("OutputIDNotFound") < rest.index("BlockNotFoundError")
    assert "Flow" not in names and "RemotesAPI" not in names


def test_imported_names_are_the_real_objects():
    import copy

    import pydantic

    from NimboAPI import utils

    assert plugins.deepcopy is copy.deepcopy
    assert plugins.BaseModel is pydantic.BaseModel
    assert plugins.ResetRemoteException is utils.ResetRemoteException
    assert plugins.get_unique_dir_name is utils.get_unique_dir_name


def test_type_aliases():
    assert plugins.T.__name__ == "T"
    assert plugins.T.__constraints__ == (str, list[str])
    assert typing.get_args(plugins.RemoteUnion) == (typing.ForwardRef("RemotesAPI"), typing.ForwardRef("PluginRemote"))
    (item,) = typing.get_args(plugins.PlatformType)
    assert typing.get_origin(plugins.PlatformType) is list
    assert typing.get_args(item) == ("universal", "linux", "macos_intel", "macos_arm")


def test_import_needs_no_host_modules(tmp_path):
    # A fresh interpreter whose path has no Server or App package.
    code = (
        "import sys, importlib.util\n"
        "assert importlib.util.find_spec('Server') is None and importlib.util.find_spec('App') is None\n"
        "import NimboAPI.plugins\n"
        "assert 'Server' not in sys.modules and 'App' not in sys.modules\n"
        "print('ok')\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


class TestVariableTypes:
    def test_is_a_real_str_enum(self):
        assert type(VariableTypes) is enum.EnumType
        assert VariableTypes.__mro__[1:] == (str, enum.Enum, object)
        assert len(VariableTypes) == 34
        assert VariableTypes("string") is VariableTypes.STRING
        assert VariableTypes("group") is VariableTypes._GROUP

    def test_member_equals_and_hashes_like_its_value(self):
        s = VariableTypes.STRING
        assert s == "string" and "string" == s
        assert s != "strings" and not (s == VariableTypes.NUMBER)
        assert s in ["string"] and "string" in [s]
        assert {"string": 1}[s] == 1 and {s: 2}["string"] == 2
        assert hash(s) == hash("string")
        assert len({s, "string"}) == 1

    @pytest.mark.parametrize(
        "member, text",
        [
            (VariableTypes.STRING, "string"),
            (VariableTypes.NUMBER_LIST, "number[]"),
            (VariableTypes._GROUP, "group"),
            (VariableTypes.CONSTRAINED_NUMBER_RANGE, "[number, number, number, constrain]"),
        ],
    )
    def test_text_forms_are_the_value(self, member, text):
        assert str(member) == repr(member) == format(member) == f"{member}" == text
        assert json.dumps({"t": member}) == json.dumps({"t": text})

    def test_get_types_order(self):
        types = VariableTypes.getTypes()
        assert len(types) == 34
        assert types[:2] == [VariableTypes.ANY, VariableTypes.ATOM]
        assert types[-3:] == [VariableTypes.TEXT_AREA, VariableTypes._GROUP, VariableTypes._LIST]
        assert [m.name for m in types] == sorted(m.name for m in VariableTypes)
        again = VariableTypes.getTypes()
        assert again == types and again is not types
        assert "string" in types and "text" not in types


class TestPluginBlockTypes:
    def test_members_in_order(self):
        assert [(m.name, m.value) for m in PluginBlockTypes] == [
            ("BASE", "base"),
            ("INPUT", "input"),
            ("ACTION", "action"),
            ("SLURM", "slurm"),
            ("CONFIG", "config"),
            ("GHOST", "ghost"),
            ("NOTE", "note"),
        ]

    def test_str_is_value_repr_is_standard(self):
        assert str(PluginBlockTypes.NOTE) == f"{PluginBlockTypes.NOTE}" == "note"
        assert repr(PluginBlockTypes.NOTE) == "<PluginBlockTypes.NOTE: 'note'>"
        assert PluginBlockTypes.BASE == "base" and {"base": 1}[PluginBlockTypes.BASE] == 1


class TestExceptions:
    def test_unique_variable_id(self):
        e = UniqueVariableIDException("duplicate")
        assert e.variableId == "Unknown" and str(e) == "duplicate" and e.args == ("duplicate",)
        e = UniqueVariableIDException("duplicate", "v1")
        assert e.variableId == "v1" and e.args == ("duplicate",)
        assert UniqueVariableIDException.__bases__ == (Exception,)

    @pytest.mark.parametrize(
        "block_id, text", [("b1", "Block with ID 'b1' not found."), ("", "Block with ID '' not found.")]
    )
    def test_block_not_found(self, block_id, text):
        e = BlockNotFoundError(block_id)
        assert str(e) == text and e.args == (text,)

    def test_output_id_not_found_is_plain(self):
        assert OutputIDNotFound.__bases__ == (Exception,)
        assert str(OutputIDNotFound("Output ID 'x' not found.")) == "Output ID 'x' not found."

    @pytest.mark.parametrize(
        "make, text",
        [
            (lambda: UniqueVariableIDException(1), type_error("message", "str", "int")),
            (lambda: UniqueVariableIDException("m", None), type_error("variableId", "str", "NoneType")),
            (lambda: BlockNotFoundError(b"x"), type_error("blockID", "str", "bytes")),
        ],
    )
    def test_non_string_arguments(self, make, text):
        with pytest.raises(TypeError) as info:
            make()
        assert str(info.value) == text


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"id": StrSub("x")}, type_error("id", "str", "StrSub")),
        ({"name": None}, type_error("name", "str", "NoneType")),
        ({"description": 3}, type_error("description", "str", "int")),
        ({"allowedValues": ListSub(["a"])}, type_error("allowedValues", "list", "ListSub")),
        ({"allowedValues": ("a",)}, type_error("allowedValues", "list", "tuple")),
        ({"category": 1.5}, type_error("category", "str", "float")),
        ({"placeholder": []}, type_error("placeholder", "str", "list")),
    ],
)
def test_argument_type_rule_refuses_subclasses_and_other_types(kwargs, text):
    args = {"id": "v", "name": "V", "description": "d", "type": VariableTypes.STRING}
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        PluginVariable(**args)
    assert str(info.value) == text
