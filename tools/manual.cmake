# Writes vesmora(1): the tool prints its own page (vesmora --man), through
# the emulator in a cross build.
#   cmake -DTOOL=... -DEMULATOR=... -DOUTPUT=... -P manual.cmake
execute_process(COMMAND ${EMULATOR} ${TOOL} --man
                OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${TOOL} --man failed (${rc}): ${err}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
