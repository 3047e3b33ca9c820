"""``nimbo-dev check``: what the host sees of a plugin folder, and every problem in it.

The report lists the plugin's identity, its blocks (settings, inputs by group, outputs), pages
(and whether their HTML exists), configuration blocks and preset flows. Problems are what
would make the host fail: the loader's (``plugin.meta`` field by field, the plugin file, errors
logged while loading), a plugin file that exits or hangs while being imported (the check runs in
a child process with a time limit), a default that its variable refuses, a page whose HTML file is
missing. Warnings are what the host goes along with but the author most likely did not mean: a
block built and never added, an ID the kit rewrites, a block with nothing to run, warnings logged
while loading. Each finding is one line, led by the file and line where they are known.
With a flow file, and for each preset flow in Flows/, every saved entry that no longer fits the
declared block is a problem too (the host would drop those values without a word when it opens
the flow), and so is every value or job record that running a block from it would refuse.
"""

from __future__ import annotations

import ast
import json
import logging
import os
import re
import stat
import subprocess
import sys
import tempfile
import types
from dataclasses import asdict, dataclass, field
from typing import Any

from .loader import LoadedPlugin, capture_logs, describe_exception, load_plugin_dir, plugin_file_name


def type_name(variable: Any) -> str:
    # Imported when first needed: the process that only starts the child check loads no extension module.
    from .values import type_name as name

    return name(variable)


# How long the plugin file may take to import in ``nimbo-dev check`` before it counts as hanging.
IMPORT_TIMEOUT = 20.0


@dataclass
class Report:
    """What ``check`` found: ``problems`` would make the host fail (exit status 1), ``warnings``
    are mistakes the host goes along with (listed, exit status 0)."""

    lines: list[str] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)

    def text(self) -> str:
        out = list(self.lines)
        if self.warnings:
            out.append(f"Warnings ({len(self.warnings)}):")
            out += [f"  - {warning}" for warning in self.warnings]
        if self.problems:
            out.append(f"Problems ({len(self.problems)}):")
            out += [f"  - {problem}" for problem in self.problems]
        elif self.warnings:
            out.append("No problems that would make the host fail.")
        else:
            out.append("No problems found.")
        return "\n".join(out)


def _variable(variable: Any) -> str:
    from NimboAPI.plugins import VariableGroup, VariableList

    text = f"{variable.id} ({type_name(variable)}"
    if variable.required:
        text += ", required"
    text += ")"
    if isinstance(variable, VariableGroup):
        text += " {" + ", ".join(_variable(member) for member in variable.variables) + "}"
    elif isinstance(variable, VariableList):
        text += " [" + ", ".join(_variable(column) for column in variable.prototypes) + "]"
    return text


def _variables(variables: list[Any]) -> str:
    return ", ".join(_variable(v) for v in variables) or "-"


def describe_block(block: Any) -> list[str]:
    from NimboAPI.plugins import InputBlock

    kind = block.TYPE if type(block.TYPE) is str else block.TYPE.value
    lines = [f"  {block.id}  [{kind}]  {block.name!r}"]
    lines.append(f"      settings: {_variables(block._getVariables())}")
    if not isinstance(block, InputBlock):
        for group_id, group in block._inputGroups.items():
            lines.append(f"      inputs ({group_id}): {_variables(group.variables)}")
        if not block._inputGroups:
            lines.append("      inputs: -")
    lines.append(f"      outputs: {_variables(block._outputs)}")
    return lines


def _block_problems(block: Any) -> tuple[list[str], list[str]]:
    """(problems, warnings) of a block that has nothing, or not everything, to run."""
    from NimboAPI.plugins import InputBlock, NoteBlock, SlurmBlock

    if isinstance(block, (InputBlock, NoteBlock)):
        return [], []
    if isinstance(block, SlurmBlock):
        problems = []
        if block.initalAction is None:
            problems.append(f"block {block.id}: no initial action (nothing submits its jobs)")
        if block.finalAction is None:
            problems.append(f"block {block.id}: no final action (nothing collects its jobs' results)")
        return problems, []
    if block.action is None:
        return [], [f"block {block.id}: no action; running it only prints a warning"]
    return [], []


def check_plugin(directory: str, flow: str | None = None) -> Report:
    """The report of ``nimbo-dev check`` for a plugin folder (and a flow file), built in this
    process; :func:`run_check` builds it in a child process that may exit or hang."""
    return check_loaded(load_plugin_dir(directory), flow)


def check_loaded(loaded: LoadedPlugin, flow: str | None = None) -> Report:
    """The report for a plugin folder already loaded by :func:`load_plugin_dir`."""
    report = Report(problems=list(loaded.problems), warnings=list(loaded.warnings))
    if isinstance(loaded.meta, dict):
        problems, warnings = meta_field_problems(loaded.meta)
        report.problems += problems
        report.warnings += warnings
    if loaded.plugin is None:
        report.lines.append(f"Plugin folder {loaded.directory}: could not be loaded.")
        return report
    plugin = loaded.plugin
    meta = plugin.pluginMeta
    source = PluginSource.read(os.path.join(loaded.directory, plugin._filename))
    report.lines.append(f"Plugin {plugin.id}: {meta.name!r} version {meta.version} by {meta.author}")
    report.lines.append(
        f"  folder {loaded.directory}, file {plugin._filename}, "
        f"logo {'yes' if plugin.logo else 'no'}, platforms {', '.join(meta.platforms or [])}"
    )
    raw_id = (loaded.meta or {}).get("id")
    if isinstance(raw_id, str) and raw_id != plugin.id:
        report.warnings.append(
            f"plugin.meta: id {raw_id!r} becomes {plugin.id!r} (the kit keeps lower-case "
            f"letters, digits and '_'); block IDs start with '{plugin.id}.'"
        )

    report.lines.append(f"Blocks ({len(plugin.blocks)}):")
    for block in plugin.blocks:
        report.lines += describe_block(block)
        problems, warnings = _block_problems(block)
        report.problems += [source.at(source.block_line(block.id, plugin.id)) + text for text in problems]
        report.warnings += [source.at(source.block_line(block.id, plugin.id)) + text for text in warnings]
        report.problems += default_problems(block, source, plugin.id)
    report.warnings += unadded_blocks(loaded.module, plugin, source)
    report.warnings += viewer_warnings(os.path.join(loaded.directory, plugin._filename), source)
    report.warnings += rewritten_ids(source, plugin.id)

    report.lines.append(f"Pages ({len(plugin.pages)}):")
    for page in plugin.pages:
        html = os.path.join(loaded.directory, "Pages", page.html)
        exists = os.path.isfile(html)
        endpoints = ", ".join(f"{'/'.join(e.methods)} {e.url}" for e in page.endpoints) or "no endpoints"
        report.lines.append(
            f"  {page.id}  {page.name!r}  Pages/{page.html} ({'found' if exists else 'MISSING'}); {endpoints}"
        )
        problems, warnings = page_problems(page, loaded.directory)
        where = source.at(source.page_line(page.id, plugin.id))
        report.problems += [where + text for text in problems]
        report.warnings += [where + text for text in warnings]

    configs = plugin._getConfigs()
    report.lines.append(f"Configuration blocks ({len(configs)}):")
    for config in configs:
        report.lines.append(f"  {config.id}  {config.name!r}: {_variables(config._getVariables())}")
        report.problems += default_problems(config, source, plugin.id)

    odd_flows = irregular_flow_files(loaded.directory)
    report.problems += odd_flows
    with capture_logs() as logs:
        try:
            flows = [] if odd_flows else plugin._flows
        except Exception as exc:
            flows = []
            report.problems.append("preset flows cannot be listed: " + describe_exception(exc))
    report.lines.append(f"Preset flows ({len(flows)}):")
    for properties in flows:
        report.lines.append(
            f"  {properties.get('name')}  ({os.path.basename(str(properties.get('path')))}, "
            f"{properties.get('blocks')} blocks)"
        )
    report.problems += [record.getMessage() for record in logs.records if record.levelno >= logging.ERROR]
    report.problems += _preset_flow_problems(plugin, loaded.directory)

    if flow is not None:
        problems = check_flow(plugin, flow)
        report.problems += problems
        report.lines.append(
            f"Flow {flow}: " + (f"{len(problems)} problem(s)" if problems else "every entry fits the plugin's blocks")
        )
    return report


# -- plugin.meta fields the host hands to the packaging tools ------------------------------

# The platforms plugin.meta may name; the metadata model refuses any other.
PLATFORMS = ("universal", "linux", "macos_intel", "macos_arm")


def meta_field_problems(meta: dict[str, Any]) -> tuple[list[str], list[str]]:
    """(problems, warnings) of the ``plugin.meta`` fields whose text has a grammar of its own: the
    metadata model takes any text there, but the host installs ``dependencies`` with the packaging
    tools and compares versions, so a text they refuse fails on the user's machine instead."""
    from .requirements import requirement_problem, version_problem

    problems: list[str] = []
    warnings: list[str] = []
    for key in ("version", "minNimboVersion", "maxNimboVersion"):
        value = meta.get(key)
        problem = version_problem(value) if isinstance(value, str) else None
        if problem is not None:
            problems.append(f"plugin.meta: '{key}': {problem}")
    dependencies = meta.get("dependencies")
    if isinstance(dependencies, list):
        for number, requirement in enumerate(dependencies, 1):
            problem = requirement_problem(requirement) if isinstance(requirement, str) else None
            if problem is not None:
                problems.append(f"plugin.meta: 'dependencies' entry {number}: {problem}")
    platforms = meta.get("platforms")
    if isinstance(platforms, list):
        if not platforms:
            problems.append(
                "plugin.meta: 'platforms' is empty, so the plugin runs nowhere; "
                f"name one or more of {', '.join(PLATFORMS)} (or leave the key out for universal)"
            )
        named = [platform for platform in platforms if isinstance(platform, str)]
        if len(set(named)) < len(named):
            warnings.append("plugin.meta: 'platforms' names a platform more than once")
        if "universal" in named and len(set(named)) > 1:
            warnings.append("plugin.meta: 'platforms' names 'universal' beside other platforms, which it covers")
    return problems, warnings


# -- the plugin's source, for line numbers -----------------------------------------------


def normalised_id(text: str) -> str:
    """An ID as the kit stores it (blocks, pages and the plugin's own)."""
    return re.sub("[^A-Za-z0-9]", "_", text.lower())


_BLOCK_CLASSES = {"PluginBlock", "SlurmBlock", "InputBlock", "NoteBlock", "PluginConfig"}
_VARIABLE_CLASSES = {"PluginVariable", "CustomVariable", "VariableGroup", "VariableList"}


def _text_arg(call: ast.Call, keyword: str, position: int | None) -> str | None:
    for item in call.keywords:
        if item.arg == keyword:
            value = item.value
            return value.value if isinstance(value, ast.Constant) and isinstance(value.value, str) else None
    if position is not None and len(call.args) > position:
        value = call.args[position]
        if isinstance(value, ast.Constant) and isinstance(value.value, str):
            return value.value
    return None


@dataclass
class _Call:
    kind: str  # the class called
    id: str | None  # the ID given, as written
    name: str | None  # blocks: the name, which stands for a missing ID
    line: int
    end: int


@dataclass
class PluginSource:
    """The calls in the plugin file that build blocks, pages and variables, for the line numbers
    of the findings (the objects themselves do not know where they were made)."""

    filename: str
    calls: list[_Call] = field(default_factory=list)
    assignments: dict[str, int] = field(default_factory=dict)  # module-level name -> line

    @classmethod
    def read(cls, path: str) -> PluginSource:
        source = cls(os.path.basename(path))
        try:
            with open(path, "rb") as handle:
                tree = ast.parse(handle.read(), path)
        except (OSError, SyntaxError, ValueError, RecursionError):
            return source
        for statement in tree.body:
            targets = (
                statement.targets
                if isinstance(statement, ast.Assign)
                else [statement.target]
                if isinstance(statement, (ast.AnnAssign, ast.AugAssign))
                else []
            )
            for target in targets:
                for name in ast.walk(target):
                    if isinstance(name, ast.Name):
                        source.assignments.setdefault(name.id, statement.lineno)
        for node in ast.walk(tree):
            if not isinstance(node, ast.Call):
                continue
            func = node.func
            kind = func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else ""
            if kind in _BLOCK_CLASSES:
                call = _Call(
                    kind,
                    _text_arg(node, "id", None),
                    _text_arg(node, "name", 0),
                    node.lineno,
                    node.end_lineno or node.lineno,
                )
            elif kind == "PluginPage" or kind in _VARIABLE_CLASSES:
                call = _Call(kind, _text_arg(node, "id", 0), None, node.lineno, node.end_lineno or node.lineno)
            else:
                continue
            source.calls.append(call)
        source.calls.sort(key=lambda call: call.line)
        return source

    def at(self, line: int | None) -> str:
        """The prefix of a finding: "file:line: ", or "file: " when the line is not known."""
        return f"{self.filename}:{line}: " if line else f"{self.filename}: "

    def _block_call(self, block_id: str, plugin_id: str) -> _Call | None:
        short = block_id[len(plugin_id) + 1 :] if block_id.startswith(plugin_id + ".") else block_id
        short = short[len("config.") :] if short.startswith("config.") else short
        for call in self.calls:
            if call.kind in _BLOCK_CLASSES:
                given = call.id if call.id is not None else call.name
                if given is not None and normalised_id(given) == short:
                    return call
        return None

    def block_line(self, block_id: str, plugin_id: str) -> int | None:
        call = self._block_call(block_id, plugin_id)
        return call.line if call else None

    def page_line(self, page_id: str, plugin_id: str) -> int | None:
        short = page_id[len(plugin_id) + 1 :] if page_id.startswith(plugin_id + ".") else page_id
        return next(
            (
                c.line
                for c in self.calls
                if c.kind == "PluginPage" and c.id is not None and normalised_id(c.id) == short
            ),
            None,
        )

    def variable_line(self, variable_id: str, block_id: str, plugin_id: str) -> int | None:
        """The line that builds the variable: inside the block's own call if it is there, else the
        first call that builds a variable of that ID."""
        block = self._block_call(block_id, plugin_id)
        found = [c for c in self.calls if c.kind in _VARIABLE_CLASSES and c.id == variable_id]
        inside = [c for c in found if block is not None and block.line <= c.line <= block.end]
        chosen = inside or found
        return chosen[0].line if chosen else None


# -- declarations the host would trip on -------------------------------------------------


def _declared(block: Any) -> list[tuple[str, Any]]:
    """(role, variable) of every setting and input of ``block``."""
    from NimboAPI.plugins import InputBlock

    found = [("setting", variable) for variable in block._getVariables()]
    if not isinstance(block, InputBlock):
        for group_id, group in block._inputGroups.items():
            found += [
                (f"input ({group_id})" if len(block._inputGroups) > 1 else "input", variable)
                for variable in group.variables
            ]
    return found


def _value_problems(variable: Any, where: str) -> list[tuple[str, str]]:
    """(variable ID, message) for the default of ``variable`` (and of its members and columns) and
    its allowed values, judged by the same checker that ``--set`` uses."""
    from NimboAPI.plugins import VariableGroup, VariableList

    from .values import BlockValueError, check_value

    problems: list[tuple[str, str]] = []
    if isinstance(variable, VariableGroup):
        for member in variable.variables:
            problems += _value_problems(member, f"{where}.{member.id}")
        return problems
    if isinstance(variable, VariableList):
        for column in variable.prototypes:
            problems += _value_problems(column, f"{where} column '{column.id}'")
    allowed = variable.allowedValues
    if allowed and not isinstance(variable, VariableList) and type_name(variable) != "list":
        # Each choice against the type alone; a choice the type refuses can never be picked.
        plain = types.SimpleNamespace(type=variable.type, allowedValues=None)
        for choice in allowed:
            try:
                check_value(plain, choice, f"{where} allowed value {choice!r}")
            except BlockValueError as exc:
                problems.append((variable.id, str(exc)))
    try:
        check_value(variable, variable.defaultValue, f"{where} default")
    except BlockValueError as exc:
        problems.append((variable.id, str(exc)))
    except Exception as exc:  # a default of a kind the checker does not expect
        problems.append((variable.id, f"{where} default: {describe_exception(exc)}"))
    return problems


def default_problems(block: Any, source: PluginSource, plugin_id: str) -> list[str]:
    """Every default that the variable's own type or ``allowedValues`` refuses: the host would hand
    it to the action unchecked, while ``--set`` refuses the same value."""
    problems = []
    for role, variable in _declared(block):
        for variable_id, text in _value_problems(variable, f"block {block.id} {role} '{variable.id}'"):
            problems.append(source.at(source.variable_line(variable_id, block.id, plugin_id)) + text)
    return problems


def _module_blocks(module: Any) -> list[tuple[str, Any]]:
    """(name, block) for every block the module holds at its top level, in lists, tuples, sets
    and dictionary values too."""
    from NimboAPI.plugins import PluginBlock

    found = []
    for name, value in vars(module).items() if module is not None else ():
        items = (
            list(value.values())
            if isinstance(value, dict)
            else list(value)
            if isinstance(value, (list, tuple, set, frozenset))
            else [value]
        )
        found += [(name, item) for item in items if isinstance(item, PluginBlock)]
    return found


def unadded_blocks(module: Any, plugin: Any, source: PluginSource) -> list[str]:
    """Blocks the plugin file builds but never gives to the plugin: the host never shows them."""
    from NimboAPI.plugins import GhostBlock

    added = plugin.blocks + plugin._getConfigs()
    added_ids = {block.id for block in added}
    warnings, seen = [], set()
    for name, block in _module_blocks(module):
        # By ID: a copy of a block (as a test or a placed block makes) is the same declaration.
        if block.id in seen or isinstance(block, GhostBlock) or any(block is other for other in added):
            continue
        seen.add(block.id)
        if f"{plugin.id}.{block.id}" in added_ids or block.id in added_ids:
            continue  # added, and skipped as a duplicate: the kit's own warning says so
        line = source.block_line(block.id, plugin.id) or source.assignments.get(name)
        warnings.append(
            f"{source.at(line)}block {block.id!r} (held by {name}) is built but never added to the plugin "
            f"(plugin.addBlock or plugin.addConfig); the host will not show it"
        )
    return warnings


def rewritten_ids(source: PluginSource, plugin_id: str) -> list[str]:
    """IDs written in the plugin file that the kit stores differently."""
    warnings = []
    for call in source.calls:
        if call.id is None or (call.kind not in _BLOCK_CLASSES and call.kind != "PluginPage"):
            continue
        stored = normalised_id(call.id)
        if stored != call.id:
            full = f"{plugin_id}.config.{stored}" if call.kind == "PluginConfig" else f"{plugin_id}.{stored}"
            warnings.append(
                f"{source.at(call.line)}{call.kind} id {call.id!r} becomes '{full}' "
                f"(the kit keeps lower-case letters, digits and '_')"
            )
    return warnings


def viewer_warnings(path: str, source: PluginSource) -> list[str]:
    """Viewer calls whose written-out values the viewer cannot draw (colours, representations,
    selection kinds); what only a run shows is reported by ``nimbo-dev run``."""
    from .viewer import source_warnings

    return [source.at(line) + text for line, text in source_warnings(path)]


def page_problems(page: Any, directory: str) -> tuple[list[str], list[str]]:
    """(problems, warnings) of a page's HTML file."""
    pages = os.path.join(directory, "Pages")
    html = os.path.join(pages, page.html)
    relative = f"Pages/{page.html}"
    if not page.html:
        return [f"page {page.id}: names no HTML file"], []
    if os.path.commonpath([os.path.abspath(html), os.path.abspath(pages)]) != os.path.abspath(pages):
        return [f"page {page.id}: its HTML file {relative} lies outside the Pages folder"], []
    try:
        info = os.stat(html)
    except OSError:
        return [f"page {page.id}: its HTML file {relative} does not exist"], []
    if not stat.S_ISREG(info.st_mode):
        return [f"page {page.id}: its HTML file {relative} is not a regular file"], []
    try:
        with open(html, "rb") as handle:
            head = handle.read(65536)
    except OSError as exc:
        return [f"page {page.id}: its HTML file {relative} cannot be read: {describe_exception(exc)}"], []
    if not re.search(rb"<\s*[!A-Za-z]", head):
        return [], [f"page {page.id}: {relative} holds no HTML markup"]
    return [], []


def preset_flow_names(directory: str) -> list[str]:
    """The names of the ".flow" entries of the plugin's Flows/ folder, sorted; none without it."""
    try:
        return sorted(name for name in os.listdir(os.path.join(directory, "Flows")) if name.endswith(".flow"))
    except OSError:
        return []


def irregular_flow_files(directory: str) -> list[str]:
    """Entries of Flows/ that the host takes for preset flows but that are no regular files: reading
    a FIFO waits for a writer that never comes, so the preset flows are not read at all then."""
    folder = os.path.join(directory, "Flows")
    found = []
    for name in preset_flow_names(directory):
        try:
            regular = stat.S_ISREG(os.stat(os.path.join(folder, name)).st_mode)
        except OSError:
            regular = True  # a dangling link: the host's reading reports it
        if not regular:
            found.append(
                f"Flows/{name}: not a regular file; the host would wait on it or fail when listing the preset flows"
            )
    return found


# -- in a child process ------------------------------------------------------------------


def run_check(directory: str, flow: str | None = None, timeout: float = IMPORT_TIMEOUT) -> Report:
    """:func:`check_plugin` in a child process, so that a plugin file that ends the interpreter
    or never finishes importing is a finding instead of the end of ``check``.

    The child writes "imported" once the plugin file is loaded, then the report as JSON.
    """
    with tempfile.TemporaryDirectory(prefix="nimbo-check-") as scratch:
        result = os.path.join(scratch, "report")
        command = [sys.executable, "-m", "NimboAPI.devhost.check", result, os.path.abspath(directory)]
        if flow is not None:
            command.append(flow)
        # A session of its own: a plugin that starts processes while importing leaves none behind.
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True)
        timed_out = False
        try:
            child.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            if child.poll() is None:
                _kill_group(child)
        try:
            with open(result, encoding="utf-8") as handle:
                marks = handle.read().splitlines()
        except OSError:
            marks = []
    if len(marks) >= 2:
        return Report(**json.loads(marks[1]))
    report = Report(lines=[f"Plugin folder {os.path.abspath(directory)}: could not be loaded."])
    status = child.returncode
    stage = "importing" if not marks else "being checked"
    if timed_out:
        text = (
            f"did not finish importing within {timeout:g} s"
            if not marks
            else f"the check did not finish within {timeout:g} s after the import"
        )
    elif status is not None and status < 0:
        text = f"plugin file was killed by signal {-status} while {stage}"
    else:
        text = (
            f"plugin file exited at import (status {status})"
            if not marks
            else f"plugin code exited while being checked (status {status})"
        )
    report.problems.append(f"{plugin_file_name(directory)}: {text}")
    return report


def _kill_group(child: subprocess.Popen[bytes]) -> None:
    import signal

    try:
        os.killpg(child.pid, signal.SIGKILL)
    except (AttributeError, OSError):  # no process groups here, or the group is gone
        child.kill()
    child.wait()


def _child(result: str, directory: str, flow: str | None) -> None:
    loaded = load_plugin_dir(directory)
    with open(result, "w", encoding="utf-8") as handle:
        handle.write("imported\n")
        handle.flush()
        try:
            report = check_loaded(loaded, flow)
        except Exception as exc:  # plugin code runs here too (properties, the host's flow reading)
            report = Report(
                lines=[f"Plugin folder {loaded.directory}: the check stopped half-way."],
                problems=[f"the check stopped: {describe_exception(exc)}"],
            )
        handle.write(json.dumps(asdict(report)) + "\n")
    sys.stdout.flush()
    sys.stderr.flush()
    # Straight out: the plugin's exit handlers and threads must not turn a finished check into a hang.
    os._exit(0)


# -- saved flows -------------------------------------------------------------------------


def check_flow(plugin: Any, path: str) -> list[str]:
    """Every problem of the flow file ``path`` for ``plugin``'s blocks, one line each: saved
    entries that no longer fit the declared blocks, and every value or job record that running
    a block from the flow would refuse."""
    from .host.FlowManager import FlowFileError, read_json
    from .runner import BlockRunError, flow_entries
    from .values import check_flow_entries

    try:
        entries = flow_entries(read_json(path), path)
    except FlowFileError as exc:
        return [f"flow {path}: {exc}"]
    except BlockRunError as exc:
        return [f"flow {path}: cannot be read: {describe_exception(exc)}"]
    return check_flow_entries(plugin, entries)


def _preset_flow_problems(plugin: Any, directory: str) -> list[str]:
    """The problems of the preset flows in the plugin's Flows/ folder; files that cannot be read
    are reported where the flows are listed, so they are skipped here."""
    from .host.FlowManager import FlowFileError, read_json
    from .runner import BlockRunError, flow_entries
    from .values import check_flow_entries

    folder = os.path.join(directory, "Flows")
    problems = []
    for name in preset_flow_names(directory):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        try:
            entries = flow_entries(read_json(path), path)
        except (FlowFileError, BlockRunError):
            continue
        problems += check_flow_entries(plugin, entries, source=f"Flows/{name}")
    return problems


__all__ = [
    "PLATFORMS",
    "LoadedPlugin",
    "Report",
    "check_flow",
    "check_loaded",
    "check_plugin",
    "describe_block",
    "meta_field_problems",
    "run_check",
]


if __name__ == "__main__":
    _child(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
