# Makes plughost.1.gz with help2man from the real --help of plughost and of
# each of its verbs (the verbs read from the Subcommands of plughost --help).
# cmake -DPLUGHOST=exe -DHELP2MAN=help2man -DVERSION=x.y.z -DOUTPUT=dir/plughost.1 -P ManPage.cmake
execute_process(COMMAND ${PLUGHOST} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "plughost --help failed: ${status}")
endif()
string(REGEX REPLACE "^.*\nSubcommands:\n" "" subcommands "${help}")
# The list ends at the first blank line (the examples follow it).
string(REGEX REPLACE "\n\n.*$" "" subcommands "${subcommands}")
string(REGEX MATCHALL "\n?  [a-z]+ " verbs "\n${subcommands}")

set(include "[VERBS]\n")
foreach(verb IN LISTS verbs)
  string(STRIP "${verb}" verb)
  execute_process(COMMAND ${PLUGHOST} ${verb} --help OUTPUT_VARIABLE verb_help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "plughost ${verb} --help failed: ${status}")
  endif()
  # Verbatim, with roff's backslash and leading dot escaped.
  string(REPLACE "\\" "\\e" verb_help "${verb_help}")
  string(REGEX REPLACE "(^|\n)\\." "\\1\\\\&." verb_help "${verb_help}")
  string(APPEND include ".SS ${verb}\n.nf\n${verb_help}.fi\n")
endforeach()
string(APPEND include "[ENVIRONMENT]\n.TP\n.B PLUGHOST_CPU\n"
       "The highest processor level the plug-ins may use (plain, avx2 or avx512), as --cpu gives it.\n"
       "[FILES]\n.TP\n.I ../lib/plughost/plugins\n"
       "The installed plug-ins, beside the directory of plughost (/usr/lib/plughost/plugins for the Debian "
       "package), searched after every --plugin-dir.\n")
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
file(WRITE ${OUTPUT}.h2m "${include}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} --section=1
          "--name=runs image-filter plug-ins on PNG, JPEG, WebP and TIFF files"
          --include=${OUTPUT}.h2m --output=${OUTPUT} ${PLUGHOST}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${status}")
endif()
# Without the name and the time stamp, so the package is the same every build.
execute_process(COMMAND gzip -n -9 -f ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${status}")
endif()
