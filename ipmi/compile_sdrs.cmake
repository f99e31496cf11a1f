# Compiles one board's SDRs with sdrcomp into ipmi_sim's persistence format:
#   cmake -DSDRCOMP=sdrcomp -DINPUT=sdrs -DOUTPUT=sdr.20.main -P compile_sdrs.cmake
# -8: names in plain 8-bit ASCII (without it sdrcomp packs them in 6 bits).
# sdrcomp stamps the file with the time it ran (last_add_time, which Get SDR
# Repository Info reports); the stamp is set to SOURCE_DATE_EPOCH, else 0,
# so that the same sources compile to the same file.
execute_process(COMMAND ${SDRCOMP} -8 -o ${OUTPUT}.tmp ${INPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "sdrcomp failed on ${INPUT}")
endif()
set(stamp 0)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(stamp $ENV{SOURCE_DATE_EPOCH})
endif()
file(READ ${OUTPUT}.tmp text)
string(REGEX REPLACE "(^|\n)last_add_time:i:[0-9]+" "\\1last_add_time:i:${stamp}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
file(REMOVE ${OUTPUT}.tmp)
