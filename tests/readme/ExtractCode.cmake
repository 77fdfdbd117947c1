# Run with cmake -P. Writes every ```cpp block of README (in order, numbered
# from 1) into OUT_DIR as two files: block<N>.head.inc, its #include lines,
# and block<N>.body.inc, the rest, which the test runs as a function body.
# The body starts with a #line directive, so a compiler message points at
# the README line. Fails when README holds another number of C++ blocks than
# EXPECTED, so a block added to the README cannot go untested.
file(READ ${README} text)
# One list element per line: semicolons and brackets would split or join
# elements, so they travel as placeholders.
string(REPLACE ";" "@SEMICOLON@" text "${text}")
string(REPLACE "[" "@OPEN@" text "${text}")
string(REPLACE "]" "@CLOSE@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

function(write_if_different path content)
  string(REPLACE "@SEMICOLON@" ";" content "${content}")
  string(REPLACE "@OPEN@" "[" content "${content}")
  string(REPLACE "@CLOSE@" "]" content "${content}")
  # An unchanged file keeps its time: an edit elsewhere rebuilds nothing.
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

file(MAKE_DIRECTORY ${OUT_DIR})
set(count 0)
set(number 0)
set(inside FALSE)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(NOT inside)
    if(line MATCHES "^```cpp[ \t]*$")
      math(EXPR count "${count} + 1")
      math(EXPR first "${number} + 1")
      set(inside TRUE)
      set(head "")
      set(body "#line ${first} \"${README}\"\n")
    endif()
  elseif(line MATCHES "^```[ \t]*$")
    set(inside FALSE)
    write_if_different(${OUT_DIR}/block${count}.head.inc "${head}")
    write_if_different(${OUT_DIR}/block${count}.body.inc "${body}")
  elseif(line MATCHES "^[ \t]*#[ \t]*include")
    string(APPEND head "${line}\n")
    string(APPEND body "\n")  # keeps the line numbers
  else()
    string(APPEND body "${line}\n")
  endif()
endforeach()

if(inside)
  message(FATAL_ERROR "${README}: C++ block ${count} is not closed")
endif()
if(NOT count EQUAL EXPECTED)
  message(FATAL_ERROR "${README} holds ${count} C++ blocks; tests/readme runs ${EXPECTED}: "
                      "give a new block its test there")
endif()
file(TOUCH ${OUT_DIR}/extracted.stamp)
