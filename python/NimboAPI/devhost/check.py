"""``nimbo-dev check``: what the host sees of a plugin folder, and every problem in it.

The report lists the plugin's identity, its blocks (settings, inputs by group, outputs), pages
(and whether their HTML exists), configuration blocks and preset flows. Problems are the
loader's (``plugin.meta``, the plugin file, warnings logged while loading) plus what the host
would stumble on later: a page whose HTML file is missing, a block that has nothing to run.
With a flow file, every saved entry that no longer fits the declared block is a problem too:
the host would drop those values without a word when it opens the flow.
"""

from __future__ import annotations

import logging
import os
from dataclasses import dataclass, field
from typing import Any

from .loader import LoadedPlugin, capture_logs, describe_exception, load_plugin_dir
from .values import type_name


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

    if flow is not None:
        report.problems += check_flow(plugin, flow)
    return report


# -- saved flows -------------------------------------------------------------------------


def _entry_problems(where: str, declared: dict, saved: list) -> list[str]:
    """Saved variable entries against the declared variables of the same role."""
    from NimboAPI.plugins import VariableGroup, VariableList

    problems = []
    for position, item in enumerate(saved, start=1):
        if not isinstance(item, dict) or "id" not in item:
            problems.append(f"{where}: entry {position} has no 'id'")
            continue
        variable = declared.get(item["id"])
        if variable is None:
            problems.append(f"{where}: unknown variable '{item['id']}' (declared: {', '.join(declared) or 'none'}); "
                            f"its saved value {item.get('value')!r} would be dropped")
            continue
        saved_type, declared_type = item.get("type"), type_name(variable)
        if saved_type is not None and saved_type != declared_type:
            problems.append(f"{where}: variable '{item['id']}' was saved as type '{saved_type}', "
                            f"the block now declares '{declared_type}'")
            continue
        if isinstance(variable, VariableGroup) and isinstance(item.get("variables"), list):
            members = {member.id: member for member in variable.variables}
            problems += _entry_problems(f"{where}: group '{item['id']}'", members, item["variables"])
        if isinstance(variable, VariableList):
            columns = {column.id for column in variable.prototypes}
            rows = item.get("value")
            for number, row in enumerate(rows if isinstance(rows, list) else [], start=1):
                gone = [key for key in row if key not in columns] if isinstance(row, dict) else []
                if gone:
                    problems.append(f"{where}: list '{item['id']}' row {number} has column(s) "
                                    f"{', '.join(map(repr, gone))} that the list no longer declares "
                                    f"(columns: {', '.join(sorted(columns)) or 'none'})")
    return problems


def check_flow(plugin: Any, path: str) -> list[str]:
    """Every saved entry in the flow file ``path`` that no longer fits ``plugin``'s blocks."""
    from .runner import BlockRunError, read_flow_entries

    try:
        entries = read_flow_entries(path)
    except (OSError, ValueError, BlockRunError) as exc:
        return [f"flow {path}: cannot be read: {describe_exception(exc)}"]
    blocks = {block.id: block for block in plugin.blocks}
    prefix = plugin.id + "."
    problems = []
    for position, entry in enumerate(entries, start=1):
        block_id = entry.get("id")
        where = f"flow entry {position} ({block_id})"
        if not isinstance(block_id, str) or not block_id.startswith(prefix):
            continue  # another plugin's block
        block = blocks.get(block_id)
        if block is None:
            problems.append(f"{where}: the plugin declares no such block; the host would open it as a ghost block")
            continue
        variables = {v.id: v for v in block._getVariables()}
        problems += _entry_problems(f"{where} setting", variables, entry.get("variables") or [])
        outputs = {v.id: v for v in block._outputs}
        problems += _entry_problems(f"{where} output", outputs, entry.get("outputs") or [])
        group = entry.get("selectedInputGroup")
        if block._inputGroups and group is not None and group not in block._inputGroups:
            problems.append(f"{where}: selected input group '{group}' no longer exists "
                            f"(groups: {', '.join(block._inputGroups)})")
    return problems


__all__ = ["Report", "check_plugin", "check_flow", "describe_block", "LoadedPlugin"]
