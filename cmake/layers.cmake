# The layers of the library, one folder and one library target each, from the
# bottom up, each with the layers it stands on. A file of a layer includes
# only from its own folder and from the layers beneath it: those it stands on
# and, through them, theirs. The test "layers" checks every #include "..." of
# every layer against this list (cmake/check_layers.cmake).
set(kelvadon_layers
  "common:"
  "io:common"
  "geometry:common"
  "field:common"
  "synthesis:field,geometry,io"
  "run:synthesis"
  "sim:synthesis"
  "spectrum:geometry,io"
  "python:sim,spectrum"
)
