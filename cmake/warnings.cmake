# The warnings every target is held to: the driver, the tools, the tests, the
# benchmarks and the fuzzers alike. A target's CMakeLists names it once with
# ln_warnings(target).
#
# They are errors where the tree is proven against its own compilers: the test
# command and CI turn LN_WERROR on (scripts/test.sh). A user building with
# another compiler or release gets them as warnings, so a warning this tree
# was never checked against does not stop the build.
option(LN_WERROR "Treat the project's warnings as errors (on in scripts/test.sh)" OFF)
set(LN_WARNINGS -Wall -Wextra -Wshadow -Wconversion)
if(LN_WERROR)
  list(APPEND LN_WARNINGS -Werror)
endif()

function(ln_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${LN_WARNINGS})
  endforeach()
endfunction()

# 32-bit ARM: GCC notes every function that passes a type whose argument
# passing changed in GCC 7.1 (-Wpsabi; on this tree the iterators of vectors
# of 64-bit values, such as std::vector<long long>, and a few others: about
# 500 notes, none an error). The change only matters where such a value
# crosses between objects built by compilers on either side of 7.1. Here it
# never does: the library, the tools and the tests are all built by the one
# cross compiler of the build; the library's own objects get no note at all
# (it passes no such type), so its entry points, all extern "C" with pointers,
# references, ints and Qt's implicitly shared classes, are unaffected for a
# host built by any compiler; and the notes come from the tools' and tests'
# calls into libstdc++ templates instantiated in the same build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  add_compile_options(-Wno-psabi)
endif()
