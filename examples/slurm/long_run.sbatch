#!/bin/bash
# One long kelvadon-sim run shared among the tasks of a Slurm job: ten seconds
# of signal from the counter generator (examples/long_10s.toml, 1.7 billion
# scatterers). The tasks each sum their share of every batch of the run's
# fixed items; task 0 adds them up in the items' order and writes the one
# sample file, so it holds the same bytes as a run in one process.
#
#   sbatch examples/slurm/long_run.sbatch
#
# Task 0 writes kelvadon.NNN, then kelvadon.NNN.sigmf-meta and, last,
# kelvadon.NNN.toml, in the directory the job is submitted from. If any task
# dies (a node fails, the time limit comes), the job ends with an error, task
# 0 removes its unfinished sample file, and no kelvadon.NNN.toml appears.
#
# kelvadon-sim must be built with MPI: cmake -S . -B build -DKELVADON_MPI=ON

#SBATCH --job-name=kelvadon-long
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=16
#SBATCH --time=00:20:00
#SBATCH --output=kelvadon-long-%j.log

set -euo pipefail

export OMP_NUM_THREADS=${SLURM_CPUS_PER_TASK:-1}

# One task a node, its threads on the node's cores. With --kill-on-bad-exit
# srun ends every task (SIGTERM, then SIGKILL) when one of them fails, as
# Slurm does when the time limit comes; kelvadon-sim then stops and removes
# what it has not finished.
srun --mpi=pmix --cpu-bind=cores --kill-on-bad-exit=1 build/sim/kelvadon-sim examples/long_10s.toml
