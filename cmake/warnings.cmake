# The warnings every target is held to, as errors: the driver, the tools, the
# tests, the benchmarks and the fuzzers alike. A target's CMakeLists names it
# once with ln_warnings(target).
set(LN_WARNINGS -Wall -Wextra -Werror)

function(ln_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${LN_WARNINGS})
  endforeach()
endfunction()
