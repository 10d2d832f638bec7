# libFuzzer target for the UEFI stub's text paths (command line, options, tokenizer, display
# items, number readers, formatter, console output), compiled with clang++ -m32 like the image's host
# tests, against a minimal system table of its own.
set(stub_fuzz_dir "${CMAKE_CURRENT_BINARY_DIR}/stub_text_fuzz")
set(stub_fuzz_flags -m32 -std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Werror
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -I${ZALIX_ROOT}/tests/uefi/host_include -I${ZALIX_ROOT})
set(stub_fuzz_sources
    "${ZALIX_ROOT}/uefi_stub/command_line.cpp" "${ZALIX_ROOT}/uefi_stub/firmware.cpp"
    "${ZALIX_ROOT}/uefi_stub/format.cpp" "${ZALIX_ROOT}/uefi_stub/log.cpp"
    "${ZALIX_ROOT}/uefi_stub/options.cpp" "${ZALIX_ROOT}/uefi_stub/services/display_option.cpp"
    "${ZALIX_ROOT}/uefi_stub/services/measure.cpp"
    "${ZALIX_ROOT}/lib/char_class.cpp"
    "${ZALIX_ROOT}/lib/number_reader.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/stub_text_fuzz.cpp")

zalix_fuzz_objects(stub_fuzz_objects DIR "${stub_fuzz_dir}" FLAGS ${stub_fuzz_flags}
                   SOURCES ${stub_fuzz_sources})
set(stub_fuzz_exe "${stub_fuzz_dir}/stub_text_fuzz")
add_custom_command(
  OUTPUT "${stub_fuzz_exe}"
  COMMAND ${ZALIX_CLANGXX} -m32 -fsanitize=fuzzer,address,undefined ${stub_fuzz_objects} -o "${stub_fuzz_exe}"
  DEPENDS ${stub_fuzz_objects}
  COMMENT "Linking the stub text fuzz target"
  VERBATIM)

# The seed corpus, written by the build.
set(stub_seed_dir "${stub_fuzz_dir}/seeds")
set(stub_seed_script "${CMAKE_CURRENT_SOURCE_DIR}/make_stub_text_seeds.py")
add_custom_command(
  OUTPUT "${stub_seed_dir}/options"
  COMMAND ${Python3_EXECUTABLE} "${stub_seed_script}" "${stub_seed_dir}"
  DEPENDS "${stub_seed_script}"
  VERBATIM)
add_custom_target(stub_text_fuzz ALL DEPENDS "${stub_fuzz_exe}" "${stub_seed_dir}/options")

zalix_fuzz_test(stub_text.fuzz_30s EXE "${stub_fuzz_exe}" SEEDS "${stub_seed_dir}" DIR "${stub_fuzz_dir}"
                SECONDS 30 MAX_LEN 8192 TIMEOUT 180)
