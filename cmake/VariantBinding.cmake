# Binds a program (or test binary) that loads libpelloran to the variant interface of the
# torrent library it links statically: the program links libcorvex and exports exactly the
# symbols of libcorvex/variant-interface.list, which libpelloran resolves at load time.
# A linker dynamic list exports them (no -rdynamic: nothing else leaks out), and one
# --undefined per symbol pulls each in from the static library whatever the link order, even
# when nothing in the program itself calls it.
#
# Only the list may leave a program. A C++ program would also export every inline function and
# template instance that a shared library (libstdc++ itself) defines too, so inline functions are
# hidden everywhere; and a bound program's own code is compiled as PIC, so that it reaches the C
# library's data (stderr) through its GOT instead of copy relocations, which export them too.
add_compile_options(-fvisibility-inlines-hidden)

set(PELLORAN_VARIANT_LIST ${PROJECT_SOURCE_DIR}/libcorvex/variant-interface.list)
set(PELLORAN_VARIANT_DYNLIST ${PROJECT_BINARY_DIR}/variant-interface.dynlist)

# The symbol names of the list: first word of each line that is not a comment.
function(pelloran_variant_symbols out)
    file(STRINGS ${PELLORAN_VARIANT_LIST} lines)
    set(symbols)
    foreach(line ${lines})
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
            continue()
        endif()
        string(REGEX REPLACE "[ \t].*" "" name "${line}")
        list(APPEND symbols ${name})
    endforeach()
    set(${out} ${symbols} PARENT_SCOPE)
endfunction()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PELLORAN_VARIANT_LIST})
pelloran_variant_symbols(_pelloran_variant_symbols)
set(_dynlist "{\n")
foreach(name ${_pelloran_variant_symbols})
    string(APPEND _dynlist "    ${name};\n")
endforeach()
string(APPEND _dynlist "};\n")
file(CONFIGURE OUTPUT ${PELLORAN_VARIANT_DYNLIST} CONTENT "${_dynlist}")

function(pelloran_bind_variant target)
    pelloran_variant_symbols(symbols)
    target_link_libraries(${target} PRIVATE corvex)
    target_compile_options(${target} PRIVATE -fPIC)
    target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${PELLORAN_VARIANT_DYNLIST}")
    foreach(name ${symbols})
        target_link_options(${target} PRIVATE "LINKER:--undefined=${name}")
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PELLORAN_VARIANT_DYNLIST})
endfunction()
