# The vector kernels of the time-step sum. The library as a whole targets
# baseline x86-64; each instruction-set variant lives in its own file with
# its own flags, and the registry (synthesis/isa.cpp) picks one at run time.
target_sources(kelvadon_synthesis PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/band_sum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/band_sum_sse2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/band_sum_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/band_sum_avx512.cpp
)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/band_sum_avx2.cpp
  PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
# AVX-512's foundation alone (it brings AVX2 with it): the kernels use no
# other AVX-512 extension, so the compiler may not either. GCC 12 takes the
# deliberately undefined vectors inside its own AVX-512 intrinsics for
# uninitialised ones, hence the other two options (kelvadon_avx512_options).
set(kelvadon_avx512_options "-mavx512f;-Wno-maybe-uninitialized;-Wno-uninitialized")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/band_sum_avx512.cpp
  PROPERTIES COMPILE_OPTIONS "${kelvadon_avx512_options}")
