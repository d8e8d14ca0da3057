#!/bin/bash
# A sweep of kelvadon-sim on a Slurm cluster: 8 angles x 4 seeds = 32 runs of
# the laminar tube, shared among the job's tasks (run i on task i % tasks),
# each task using its own cores with threads.
#
#   sbatch examples/slurm/sweep.sbatch
#
# Every run writes its own kelvadon.NNN, kelvadon.NNN.sigmf-meta and
# kelvadon.NNN.toml in the directory the job is submitted from; once all are
# done, task 0 writes sweep-NNN.csv, which gives the file number of each
# combination. The tasks may be on several nodes: the directory must then be
# on a shared file system with atomic exclusive create and rename (see the
# README's section on sweeps and MPI).
#
# kelvadon-sim must be built with MPI: cmake -S . -B build -DKELVADON_MPI=ON

#SBATCH --job-name=kelvadon-sweep
#SBATCH --nodes=2
#SBATCH --ntasks-per-node=4
#SBATCH --cpus-per-task=4
#SBATCH --time=00:30:00
#SBATCH --output=kelvadon-sweep-%j.log

set -euo pipefail

# Threads per task: the cores Slurm gave it.
export OMP_NUM_THREADS=${SLURM_CPUS_PER_TASK:-1}

# srun starts the tasks and hands them to MPI through PMIx; with --cpus-per-task
# each task is bound to its own cores. A task that fails ends the job (the
# runs finished so far stay complete; no sweep-NNN.csv is written).
srun --mpi=pmix --cpu-bind=cores --kill-on-bad-exit=1 build/sim/kelvadon-sim examples/tube_parabolic.toml \
    --set run.steps=3712 \
    --sweep transducers.angle_deg=30:65:5 \
    --sweep run.seed=1:4:1
