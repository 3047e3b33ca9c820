"""``nimbo-dev check``: what the host sees of a plugin folder, and every problem in it.

The report lists the plugin's identity, its blocks (settings, inputs by group, outputs), pages
(and whether their HTML exists), configuration blocks and preset flows. Problems are the
loader's (``plugin.meta``, the plugin file, warnings logged while loading) plus what the host
would stumble on later: a page whose HTML file is missing, a block that has nothing to run.
With a flow file, and for each preset flow in Flows/, every saved entry that no longer fits the
declared block is a problem too (the host would drop those values without a word when it opens
the flow), and so is every value or job record that running a block from it would refuse.
"""

from __future__ import annotations

import logging
import os
from dataclasses import dataclass, field
from typing import Any

from .loader import LoadedPlugin, capture_logs, describe_exception, load_plugin_dir
from .values import check_flow_entries, type_name


@dataclass
class Report:
    lines: list[str] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)

    def text(self) -> str:
        out = list(self.lines)
        if self.problems:
            out.append(f"Problems ({len(self.problems)}):")
            out += [f"  - {problem}" for problem in self.problems]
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


def _variables(variables: list) -> str:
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


def _block_problems(block: Any) -> list[str]:
    from NimboAPI.plugins import InputBlock, NoteBlock, SlurmBlock

    if isinstance(block, (InputBlock, NoteBlock)):
        return []
    if isinstance(block, SlurmBlock):
        problems = []
        if block.initalAction is None:
            problems.append(f"block {block.id}: no initial action (nothing submits its jobs)")
        if block.finalAction is None:
            problems.append(f"block {block.id}: no final action (nothing collects its jobs' results)")
        return problems
    if block.action is None:
        return [f"block {block.id}: no action; running it only prints a warning"]
    return []


def check_plugin(directory: str, flow: str | None = None) -> Report:
    """The report of ``nimbo-dev check`` for a plugin folder (and a flow file)."""
    loaded = load_plugin_dir(directory)
    report = Report(problems=list(loaded.problems))
    if loaded.plugin is None:
        report.lines.append(f"Plugin folder {loaded.directory}: could not be loaded.")
        return report
    plugin = loaded.plugin
    meta = plugin.pluginMeta
    report.lines.append(f"Plugin {plugin.id}: {meta.name!r} version {meta.version} by {meta.author}")
    report.lines.append(f"  folder {loaded.directory}, file {plugin._filename}, "
                        f"logo {'yes' if plugin.logo else 'no'}, platforms {', '.join(meta.platforms or [])}")

    report.lines.append(f"Blocks ({len(plugin.blocks)}):")
    for block in plugin.blocks:
        report.lines += describe_block(block)
        report.problems += _block_problems(block)

    report.lines.append(f"Pages ({len(plugin.pages)}):")
    for page in plugin.pages:
        html = os.path.join(loaded.directory, "Pages", page.html)
        exists = os.path.isfile(html)
        endpoints = ", ".join(f"{'/'.join(e.methods)} {e.url}" for e in page.endpoints) or "no endpoints"
        report.lines.append(f"  {page.id}  {page.name!r}  Pages/{page.html} "
                            f"({'found' if exists else 'MISSING'}); {endpoints}")
        if not exists:
            report.problems.append(f"page {page.id}: its HTML file Pages/{page.html} does not exist")

    configs = plugin._getConfigs()
    report.lines.append(f"Configuration blocks ({len(configs)}):")
    for config in configs:
        report.lines.append(f"  {config.id}  {config.name!r}: {_variables(config._getVariables())}")

    with capture_logs() as logs:
        try:
            flows = plugin._flows
        except Exception as exc:
            flows = []
            report.problems.append("preset flows cannot be listed: " + describe_exception(exc))
    report.lines.append(f"Preset flows ({len(flows)}):")
    for properties in flows:
        report.lines.append(f"  {properties.get('name')}  ({os.path.basename(str(properties.get('path')))}, "
                            f"{properties.get('blocks')} blocks)")
    report.problems += [record.getMessage() for record in logs.records if record.levelno >= logging.ERROR]
    report.problems += _preset_flow_problems(plugin, loaded.directory)

    if flow is not None:
        problems = check_flow(plugin, flow)
        report.problems += problems
        report.lines.append(f"Flow {flow}: " + (f"{len(problems)} problem(s)" if problems else
                                                 "every entry fits the plugin's blocks"))
    return report


# -- saved flows -------------------------------------------------------------------------


def check_flow(plugin: Any, path: str) -> list[str]:
    """Every problem of the flow file ``path`` for ``plugin``'s blocks, one line each: saved
    entries that no longer fit the declared blocks, and every value or job record that running
    a block from the flow would refuse."""
    from .host.FlowManager import FlowFileError, read_json
    from .runner import BlockRunError, flow_entries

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

    folder = os.path.join(directory, "Flows")
    try:
        names = sorted(name for name in os.listdir(folder) if name.endswith(".flow"))
    except OSError:
        return []
    problems = []
    for name in names:
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        try:
            entries = flow_entries(read_json(path), path)
        except (FlowFileError, BlockRunError):
            continue
        problems += check_flow_entries(plugin, entries, source=f"Flows/{name}")
    return problems


__all__ = ["Report", "check_plugin", "check_flow", "describe_block", "LoadedPlugin"]
