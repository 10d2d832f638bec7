# UEFI display cases on EDK2 with ramfb and virtio-gpu: uefi_display_cases.py's table, one
# CTest test per row, on the images that uefi_cases.cmake's fixture makes. Included by this
# directory's CMakeLists.txt after uefi_cases.cmake.
set(uefi_display_script ${CMAKE_CURRENT_SOURCE_DIR}/uefi_display_cases.py)
e2e_case_names(${uefi_display_script} uefi_display_cases)

foreach(name ${uefi_display_cases})
  add_test(NAME uefi_display.${name}
           COMMAND ${Python3_EXECUTABLE} ${uefi_display_script} --build-dir ${CMAKE_BINARY_DIR}
                   --work ${uefi_cases_work} --case ${name})
  set_tests_properties(uefi_display.${name} PROPERTIES FIXTURES_REQUIRED uefi_images TIMEOUT 240
                       LABELS e2e)
endforeach()
