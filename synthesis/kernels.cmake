# The vector kernels of the time-step sum. The library as a whole targets
# baseline x86-64; each instruction-set variant lives in its own file with
# its own flags, and the registry (synthesis/isa.cpp) picks one at run time.
target_sources(kelvadon_synthesis PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/band_sum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/band_sum_sse2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/band_sum_avx2.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/band_sum_avx2.cpp
  PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
