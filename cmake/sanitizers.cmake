# Applies NIMBEL_SANITIZE to everything built below, tests and helpers included.
if(NIMBEL_SANITIZE)
  add_compile_options(-fsanitize=${NIMBEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${NIMBEL_SANITIZE})
endif()
