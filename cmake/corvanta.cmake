# corvanta_unity(target): with CORVANTA_UNITY on, the target's C++ sources are compiled in batches, each
# batch one generated source that includes them. Every source is still compiled; the headers they share
# are parsed, and their templates instantiated, once per batch. The generated sources name the originals
# by paths relative to themselves, so that a checkout in another folder generates the same files and hits
# the compiler cache.
#
# Sources are taken in name order. Without CORVANTA_UNITY_SECONDS a batch holds CORVANTA_UNITY_BATCH of
# them. With it, a batch holds at most CORVANTA_UNITY_BATCH sources whose compile times alone, as the
# table CORVANTA_UNIT_SECONDS_FILE gives them (in milliseconds), add up to at most CORVANTA_UNITY_SECONDS,
# the headers they share counted once (the time of the target's cheapest source); a source the table
# doesn't name is compiled alone. Each tree has a table of its own compiler and flags:
# cmake/unit_seconds.txt for the release tree (the default), cmake/unit_seconds_san.txt for the sanitizer
# tree. scripts/unit-seconds writes a table from a build without batches.
set(CORVANTA_UNIT_SECONDS_FILE "${CMAKE_CURRENT_LIST_DIR}/unit_seconds.txt" CACHE FILEPATH
    "The compile time of each source alone, that batches are packed by (see CORVANTA_UNITY_SECONDS)")
function(corvanta_unit_seconds rel out)
  get_property(loaded GLOBAL PROPERTY CORVANTA_UNIT_SECONDS_LOADED)
  if(NOT loaded)
    set_property(GLOBAL PROPERTY CORVANTA_UNIT_SECONDS_LOADED ON)
    if(EXISTS "${CORVANTA_UNIT_SECONDS_FILE}")
      set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                                     "${CORVANTA_UNIT_SECONDS_FILE}")
      file(STRINGS "${CORVANTA_UNIT_SECONDS_FILE}" lines REGEX "^[^#]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^([^ ]+) +([0-9]+)$")
          set_property(GLOBAL PROPERTY "CORVANTA_UNIT_SECONDS:${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
        endif()
      endforeach()
    endif()
  endif()
  get_property(secs GLOBAL PROPERTY "CORVANTA_UNIT_SECONDS:${rel}")
  set(${out} "${secs}" PARENT_SCOPE)
endfunction()

function(corvanta_unity target)
  if(NOT CORVANTA_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(cpp "")
  set(out "")
  foreach(s IN LISTS srcs)
    if(NOT IS_ABSOLUTE "${s}")
      set(s "${src_dir}/${s}")
    endif()
    if(s MATCHES "\\.cpp$")
      list(APPEND cpp "${s}")
    else()
      list(APPEND out "${s}")
    endif()
  endforeach()
  list(SORT cpp)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  # Costs are milliseconds, for CMake's integer arithmetic.
  set(budget 0)
  if(CORVANTA_UNITY_SECONDS)
    math(EXPR budget "${CORVANTA_UNITY_SECONDS} * 1000")
  endif()
  # A batch compiles the headers its sources share once: the target's cheapest source, which is mostly
  # those headers, stands for them. A batch costs that once, and each of its sources what it takes alone
  # beyond that.
  set(shared 0)
  if(budget GREATER 0)
    set(shared -1)
    foreach(s IN LISTS cpp)
      file(RELATIVE_PATH key "${PROJECT_SOURCE_DIR}" "${s}")
      corvanta_unit_seconds("${key}" secs)
      if(NOT secs STREQUAL "" AND (shared LESS 0 OR secs LESS shared))
        set(shared ${secs})
      endif()
    endforeach()
    if(shared LESS 0)
      set(shared 0)
    endif()
  endif()
  # Sources that share few of their headers cost close to their times alone added up, which the model
  # above underrates: CORVANTA_UNITY_SUM_SECONDS, when set, bounds that sum too.
  set(sum_budget 0)
  if(budget GREATER 0 AND CORVANTA_UNITY_SUM_SECONDS)
    math(EXPR sum_budget "${CORVANTA_UNITY_SUM_SECONDS} * 1000")
  endif()
  set(batches "")
  set(batch "")
  set(n 0)
  set(cost ${shared})
  set(sum 0)
  set(i 0)
  foreach(s IN LISTS cpp)
    set(c 0)
    set(alone 0)
    if(budget GREATER 0)
      file(RELATIVE_PATH key "${PROJECT_SOURCE_DIR}" "${s}")
      corvanta_unit_seconds("${key}" secs)
      if(secs STREQUAL "")
        set(c ${budget})
        set(alone ${budget})
      else()
        math(EXPR c "${secs} - ${shared}")
        set(alone ${secs})
      endif()
      math(EXPR with "${cost} + ${c}")
      math(EXPR sum_with "${sum} + ${alone}")
      if(n GREATER 0 AND (with GREATER budget OR (sum_budget GREATER 0 AND sum_with GREATER sum_budget)))
        list(APPEND batches "${batch}")
        set(batch "")
        set(n 0)
        set(cost ${shared})
        set(sum 0)
      endif()
    endif()
    file(RELATIVE_PATH rel "${dir}" "${s}")
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    math(EXPR cost "${cost} + ${c}")
    math(EXPR sum "${sum} + ${alone}")
    if(n EQUAL CORVANTA_UNITY_BATCH)
      list(APPEND batches "${batch}")
      set(batch "")
      set(n 0)
      set(cost ${shared})
      set(sum 0)
    endif()
  endforeach()
  if(n GREATER 0)
    list(APPEND batches "${batch}")
  endif()
  foreach(batch IN LISTS batches)
    file(CONFIGURE OUTPUT "${dir}/batch_${i}.cpp" CONTENT "${batch}" @ONLY)
    list(APPEND out "${dir}/batch_${i}.cpp")
    math(EXPR i "${i} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${out})
endfunction()

# corvanta_test_program(target): a program that only tests run, compiled with
# CORVANTA_TEST_PROGRAM_OPTIONS (CORVANTA_TEST_PROGRAM_FLAGS among them). The options apply to the
# target's own sources; the libraries it links keep the tree's options.
function(corvanta_test_program target)
  target_compile_options(${target} PRIVATE ${CORVANTA_TEST_PROGRAM_OPTIONS})
endfunction()

# corvanta_bench_program(target): a benchmark or load program, its own sources compiled with
# CORVANTA_BENCH_PROGRAM_FLAGS after the tree's options; the libraries it measures keep the tree's.
function(corvanta_bench_program target)
  target_compile_options(${target} PRIVATE ${CORVANTA_BENCH_PROGRAM_FLAGS})
endfunction()

# corvanta_library(NAME name DIR dir DEPS ...): a static library from DIR/src (recursively), public
# headers in DIR/include, and, when unit tests are on, one GoogleTest executable from DIR/tests/*.cpp.
function(corvanta_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${L_NAME} STATIC ${srcs})
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
    corvanta_unity(${L_NAME})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
  if(CORVANTA_TESTS AND CORVANTA_UNIT_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${L_NAME}_tests ${tests})
      target_include_directories(${L_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                 ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${L_NAME}_tests PRIVATE ${L_NAME} ${L_TEST_DEPS} GTest::gtest GTest::gtest_main
                            GTest::gmock)
      corvanta_unity(${L_NAME}_tests)
      corvanta_test_program(${L_NAME}_tests)
      gtest_discover_tests(${L_NAME}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "CORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
