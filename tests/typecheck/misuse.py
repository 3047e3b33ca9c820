"""Mistakes a plugin author can make; mypy must report each marked line.

Each ``# E:`` comment holds the exact message that ``mypy --strict`` has to
print for its line; no other line may get an error.
"""

from __future__ import annotations

from NimboAPI.molstar import MolecularSelection, MolstarAPI, MolstarThemeOptions
from NimboAPI.plugins import (
    GhostBlock,
    InputBlock,
    Plugin,
    PluginBlock,
    PluginPage,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    UniqueVariableIDException,
    VariableGroup,
    VariableTypes,
)

name = PluginVariable("name", "Name", "A name", VariableTypes.STRING)

PluginVariable(1, "Count", "A count", VariableTypes.INTEGER)  # E: Argument 1 to "PluginVariable" has incompatible type "int"; expected "str"  [arg-type]
PluginVariable("count", "Count", "A count", VariableTypes.INTEGER, allowedValues=(1, 2))  # E: Argument "allowedValues" to "PluginVariable" has incompatible type "tuple[int, int]"; expected "list[Any] | None"  [arg-type]
VariableTypes.STRNG  # E: "type[VariableTypes]" has no attribute "STRNG"  [attr-defined]
VariableGroup("g", "G", "A group", name)  # E: Argument 4 to "VariableGroup" has incompatible type "PluginVariable"; expected "list[PluginVariable]"  [arg-type]

block = PluginBlock("Block", "A block", id=5)  # E: Argument "id" to "PluginBlock" has incompatible type "int"; expected "str | None"  [arg-type]
PluginBlock("Block", "A block", variables=None)  # E: Argument "variables" to "PluginBlock" has incompatible type "None"; expected "list[PluginVariable]"  [arg-type]
block.setOutput(3, "value")  # E: Argument 1 to "setOutput" of "PluginBlock" has incompatible type "int"; expected "str"  [arg-type]
block.variables = {}  # E: Property "variables" defined in "PluginBlock" is read-only  [misc]
GhostBlock("ghost", "Ghost")  # E: Too many arguments for "GhostBlock"  [call-arg]
InputBlock("Input", "One value", [name])  # E: Argument 3 to "InputBlock" has incompatible type "list[PluginVariable]"; expected "PluginVariable"  [arg-type]
UniqueVariableIDException("Not unique", 7)  # E: Argument 2 to "UniqueVariableIDException" has incompatible type "int"; expected "str"  [arg-type]
PluginPage("page", "Page", "A page", "page.html").endpoints.append("/list")  # E: Argument 1 to "append" of "list" has incompatible type "str"; expected "PluginEndpoint"  [arg-type]

remote = block.remote
remote.command("ls", env={"OMP_NUM_THREADS": 4})  # E: Dict entry 0 has incompatible type "str": "int"; expected "str": "str"  [dict-item]
remote.command("ls", timeout="10")  # E: Argument "timeout" to "command" of "PluginRemote" has incompatible type "str"; expected "int | None"  [arg-type]
path: str = remote.sendData("a.txt", "~/a.txt")  # E: Incompatible types in assignment (expression has type "str | None", variable has type "str")  [assignment]
remote.submitJob(("a.sh", "b.sh"))  # E: Value of type variable "T" of "submitJob" of "PluginRemote" cannot be "tuple[str, str]"  [type-var]
job_ids: list[str] = remote.submitJob("a.sh")  # E: Argument 1 to "submitJob" of "PluginRemote" has incompatible type "str"; expected "list[str]"  [arg-type]
SlurmBlock("Slurm", "A Slurm block", print)  # E: Missing positional argument "finalAction" in call to "SlurmBlock"  [call-arg]
SlurmJob.parseScontrolToSlurmJob(b"JobId=1 JobState=RUNNING")  # E: Argument 1 to "parseScontrolToSlurmJob" of "SlurmJob" has incompatible type "bytes"; expected "str"  [arg-type]
remote.workDir = "/tmp"  # E: Property "workDir" defined in "PluginRemote" is read-only  [misc]

viewer = MolstarAPI()
viewer.focusResidue("12")  # E: Argument 1 to "focusResidue" of "MolstarAPI" has incompatible type "str"; expected "int"  [arg-type]
viewer.addSphere([0.0, 0.0, 0.0], radius="big")  # E: Argument "radius" to "addSphere" of "MolstarAPI" has incompatible type "str"; expected "float"  [arg-type]
viewer.addMolecule("ligand.pdb", theme={"representation": "cartoon"})  # E: Argument "theme" to "addMolecule" of "MolstarAPI" has incompatible type "dict[str, str]"; expected "MolstarThemeOptions | None"  [arg-type]
viewer.addComponent("receptor", "pocket", {"chain": "A"})  # E: Argument 3 to "addComponent" of "MolstarAPI" has incompatible type "dict[str, str]"; expected "MolecularSelection"  [arg-type]
MolecularSelection(secondary_structure="spiral")  # E: Argument "secondary_structure" to "MolecularSelection" has incompatible type "Literal['spiral']"; expected "Literal['helix', 'sheet', 'coil'] | None"  [arg-type]
MolecularSelection(residue="twelve")  # E: Argument "residue" to "MolecularSelection" has incompatible type "str"; expected "int | None"  [arg-type]
MolstarThemeOptions(colour="red")  # E: Unexpected keyword argument "colour" for "MolstarThemeOptions"; did you mean "color"?  [call-arg]
viewer.setBackgroundColor(0x0000FF)  # E: Argument 1 to "setBackgroundColor" of "MolstarAPI" has incompatible type "int"; expected "str"  [arg-type]

plugin = Plugin(id=3)  # E: Argument "id" to "Plugin" has incompatible type "int"; expected "str | None"  [arg-type]
plugin.blocks = []  # E: Property "blocks" defined in "Plugin" is read-only  [misc]
plugin._saveConfig("config.json", [("threads", 4)])  # E: Argument 2 to "_saveConfig" of "Plugin" has incompatible type "list[tuple[str, int]]"; expected "dict[str, Any]"  [arg-type]
plugin.addPage("results.html")  # E: Argument 1 to "addPage" of "Plugin" has incompatible type "str"; expected "PluginPage"  [arg-type]
