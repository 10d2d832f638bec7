# UEFI road cases with a software TPM (swtpm, one per run): uefi_tpm_cases.py's table, one
# CTest test per row, on the images of uefi_cases' fixture. Included by this directory's
# CMakeLists.txt after uefi_cases.cmake.
set(uefi_tpm_cases_script ${CMAKE_CURRENT_SOURCE_DIR}/uefi_tpm_cases.py)
e2e_case_names(${uefi_tpm_cases_script} uefi_tpm_cases)

foreach(name ${uefi_tpm_cases})
  add_test(NAME uefi_e2e.${name}
           COMMAND ${Python3_EXECUTABLE} ${uefi_tpm_cases_script} --build-dir ${CMAKE_BINARY_DIR}
                   --work ${uefi_cases_work} --case ${name})
  set_tests_properties(uefi_e2e.${name} PROPERTIES FIXTURES_REQUIRED uefi_images TIMEOUT 240
                       LABELS e2e)
endforeach()

# One measured case under a TMPDIR longer than a Unix socket's address: build services set
# long ones, and the runs' sockets (serial, swtpm) must not be made under it.
set(long_tmpdir "${CMAKE_CURRENT_BINARY_DIR}/long-tmpdir")
string(LENGTH "${long_tmpdir}" length)
if(length LESS 110)
  math(EXPR padding "110 - ${length}")
  string(REPEAT "x" ${padding} tail)
  string(APPEND long_tmpdir "/${tail}")
endif()
add_test(NAME uefi_e2e.long_tmpdir.edk2.tpm.load_options_and_initrd
         COMMAND sh -c "mkdir -p '${long_tmpdir}' && TMPDIR='${long_tmpdir}' exec '${Python3_EXECUTABLE}' '${uefi_tpm_cases_script}' --build-dir '${CMAKE_BINARY_DIR}' --work '${uefi_cases_work}' --case edk2.tpm.load_options_and_initrd")
set_tests_properties(uefi_e2e.long_tmpdir.edk2.tpm.load_options_and_initrd PROPERTIES
                     FIXTURES_REQUIRED uefi_images TIMEOUT 240 LABELS e2e)
