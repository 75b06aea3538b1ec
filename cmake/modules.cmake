# One extension module per deliverable. The source path under modules/ mirrors the dotted
# import path; the build stages each library at build/python/<dotted path as folders>.
# A module is added once its source exists, so work on one module never blocks the others.
# A module's own further sources and private headers sit in a folder named after its leaf beside
# it (modules/a/b/leaf.cc plus modules/a/b/leaf/*.cc): still one extension module per dotted path.
set(VK_MODULES
  # constraint enumerations and batch helpers of the enclosing package
  vesk_kelo_utils.drift.batch.util.constants
  vesk_kelo_utils.drift.batch.util.constraint_utils
  service.core.constraints.constants
  # constraint core and statistics
  service.core.constraints.rule_core
  service.core.constraints.util
  # batch constraint model
  vesk_kelo_utils.drift.batch.constraints.span_algebra
  vesk_kelo_utils.drift.batch.constraints.column
  vesk_kelo_utils.drift.batch.constraints.value_span_rule
  vesk_kelo_utils.drift.batch.constraints.entity
  vesk_kelo_utils.drift.batch.constraints.learner
  vesk_kelo_utils.drift.batch.constraints.single_pass_miner
  # in-memory constraint kinds
  service.core.constraints.value_shape_rule
  service.core.constraints.label_share_rule
  service.core.constraints.pair_frequency_rule
  service.core.constraints.grouped_shape_rule
  service.core.constraints.grouped_span_rule
  # drift detection model and pipeline
  service.core.entity.shift_detector
  vesk_kelo_utils.drift.shift_pipeline
  # indirect bias
  service.runtime.indirect_bias.utils.proxy_bias_limits
  service.runtime.indirect_bias.utils.proxy_bias_helper
  service.runtime.indirect_bias.utils.association_finder
  service.runtime.indirect_bias.utils.group_mapper
  vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_search
  vesk_kelo_utils.fairness.batch.utils.indirect_bias.proxy_group_counts
  # security
  vesk_kelo_utils.common.security.authenticator
  vesk_kelo_utils.common.security.user
  vesk_kelo_utils.common.security.task_key_fetcher
  vesk_kelo_utils.common.security.grant_lookup
)

set(VK_BUILT_MODULES "")
foreach(dotted IN LISTS VK_MODULES)
  string(REPLACE "." "/" rel ${dotted})
  set(src ${CMAKE_SOURCE_DIR}/modules/${rel}.cc)
  if(NOT EXISTS ${src})
    continue()
  endif()
  get_filename_component(pkg_dir ${rel} DIRECTORY)
  get_filename_component(leaf ${rel} NAME)
  file(GLOB extra_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/modules/${rel}/*.cc)
  pybind11_add_module(${dotted} MODULE NO_EXTRAS ${src} ${extra_srcs})
  set_target_properties(${dotted} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${VK_STAGE_DIR}/${pkg_dir})
  target_link_libraries(${dotted} PRIVATE vk::pyglue vk::native)
  vk_warnings(${dotted})
  if(SKBUILD)
    install(TARGETS ${dotted} LIBRARY DESTINATION ${pkg_dir})
  endif()
  list(APPEND VK_BUILT_MODULES ${dotted})
endforeach()

# `cmake --build build --target vk_modules` builds every deliverable present.
add_custom_target(vk_modules DEPENDS ${VK_BUILT_MODULES})
