#!/usr/bin/env bash
# The kit's main job on a fresh machine: builds the kit into .venv (tools/env.sh), checks the
# example plugin examples/structure_toolbox and runs its PDB summary block on this machine
# through nimbo-dev, the developer's host.
#
#   bash tools/example.sh          the summary block, local remote
#   bash tools/example.sh slurm    the Slurm block (one job per chain) on the test cluster;
#                                  start it first: sudo bash tools/slurm-testbed.sh start
set -euo pipefail
cd "$(dirname "$0")/.."
export NIMBO_PYTHONS="${NIMBO_PYTHONS:-3.12}"
source tools/env.sh
nimbo_setup
export PATH="$VENV/bin:$PATH"
nimbo-dev check examples/structure_toolbox
echo
if [ "${1:-}" = "slurm" ]; then
    nimbo-dev run examples/structure_toolbox chain_jobs --remote slurm \
        --input structure=examples/structure_toolbox/data/three_chains.pdb
else
    nimbo-dev run examples/structure_toolbox pdb_summary \
        --input structure=examples/structure_toolbox/data/two_chains_ligand.pdb
fi
