# vector kernels: filled in below
