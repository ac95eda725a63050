# Memory-aware parallelism: Ninja starts cores + 2 jobs, and a unity unit of
# this tree takes well over a gigabyte of compiler memory, so on a machine
# with many cores and ordinary memory the default runs out of memory. The
# compile and link pools are sized here, at configure time, from the memory
# available then and the measured peak of our heaviest unit (figures in
# ARCHITECTURE.md, "Build rules"), whatever -j the build is started with.
#
#   KALVEX_COMPILE_JOBS / KALVEX_LINK_JOBS  fix a pool's size (0: sized here)
#   KALVEX_COMPILE_PEAK_MB / KALVEX_LINK_PEAK_MB  the peaks the sizes assume
#
# Only the Ninja generators have job pools; other generators take -j as given.

set(KALVEX_COMPILE_JOBS 0 CACHE STRING "Compile jobs at once (0: sized from the memory available)")
set(KALVEX_LINK_JOBS 0 CACHE STRING "Link jobs at once (0: sized from the memory available)")

# Peaks (max RSS of one compiler or linker process) of the heaviest unit and
# link of this tree as measured, with room for the units to grow: -O0 -g1
# 3,281 MiB with the Debug build's collector settings (the program's tests,
# 37 files in one unit; the batch sizes keep a unit near that), -O3 3,076 MiB
# (the agent package's second unit, before the larger batches), link
# 1,972 MiB (kalvexcore-tests, lld compressing its debug sections).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_kalvex_compile_peak 3600)
else()
  set(_kalvex_compile_peak 3500)
endif()
# Not cached, so that a build folder follows the figures here as they change;
# a -D value given at configure time holds instead.
if(NOT KALVEX_COMPILE_PEAK_MB)
  set(KALVEX_COMPILE_PEAK_MB ${_kalvex_compile_peak})
endif()
if(NOT KALVEX_LINK_PEAK_MB)
  set(KALVEX_LINK_PEAK_MB 2100)
endif()

# Memory available now, in MiB: the kernel's MemAvailable (what can be had
# without swapping), lowered to what a cgroup limit leaves (containers, CI).
function(_kalvex_available_memory out)
  set(avail "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "([0-9]+) kB")
      math(EXPR avail "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(avail STREQUAL "")
    cmake_host_system_information(RESULT avail QUERY AVAILABLE_PHYSICAL_MEMORY)
  endif()
  foreach(pair "memory.max;memory.current" "memory/memory.limit_in_bytes;memory/memory.usage_in_bytes")
    list(GET pair 0 limit_file)
    list(GET pair 1 usage_file)
    if(EXISTS /sys/fs/cgroup/${limit_file} AND EXISTS /sys/fs/cgroup/${usage_file})
      file(READ /sys/fs/cgroup/${limit_file} limit)
      file(READ /sys/fs/cgroup/${usage_file} usage)
      string(STRIP "${limit}" limit)
      string(STRIP "${usage}" usage)
      # "max", or a huge number, means no limit; math() is 64-bit signed.
      string(LENGTH "${limit}" digits)
      if(limit MATCHES "^[0-9]+$" AND usage MATCHES "^[0-9]+$" AND digits LESS 16)
        math(EXPR left "(${limit} - ${usage}) / 1048576")
        if(left LESS avail)
          set(avail ${left})
        endif()
      endif()
      break()
    endif()
  endforeach()
  set(${out} ${avail} PARENT_SCOPE)
endfunction()

macro(_kalvex_clamp var low high)
  if(${var} GREATER ${high})
    set(${var} ${high})
  endif()
  if(${var} LESS ${low})
    set(${var} ${low})
  endif()
endmacro()

function(kalvex_size_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  _kalvex_available_memory(avail)
  # What the rest of the machine (the desktop, the linker's neighbours, the
  # page cache the compiler reads headers through) keeps.
  math(EXPR budget "${avail} - 1024")
  if(budget LESS 0)
    set(budget 0)
  endif()

  set(link ${KALVEX_LINK_JOBS})
  if(link EQUAL 0)
    # Links come at the end of each executable's units and overlap compiles;
    # a quarter of the budget goes to them.
    math(EXPR link "${budget} / 4 / ${KALVEX_LINK_PEAK_MB}")
    _kalvex_clamp(link 1 ${cores})
  endif()
  set(compile ${KALVEX_COMPILE_JOBS})
  if(compile EQUAL 0)
    math(EXPR compile "(${budget} - ${link} * ${KALVEX_LINK_PEAK_MB}) / ${KALVEX_COMPILE_PEAK_MB}")
    math(EXPR most "${cores} + 2")
    _kalvex_clamp(compile 1 ${most})
  endif()

  set_property(GLOBAL APPEND PROPERTY JOB_POOLS kalvex_compile=${compile} kalvex_link=${link})
  set(CMAKE_JOB_POOL_COMPILE kalvex_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK kalvex_link PARENT_SCOPE)
  message(STATUS "Job pools: ${compile} compile, ${link} link (${cores} cores, ${avail} MiB available; "
                 "a unit takes up to ${KALVEX_COMPILE_PEAK_MB} MiB, a link ${KALVEX_LINK_PEAK_MB} MiB)")
  if(KALVEX_COMPILE_JOBS EQUAL 0 AND budget LESS KALVEX_COMPILE_PEAK_MB)
    message(WARNING "Only ${avail} MiB of memory is available: compiles run one at a time and the heaviest "
                    "unit may still not fit. Close other programs and configure again, or build with "
                    "-DKALVEX_UNITY=OFF (smaller units, a longer build).")
  endif()
endfunction()
