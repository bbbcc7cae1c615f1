# Read by cpack when it makes the package (CPACK_PROJECT_CONFIG_FILE). Two
# packages made of one commit are the same bytes: cpack dates every file and
# archive member at SOURCE_DATE_EPOCH, and this sets it, unless the
# environment already does, to the commit time of the source tree's last
# commit; a tree without git history takes the date of the changelog's
# latest entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_TARVEX_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_TARVEX_SOURCE_DIR}/packaging/changelog.in" signature REGEX "^ -- ")
    list(GET signature 0 signature)
    string(REGEX REPLACE "^.*>  " "" date "${signature}")
    execute_process(COMMAND date -u -d "${date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no date for SOURCE_DATE_EPOCH: neither git nor the changelog's \"${date}\"")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
