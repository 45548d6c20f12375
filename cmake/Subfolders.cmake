# Adds every direct subfolder of the current folder that has a CMakeLists.txt, so that a
# new test area, fuzz family or benchmark needs no edit of the folder above it.
function(pelloran_add_subfolders)
    file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    list(SORT children)
    foreach(child ${children})
        get_filename_component(dir ${child} DIRECTORY)
        add_subdirectory(${dir})
    endforeach()
endfunction()

# The sources of a module folder: every .cc file in it, so that adding a module needs no
# edit of a list that several people change at once.
function(pelloran_glob_sources out dir)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cc)
    list(SORT found)
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# A library target over the .cc files of the given folders; a folder that has no module yet
# still gives a target, so that the programs and tests that link it build from the start.
function(pelloran_library name kind)
    set(all)
    foreach(dir ${ARGN})
        pelloran_glob_sources(found ${dir})
        list(APPEND all ${found})
    endforeach()
    if(NOT all)
        set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}-empty.cc)
        file(WRITE ${empty} "// no module yet\n")
        set(all ${empty})
    endif()
    add_library(${name} ${kind} ${all})
endfunction()

# A shared library of ours exports its own interface and never the standard library's
# template instances (see std-internals.map).
function(pelloran_shared_exports target)
    target_link_options(${target} PRIVATE
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/std-internals.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/cmake/std-internals.map)
endfunction()
