# VK_SANITIZE builds every target of the project (kernels, their GoogleTest binary, pyglue, the
# extension modules, the test probes) with AddressSanitizer and UndefinedBehaviorSanitizer, for
# `make test-sanitized`. Undefined behaviour aborts like an ASan finding instead of printing and
# running on, so any report fails the run.
if(VK_SANITIZE)
  # GCC leaves float-cast-overflow (a NaN or out-of-range double converted to an integer, as a
  # bucket index is) out of "undefined".
  set(VK_SANITIZE_FLAGS
      -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=undefined,float-cast-overflow
      -fno-omit-frame-pointer)
  # Set on the directory before any target exists, so that no target misses them. -g gives the
  # reports file:line. libstdc++'s checks catch what ASan cannot see: an index past a vector's or
  # a span's size but inside its capacity or its buffer.
  add_compile_options(${VK_SANITIZE_FLAGS} -g)
  add_compile_definitions(_GLIBCXX_ASSERTIONS _GLIBCXX_SANITIZE_VECTOR)
  add_link_options(${VK_SANITIZE_FLAGS})
endif()
