# Turns the desktop web page into a C++ source file: the HTML as a raw
# string literal and the Content-Security-Policy that admits its inline
# <script> and <style> blocks by their base64 SHA-256 hashes.
#   cmake -DINPUT=index.html -DOUTPUT=desktop_page_data.cpp -P EmbedDesktopPage.cmake

# Standard base64 of the bytes a hexadecimal text spells.
function(kelvane_hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    math(EXPR remaining "${length} - ${at}")
    if(remaining GREATER 6)
      set(take 6)
    else()
      set(take ${remaining})
    endif()
    string(SUBSTRING "${hex}" ${at} ${take} chunk)
    math(EXPR bytes "${take} / 2")
    set(padded "${chunk}")
    set(width ${take})
    while(width LESS 6)
      string(APPEND padded "0")
      math(EXPR width "${width} + 1")
    endwhile()
    math(EXPR value "0x${padded}")
    math(EXPR symbols "${bytes} + 1")
    set(index 0)
    foreach(shift 18 12 6 0)
      if(index LESS symbols)
        math(EXPR digit "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${digit} 1 symbol)
        string(APPEND result "${symbol}")
      else()
        string(APPEND result "=")
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR at "${at} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# The text between the only `open` tag and the next `close` tag.
function(kelvane_inline_block content open close out_var)
  string(FIND "${content}" "${open}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${INPUT}: no ${open} block")
  endif()
  string(LENGTH "${open}" open_length)
  math(EXPR body_start "${start} + ${open_length}")
  string(SUBSTRING "${content}" ${body_start} -1 rest)
  string(FIND "${rest}" "${close}" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${INPUT}: ${open} is never closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} body)
  string(SUBSTRING "${rest}" ${end} -1 after)
  string(FIND "${after}" "${open}" again)
  if(NOT again EQUAL -1)
    message(FATAL_ERROR "${INPUT}: more than one ${open} block; the policy admits exactly one")
  endif()
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" page)
kelvane_inline_block("${page}" "<script>" "</script>" script)
kelvane_inline_block("${page}" "<style>" "</style>" style)
string(SHA256 script_hex "${script}")
string(SHA256 style_hex "${style}")
kelvane_hex_to_base64("${script_hex}" script_hash)
kelvane_hex_to_base64("${style_hex}" style_hash)

set(delimiter "KELVANE_PAGE")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
endif()

set(csp "default-src 'none'; script-src 'sha256-${script_hash}'; style-src 'sha256-${style_hash}'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/desktop/web/index.html by cmake/EmbedDesktopPage.cmake; do not edit.\n"
  "#include \"desktop/desktop_page.h\"\n\n"
  "namespace kelvane::desktop {\n"
  "namespace {\n"
  "constexpr char kPage[] = R\"${delimiter}(${page})${delimiter}\";\n"
  "constexpr char kPolicy[] = \"${csp}\";\n"
  "}  // namespace\n\n"
  "std::string_view desktop_page_html() { return {kPage, sizeof(kPage) - 1}; }\n"
  "std::string_view desktop_page_csp() { return {kPolicy, sizeof(kPolicy) - 1}; }\n\n"
  "}  // namespace kelvane::desktop\n")
# Rewritten only when it changed, so an unchanged page rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
