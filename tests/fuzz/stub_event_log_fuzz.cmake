# libFuzzer target for the UEFI stub's event-log copy (log sizes, final-events sums, single event
# sizes), compiled with clang++ -m32 like the image's host tests, against a minimal system table
# of its own.
set(log_fuzz_dir "${CMAKE_CURRENT_BINARY_DIR}/stub_event_log_fuzz")
set(log_fuzz_flags -m32 -std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -I${ZALIX_ROOT}/tests/uefi/host_include -I${ZALIX_ROOT})
set(log_fuzz_sources
    "${ZALIX_ROOT}/uefi_stub/services/event_log.cpp" "${ZALIX_ROOT}/uefi_stub/memory.cpp"
    "${ZALIX_ROOT}/uefi_stub/firmware.cpp" "${ZALIX_ROOT}/uefi_stub/format.cpp"
    "${ZALIX_ROOT}/uefi_stub/log.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/stub_event_log_fuzz.cpp")

zalix_fuzz_objects(log_fuzz_objects DIR "${log_fuzz_dir}" FLAGS ${log_fuzz_flags}
                   SOURCES ${log_fuzz_sources})
set(log_fuzz_exe "${log_fuzz_dir}/stub_event_log_fuzz")
add_custom_command(
  OUTPUT "${log_fuzz_exe}"
  COMMAND ${ZALIX_CLANGXX} -m32 -fsanitize=fuzzer,address,undefined ${log_fuzz_objects} -o "${log_fuzz_exe}"
  DEPENDS ${log_fuzz_objects}
  COMMENT "Linking the stub event-log fuzz target"
  VERBATIM)

# The seed corpus, written by the build.
set(log_seed_dir "${log_fuzz_dir}/seeds")
set(log_seed_script "${CMAKE_CURRENT_SOURCE_DIR}/make_event_log_seeds.py")
add_custom_command(
  OUTPUT "${log_seed_dir}/agile"
  COMMAND ${Python3_EXECUTABLE} "${log_seed_script}" "${log_seed_dir}"
  DEPENDS "${log_seed_script}"
  VERBATIM)
add_custom_target(stub_event_log_fuzz ALL DEPENDS "${log_fuzz_exe}" "${log_seed_dir}/agile")

zalix_fuzz_test(stub_event_log.fuzz_20s EXE "${log_fuzz_exe}" SEEDS "${log_seed_dir}" DIR "${log_fuzz_dir}"
                SECONDS 20 MAX_LEN 4096 TIMEOUT 120)
