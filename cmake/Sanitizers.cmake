# Applies KESTREL_SANITIZE to every target of the build.
if(KESTREL_SANITIZE)
  string(REPLACE ";" "," _kestrel_san "${KESTREL_SANITIZE}")
  add_compile_options(-fsanitize=${_kestrel_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kestrel_san})
endif()
