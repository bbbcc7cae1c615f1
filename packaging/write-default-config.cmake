# Build step (cmake -P): writes the default configuration text that the
# built server prints into OUT, byte for byte, and into CONFFILE with a line
# break after its last line, so that an operator's editor or `echo >>` starts
# a new line there.
#   cmake -DTARVEX=<tarvex> -DOUT=<file> -DCONFFILE=<file> -P write-default-config.cmake
execute_process(
  COMMAND "${TARVEX}" -print-default-config
  OUTPUT_FILE "${OUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${TARVEX} -print-default-config failed: ${status}")
endif()
file(COPY_FILE "${OUT}.tmp" "${CONFFILE}")
file(APPEND "${CONFFILE}" "\n")
file(RENAME "${OUT}.tmp" "${OUT}")
