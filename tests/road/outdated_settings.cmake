# Run at build time (cmake -P) for the outdated build of the program: makes its release-signing key
# pair once (the secret half stays here, in the build tree, and signs the road test's packages) and
# writes its build settings with the key's public half.
#   -DKEY_DIR= -DMINISIGN= -DTEMPLATE= -DOUTPUT= and the settings' values: -DTAMSVELO_APP_ID=
#   -DTAMSVELO_DEFAULT_SERVER= -DTAMSVELO_VERSION= -DTAMSVELO_STUN_1= -DTAMSVELO_STUN_2= -DTAMSVELO_STUN_3=
if(NOT EXISTS "${KEY_DIR}/key.pub" OR NOT EXISTS "${KEY_DIR}/key.sec")
  file(MAKE_DIRECTORY "${KEY_DIR}")
  # -W: no password, it only ever signs test packages.
  execute_process(COMMAND "${MINISIGN}" -G -W -f -p "${KEY_DIR}/key.pub" -s "${KEY_DIR}/key.sec"
                  OUTPUT_QUIET RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test release key (${made})")
  endif()
endif()
execute_process(COMMAND base64 -w0 "${KEY_DIR}/key.pub" OUTPUT_VARIABLE TAMSVELO_UPDATE_PUBKEY
                RESULT_VARIABLE encoded)
if(NOT encoded EQUAL 0)
  message(FATAL_ERROR "base64 failed on ${KEY_DIR}/key.pub")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
# The output is this command's stamp, even when its text did not change.
file(TOUCH "${OUTPUT}")
