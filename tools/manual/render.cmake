# Turns one tool's page source into its --help text (a C++ header) and its
# manual page (roff), so the two cannot drift apart. Run as
#   cmake -DPAGE=x.page -DHELP=x_help.h -DMAN=x.1 -DVERSION=1.0.0 -P render.cmake
#
# The source format, line by line:
#   @name TOOL / @summary TEXT / @usage SYNOPSIS   the head
#   @see PAGE(N)          a SEE ALSO entry, in the manual page only (one a line)
#   @section TITLE        a manual section (not shown by --help)
#   Text at the margin    a paragraph; a short line ending in ':' is a subheading
#   "  TERM   text"       an entry: a term, two or more spaces, its description
#   "      more text"     (deeper indent) the entry's description goes on
#   an empty line         ends a paragraph or an entry
# The --help text is the body as written, under "usage: SYNOPSIS".

foreach(required PAGE HELP MAN VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "render.cmake: -D${required}=... missing")
  endif()
endforeach()

file(READ "${PAGE}" text)
# CMake lists split on ';' and treat brackets and backslashes specially:
# stand-ins keep them intact through the line loop.
string(REPLACE "\\" "@BS@" text "${text}")
string(REPLACE ";" "@SC@" text "${text}")
string(REPLACE "[" "@LB@" text "${text}")
string(REPLACE "]" "@RB@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

function(restore out value)
  string(REPLACE "@BS@" "\\" value "${value}")
  string(REPLACE "@SC@" ";" value "${value}")
  string(REPLACE "@LB@" "[" value "${value}")
  string(REPLACE "@RB@" "]" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Roff-safe text: backslashes printed as such, options' dashes as minus signs
# (a hyphen inside a word stays a hyphen), no line taken for a request.
function(roff out value)
  string(REPLACE "@BS@" "\\e" value "${value}")
  string(REPLACE "--" "@DD@" value "${value}")
  string(REGEX REPLACE "(^|[^A-Za-z0-9])-" "\\1@MINUS@" value "${value}")
  # An option's own hyphens are minus signs too: --word-order.
  set(previous "")
  while(NOT previous STREQUAL value)
    set(previous "${value}")
    string(REGEX REPLACE "(@(DD|MINUS)@[A-Za-z0-9@]*[A-Za-z0-9])-" "\\1@MINUS@" value "${value}")
  endwhile()
  string(REPLACE "@DD@" "\\-\\-" value "${value}")
  string(REPLACE "@MINUS@" "\\-" value "${value}")
  restore(value "${value}")
  if(value MATCHES "^[.']")
    set(value "\\&${value}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(name "")
set(summary "")
set(usage "")
set(help "")
set(body "")
set(see "")
set(in_entry FALSE)
set(in_text FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^@name (.*)$")
    set(name "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^@summary (.*)$")
    set(summary "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^@usage (.*)$")
    set(usage "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^@see ([^(]+)\\(([0-9])\\)$")
    if(NOT see STREQUAL "")
      string(APPEND see ",\n")
    endif()
    string(APPEND see ".BR ${CMAKE_MATCH_1} (${CMAKE_MATCH_2})")
  elseif(line MATCHES "^@see")
    # One page a line: anything else would land in the text.
    message(FATAL_ERROR "${PAGE}: '${line}': @see takes one PAGE(N) a line")
  elseif(line MATCHES "^@section (.*)$")
    string(APPEND body ".SH ${CMAKE_MATCH_1}\n")
    set(in_entry FALSE)
    set(in_text FALSE)
  elseif(line MATCHES "^@")
    message(FATAL_ERROR "${PAGE}: '${line}': unknown directive")
  else()
    string(APPEND help "${line}\n")
    string(LENGTH "${line}" line_length)
    if(line STREQUAL "")
      set(in_entry FALSE)
      set(in_text FALSE)
    elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)(  +([^ ].*))?$")
      set(term "${CMAKE_MATCH_1}")
      set(description "${CMAKE_MATCH_4}")
      roff(term "${term}")
      string(APPEND body ".TP\n.B ${term}\n")
      if(NOT description STREQUAL "")
        roff(description "${description}")
        string(APPEND body "${description}\n")
      endif()
      set(in_entry TRUE)
    elseif(line MATCHES "^   +(.*)$")
      roff(more "${CMAKE_MATCH_1}")
      if(NOT in_entry AND NOT in_text)
        string(APPEND body ".PP\n")
        set(in_text TRUE)
      endif()
      string(APPEND body "${more}\n")
    elseif(line MATCHES "^([^ ].*):$" AND line_length LESS 40)
      roff(heading "${CMAKE_MATCH_1}")
      string(APPEND body ".SS ${heading}\n")
      set(in_entry FALSE)
      set(in_text FALSE)
    else()
      string(STRIP "${line}" line)
      roff(line "${line}")
      if(NOT in_text OR in_entry)
        string(APPEND body ".PP\n")
      endif()
      string(APPEND body "${line}\n")
      set(in_text TRUE)
      set(in_entry FALSE)
    endif()
  endif()
endforeach()

if(name STREQUAL "" OR summary STREQUAL "" OR usage STREQUAL "")
  message(FATAL_ERROR "${PAGE}: @name, @summary and @usage are needed")
endif()

# The --help text: the body under the usage line, with the final blank
# lines folded into one newline.
restore(help "usage: ${usage}\n${help}")
string(REGEX REPLACE "\n+$" "\n" help "${help}")
get_filename_component(source_name "${PAGE}" NAME)
file(WRITE "${HELP}.tmp"
  "// Generated from ${source_name} by render.cmake: edit that file.\n"
  "#pragma once\n"
  "static const char kHelp[] = R\"ln_page(${help})ln_page\";\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${HELP}.tmp" "${HELP}")
file(REMOVE "${HELP}.tmp")

string(TOUPPER "${name}" title)
string(FIND "${usage} " " " space)
string(SUBSTRING "${usage}" 0 ${space} command)
math(EXPR space "${space} + 1")
string(SUBSTRING "${usage} " ${space} -1 arguments)
string(STRIP "${arguments}" arguments)
roff(arguments "${arguments}")
roff(summary "${summary}")
file(WRITE "${MAN}"
  ".\\\" Generated from ${source_name} by render.cmake: edit that file.\n"
  ".TH ${title} 1 \"\" \"${name} ${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n${name} \\- ${summary}\n"
  ".SH SYNOPSIS\n.B ${command}\n${arguments}\n"
  "${body}")
if(NOT see STREQUAL "")
  file(APPEND "${MAN}" ".SH SEE ALSO\n${see}\n")
endif()
