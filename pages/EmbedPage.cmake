# Builds one page of pages/templates into a C++ source: the HTML with its
# style and scripts put inline where it names them (/*@name*/), as one raw
# string. Run by the build: cmake -DPAGE=drop -DSOURCE=... -DOUTPUT=... -P EmbedPage.cmake
file(READ "${SOURCE}/${PAGE}.html" html)
foreach(part page.css page.js chunks.js drop.js sealed.js)
    if(EXISTS "${SOURCE}/${part}")
        file(READ "${SOURCE}/${part}" text)
        string(REPLACE "/*@${part}*/" "${text}" html "${html}")
    endif()
endforeach()
string(FIND "${html}" ")KESTROWPAGE\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${PAGE}.html holds the end of its own literal")
endif()
string(MAKE_C_IDENTIFIER "${PAGE}" name)
file(WRITE "${OUTPUT}.new" "// Made by pages/EmbedPage.cmake from pages/templates: edit those.\n"
    "namespace kestrow {\nextern const char* const PageTemplate_${name};\n"
    "const char* const PageTemplate_${name} = R\"KESTROWPAGE(${html})KESTROWPAGE\";\n}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
