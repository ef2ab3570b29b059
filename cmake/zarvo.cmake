# Package declaration. A package is one folder with a CMakeLists.txt holding
#
#   zarvo_package(DEPS <targets...>)
#
# Its sources are the folder's *.cpp files, its public headers the *.h files,
# its tests the files in tests/ (one GoogleTest binary per package). The
# target is named after the folder: engine/common/lru -> engine_common_lru.
#
# With ZARVO_UNITY (on in the test and tsan presets) a package's library and its test binary
# are unity builds: their sources are compiled ZARVO_UNITY_BATCH at a time as
# one object, so the templates they share (Asio, the coroutine frames,
# GoogleTest) are instantiated once per batch instead of once per source.
# Sources of one package therefore share one translation unit: names in
# anonymous namespaces and `static` functions must differ across them. A
# package whose sources cannot share an object says NO_UNITY (and why).

# GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete.
set(ZARVO_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-mismatched-new-delete)
# The release and test presets turn our warnings into errors, so they stay at
# zero; only our targets carry ZARVO_WARNINGS, so third-party code is not
# concerned.
option(ZARVO_WERROR "Fail the build on a warning in our code" OFF)
if(ZARVO_WERROR)
  list(APPEND ZARVO_WARNINGS -Werror)
  # GCC 12's flow-based overflow and overlap checks misfire at -O2 and above
  # inside libstdc++ (a push_back after an insert into a std::vector, a
  # string concatenation into a temporary: "writing 1 byte into a region of
  # size 0", "offset 2 is out of the bounds [0, 2]", a memcmp "bound
  # exceeds maximum object size" inside the ordering of two byte vectors
  # in a std::map); they stopped the release build five times on sound code. They stay warnings in the
  # optimised builds (the Debug presets at -Og never meet them); the
  # sanitizer builds check the same accesses at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND
     NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(APPEND ZARVO_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict
         -Wno-error=stringop-overread)
  endif()
endif()

# The test and tsan presets compile everything at -Og -g1. Under the
# sanitizers code generation is most of an object's cost, and -Og takes
# about a third off the libraries and half off the test files (coroutine
# and GoogleTest templates) against -O1, for 0-15% more CPU in the heavy
# tests. Libraries and tests share one level: at -O0 the tests would compile
# a little faster still, but the linker keeps the first copy of a shared
# inline function or template it meets, the test object's, so the library
# code would run unoptimised copies and the heavy tests' CPU doubles
# (scripts/README.md, "Round four").
if(ZARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZARVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Package libraries are shared objects wherever tests are built (the test
# and tsan presets, a plain configure with tests) and static elsewhere: the
# programs of the release and bench presets ship as single static binaries.
# Static libraries put a copy of every library a test binary needs into that
# binary, about 180 MB each under the sanitizers and 40 GB for the tree;
# shared, each library is on disk once and a test link takes a fraction of a
# second (scripts/README.md, "Round seven"). They all go to one folder so
# that the binaries' run path has one entry.
option(ZARVO_SHARED "Build the package libraries as shared objects" ${ZARVO_TESTS})
if(ZARVO_SHARED)
  set(ZARVO_LIBRARY_KIND SHARED)
  # One code model for libraries, tests and the tests' precompiled header.
  # Nothing here interposes our own functions, so calls within a library
  # need not go through its symbol table.
  add_compile_options(-fPIC -fno-semantic-interposition)
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  # A changed library is loaded anew by every binary at its next start:
  # nothing that links it needs linking again.
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(ZARVO_LIBRARY_KIND STATIC)
endif()

# mold links a sanitized test binary two to four times faster than GNU ld
# (scripts/README.md, "CI budget and build figures"); on in the test and
# tsan presets, which link a hundred test binaries each. Without mold
# installed the default linker is used.
option(ZARVO_MOLD "Link with mold when it is installed" OFF)
if(ZARVO_MOLD)
  find_program(ZARVO_MOLD_PROGRAM mold)
  if(ZARVO_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# On in the test and tsan presets, which CI builds (scripts/README.md, "Where
# a cold build's time goes"); off elsewhere, and -DZARVO_UNITY=OFF gives the
# per-source build a developer editing one source may prefer.
option(ZARVO_UNITY "Compile each package's sources in unity batches" OFF)
set(ZARVO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# Unity settings of one target: its C++ sources are compiled
# ZARVO_UNITY_BATCH at a time through batch files that include them by
# relative path. CMake's own unity files include sources by absolute path,
# which puts the checkout's folder into every object's preprocessed text, so
# a compiler cache would never serve a clone in another folder; relative
# includes keep batches cacheable across clones. Generated sources (the
# tests' compiled-in folders) stay out of the batches for the same reason.
# The precompiled header of the tests is force-included into each batch as
# it is into each source. GCC warns (-Wsubobject-linkage) when a type
# declared in a header of the package holds a type from a source's anonymous
# namespace; in a batch the source is no longer the main file, so the
# warning fires on code that is correct.
function(zarvo_unity target)
  if(NOT ZARVO_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/zarvo_unity/${target})
  set(batch 0)
  set(count 0)
  set(text "")
  set(batches "")
  foreach(s IN LISTS srcs)
    if(NOT s MATCHES "\\.cpp$" OR s MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    file(RELATIVE_PATH rel ${dir} ${s})
    string(APPEND text "#include \"${rel}\"\n")
    set_source_files_properties(${s} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL ZARVO_UNITY_BATCH)
      file(CONFIGURE OUTPUT ${dir}/unity_${batch}.cpp CONTENT "${text}" @ONLY)
      list(APPEND batches ${dir}/unity_${batch}.cpp)
      math(EXPR batch "${batch} + 1")
      set(count 0)
      set(text "")
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/unity_${batch}.cpp CONTENT "${text}" @ONLY)
    list(APPEND batches ${dir}/unity_${batch}.cpp)
  endif()
  target_sources(${target} PRIVATE ${batches})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# CI's ThreadSanitizer run needs only the test files of a package that share
# state across threads; scripts/test.sh names them per package as
# "<target>:<file>,<file>" entries of ZARVO_TSAN_TEST_FILES. Under the tsan
# preset such a package's test binary is built from those files alone (the
# ASan run builds and runs every file). Without an entry, or with the
# variable empty (a developer's `cmake --preset tsan`), every test file is
# built. A listed file that does not exist stops the configure step.
set(ZARVO_TSAN_TEST_FILES "" CACHE STRING "Test files built under TSan, per package: <target>:<file>,<file>;...")
function(zarvo_tsan_test_files name var)
  if(NOT ZARVO_TSAN)
    return()
  endif()
  foreach(entry IN LISTS ZARVO_TSAN_TEST_FILES)
    if(entry MATCHES "^${name}:(.+)$")
      string(REPLACE "," ";" files "${CMAKE_MATCH_1}")
      set(kept "")
      foreach(f IN LISTS files)
        set(path ${CMAKE_CURRENT_SOURCE_DIR}/tests/${f})
        if(NOT EXISTS ${path})
          message(FATAL_ERROR "ZARVO_TSAN_TEST_FILES: ${name} has no test file ${f}")
        endif()
        list(APPEND kept ${path})
      endforeach()
      set(${var} ${kept} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(zarvo_target_name dir out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# A package's C++ namespace is zarvo::<its folder's last name>, or the one it
# declares with NAMESPACE where two folders share a last name. Two packages
# never share a namespace, and the package's headers must open the namespace
# they claim (so a copied header cannot quietly keep its old one).
function(zarvo_claim_namespace ns)
  if(NOT ns)
    get_filename_component(ns ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(owner GLOBAL PROPERTY "ZARVO_NAMESPACE_${ns}")
  if(owner)
    message(FATAL_ERROR "namespace zarvo::${ns} of ${here} is already the namespace of ${owner}; "
                        "give one of them its own with zarvo_package(NAMESPACE ...)")
  endif()
  set_property(GLOBAL PROPERTY "ZARVO_NAMESPACE_${ns}" ${here})
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(opens FALSE)
  set(any FALSE)
  foreach(h IN LISTS headers)
    file(STRINGS ${h} lines REGEX "^namespace zarvo::")
    if(lines)
      set(any TRUE)
    endif()
    foreach(l IN LISTS lines)
      if(l MATCHES "^namespace zarvo::${ns}( |::|$)")
        set(opens TRUE)
      endif()
    endforeach()
  endforeach()
  if(any AND NOT opens)
    message(FATAL_ERROR "${here}: no header opens namespace zarvo::${ns}")
  endif()
endfunction()

function(zarvo_package)
  cmake_parse_arguments(P "NO_UNITY" "NAME;NAMESPACE;TEST_SHARDS" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  if(P_NAME)
    set(name ${P_NAME})
  else()
    zarvo_target_name(${CMAKE_CURRENT_SOURCE_DIR} name)
  endif()
  zarvo_claim_namespace("${P_NAMESPACE}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS P_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  # Test support links GoogleTest, which Debian ships only as static
  # archives: a shared test-support library would hold a second copy of
  # GoogleTest's registry beside the test binary's. It stays static.
  set(kind ${ZARVO_LIBRARY_KIND})
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
    set(kind STATIC)
  endif()
  if(srcs)
    add_library(${name} ${kind} ${srcs})
    # No <target>_EXPORTS macro: the tests' precompiled header is made with
    # the flags of a library and must match those of every test.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${ZARVO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    if(NOT P_NO_UNITY)
      zarvo_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  if(ZARVO_TESTS)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    zarvo_tsan_test_files(${name} tsrcs)
    if(tsrcs)
      add_executable(${name}_test ${tsrcs})
      target_compile_options(${name}_test PRIVATE ${ZARVO_WARNINGS})
      target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} zarvo_testing GTest::gtest GTest::gmock)
      target_precompile_headers(${name}_test REUSE_FROM zarvo_testing)
      # The folders a test reads from (tests/support/dirs.h), compiled in so
      # that the binary finds them from any working folder. They sit in one
      # generated file: the other objects keep no absolute path and stay
      # cacheable across clones.
      set(dirs ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_dirs.cpp)
      string(CONCAT text "#include \"tests/support/dirs.h\"\n\n"
             "const char* zarvo::testing::TestDataDir() { return \"${CMAKE_CURRENT_SOURCE_DIR}/tests\"; }\n"
             "const char* zarvo::testing::BuildDir() { return \"${PROJECT_BINARY_DIR}\"; }\n")
      file(CONFIGURE OUTPUT ${dirs} CONTENT "${text}" @ONLY)
      target_sources(${name}_test PRIVATE ${dirs})
      # Two functions need no precompiled header: with it, loading the
      # header alone took about 1.3 s per binary, and this object misses the
      # cache in every fresh clone.
      set_source_files_properties(${dirs} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      if(NOT P_NO_UNITY)
        zarvo_unity(${name}_test)
      endif()
      # A slow test binary runs as TEST_SHARDS tests (GoogleTest's own
      # sharding: each runs every n-th test), named <name>/<i>, so that one
      # binary does not decide the suite's wall time on many cores.
      if(P_TEST_SHARDS)
        math(EXPR last "${P_TEST_SHARDS} - 1")
        foreach(i RANGE ${last})
          add_test(NAME ${name}/${i} COMMAND ${name}_test)
          set_tests_properties(${name}/${i} PROPERTIES
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
            LABELS "${P_TEST_LABELS}"
            ENVIRONMENT "GTEST_TOTAL_SHARDS=${P_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
        endforeach()
      else()
        add_test(NAME ${name} COMMAND ${name}_test)
        set_tests_properties(${name} PROPERTIES
          WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
          LABELS "${P_TEST_LABELS}")
      endif()
    endif()
  endif()
endfunction()

# A program: the folder's sources (or the listed ones) linked into bin/<name>.
function(zarvo_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${ZARVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
endfunction()

# A libFuzzer target, built only with -DZARVO_FUZZ=ON and clang. The `fuzz`
# preset compiles everything with -fsanitize=fuzzer-no-link so the libraries
# under test report coverage; without it only the entry point would.
function(zarvo_fuzzer name)
  if(NOT ZARVO_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZARVO_FUZZ needs clang (use the fuzz preset)")
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${ZARVO_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${P_DEPS})
endfunction()

function(zarvo_add_packages)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(f IN LISTS lists)
      get_filename_component(d ${f} DIRECTORY)
      # tests/ folders of a package belong to that package.
      get_filename_component(leaf ${d} NAME)
      if(d STREQUAL "${PROJECT_SOURCE_DIR}/tests/support")
        continue()
      endif()
      if(NOT leaf STREQUAL "tests" OR d STREQUAL "${PROJECT_SOURCE_DIR}/tests")
        add_subdirectory(${d})
      endif()
    endforeach()
  endforeach()
endfunction()
