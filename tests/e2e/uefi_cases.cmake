# UEFI road cases on real firmware: uefi_cases.py's table, one CTest test per row, on the
# images that one fixture makes first. Included by this directory's CMakeLists.txt.
set(uefi_cases_script ${CMAKE_CURRENT_SOURCE_DIR}/uefi_cases.py)
set(uefi_cases_work ${CMAKE_CURRENT_BINARY_DIR}/uefi-cases)
e2e_case_names(${uefi_cases_script} uefi_cases)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/uefi_rig.py)

add_test(NAME uefi_e2e.images
         COMMAND ${Python3_EXECUTABLE} ${uefi_cases_script} --build-dir ${CMAKE_BINARY_DIR}
                 --work ${uefi_cases_work} --prepare)
set_tests_properties(uefi_e2e.images PROPERTIES FIXTURES_SETUP uefi_images TIMEOUT 300
                     LABELS e2e)

foreach(name ${uefi_cases})
  add_test(NAME uefi_e2e.${name}
           COMMAND ${Python3_EXECUTABLE} ${uefi_cases_script} --build-dir ${CMAKE_BINARY_DIR}
                   --work ${uefi_cases_work} --case ${name})
  set_tests_properties(uefi_e2e.${name} PROPERTIES FIXTURES_REQUIRED uefi_images TIMEOUT 240
                       LABELS e2e)
endforeach()
