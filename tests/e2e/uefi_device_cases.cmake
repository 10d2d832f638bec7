# UEFI road cases with devices (RNG, the seed variable, PCI topologies): uefi_device_cases.py's
# table, one CTest test per row, on the images of uefi_cases' fixture. Included by this
# directory's CMakeLists.txt after uefi_cases.cmake.
set(uefi_device_cases_script ${CMAKE_CURRENT_SOURCE_DIR}/uefi_device_cases.py)
e2e_case_names(${uefi_device_cases_script} uefi_device_cases)

foreach(name ${uefi_device_cases})
  add_test(NAME uefi_e2e.${name}
           COMMAND ${Python3_EXECUTABLE} ${uefi_device_cases_script} --build-dir ${CMAKE_BINARY_DIR}
                   --work ${uefi_cases_work} --case ${name})
  set_tests_properties(uefi_e2e.${name} PROPERTIES FIXTURES_REQUIRED uefi_images TIMEOUT 240
                       LABELS e2e)
endforeach()
