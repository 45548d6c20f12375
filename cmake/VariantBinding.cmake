# Binds a program (or test binary) that loads libpelloran to the variant interface of the
# torrent library it links statically: the program links libcorvex and exports exactly the
# variant symbols, which libpelloran resolves at load time.
# The symbol list and the dynamic-list generation are filled in with the variant interface.
function(pelloran_bind_variant target)
    target_link_libraries(${target} PRIVATE corvex)
endfunction()
