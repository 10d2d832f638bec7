# Start-up road cases: boot_cases.py's table, one CTest test per row, on images that one
# fixture makes first. Included by this directory's CMakeLists.txt.
set(boot_cases_script ${CMAKE_CURRENT_SOURCE_DIR}/boot_cases.py)
set(boot_cases_work ${CMAKE_CURRENT_BINARY_DIR}/boot-cases)
e2e_case_names(${boot_cases_script} boot_cases)

add_test(NAME boot.images
         COMMAND ${Python3_EXECUTABLE} ${boot_cases_script} --build-dir ${CMAKE_BINARY_DIR}
                 --work ${boot_cases_work} --prepare)
set_tests_properties(boot.images PROPERTIES FIXTURES_SETUP boot_images TIMEOUT 300 LABELS e2e)

foreach(name ${boot_cases})
  add_test(NAME boot.${name}
           COMMAND ${Python3_EXECUTABLE} ${boot_cases_script} --build-dir ${CMAKE_BINARY_DIR}
                   --work ${boot_cases_work} --case ${name})
  set_tests_properties(boot.${name} PROPERTIES FIXTURES_REQUIRED boot_images TIMEOUT 600
                       LABELS e2e)
endforeach()
