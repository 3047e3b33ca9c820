"""A docking plugin written the way a plugin author writes one.

The stub tests run ``mypy --strict`` over this file and expect no error, so it
uses the kit the way real plugins do: variables of every kind, input groups, a
list, a page with an endpoint, an action that works through the block's remote,
viewer actions, and the Plugin that holds it all (its plugin.meta is beside
this file).

It is the type checker's view of a plugin; the plugin to run, check and test with
``nimbo-dev`` is examples/structure_toolbox/, which uses the same parts of the kit on real
PDB files.
"""

from __future__ import annotations

import os
from typing import Any

from NimboAPI.molstar import (
    ColorTheme,
    MolecularSelection,
    MolRepresentations,
    MolstarAPI,
    MolstarThemeOptions,
    SelectionLanguage,
    SizeTheme,
)
from NimboAPI.plugins import (
    BlockNotFoundError,
    CustomVariable,
    InputBlock,
    NoteBlock,
    OutputIDNotFound,
    Plugin,
    PluginBlock,
    PluginBlockTypes,
    PluginConfig,
    PluginEndpoint,
    PluginPage,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    Status,
    UniqueVariableIDException,
    VariableGroup,
    VariableList,
    VariableTypes,
)

# -- variables -------------------------------------------------------------

receptor = PluginVariable(
    id="receptor",
    name="Receptor",
    description="Protein structure to dock into",
    type=VariableTypes.FILE,
    required=True,
)
ligand = PluginVariable("ligand", "Ligand", "Ligand as SMILES", VariableTypes.SMILES, placeholder="CCO")
exhaustiveness = PluginVariable(
    "exhaustiveness", "Exhaustiveness", "Search effort", VariableTypes.INTEGER, 8, category="Search"
)
scoring = PluginVariable(
    "scoring", "Scoring", "Scoring function", VariableTypes.STRING_LIST, allowedValues=["vina", "vinardo"]
)
# A plain value string is accepted wherever a member is.
seed = PluginVariable("seed", "Seed", "Random seed", "integer", 42, disabled=True)

box = VariableGroup(
    "box",
    "Search box",
    "Centre and size of the search box",
    variables=[
        PluginVariable("center", "Center", "Box centre [x, y, z]", VariableTypes.NUMBER_RANGE),
        PluginVariable("size", "Size", "Box edge lengths", VariableTypes.NUMBER_RANGE),
    ],
    required=True,
)
from_file = VariableGroup("from_file", "From file", "Ligands read from a file", [ligand])

constraints = VariableList(
    "constraints",
    "Constraints",
    "Distance constraints, one per row",
    prototypes=[
        PluginVariable("atom", "Atom", "Receptor atom", VariableTypes.ATOM),
        PluginVariable("distance", "Distance", "Maximum distance", VariableTypes.FLOAT, 4.0),
    ],
    defaultValue=[{"atom": None, "distance": 4.0}],
)

poses = PluginVariable("poses", "Poses", "Docked poses", VariableTypes.FILE)
scores = VariableList(
    "scores", "Scores", "One row per pose", [PluginVariable("score", "Score", "kcal/mol", VariableTypes.FLOAT)]
)

# -- pages -------------------------------------------------------------------


def list_results() -> dict[str, list[str]]:
    return {"results": sorted(os.listdir("."))}


results_page = PluginPage("results", "Docking results", "Browse earlier runs", "results.html", hidden=False)
results_page.addEndpoint(PluginEndpoint("/list", ["GET"], list_results))
picker_page = PluginPage("picker", "Residue picker", "Pick residues in 3D", "picker.html", hidden=True)

residues = CustomVariable(
    "residues", "Residues", "Residues that line the pocket", VariableTypes.CUSTOM, picker_page, defaultValue=[]
)
residues.buttonTitle = "Pick residues"
remote_picker = CustomVariable("picked", "Picked", "Picked atoms", VariableTypes.OBJECT, "docking.picker")

# -- actions -----------------------------------------------------------------


def dock(block: PluginBlock) -> None:
    receptor_path: str = block.inputs["receptor"]
    box_settings: dict[str, Any] = block.variables["box"]
    remote = block.remote
    work = os.path.join(remote.workDir, os.path.basename(block.unique_block_dir_remote))
    remote.command("mkdir -p " + work)
    with remote.cd(work):
        uploaded = remote.sendData(receptor_path, "~/docking/receptor.pdb")
        if uploaded is None:
            raise RuntimeError("upload failed")
        log = remote.command(
            "vina --receptor " + uploaded + " --center " + " ".join(map(str, box_settings["center"])),
            timeout=3600,
            mergeStdErr=False,
            env={"OMP_NUM_THREADS": "4"},
        )
    local = remote.getData("~/docking/poses.pdbqt", block.unique_block_dir_local)
    if local is None:
        raise RuntimeError("download failed")
    block.extraData["log"] = log.splitlines()[-20:]
    block.setOutput("poses", local)
    block.setOutput("scores", [{"score": -7.1}, {"score": -6.4}])
    if not remote.isLocal:
        block.blockLogs += "ran on " + remote.name + " (" + remote.host + ")\n"

    viewer = MolstarAPI()
    viewer.addMolecule(receptor_path, label="receptor")
    viewer.addMolecule(
        local,
        theme=MolstarThemeOptions(
            representation=MolRepresentations.BALL_AND_STICK,
            color=ColorTheme.element_symbol,
            size=SizeTheme.uniform,
            sizeParams={"value": 0.5},
        ),
    )
    pocket = MolecularSelection(
        chain="A", residue_range={"start": 10, "end": 40}, secondary_structure="helix", type="protein"
    )
    viewer.addComponent("receptor", "pocket", pocket, MolstarThemeOptions(color="hydrophobicity"))
    viewer.addComponent(
        "receptor", "near", MolecularSelection(script="within 5 of resname LIG", language=SelectionLanguage.VMD)
    )
    viewer.focusResidue(25, structureLabel="receptor", chain="A", nearRadius=8)
    viewer.addSphere([1.0, 2.5, -3.0], 4.5, color="FF0000", opacity=0.4)
    viewer.addBox([0.0, 0.0, 0.0], sides=[20.0, 20.0, 20.0], lineSize=0.5)
    viewer.loadTrajectory("md/topology.pdb", "md/trajectory.xtc")
    viewer.setBackgroundColor("#FFFFFF")
    viewer.setSpin(0.0)
    viewer.reset()


def parse_smiles(block: InputBlock) -> None:
    block.setOutput("molecule", str(block.inputs["smiles"]).strip())


def submit_docking(block: SlurmBlock) -> None:
    remote = block.remote
    job_id: str = remote.submitJob(
        "/scratch/docking/dock.sh", arguments=["--partition=short", "--time=01:00:00"], env={"OMP_NUM_THREADS": "4"}
    )
    with remote.cd("/scratch/docking"):
        more: list[str] = remote.submitJob(["rescore.sh", "cluster.sh"], changeDir=False)
    block.extraData["jobs"] = [job_id, *more]


def collect_docking(block: SlurmBlock) -> None:
    failed = [job for job in block.jobs if job.state in Status.FAILED_STATUSES()]
    for job in failed:
        block.blockLogs += f"{job.job_id} {job.state}: {job.stderr_content or ''}\n"
    finished = [job.end_time.isoformat() for job in block.jobs if job.completed and job.end_time]
    block.setOutput("poses", block.jobs[0].stdout_path if block.jobs else None)
    block.extraData["finished"] = finished


def still_waiting(block: SlurmBlock) -> bool:
    # What the host polls; it refreshes the jobs through the block's remote.
    if block.status is Status.IDLE:
        return False
    waiting = block.isWaitingForJob
    if not waiting and block.status == Status.FAILED and block.failOnSlurmError:
        block.cancelAllJobs()
    return waiting


# -- blocks ------------------------------------------------------------------

docking = PluginBlock(
    "Docking",
    "Docks a ligand into a receptor",
    action=dock,
    variables=[exhaustiveness, scoring, seed, box, constraints, residues],
    inputGroups=[
        VariableGroup("default", "Receptor and SMILES", "Dock one SMILES", [receptor, ligand.copy()]),
        from_file,
    ],
    outputs=[poses, scores],
    blockType=PluginBlockTypes.ACTION,
    id="docking",
    externalURL="https://example.org/docking",
    category="Docking",
    color="#3366FF",
)
smiles_input = InputBlock(
    "SMILES",
    "A ligand as SMILES",
    variable=PluginVariable("smiles", "SMILES", "Ligand", VariableTypes.SMILES),
    output=PluginVariable("molecule", "Molecule", "Cleaned SMILES", VariableTypes.STRING),
    action=parse_smiles,
)
note = NoteBlock("About", "How to use these blocks")
note.contents = "Connect the SMILES block to the docking block."
settings = PluginConfig(
    "Settings", "Paths of the docking tools", variables=[PluginVariable("vina", "Vina", "Path", VariableTypes.FILE)]
)

slurm_docking = SlurmBlock(
    "Docking on the cluster",
    "Docks a ligand as a Slurm job",
    submit_docking,
    collect_docking,
    variables=[exhaustiveness.copy()],
    outputs=[poses.copy()],
    id="slurm_docking",
    failOnSlurmError=False,
)

# What the host does with a declared block before it runs it (the run itself
# needs a remote machine, which the host assigns).
placed = docking.copy()
placed._cleanRun(cleanDirty=True)
encoded: dict[str, Any] = placed._minimalEncode()
settings_values: dict[str, Any] = settings.variables

# A Slurm block restored from a saved flow keeps waiting for its jobs.
queued = slurm_docking.copy()
stored_job = SlurmJob(JobId="12", JobState=Status.RUNNING, StartTime="2024-05-01T10:20:30").toDict()
queued._parseInternalVariables({"status": "RUNNING", "jobs": [stored_job]})
slurm_encoded: dict[str, Any] = queued._minimalEncode()
first_job: SlurmJob = SlurmJob.parseScontrolToSlurmJob("JobId=12 JobName=dock JobState=PENDING")
running_states: list[Status] = Status.RUNNING_STATUSES()

type_names = [variable_type.value for variable_type in VariableTypes.getTypes()]
minimal_receptor = receptor.toDict(minimal=True)
page_path = results_page._toDict()["path"]

try:
    VariableGroup("dup", "Dup", "Two with one ID", [ligand, ligand])
except UniqueVariableIDException as error:
    duplicate_id = error.variableId
except (OutputIDNotFound, BlockNotFoundError):
    raise

# -- the plugin ----------------------------------------------------------------
# Added last: adding prefixes the IDs with the plugin ID.

plugin = Plugin()
for declared in (docking, smiles_input, note):
    plugin.addBlock(declared)
plugin.addPage(results_page)
plugin.addConfig(settings)
listed: list[dict[str, Any]] = [declared._toDict() for declared in plugin.blocks]
configuration: dict[str, Any] = plugin.config
preset_flows: list[dict[str, Any]] = plugin._flows
plugin_name: str = plugin.pluginMeta.name
