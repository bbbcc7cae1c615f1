# Build step (cmake -P): writes the default configuration text that the
# built server prints, byte for byte, into OUT.
#   cmake -DTARVEX=<path of tarvex> -DOUT=<file> -P write-default-config.cmake
execute_process(
  COMMAND "${TARVEX}" -print-default-config
  OUTPUT_FILE "${OUT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${TARVEX} -print-default-config failed: ${status}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
