#!/usr/bin/env bash
# Valgrind memcheck over the native test suite. Each test program built in
# the tree runs once under valgrind, with all of its selected GoogleTest cases
# in one process (one valgrind start per program, not per case). Any memory
# error or definite leak fails the step.
#
# Selected: every test of the native build except the labels `binary` (they
# inspect the built library, not run it) and `allocator` (it interposes
# malloc, which valgrind replaces). Tests whose command is not an ELF program
# of the build tree (scripts, cmake -P, python) are listed and skipped: valgrind
# would check their interpreter, not our code.
#
# Reuses build/default, which scripts/test.sh has built by then; configures
# and builds it when missing. VESMORA_VALGRIND_BUILD names another build dir.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${VESMORA_VALGRIND_BUILD:-build/default}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default -B "$build"
fi
cmake --build "$build"

build=$(cd "$build" && pwd)
scratch="$build/valgrind"
rm -rf "$scratch"
mkdir -p "$scratch"

ctest --test-dir "$build" --show-only=json-v1 -LE 'binary|allocator' > "$scratch/tests.json"

# Turns the test list into a CTest file of its own: one valgrind test per
# program, the GoogleTest cases joined into one filter.
cat > "$scratch/plan.cmake" <<'EOF'
file(READ "${TESTS_JSON}" json)
string(JSON count LENGTH "${json}" tests)
set(programs "")
set(out "")
set(skipped "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${json}" tests ${i} name)
    string(JSON argc LENGTH "${json}" tests ${i} command)
    string(JSON program GET "${json}" tests ${i} command 0)
    set(args "")
    set(filter "")
    if(argc GREATER 1)
      math(EXPR last_arg "${argc} - 1")
      foreach(a RANGE 1 ${last_arg})
        string(JSON arg GET "${json}" tests ${i} command ${a})
        if(arg MATCHES "^--gtest_filter=(.*)$")
          set(filter "${CMAKE_MATCH_1}")
        elseif(NOT arg STREQUAL "--gtest_also_run_disabled_tests")
          list(APPEND args "${arg}")
        endif()
      endforeach()
    endif()
    set(elf OFF)
    string(FIND "${program}" "${BUILD_DIR}/" in_tree)
    if(in_tree EQUAL 0 AND EXISTS "${program}")
      file(READ "${program}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        set(elf ON)
      endif()
    endif()
    if(NOT elf)
      string(APPEND skipped "  ${name} (${program})\n")
      continue()
    endif()
    set(directory "")
    set(environment "")
    string(JSON nprops ERROR_VARIABLE no_props LENGTH "${json}" tests ${i} properties)
    if(NOT no_props AND nprops GREATER 0)
      math(EXPR last_prop "${nprops} - 1")
      foreach(p RANGE ${last_prop})
        string(JSON pname GET "${json}" tests ${i} properties ${p} name)
        if(pname STREQUAL "WORKING_DIRECTORY")
          string(JSON directory GET "${json}" tests ${i} properties ${p} value)
        elseif(pname STREQUAL "ENVIRONMENT")
          string(JSON nenv LENGTH "${json}" tests ${i} properties ${p} value)
          math(EXPR last_env "${nenv} - 1")
          foreach(e RANGE ${last_env})
            string(JSON var GET "${json}" tests ${i} properties ${p} value ${e})
            list(APPEND environment "${var}")
          endforeach()
        endif()
      endforeach()
    endif()
    if(filter STREQUAL "")
      # A program of its own: run as registered.
      string(MAKE_C_IDENTIFIER "${name}" key)
      set(prog_${key}_program "${program}")
      set(prog_${key}_args "${args}")
      set(prog_${key}_dir "${directory}")
      set(prog_${key}_env "${environment}")
      list(APPEND programs ${key})
    else()
      # A GoogleTest case: gathered per program.
      get_filename_component(key "${program}" NAME)
      string(MAKE_C_IDENTIFIER "${key}" key)
      if(NOT DEFINED prog_${key}_program)
        set(prog_${key}_program "${program}")
        set(prog_${key}_args "")
        set(prog_${key}_dir "${directory}")
        set(prog_${key}_env "${environment}")
        set(prog_${key}_filter "${filter}")
        list(APPEND programs ${key})
      else()
        string(APPEND prog_${key}_filter ":${filter}")
      endif()
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES programs)
foreach(key ${programs})
  set(command "${VALGRIND}" ${VALGRIND_OPTIONS} "${prog_${key}_program}" ${prog_${key}_args})
  if(DEFINED prog_${key}_filter)
    list(APPEND command "--gtest_filter=${prog_${key}_filter}")
  endif()
  set(quoted "")
  foreach(word ${command})
    string(APPEND quoted " [==[${word}]==]")
  endforeach()
  string(APPEND out "add_test(${key}${quoted})\n")
  set(props "TIMEOUT 900")
  if(NOT prog_${key}_dir STREQUAL "")
    string(APPEND props " WORKING_DIRECTORY [==[${prog_${key}_dir}]==]")
  endif()
  if(NOT "${prog_${key}_env}" STREQUAL "")
    string(APPEND props " ENVIRONMENT [==[${prog_${key}_env}]==]")
  endif()
  string(APPEND out "set_tests_properties(${key} PROPERTIES ${props})\n")
endforeach()
file(WRITE "${OUT_DIR}/CTestTestfile.cmake" "${out}")
list(LENGTH programs n)
message("valgrind: ${n} programs from ${count} tests")
if(NOT skipped STREQUAL "")
  message("valgrind: not run under valgrind (not a program of the build tree):\n${skipped}")
endif()
EOF

# GoogleTest prints a test parameter that has no printer as the bytes of the
# object, padding included, when it registers the tests: not our memory.
cat > "$scratch/gtest.supp" <<'SUPP'
{
   gtest-prints-parameter-padding-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-parameter-padding-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
SUPP

options="-q;--error-exitcode=1;--leak-check=full;--errors-for-leak-kinds=definite"
# Threads take turns in order: the stress test keeps its mix of calls.
options+=";--show-leak-kinds=definite;--fair-sched=yes;--suppressions=$scratch/gtest.supp"
cmake -DTESTS_JSON="$scratch/tests.json" -DBUILD_DIR="$build" -DOUT_DIR="$scratch" \
      -DVALGRIND="$(command -v valgrind)" -DVALGRIND_OPTIONS="$options" -P "$scratch/plan.cmake"

ctest --test-dir "$scratch" --output-on-failure -j "$(nproc)"
