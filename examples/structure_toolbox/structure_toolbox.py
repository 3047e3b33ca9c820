"""Structure toolbox: look into PDB files on the machine a block runs on.

Blocks: pick a structure file; summarise it (chains, residues, atoms, hetero groups) and show
it in the viewer with its ligand boxed; extract one chain; summarise every chain as one Slurm
job each (a job array) and gather the results. Also a configuration block (which residue
names are water, the margin of the ligand box), a page with an endpoint, a preset flow and a
custom block definition (custom_blocks/water_count.json) as users write them in the editor.

Every look into a file is a shell command on ``block.remote`` (awk reads the fixed columns of
the PDB format), so the blocks work the same on this machine, over SSH or on a cluster's
submit host.
"""

from __future__ import annotations

import json
import os
import shlex
from typing import Any

from NimboAPI.molstar import MolecularSelection, MolRepresentations, MolstarAPI, MolstarThemeOptions
from NimboAPI.plugins import (
    CustomBlockParser,
    InputBlock,
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginEndpoint,
    PluginPage,
    PluginVariable,
    SlurmBlock,
    VariableList,
    VariableTypes,
)

HERE = os.path.dirname(os.path.abspath(__file__))

plugin = Plugin()

# -- reading PDB files on the block's machine --------------------------------------------

# One pass over ATOM/HETATM records: atom count, residues per chain in order of appearance,
# hetero groups (name, chain, residue number). Columns as the PDB format fixes them.
SUMMARY_AWK = r"""
/^(ATOM  |HETATM)/ {
    atoms++; chain = substr($0, 22, 1); resid = chain ":" substr($0, 23, 5)
    if (!(chain in seen)) { seen[chain] = 1; order[++nchains] = chain }
    if (!(resid in residues)) { residues[resid] = 1; if (substr($0, 1, 6) == "ATOM  ") count[chain]++ }
    if (substr($0, 1, 6) == "HETATM") {
        group = substr($0, 18, 3) " " chain " " (substr($0, 23, 4) + 0)
        if (!(group in hets)) { hets[group] = 1; het[++nhets] = group }
    }
}
END {
    print "atoms", atoms + 0
    for (i = 1; i <= nchains; i++) print "chain", order[i], count[order[i]] + 0
    for (i = 1; i <= nhets; i++) print "het", het[i]
}
"""

# Bounding box of one residue: min and max of x, y, z over its atoms.
BOUNDS_AWK = r"""
/^(ATOM  |HETATM)/ && substr($0, 18, 3) == name && substr($0, 22, 1) == chain && substr($0, 23, 4) + 0 == resi {
    x = substr($0, 31, 8) + 0; y = substr($0, 39, 8) + 0; z = substr($0, 47, 8) + 0
    if (!n++) { x0 = x1 = x; y0 = y1 = y; z0 = z1 = z }
    if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y
    if (z < z0) z0 = z; if (z > z1) z1 = z
}
END { if (n) print x0, y0, z0, x1, y1, z1 }
"""


def awk(block: PluginBlock, program: str, path: str, **values: Any) -> str:
    assigned = " ".join(f"-v {key}={shlex.quote(str(value))}" for key, value in values.items())
    return str(block.remote.command(f"awk {assigned} {shlex.quote(program)} {shlex.quote(path)}", mergeStdErr=False))


def parse_summary(text: str, water: set[str]) -> dict[str, Any]:
    summary: dict[str, Any] = {"atoms": 0, "chains": {}, "hetero_groups": [], "waters": 0}
    for line in text.splitlines():
        kind, *rest = line.split()
        if kind == "atoms":
            summary["atoms"] = int(rest[0])
        elif kind == "chain":
            summary["chains"][rest[0]] = int(rest[1])
        elif kind == "het" and rest[0] in water:
            summary["waters"] += 1
        elif kind == "het":
            summary["hetero_groups"].append({"name": rest[0], "chain": rest[1], "residue": int(rest[2])})
    return summary


def on_remote(block: PluginBlock, local_path: str) -> str:
    """The structure's path in the block's folder on its machine (sent there first)."""
    target = os.path.join(block.unique_block_dir_remote, os.path.basename(local_path))
    block.remote.command("mkdir -p " + shlex.quote(block.unique_block_dir_remote))
    sent = block.remote.sendData(local_path, target)
    return sent or target


def water_names(block: PluginBlock) -> set[str]:
    config: dict[str, Any] = getattr(block, "config", None) or {}
    return {name.strip().upper() for name in str(config.get("water_names", "HOH")).split(",") if name.strip()}


# -- blocks ----------------------------------------------------------------------------------

structure_file = InputBlock(
    "Structure file",
    "A PDB file to work on",
    variable=PluginVariable("structure", "Structure", "A PDB file", VariableTypes.FILE, required=True),
    id="structure_file",
    category="Structures",
)


def summarise(block: PluginBlock) -> None:
    local = os.path.abspath(block.inputs["structure"])
    path = on_remote(block, local)
    summary = parse_summary(awk(block, SUMMARY_AWK, path), water_names(block))
    wanted = block.variables["ligand"].strip().upper()
    ligands = [g for g in summary["hetero_groups"] if not wanted or g["name"] == wanted]
    summary["ligand"] = ligands[0] if ligands else None
    block.setOutput("summary", summary)
    block.setOutput("chains", list(summary["chains"]))
    print(
        f"{os.path.basename(local)}: {summary['atoms']} atoms, chains "
        + ", ".join(f"{c} ({n} residues)" for c, n in summary["chains"].items())
    )

    viewer = MolstarAPI()
    label = os.path.basename(local)
    viewer.addMolecule(local, label=label)
    ligand = summary["ligand"]
    if ligand is None:
        return
    bounds = [
        float(v)
        for v in awk(
            block, BOUNDS_AWK, path, name=ligand["name"], chain=ligand["chain"], resi=ligand["residue"]
        ).split()
    ]
    margin = float((getattr(block, "config", None) or {}).get("box_margin", 2.0))
    low, high = bounds[:3], bounds[3:]
    viewer.addComponent(
        label,
        "ligand " + ligand["name"],
        MolecularSelection(auth_chain=ligand["chain"], auth_residue=ligand["residue"]),
        MolstarThemeOptions(representation=MolRepresentations.BALL_AND_STICK),
    )
    viewer.focusResidue(ligand["residue"], structureLabel=label, chain=ligand["chain"], nearRadius=6)
    viewer.addBox(
        [lo - margin for lo in low],
        sides=[hi - lo + 2 * margin for lo, hi in zip(low, high, strict=True)],
        lineSize=0.3,
        color="FF8800",
    )


pdb_summary = PluginBlock(
    "PDB summary",
    "Chains, residues, atoms and hetero groups of a PDB file; shows it with its ligand boxed",
    action=summarise,
    variables=[
        PluginVariable(
            "ligand",
            "Ligand",
            "Residue name of the ligand to box; the first hetero group that is not water when empty",
            VariableTypes.STRING,
            "",
        )
    ],
    inputs=[PluginVariable("structure", "Structure", "A PDB file", VariableTypes.FILE, required=True)],
    outputs=[
        PluginVariable("summary", "Summary", "Atoms, residues per chain, hetero groups, ligand", VariableTypes.OBJECT),
        PluginVariable("chains", "Chains", "Chain IDs in order", VariableTypes.OBJECT),
    ],
    id="pdb_summary",
    category="Structures",
    color="#2E86AB",
)


def extract(block: PluginBlock) -> None:
    local = os.path.abspath(block.inputs["structure"])
    chain = block.variables["chain"]
    path = on_remote(block, local)
    stem = os.path.splitext(os.path.basename(local))[0]
    out = os.path.join(block.unique_block_dir_remote, f"{stem}_{chain}.pdb")
    program = (
        '/^(ATOM  |HETATM|TER   )/ && substr($0, 22, 1) == chain { print; n++ } END { print "END"; if (!n) exit 3 }'
    )
    try:
        block.remote.command(
            f"awk -v chain={shlex.quote(chain)} {shlex.quote(program)} {shlex.quote(path)} > {shlex.quote(out)}"
        )
    except Exception as exc:
        raise ValueError(f"chain {chain!r} is not in {os.path.basename(local)}") from exc
    fetched = block.remote.getData(out, block.unique_block_dir_local) or out
    block.setOutput("chain_file", fetched)
    MolstarAPI().addMolecule(fetched, label=f"{stem} chain {chain}")


extract_chain = PluginBlock(
    "Extract chain",
    "Writes one chain of a PDB file (with its hetero groups) to a file of its own",
    action=extract,
    variables=[PluginVariable("chain", "Chain", "Chain ID", VariableTypes.CHAIN, "A", required=True)],
    inputs=[PluginVariable("structure", "Structure", "A PDB file", VariableTypes.FILE, required=True)],
    outputs=[PluginVariable("chain_file", "Chain file", "The chain as PDB", VariableTypes.FILE)],
    id="extract_chain",
    category="Structures",
)

# Job script of one array task: the chain at position SLURM_ARRAY_TASK_ID of chains.txt.
CHAIN_JOB = """#!/bin/sh
#SBATCH --job-name=chain_summary
#SBATCH --output=chain_%a.out
chain=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" chains.txt)
awk -v chain="$chain" '
/^(ATOM  |HETATM)/ && substr($0, 22, 1) == chain {
    atoms++; r = substr($0, 23, 5); if (substr($0, 1, 6) == "ATOM  " && !(r in seen)) { seen[r] = 1; residues++ }
}
END { printf "%s %d %d\\n", chain, residues, atoms }' structure.pdb > "result_$chain.txt"
echo "chain $chain done on $(hostname)"
"""


def submit_chains(block: SlurmBlock) -> None:
    local = os.path.abspath(block.inputs["structure"])
    workdir = block.unique_block_dir_remote
    remote = block.remote
    remote.command("mkdir -p " + shlex.quote(workdir))
    remote.sendData(local, os.path.join(workdir, "structure.pdb"))
    chains = remote.command(
        "awk '/^(ATOM  |HETATM)/ { c = substr($0, 22, 1); if (!(c in s)) { s[c] = 1; "
        "print c } }' " + shlex.quote(os.path.join(workdir, "structure.pdb")),
        mergeStdErr=False,
    ).split()
    if not chains:
        raise ValueError(f"{os.path.basename(local)} has no chains")
    os.makedirs(block.unique_block_dir_local, exist_ok=True)
    script = os.path.join(block.unique_block_dir_local, "chain_job.sh")
    with open(script, "w", encoding="utf-8") as handle:
        handle.write(CHAIN_JOB)
    with open(os.path.join(block.unique_block_dir_local, "chains.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(chains) + "\n")
    remote.sendData(script, os.path.join(workdir, "chain_job.sh"))
    remote.sendData(os.path.join(block.unique_block_dir_local, "chains.txt"), os.path.join(workdir, "chains.txt"))
    block.extraData["chains"] = chains
    block.extraData["workdir"] = workdir
    partition = block.variables["partition"]
    options = [f"--array=0-{len(chains) - 1}"] + ([f"--partition={partition}"] if partition else [])
    remote.submitJob(os.path.join(workdir, "chain_job.sh"), arguments=options)


def collect_chains(block: SlurmBlock) -> None:
    workdir = block.extraData["workdir"]
    rows = []
    for chain in block.extraData["chains"]:
        result = block.remote.command(
            "cat " + shlex.quote(os.path.join(workdir, f"result_{chain}.txt")), mergeStdErr=False
        ).split()
        rows.append({"chain": result[0], "residues": int(result[1]), "atoms": int(result[2])})
    block.setOutput("per_chain", rows)
    print(f"{len(rows)} chain job(s) done: " + ", ".join(f"{r['chain']} {r['residues']} residues" for r in rows))


chain_jobs = SlurmBlock(
    "Chains on the cluster",
    "Summarises every chain of a PDB file as one task of a Slurm job array",
    submit_chains,
    collect_chains,
    variables=[
        PluginVariable(
            "partition", "Partition", "Slurm partition; the cluster's default when empty", VariableTypes.STRING, ""
        )
    ],
    inputs=[PluginVariable("structure", "Structure", "A PDB file", VariableTypes.FILE, required=True)],
    outputs=[
        VariableList(
            "per_chain",
            "Per chain",
            "Residues and atoms of each chain",
            [
                PluginVariable("chain", "Chain", "Chain ID", VariableTypes.CHAIN),
                PluginVariable("residues", "Residues", "Standard residues", VariableTypes.INTEGER),
                PluginVariable("atoms", "Atoms", "Atoms, hetero groups included", VariableTypes.INTEGER),
            ],
        )
    ],
    id="chain_jobs",
    category="Cluster",
)

settings = PluginConfig(
    "Toolbox settings",
    "How the toolbox reads structures",
    variables=[
        PluginVariable(
            "water_names",
            "Water names",
            "Residue names counted as water, comma-separated",
            VariableTypes.STRING,
            "HOH,WAT,SOL",
        ),
        PluginVariable(
            "box_margin", "Box margin", "Ångströms added around the ligand's box", VariableTypes.NUMBER, 2.0
        ),
    ],
    id="settings",
)


# -- page --------------------------------------------------------------------------------------


def sample_structures() -> dict[str, list[str]]:
    """The sample structures shipped with the plugin (endpoint /samples)."""
    return {"samples": sorted(name for name in os.listdir(os.path.join(HERE, "data")) if name.endswith(".pdb"))}


samples_page = PluginPage("samples", "Sample structures", "The structures that come with the toolbox", "samples.html")
samples_page.addEndpoint(PluginEndpoint("/samples", ["GET"], sample_structures))

# -- a custom block, as users write them in the host's editor -------------------------------

with open(os.path.join(HERE, "custom_blocks", "water_count.json"), encoding="utf-8") as handle:
    water_count = CustomBlockParser.parse(json.load(handle), os.path.join(HERE, "custom_blocks"))

for declared in (structure_file, pdb_summary, extract_chain, chain_jobs, water_count):
    plugin.addBlock(declared)
plugin.addConfig(settings)
plugin.addPage(samples_page)
