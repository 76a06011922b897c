# The agent runtime package beside the executable ("data/codex-runtime"), assembled from
# the pinned npm package that `make` installs. Without that install there is no package,
# and the program finds the agent elsewhere.
set(TESSARY_CODEX_VENDOR
    "${TESSARY_CODEX_DIR}/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl")
set(TESSARY_BUNDLED_RUNTIME "${CMAKE_BINARY_DIR}/src/data/codex-runtime")
find_program(TESSARY_NODE node)
if(EXISTS "${TESSARY_CODEX_VENDOR}/codex-package.json" AND TESSARY_NODE)
  add_custom_command(
    OUTPUT "${TESSARY_BUNDLED_RUNTIME}/package.json"
    COMMAND "${TESSARY_NODE}" "${CMAKE_SOURCE_DIR}/scripts/assemble-codex-runtime.mjs"
            "${TESSARY_CODEX_VENDOR}" "${TESSARY_BUNDLED_RUNTIME}"
    DEPENDS "${TESSARY_CODEX_VENDOR}/codex-package.json" "${CMAKE_SOURCE_DIR}/scripts/assemble-codex-runtime.mjs"
    VERBATIM)
  add_custom_target(codex_runtime ALL DEPENDS "${TESSARY_BUNDLED_RUNTIME}/package.json")
else()
  message(STATUS "No pinned Codex package: the runtime package beside the executable is not assembled")
endif()
