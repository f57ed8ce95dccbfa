# Helpers shared by the module and test CMakeLists.txt files.

# zelto_module(NAME SOURCES ... DEPS ...): one static library per src/ module,
# named zelto_NAME, with the src/ directory on its include path so that headers
# are included as "module/header.h".
function(zelto_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zelto_${name} STATIC ${M_SOURCES})
  target_include_directories(zelto_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelto_${name} PUBLIC ${M_DEPS})
endfunction()

# zelto_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(zelto_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  include(GoogleTest)
  # Plain parameter names: printed values (addresses, bytes) would change the names every build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# Adds every child directory of DIR that holds a CMakeLists.txt.
function(zelto_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
